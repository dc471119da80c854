// A proxied connection through the engine with DNS-over-HTTPS on: the
// controller resolves the target's name at the local DoH server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <type_traits>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/dns/doh_client.hpp"
#include "support/doh_server.hpp"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace rr = dns::testing;
using asio::ip::tcp;
using halvane::testing::DohServer;
using halvane::testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

// Echoes every connection on 127.0.0.1 until destroyed.
class EchoServer {
 public:
  // Port 0 lets the kernel choose a free port, which port() reports. The accept loop is spawned
  // before the thread starts, because run() returns at once when the context has no work.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go: it uses io_, and destroying a joinable
  // std::thread ends the program.
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The socket moves into the echo coroutine's own frame, so connections are served side by
      // side and each closes when its coroutine returns.
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs a coroutine on the runtime and blocks the calling thread until it ends, so that plain test
// code can use the engine's asynchronous calls. A void result cannot be stored, so a bool that
// stays unset takes its place.
template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  auto f = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(a);
        } else {
          out.emplace(co_await std::move(a));
        }
      },
      asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("no answer within 30 s");
  // Rethrows what the coroutine threw, and so has to come before out is read, which would be empty
  // in that case.
  f.get();
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A SOCKS5 CONNECT to host:port through the proxy; the reply bytes, or what
// arrived before the proxy closed the connection.
struct Socks {
  explicit Socks(std::uint16_t proxy_port) : s(io) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Returns fewer than n bytes if the peer closes first. The error code is dropped on purpose of
  // the length: callers compare the whole vector, so a short reply simply does not match.
  Bytes read_up_to(std::size_t n) {
    Bytes out(n);
    boost::system::error_code ec;
    std::size_t got = asio::read(s, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Offers one method, no authentication, then sends CONNECT with address type 3, a host name,
  // which leaves resolving to the proxy. The name's length goes into one byte, so host can have at
  // most 255. If the proxy does not accept the method, the result is empty.
  Bytes connect(const std::string& host, std::uint16_t port) {
    Bytes hello{5, 1, 0};
    asio::write(s, asio::buffer(hello));
    if (read_up_to(2) != Bytes{5, 0}) return {};
    Bytes req{5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port));
    asio::write(s, asio::buffer(req));
    // A reply with an IPv4 address has 10 bytes: four of header, four of address, two of port.
    return read_up_to(10);
  }
  asio::io_context io;
  tcp::socket s;
};

TEST(DohEngine, proxies_a_named_target_resolved_over_doh) {
  static const TestPki pki = TestPki::make("doh.test");
  // AAAA answered first and with ::1, where the target does not listen: the
  // connection works only if the engine takes the IPv4 address.
  DohServer doh(pki, 4, [](const DohServer::Request& req) {
    if (req.name == "gone.test") return DohServer::answer(req, {}, {rr::soa("test", 60, 60)}, 3);
    if (req.type == 28) return DohServer::answer(req, {rr::aaaa(req.name, "::1")});
    auto r = DohServer::answer(req, {rr::a(req.name, "127.0.0.1")});
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  EchoServer target;
  Runtime rt(2, 1);
  bypass::Bypass engine(rt, [&](asio::any_io_executor ex, const std::vector<std::string>&) {
    dns::DohOptions o;
    o.servers = doh.endpoints();
    o.host = "doh.test";
    o.trusted_pem = pki.ca_pem;
    return dns::make_doh_client(ex, o);
  });
  bypass::BypassConfig config;
  config.port = 0;
  config.systemProxy = false;
  ASSERT_TRUE(config.doh);
  auto address = run(rt, engine.start(config));
  ASSERT_TRUE(address) << address;

  {
    Socks c(address->port());
    EXPECT_EQ(c.connect("target.test", target.port()), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string text = "hello through the proxy";
    asio::write(c.s, asio::buffer(text));
    Bytes back = c.read_up_to(text.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
  EXPECT_EQ(doh.requests_for("target.test"), 2u);

  {
    Socks c(address->port());
    EXPECT_EQ(c.connect("gone.test", target.port()), (Bytes{5, 4, 0, 1, 0, 0, 0, 0, 0, 0})) << "host unreachable";
  }
  // The failure is counted when its connection task ends, just after the close.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bypass::BypassStats stats;
  do {
    stats = run(rt, engine.stats());
  } while (stats.failures == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(stats.failures, 1u);
  EXPECT_EQ(stats.lastError.value_or(""), "DoH lookup for gone.test failed: name does not exist");
  run(rt, engine.stop());
}

TEST(DohEngine, start_fails_when_the_client_cannot_be_built) {
  Runtime rt(1, 1);
  bypass::Bypass engine(
      rt, [](asio::any_io_executor, const std::vector<std::string>&) -> result<std::shared_ptr<dns::DohClient>> {
        return fail("cannot load the system's trusted root certificates: No such file or directory");
      });
  bypass::BypassConfig config;
  config.port = 0;
  config.systemProxy = false;
  auto address = run(rt, engine.start(config));
  EXPECT_EQ(address.ok() ? "ok" : address.error_text(),
            "DoH resolver: cannot load the system's trusted root certificates: No such file or "
            "directory");
  EXPECT_FALSE(run(rt, engine.stats()).running);
}

// The config's list, through the product's list client: a dead first server
// costs nothing but its try, and when every server is dead the status says
// why each connection failed.
TEST(DohEngine, the_servers_of_the_list_are_tried_in_turn_and_the_status_says_when_all_fail) {
  static const TestPki pki = TestPki::make("doh.test");
  DohServer dead(pki, 1, [](const DohServer::Request&) {
    DohServer::Response r;
    r.status = 502;
    return r;
  });
  DohServer live(pki, 1, [](const DohServer::Request& req) {
    if (req.type == 28) return DohServer::answer(req, {});
    return DohServer::answer(req, {rr::a(req.name, "127.0.0.1")});
  });
  EchoServer target;
  Runtime rt(2, 1);
  bypass::Bypass engine(rt, [&](asio::any_io_executor ex, const std::vector<std::string>& urls) {
    dns::DohListOptions o;
    o.base.trusted_pem = pki.ca_pem;
    o.addresses = [&](std::string_view, std::uint16_t port) { return port == 1 ? dead.endpoints() : live.endpoints(); };
    return dns::make_doh_list_client(ex, urls, o);
  });
  bypass::BypassConfig config;
  config.port = 0;
  config.systemProxy = false;
  config.dohServers = {"https://doh.test:1/dns-query", "https://doh.test/dns-query"};
  auto address = run(rt, engine.start(config));
  ASSERT_TRUE(address) << address;
  {
    Socks c(address->port());
    EXPECT_EQ(c.connect("target.test", target.port()), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_GT(dead.requests(), 0u);
  EXPECT_EQ(live.requests_for("target.test"), 2u);
  run(rt, engine.stop());

  config.dohServers = {"https://doh.test:1/dns-query"};
  config.dohServers.push_back("https://doh.test:1/other");
  address = run(rt, engine.start(config));
  ASSERT_TRUE(address) << address;
  {
    Socks c(address->port());
    EXPECT_EQ(c.connect("target.test", target.port()), (Bytes{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bypass::BypassStats stats;
  do {
    stats = run(rt, engine.stats());
  } while (stats.failures == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(stats.lastError.value_or(""),
            "DoH lookup for target.test failed: every DNS-over-HTTPS server failed: doh.test:1: server answered HTTP "
            "502; doh.test:1: server answered HTTP 502");
  EXPECT_EQ(stats.lastErrorCause.value_or(""), "dns");
  EXPECT_TRUE(stats.lastErrorAt.has_value());
  EXPECT_EQ(stats.failedSites, 1u);
  EXPECT_EQ(stats.okSites, 0u) << "a new run counts its own sites";
  const auto failures = engine.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].site.value_or(""), "target.test");
  EXPECT_EQ(failures[0].step, "resolve");
  run(rt, engine.stop());
}

}  // namespace
}  // namespace halvane
