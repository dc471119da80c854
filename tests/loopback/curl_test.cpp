// Real clients through the proxy: curl over SOCKS5 (the proxy resolves the
// name) and over HTTP CONNECT, fetching from a local HTTPS server whose
// certificate comes from a test CA made for this run.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine_process.hpp"
#include "servers.hpp"

namespace {

using namespace halvane::test;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// A CA and a certificate for localhost / 127.0.0.1 signed by it.
struct TestPki {
  explicit TestPki(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string script =
        "set -e; cd " + d + "; " +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Halvane test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; " +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
        " -extfile server.ext 2>/dev/null";
    ok = std::system(("sh -c \"" + script + "\"").c_str()) == 0;
  }
  fs::path ca, cert, key;
  bool ok = false;
};

// Answers `count` HTTPS requests with `body`, one connection each.
class HttpsServer {
 public:
  HttpsServer(const TestPki& pki, std::string body, int count) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key.c_str(), SSL_FILETYPE_PEM);
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) serve_one();
    });
  }
  ~HttpsServer() {
    listener_.reset();
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve_one() {
    Fd conn = accept_one(listener_, std::chrono::seconds(20));
    if (!conn) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
      // Read what the client still sends (its close_notify) before closing:
      // closing with unread bytes would reset the connection.
      ::shutdown(conn.get(), SHUT_WR);
      recv_to_eof(conn);
    }
    SSL_free(ssl);
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(curl, https_through_socks5_hostname_and_http_connect) {
  EngineProcess engine;
  const TestPki pki(engine.home());
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += "line " + std::to_string(i) + " of the test page\n";
  HttpsServer server(pki, body, 2);

  const auto address = engine.start(loopback_config("sni-middle", 8));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  const std::string curl = "env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy "
                           "curl -sS --max-time 30 --cacert " + pki.ca.string() + " ";

  EXPECT_EQ(run(curl + "--socks5-hostname " + address + " " + url), body);
  EXPECT_EQ(run(curl + "--proxy http://" + address + " " + url), body);

  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["connections"], 2);
  EXPECT_EQ(s["split"], 2);  // each ClientHello cut inside "localhost"
  EXPECT_EQ(s["failures"], 0) << s["lastError"].dump();
  EXPECT_GT(s["bytesUp"].get<std::uint64_t>(), 2 * 200u);
  EXPECT_GT(s["bytesDown"].get<std::uint64_t>(), 2 * body.size());
}

}  // namespace
