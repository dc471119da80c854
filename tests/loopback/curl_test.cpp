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

#include "support/engine_process.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
namespace fs = std::filesystem;

// `status` is the raw wait status from pclose, not an exit code, so the tests only compare it with
// 0. It stays -1 when popen fails.
struct Ran {
  std::string out;
  int status = -1;
};
Ran run_status(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Waits for the child. The output is read to its end first, since a child blocked on a full pipe
  // would never exit.
  r.status = ::pclose(p);
  return r;
}
// Drops the status, so a failed curl shows up only as output that differs from the expected page.
std::string run(const std::string& cmd) { return run_status(cmd).out; }

// A CA and a certificate for localhost / 127.0.0.1 signed by it.
struct TestPki {
  // Runs openssl in `dir` to make the CA, then a server key and request, then the certificate the
  // CA signs. The path goes into the shell script unquoted, so it must hold no spaces or shell
  // characters.
  explicit TestPki(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The temporary stream closes at the end of this statement, so the extension file is complete
    // on disk before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string script =
        "set -e; cd " + d + "; " + "openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Halvane test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; " +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
        " -extfile server.ext 2>/dev/null";
    // The script sits in double quotes for the inner sh, which is why the subject with spaces uses
    // single quotes. With `set -e`, a failing openssl step ends the script with a nonzero status,
    // and `ok` stays false.
    ok = std::system(("sh -c \"" + script + "\"").c_str()) == 0;
  }
  fs::path ca, cert, key;
  // Tests check this before they build an HttpsServer from the paths.
  bool ok = false;
};

// Answers `count` HTTPS requests with `body`, one connection each.
class HttpsServer {
 public:
  // The port is listening before the constructor returns, so a client may connect to port() at
  // once. The thread starts last because it uses ctx_ and listener_.
  HttpsServer(const TestPki& pki, std::string body, int count) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key.c_str(), SSL_FILETYPE_PEM);
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    // The thread keeps `this`, so the server must stay where it was built. With a count of 0 it
    // ends without accepting anything.
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) serve_one();
    });
  }
  ~HttpsServer() {
    listener_.reset();
    // The thread must end before the context is freed, since serve_one makes its SSL objects from
    // ctx_. versions() may already have joined it.
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  // The protocol version of each connection that completed its handshake.
  std::vector<std::string> versions() {
    // Blocks until the thread has gone through its whole `count`. After the join nothing else
    // writes versions_, so it needs no lock.
    if (thread_.joinable()) thread_.join();
    return versions_;
  }

 private:
  // Handles one connection from accept to close. A missing client or a failed handshake still uses
  // up one of the `count`, so the thread always moves on.
  void serve_one() {
    Fd conn = accept_one(listener_, std::chrono::seconds(20));
    if (!conn) return;
    SSL* ssl = SSL_new(ctx_);
    // SSL_set_fd does not take ownership: `conn` still closes the socket, after SSL_free.
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      versions_.emplace_back(SSL_get_version(ssl));
      std::string head;
      char buf[4096];
      // The request head may arrive over several reads, so it is collected until the blank line
      // that ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      // Sends this side's close_notify without waiting for the client's, which the drain below
      // picks up.
      SSL_shutdown(ssl);
      // Read what the client still sends (its close_notify) before closing:
      // closing with unread bytes would reset the connection.
      ::shutdown(conn.get(), SHUT_WR);
      recv_to_eof(conn);
    }
    SSL_free(ssl);
  }

  std::string body_;
  std::vector<std::string> versions_;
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
  // Far larger than one TLS record (16 KiB at most), so the page crosses the proxy in many pieces.
  // The numbered lines make a lost or reordered piece change the comparison.
  for (int i = 0; body.size() < 300'000; ++i) body += "line " + std::to_string(i) + " of the test page\n";
  HttpsServer server(pki, body, 2);

  const auto address = engine.start(loopback_config("sni-middle", 8));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  // Proxy variables are unset so that only the flag on the command line decides the route; a
  // NO_PROXY naming localhost would make curl skip the proxy. Checking the certificate against the
  // test CA shows that TLS runs unbroken from curl to the server.
  const std::string curl =
      "env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy "
      "curl -sS --max-time 30 --cacert " +
      pki.ca.string() + " ";

  EXPECT_EQ(run(curl + "--socks5-hostname " + address + " " + url), body);
  EXPECT_EQ(run(curl + "--proxy http://" + address + " " + url), body);

  // curl can exit before the engine has finished with the connection, so the counters are read
  // only once no tunnel is active.
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["connections"], 2);
  EXPECT_EQ(s["split"], 2);  // each ClientHello cut inside "localhost"
  EXPECT_EQ(s["failures"], 0) << s["lastError"].dump();
  EXPECT_GT(s["bytesUp"].get<std::uint64_t>(), 2 * 200u);
  // Strictly more than two bodies, because the response heads and the TLS framing pass through the
  // tunnel too.
  EXPECT_GT(s["bytesDown"].get<std::uint64_t>(), 2 * body.size());
}

