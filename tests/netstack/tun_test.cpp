// Covered programs in namespaces of their own, an unprivileged user's, with a
// real TUN device as their only way out: the netstack hands their TCP to an
// engine running in this process, answers their names, refuses QUIC and
// relays their other UDP. This process lives in a network namespace of its
// own whose loopback also carries the test hosts 10.7.0.1 and fd00:7::1.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bypass/bypass.hpp"
#include "bypass/dns/doh_client.hpp"
#include "launcher/netstack/netstack.hpp"
#include "support/doh_server.hpp"
#include "support/rtnl.hpp"
#include "support/run_sync.hpp"
#include "support/servers.hpp"
#include "support/tun_inside.hpp"

namespace {

using namespace halvane;
using namespace halvane::test;
using halvane::launcher::Netstack;
using halvane::testing::DohServer;
using halvane::testing::TestPki;
namespace rr = dns::testing;
namespace fs = std::filesystem;

const std::string probe = std::string(HALVANE_SOURCE_DIR) + "/tests/netstack/probe.py";
bool own_netns = false;  // set by main

// A listener on every address of this namespace, IPv4 and IPv6.
std::pair<Fd, std::uint16_t> listen_any(int type) {
  Fd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  const int zero = 0, one = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return {};
  if (type == SOCK_STREAM) ::listen(fd.get(), 128);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(fd), ntohs(a.sin6_port)};
}

// Answers one HTTPS request per connection with `body`.
class HttpsServer {
 public:
  HttpsServer(const TestPki& pki, std::string body) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* c = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
    BIO* k = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
    X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
    std::tie(listener_, port_) = listen_any(SOCK_STREAM);
    loop_.start(listener_, [this](Fd& conn) { serve(conn); });
  }
  ~HttpsServer() { SSL_CTX_free(ctx_); }
  std::uint16_t port() const { return port_; }

 private:
  void serve(Fd& conn) {
    set_timeouts(conn.get(), 20s);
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
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
      ::shutdown(conn.get(), SHUT_WR);
      recv_to_eof(conn);
    }
    SSL_free(ssl);
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  Fd listener_;
  std::uint16_t port_ = 0;
  AcceptLoop loop_;
};

