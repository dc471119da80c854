// Start, stop and stats as seen from outside: the bind, a second start, stop
// twice, the tool's exits, and the default port in a private network
// namespace (where the system resolver is also asked for names).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <future>
#include <string_view>

#include "bypass/dns/resolve.hpp"
#include "bypass/records.hpp"
#include "support/engine_process.hpp"
#include "support/netns.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using nlohmann::json;

const json ok_null = {{"ok", nullptr}};

bool zero_counters(const json& s) {
  for (auto key : {"connections", "active", "split", "bytesUp", "bytesDown", "failures"})
    if (s[key] != 0) return false;
  return true;
}

// One failed connection, so the counters and the last error are not zero.
void fail_one(EngineProcess& engine, std::uint16_t proxy) {
  Fd fd = connect_loopback(proxy);
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  recv_to_eof(fd);
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
}

// A port another listener holds is refused, also when that listener lets
// others share the port (SO_REUSEPORT), as a second engine's do: the two
// would otherwise split the connections between them without a word.
TEST(controller, port_in_use) {
  EngineProcess engine;
  fail_one(engine, port_of(engine.start(loopback_config())));
  EXPECT_EQ(engine.call("bypass_stop"), ok_null);

  auto [plain, plain_port] = listen_loopback();
  Fd shared(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(shared.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = loopback(0);
  ASSERT_EQ(::bind(shared.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(shared.get(), 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(shared.get(), reinterpret_cast<sockaddr*>(&a), &len);
  EngineProcess other;
  const struct {
    std::string_view holder;
    std::uint16_t port;
  } cases[] = {
      {"a plain listener", plain_port},
      {"a listener that shares its port", ntohs(a.sin_port)},
      {"another engine", port_of(other.start(loopback_config()))},
  };
  for (const auto& c : cases) {
    const json reply = engine.call("bypass_start", {{"config", loopback_config("sni-middle", 8, c.port)}});
    EXPECT_EQ(reply, json({{"err", "cannot bind 127.0.0.1:" + std::to_string(c.port) + ": Address already in use"}}))
        << c.holder;
    const auto s = engine.stats();
    EXPECT_EQ(s["running"], false) << c.holder;
    EXPECT_TRUE(s["address"].is_null()) << c.holder;
    EXPECT_TRUE(zero_counters(s)) << s.dump();
    EXPECT_TRUE(s["lastError"].is_null()) << c.holder;
  }
}

// A socket of the same user may still join the running engine's port; it
// gets none of the connections.
TEST(controller, a_listener_that_joins_the_port_later_gets_no_connection) {
  EngineProcess engine;
  const auto port = port_of(engine.start(loopback_config()));
  Fd joined(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(joined.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = loopback(port);
  ASSERT_EQ(::bind(joined.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(joined.get(), 512), 0);

  constexpr int count = 200;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(connect_loopback(port)) << i;
  pollfd p{joined.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "a connection went to the joined socket";
  EXPECT_TRUE(eventually([&] { return engine.stats()["connections"] == count; })) << engine.stats().dump();
}

TEST(controller, second_start_returns_the_first_address) {
  EngineProcess engine;
  const auto first = engine.start(loopback_config());
  fail_one(engine, port_of(first));
  const ClosedPort closed;
  const auto other = closed.port();
  EXPECT_EQ(engine.start(loopback_config("fixed", 0, other)), first);
  EXPECT_FALSE(connect_loopback(other)) << "the second config's port was bound";
  const auto s = engine.stats();
  EXPECT_EQ(s["address"], first);
  EXPECT_EQ(s["connections"], 1);  // not reset
  EXPECT_EQ(s["failures"], 1);
}

TEST(controller, stop_closes_the_port_and_twice_is_harmless) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  fail_one(engine, proxy);
  EXPECT_EQ(engine.call("bypass_stop"), ok_null);
  EXPECT_EQ(engine.call("bypass_stop"), ok_null);
  EXPECT_FALSE(connect_loopback(proxy));
  const auto s = engine.stats();
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["address"].is_null());
  EXPECT_EQ(s["connections"], 1);  // the last run's counters
  EXPECT_EQ(s["failures"], 1);
}

TEST(controller, tool_exits) {
  {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config()));
    EXPECT_EQ(engine.call("quit"), ok_null);
    EXPECT_EQ(engine.finish(), 0);
    EXPECT_FALSE(connect_loopback(proxy));
  }
  {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config()));
    EXPECT_EQ(engine.finish(), 0);  // standard input closed
    EXPECT_FALSE(connect_loopback(proxy));
  }
  {
    EngineProcess engine;
    EXPECT_EQ(engine.request("not json"), json({{"err", "invalid request: expected a JSON object"}}));
    EXPECT_EQ(engine.request(R"({"args":{}})"), json({{"err", "invalid request: `cmd` must be a string"}}));
    // Not the last of two `args`, which would start the defaults (DoH and the desktop proxy on).
    const std::string config = loopback_config().dump();
    EXPECT_EQ(engine.request(R"({"cmd":"bypass_start","args":{"config":)" + config + R"(},"args":{}})"),
              json({{"err", "invalid request: duplicate key `args`"}}));
    EXPECT_EQ(engine.request(R"({"cmd":"bypass_start","args":{"config":{"port":1e400}}})"),
              json({{"err", "invalid request: number out of range: 1e400"}}));
    EXPECT_EQ(engine.request(R"({"cmd":"bypass_stats"})")["ok"]["running"], false);
  }
}

// ---- inside a private network namespace with only loopback up

TEST(controller_netns, default_port_and_system_resolver) {
  if (!have_unshare()) GTEST_SKIP() << "unshare -rn is not available";
  EngineProcess engine(netns_wrapper());
  EXPECT_EQ(engine.start(loopback_config("sni-middle", 8, 18080)), "127.0.0.1:18080");

  // A name from /etc/hosts, through the proxy to a server in the namespace.
  const auto echoed = in_netns_of(engine.pid(), [] {
    ScriptedServer server(echo);
    Fd c = connect_loopback(18080);
    send_all(c, socks_request_name("localhost", server.port()));
    const Bytes granted{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (recv_exact(c, granted.size()) != granted) return std::string("no grant");
    send_all(c, "through localhost");
    return text(recv_exact(c, 17));
  });
  EXPECT_EQ(echoed, "through localhost");

  // A name nothing here can answer: the system resolver's failure.
  in_netns_of(engine.pid(), [] {
    Fd c = connect_loopback(18080);
    send_all(c, socks_request_name("halvane.test", 443));
    return recv_to_eof(c);
  });
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }, std::chrono::seconds(30)));
  const std::string error = engine.stats()["lastError"];
  EXPECT_TRUE(error.starts_with("lookup for halvane.test failed: ")) << error;
  EXPECT_GT(error.size(), std::string("lookup for halvane.test failed: ").size());
}

// Empty arguments mean the default config: port 18080, DNS-over-HTTPS and the
// desktop proxy on (the child's settings are a private keyfile).
TEST(controller_netns, defaults) {
  if (!have_unshare()) GTEST_SKIP() << "unshare -rn is not available";
  boost::asio::io_context io;
  auto client = halvane::dns::doh_resolver(io.get_executor(), halvane::bypass::default_doh_servers());
  const json want =
      client ? json({{"ok", "127.0.0.1:18080"}}) : json({{"err", "DoH resolver: " + client.error_text()}});
  for (auto args : {R"({})", R"({"config":null})"}) {
    EngineProcess engine(netns_wrapper());
    EXPECT_EQ(engine.request(std::string(R"({"cmd":"bypass_start","args":)") + args + "}"), want) << args;
  }
}

}  // namespace