// curl reads the failure replies: over SOCKS5 the refusal's own code, over
// HTTP the 502, where a bare close would leave it to guess.
TEST(curl, a_refused_target_is_reported_as_such) {
  EngineProcess engine;
  const auto address = engine.start(loopback_config());
  const ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const std::string curl =
      "env -u ALL_PROXY -u all_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy curl -sS --max-time 20 ";
  struct Case {
    std::string name;
    std::string flags;
    std::string said;
  };
  // curl's own wording around the SOCKS5 reply code changes between releases
  // ("Can't complete", "cannot complete"); the code itself, 5, is the refusal.
  const Case cases[] = {
      {"socks5", "--socks5-hostname " + address, "complete SOCKS5 connection to 127.0.0.1. (5)"},
      {"http connect", "--proxytunnel --proxy http://" + address, "CONNECT tunnel failed, response 502"},
  };
  for (const auto& c : cases) {
    const auto got = run_status(curl + c.flags + " " + url + " 2>&1");
    EXPECT_NE(got.status, 0) << c.name;
    EXPECT_NE(got.out.find(c.said), std::string::npos) << c.name << ": " << got.out;
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 2; }));
  const std::string error = engine.stats()["lastError"];
  EXPECT_TRUE(error.ends_with("failed: Connection refused")) << error;
}

// A plain HTTP origin: for each of `count` connections it records the reads
// of one request (head, then a Content-Length body) with their arrival times,
// answers with `body` and closes.
class PlainHttpServer {
 public:
  struct Request {
    std::vector<StampedRead> reads;
    std::string head, body;
  };
  PlainHttpServer(std::string body, int count) : body_(std::move(body)) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) serve_one();
    });
  }
  ~PlainHttpServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve_one() {
    Fd conn = accept_one(listener_, std::chrono::seconds(20));
    if (!conn) return;
    stamp_reads(conn);
    Request r;
    std::string all;
    std::size_t want = std::string::npos;
    while (all.size() < want) {
      auto got = read_stamped(conn);
      if (!got) break;
      all.append(got->bytes.begin(), got->bytes.end());
      r.reads.push_back(std::move(*got));
      const auto end = all.find("\r\n\r\n");
      if (end == std::string::npos || want != std::string::npos) continue;
      r.head = all.substr(0, end + 4);
      const auto cl = r.head.find("\r\nContent-Length: ");
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 18)));
    }
    if (want != std::string::npos) r.body = all.substr(r.head.size());
    requests_.push_back(std::move(r));
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                       "\r\nConnection: close\r\n\r\n" + body_);
    ::shutdown(conn.get(), SHUT_WR);
    recv_to_eof(conn);
  }

  std::string body_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Request> requests_;
};