// Sends every datagram back to where it came from.
class UdpEcho {
 public:
  UdpEcho() {
    std::tie(fd_, port_) = listen_any(SOCK_DGRAM);
    set_timeouts(fd_.get(), 100ms);
    thread_ = std::thread([this] {
      while (!stop_) {
        char buf[2048];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The engine with its resolver at a local DoH server that alone knows site.test.
struct World {
  World()
      : doh(doh_pki, 1,
            [this](const DohServer::Request& req) {
              asked_site += req.name == "site.test";
              if (req.name == "site.test" && req.type == 1)
                return DohServer::answer(req, {rr::a(req.name, "127.0.0.1")});
              if (req.name == "site.test") return DohServer::answer(req, {});
              return DohServer::answer(req, {}, {rr::soa("test", 60, 60)}, 3);
            }),
        https(site_pki, page),
        engine(
            rt,
            [this](boost::asio::any_io_executor ex, const std::vector<std::string>&) {
              dns::DohOptions o;
              o.servers = doh.endpoints();
              o.host = "doh.test";
              o.trusted_pem = doh_pki.ca_pem;
              return dns::make_doh_client(ex, o);
            },
            std::nullopt) {
    bypass::BypassConfig config;
    config.port = 0;
    config.systemProxy = false;
    auto address = run_sync(rt.executor(), engine.start(config));
    if (address) engine_port = address->port();
    dir = fs::temp_directory_path() / ("halvane-netstack-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver " << launcher::dns_v4 << "\n";
    std::ofstream(dir / "ca.pem") << site_pki.ca_pem;
    ::chmod(dir.c_str(), 0755);
  }
  ~World() {
    run_sync(rt.executor(), engine.stop());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bypass::BypassStats stats() { return run_sync(rt.executor(), engine.stats()); }

  // Runs `command` covered, the netstack in this process; what it printed.
  Inside::Ended covered(std::vector<std::string> command, launcher::NetstackStats* seen = nullptr,
                        Inside::Device device = Inside::Device::as_launched) {
    Inside inside(std::move(command), dir / "resolv.conf", device);
    UniqueFd tun = inside.tun();
    if (!tun) return inside.finish(5s);
    launcher::NetstackOptions o;
    o.socks_port = engine_port;
    auto stack = Netstack::start(std::move(tun), o);
    if (!stack) return {"netstack: " + stack.error_text(), -1};
    auto ended = inside.finish();
    if (seen) *seen = (*stack)->stats();
    return ended;
  }

  // Runs probe.py once for each argument line, in one covered shell; the line each printed.
  std::vector<std::string> probes(const std::vector<std::string>& each, launcher::NetstackStats* seen = nullptr) {
    std::string script;
    for (const auto& args : each) script += probe + " " + args + "\n";
    std::istringstream out(covered({"sh", "-c", script}, seen).out);
    std::vector<std::string> lines(each.size());
    for (auto& line : lines) std::getline(out, line);
    return lines;
  }

  std::string page = [] {
    std::string s;
    for (int i = 0; s.size() < 200'000; ++i) s += "line " + std::to_string(i) + " of the covered page\n";
    return s;
  }();
  TestPki doh_pki = TestPki::make("doh.test");
  TestPki site_pki = TestPki::make("site.test");
  std::atomic<int> asked_site{0};
  DohServer doh;
  HttpsServer https;
  Fd echo_listener;
  std::uint16_t echo_port = 0;
  UdpEcho udp_echo;
  Runtime rt{2, 1};
  bypass::Bypass engine;
  std::uint16_t engine_port = 0;
  fs::path dir;
  AcceptLoop echo_loop;  // last: it goes first
};

class Covered : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!own_netns || !can_make_tun()) GTEST_SKIP() << "needs root: a network namespace and a /dev/net/tun node";
    world = std::make_unique<World>();
    ASSERT_NE(world->engine_port, 0);
    std::tie(world->echo_listener, world->echo_port) = listen_any(SOCK_STREAM);
    // The loop accepts with a 100 ms timeout on each connection; a covered
    // flow may be idle longer than that under load.
    world->echo_loop.start(world->echo_listener, [](Fd& c) {
      set_timeouts(c.get(), 20s);
      echo(c);
    });
  }
  std::unique_ptr<World> world;
};

TEST_F(Covered, curl_reaches_a_name_only_the_engine_resolves_through_the_split) {
  launcher::NetstackStats seen{};
  const auto got =
      world->covered({"curl", "-sS", "--max-time", "30", "--noproxy", "*", "--cacert", (world->dir / "ca.pem").string(),
                      "https://site.test:" + std::to_string(world->https.port()) + "/"},
                     &seen);
  EXPECT_EQ(got.status, 0) << got.out.substr(0, 300);
  EXPECT_TRUE(got.out == world->page) << got.out.size() << " bytes: " << got.out.substr(0, 300);
  EXPECT_GE(world->asked_site.load(), 1) << "the engine resolved the name at its DoH server";
  EXPECT_GE(seen.dns_queries, 1u);
  EXPECT_EQ(seen.tcp_flows, 1u);
  EXPECT_GT(seen.bytes_down, world->page.size());
  const auto s = world->stats();
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.split, 1u) << "the ClientHello was cut inside site.test";
  EXPECT_EQ(s.failures, 0u) << s.lastError.value_or("");
}

// Both directions past the stack's window, to literal addresses of either
// family, on the launcher's device (the inside's kernel trusts the stack's
// "checksum needed") and on a plain one, whose kernel checks every sum the
// stack wrote.
TEST_F(Covered, tcp_to_any_address_and_port_is_relayed_both_ways) {
  const std::string port = std::to_string(world->echo_port);
  int runs = 0;
  for (const auto device : {Inside::Device::as_launched, Inside::Device::plain}) {
    for (const std::string host : {"10.7.0.1", "fd00:7::1"}) {
      const auto got = world->covered({probe, "tcp", host, port, "3000000"}, nullptr, device);
      EXPECT_EQ(got.out, "echoed 3000000\n")
          << host << (device == Inside::Device::plain ? " on a plain device: " : ": ")
          << world->stats().lastError.value_or("");
      ++runs;
    }
  }
  const auto s = world->stats();
  EXPECT_EQ(s.connections, static_cast<std::uint64_t>(runs));
  EXPECT_GE(s.bytesUp, runs * 3'000'000u);
  EXPECT_GE(s.bytesDown, runs * 3'000'000u);
}

TEST_F(Covered, names_are_answered_from_the_fake_pool_over_udp_and_tcp) {
  struct Case {
    std::string name, args, want_prefix;
  };
  // Any server address on port 53 gets the stack's answer; AAAA and other types get no records.
  const Case cases[] = {
      {"udp to the inside nameserver", "dns-udp 198.18.0.2 example.test A", "rcode 0 id 1234 answers 198.1"},
      {"udp to any address", "dns-udp 203.0.113.9 Example.Test A", "rcode 0 id 1234 answers 198.1"},
      {"tcp to any address", "dns-tcp 192.0.2.1 example.test A", "rcode 0 id 1234 answers 198.1"},
      {"udp over IPv6", "dns-udp 2001:db8::53 example.test A", "rcode 0 id 1234 answers 198.1"},
      {"aaaa has no records", "dns-udp 198.18.0.2 example.test AAAA", "rcode 0 id 1234 answers -"},
      {"mx has no records", "dns-tcp 198.18.0.2 example.test MX", "rcode 0 id 1234 answers -"},
  };
  std::vector<std::string> each;
  for (const auto& c : cases) each.push_back(c.args);
  launcher::NetstackStats seen{};
  const auto lines = world->probes(each, &seen);
  std::string a_answer;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& line = lines[i];
    EXPECT_TRUE(line.starts_with(c.want_prefix)) << c.name << ": " << line;
    // One name, one address, whatever the case or the way it was asked.
    if (c.want_prefix.ends_with("198.1")) {
      const std::string address = line.substr(line.rfind(' ') + 1);
      if (a_answer.empty()) a_answer = address;
      EXPECT_EQ(address, a_answer) << c.name;
    }
  }
  EXPECT_EQ(seen.dns_queries, std::size(cases));
  EXPECT_EQ(world->asked_site.load(), 0);
}

TEST_F(Covered, udp_to_port_443_is_refused_and_other_udp_is_relayed) {
  const std::string port = std::to_string(world->udp_echo.port());
  struct Case {
    std::string name, args, want;
  };
  const Case cases[] = {
      {"quic over IPv4", "udp 10.7.0.1 443", "refused"},
      {"quic over IPv6", "udp fd00:7::1 443", "refused"},
      {"echo over IPv4", "udp 10.7.0.1 " + port, "echo ping over udp"},
      {"echo over IPv6", "udp fd00:7::1 " + port, "echo ping over udp"},
  };
  std::vector<std::string> each;
  for (const auto& c : cases) each.push_back(c.args);
  launcher::NetstackStats seen{};
  const auto lines = world->probes(each, &seen);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].want) << cases[i].name;
  EXPECT_EQ(seen.udp_flows, 2u);
  EXPECT_EQ(world->stats().connections, 0u);
}

// With the engine gone, a connection from inside is reset at once: never
// carried past it, never left waiting.
TEST_F(Covered, connections_fail_at_once_when_the_engine_is_stopped) {
  run_sync(world->rt.executor(), world->engine.stop());
  const std::string port = std::to_string(world->echo_port);
  const auto lines =
      world->probes({"connect 10.7.0.1 " + port, "connect fd00:7::1 " + port, "connect site.test " + port});
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("refused ")) << line;
    EXPECT_LT(std::stod(line.substr(8)), 1.0) << line;
  }
}