// curl with the port as its HTTP proxy fetches plain http:// pages; the origin
// sees requests meant for it, and their Host value in two writes.
TEST(curl, plain_http_through_the_port) {
  std::string page;
  for (int i = 0; page.size() < 100'000; ++i) page += "plain line " + std::to_string(i) + "\n";
  PlainHttpServer server(page, 2);
  EngineProcess engine;
  constexpr std::uint64_t delay = 50;
  const auto address = engine.start(loopback_config("sni-middle", delay));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string curl =
      "env -u ALL_PROXY -u all_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy curl -sS --max-time 20 "
      "--proxy http://" +
      address + " ";
  const std::string form = "name=value&more=%20stuff";

  EXPECT_EQ(run(curl + origin + "/page?x=1"), page);
  EXPECT_EQ(run(curl + "--data-binary '" + form + "' " + origin + "/form"), page);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string lines[] = {"GET /page?x=1 HTTP/1.1\r\n", "POST /form HTTP/1.1\r\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(r.head.starts_with(lines[i])) << r.head;
    EXPECT_NE(r.head.find("\r\nHost: " + host + "\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(lower.find("\nproxy-"), std::string::npos) << r.head;
    EXPECT_EQ(lower.find("keep-alive"), std::string::npos) << r.head;
    ASSERT_GE(r.reads.size(), 2u) << r.head;
    const std::string first = text(r.reads[0].bytes);
    EXPECT_TRUE(first.ends_with("\r\nHost: " + host.substr(0, host.size() / 2))) << first;
    EXPECT_GE(r.reads[1].at - r.reads[0].at, std::chrono::milliseconds(delay));
  }
  EXPECT_EQ(requests[1].body, form);
  EXPECT_NE(requests[1].head.find("\r\nContent-Length: " + std::to_string(form.size()) + "\r\n"), std::string::npos);

  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["failures"], 0) << s["lastError"].dump();
  EXPECT_EQ(s["split"], 2);
  EXPECT_GT(s["bytesUp"].get<std::uint64_t>(), form.size());
  EXPECT_GT(s["bytesDown"].get<std::uint64_t>(), 2 * page.size());
}

std::string test_page() {
  std::string body;
  for (int i = 0; body.size() < 100'000; ++i) body += "line " + std::to_string(i) + " of the test page\n";
  return body;
}

std::string curl_command(const TestPki& pki) {
  return "env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy "
         "curl -sS --max-time 20 --cacert " +
         pki.ca.string() + " ";
}

// The body length is big-endian in bytes 3 and 4 of the record header: 0x01 0x05 gives 261. It
// leaves out the 5 header bytes, and `b` must hold at least those 5.
std::size_t record_length(const Bytes& b) { return (std::size_t{b[3]} << 8) | b[4]; }

// curl's own ClientHello, TLS 1.2 and TLS 1.3, reaches an OpenSSL server as two
// records: the first write one whole record ending inside "localhost", the
// second, after the pause, the rest of the hello in a record of its own.
TEST(curl, tls_record_strategy_over_tls12_and_tls13) {
  struct Case {
    std::string_view name;
    std::string curl_flags;
    std::string version;
  };
  const Case cases[] = {
      {"TLS 1.2", "--tlsv1.2 --tls-max 1.2 ", "TLSv1.2"},
      {"TLS 1.3", "--tlsv1.3 ", "TLSv1.3"},
  };
  const std::string body = test_page();
  // Long enough that a reader held up by a loaded machine still reads the
  // two pieces apart.
  constexpr std::uint64_t delay = 200;
  for (const auto& c : cases) {
    EngineProcess engine;
    const TestPki pki(engine.home());
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    HttpsServer server(pki, body, 1);
    Inspector tap(server.port(), "nothing.is.blocked", 1);
    const auto address = engine.start(loopback_config("tls-record", delay));
    const std::string url = "https://localhost:" + std::to_string(tap.port()) + "/";

    EXPECT_EQ(run(curl_command(pki) + c.curl_flags + "--socks5-hostname " + address + " " + url), body) << c.name;
    EXPECT_EQ(server.versions(), std::vector<std::string>{c.version}) << c.name;

    const auto seen = tap.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const auto& reads = seen[0].reads;
    ASSERT_GE(reads.size(), 2u) << c.name;
    const Bytes& first = reads[0].bytes;
    const Bytes& second = reads[1].bytes;
    ASSERT_GE(first.size(), 5u) << c.name;
    ASSERT_GE(second.size(), 5u) << c.name;
    EXPECT_EQ(first[0], 0x16) << c.name;
    EXPECT_EQ(second[0], 0x16) << c.name;
    EXPECT_EQ(record_length(first) + 5, first.size()) << c.name << ": the first write is one whole record";
    EXPECT_EQ(text(first).substr(first.size() - 4), "loca") << c.name << ": cut in the middle of the name";
    EXPECT_EQ(text(first).find("localhost"), std::string::npos) << c.name;
    EXPECT_GE(reads[1].at - reads[0].at, std::chrono::milliseconds(delay)) << c.name;

    // The two bodies joined are one ClientHello naming localhost.
    const std::size_t second_len = record_length(second);
    ASSERT_LE(second_len + 5, second.size()) << c.name;
    Bytes joined{first[0], first[1], first[2]};
    const std::size_t total = first.size() - 5 + second_len;
    joined.push_back(static_cast<std::uint8_t>(total >> 8));
    joined.push_back(static_cast<std::uint8_t>(total));
    joined.insert(joined.end(), first.begin() + 5, first.end());
    joined.insert(joined.end(), second.begin() + 5, second.begin() + 5 + static_cast<std::ptrdiff_t>(second_len));
    EXPECT_EQ(first_record_server_name(joined), "localhost") << c.name;
    std::printf("[records] %s: first record %zu bytes, second %zu bytes, %.1f ms apart\n", std::string(c.name).c_str(),
                first.size() - 5, second_len,
                std::chrono::duration<double, std::milli>(reads[1].at - reads[0].at).count());

    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
    const auto s = engine.stats();
    EXPECT_EQ(s["split"], 1) << c.name;
    EXPECT_EQ(s["failures"], 0) << c.name << ": " << s.dump();
  }
}

// Against an inspector that reassembles the stream before it parses the
// first record, only "tls-record" gets the page: the other strategies only
// cut the TCP stream, which the inspector puts back together.
TEST(inspector, reassembling_inspector_stops_tcp_cuts_and_lets_tls_record_through) {
  struct Case {
    std::string strategy;
    bool fetched;
  };
  const Case cases[] = {
      {"sni-middle", false},
      {"sni-start", false},
      {"fixed", false},
      {"tls-record", true},
  };
  const std::string body = test_page();
  for (const auto& c : cases) {
    EngineProcess engine;
    const TestPki pki(engine.home());
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    HttpsServer server(pki, body, c.fetched ? 1 : 0);
    Inspector inspector(server.port(), "localhost", 1);
    // A pause a loaded machine cannot hide: the inspector reads the pieces apart.
    const auto address = engine.start(loopback_config(c.strategy, 200));
    const std::string url = "https://localhost:" + std::to_string(inspector.port()) + "/";

    const auto got = run_status(curl_command(pki) + "--socks5-hostname " + address + " " + url + " 2>/dev/null");
    const auto seen = inspector.seen();
    ASSERT_EQ(seen.size(), 1u) << c.strategy;
    std::printf("[inspector] %-10s %s (first record names %s)\n", c.strategy.c_str(),
                got.out == body ? "page fetched" : "blocked", seen[0].name ? seen[0].name->c_str() : "nothing whole");
    if (c.fetched) {
      EXPECT_EQ(got.out, body) << c.strategy;
      EXPECT_EQ(got.status, 0) << c.strategy;
      EXPECT_FALSE(seen[0].dropped) << c.strategy;
      EXPECT_EQ(seen[0].name, std::nullopt) << c.strategy;
    } else {
      EXPECT_EQ(got.out, "") << c.strategy;
      EXPECT_NE(got.status, 0) << c.strategy;
      EXPECT_TRUE(seen[0].dropped) << c.strategy;
      EXPECT_EQ(seen[0].name, "localhost") << c.strategy;
      // The cut was there, and the inspector read past it.
      EXPECT_GE(seen[0].reads.size(), 2u) << c.strategy;
    }
  }
}

}  // namespace