// lwIP is one stack per process: two covered programs at once, each with its
// own device and netstack, to the same server port, keep their flows apart.
TEST_F(Covered, two_stacks_in_one_process_keep_their_flows_apart) {
  // Both wait a moment, so their traffic overlaps.
  const std::string script = "sleep 0.5 && " + probe + " tcp 10.7.0.1 " + std::to_string(world->echo_port) +
                             " 2000000 && " + probe + " dns-tcp 198.18.0.2 example.test A";
  std::vector<std::unique_ptr<Inside>> insides;
  std::vector<std::unique_ptr<Netstack>> stacks;
  for (int i = 0; i < 2; ++i) {
    insides.push_back(
        std::make_unique<Inside>(std::vector<std::string>{"sh", "-c", script}, world->dir / "resolv.conf"));
    UniqueFd tun = insides.back()->tun();
    ASSERT_TRUE(tun) << insides.back()->finish(5s).out;
    launcher::NetstackOptions o;
    o.socks_port = world->engine_port;
    auto stack = Netstack::start(std::move(tun), o);
    ASSERT_TRUE(stack) << stack.error_text();
    stacks.push_back(std::move(*stack));
  }
  for (int i = 0; i < 2; ++i) {
    const auto got = insides[static_cast<std::size_t>(i)]->finish();
    EXPECT_TRUE(got.out.starts_with("echoed 2000000\nrcode 0 id 1234 answers 198.1")) << i << ": " << got.out;
    const auto seen = stacks[static_cast<std::size_t>(i)]->stats();
    EXPECT_EQ(seen.tcp_flows, 1u) << i;
    EXPECT_EQ(seen.dns_queries, 1u) << i;
  }
  EXPECT_EQ(world->stats().connections, 2u);
}

// A target the engine cannot reach, or one no host beyond the device could be:
// the inside hears the refusal as its connect's answer, not a timeout.
TEST_F(Covered, unreachable_targets_refuse_the_connect) {
  const auto closed = listen_any(SOCK_STREAM).second;  // bound and closed again
  const auto lines = world->probes({"connect 10.7.0.1 " + std::to_string(closed), "connect 169.254.1.1 80"});
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("refused ")) << line;
  const auto s = world->stats();
  EXPECT_EQ(s.connections, 1u) << "only the closed port reached the engine";
  EXPECT_EQ(s.failures, 1u);
}

}  // namespace

int main(int argc, char** argv) {
  // A network namespace of this test's own, entered before any thread exists.
  const bool root = ::geteuid() == 0;
  if (root ? ::unshare(CLONE_NEWNET) != 0 : true) {
    std::fprintf(stderr, "no network namespace of its own: the covered tests skip\n");
  } else {
    own_netns = true;
    rtnl::Link link;
    for (const auto& failed :
         {link.up("lo"), link.address("lo", "10.7.0.1", 32), link.address("lo", "fd00:7::1", 128)}) {
      if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
