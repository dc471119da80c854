// Targets that cannot be reached, with the kernel's own errors: inside a
// private network namespace whose routing table forbids one network, knows no
// way to another and marks a third unreachable. Each client, SOCKS5 or HTTP
// CONNECT, reads the reply that says why before the close, and the failure is
// counted with its usual text.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/netns.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;

struct Case {
  std::string name;
  std::string host;  // an IPv4 literal or a name
  std::uint16_t port;
  std::uint8_t socks;  // the SOCKS5 reply code
  std::string error;   // lastError, or its start for a lookup
};

Bytes socks_request(const Case& c) {
  unsigned a, b, x, d;
  if (std::sscanf(c.host.c_str(), "%u.%u.%u.%u", &a, &b, &x, &d) != 4) return socks_request_name(c.host, c.port);
  return {5,
          1,
          0,
          5,
          1,
          0,
          1,
          std::uint8_t(a),
          std::uint8_t(b),
          std::uint8_t(x),
          std::uint8_t(d),
          std::uint8_t(c.port >> 8),
          std::uint8_t(c.port)};
}

// What one client reads until the proxy closes.
Bytes attempt(pid_t engine, std::uint16_t proxy, const Bytes& request) {
  return in_netns_of(engine, [&] {
    Fd fd = connect_loopback(proxy);
    send_all(fd, request);
    bool closed = false;
    Bytes got = recv_to_eof(fd, &closed);
    if (!closed) got = bytes("<still open>");
    return got;
  });
}

TEST(unreachable, each_target_gets_the_reply_that_says_why) {
  if (!have_unshare()) GTEST_SKIP() << "unshare -rn is not available";
  EngineProcess engine(netns_wrapper("ip route add prohibit 10.2.0.0/16 && ip route add unreachable 10.4.0.0/16"));
  const auto proxy = port_of(engine.start(loopback_config()));
  ASSERT_NE(proxy, 0);
  const std::uint16_t closed = in_netns_of(engine.pid(), [] { return closed_port(); });
  const std::string p = std::to_string(closed);

  const Case cases[] = {
      {"refused", "127.0.0.1", closed, 5, "connect to 127.0.0.1 (127.0.0.1:" + p + ") failed: Connection refused"},
      {"forbidden", "10.2.0.1", 80, 2, "connect to 10.2.0.1 (10.2.0.1:80) failed: Permission denied"},
      {"no route to the network", "10.3.0.1", 80, 3,
       "connect to 10.3.0.1 (10.3.0.1:80) failed: Network is unreachable"},
      {"host unreachable", "10.4.0.1", 80, 4, "connect to 10.4.0.1 (10.4.0.1:80) failed: No route to host"},
      {"name nobody here can look up", "halvane.test", 443, 4, "lookup for halvane.test failed: "},
  };
  int failures = 0;
  for (const auto& c : cases) {
    const Bytes socks = attempt(engine.pid(), proxy, socks_request(c));
    const Bytes http =
        attempt(engine.pid(), proxy,
                bytes("CONNECT " + c.host + ":" + std::to_string(c.port) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(socks, (Bytes{5, 0, 5, c.socks, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
    EXPECT_EQ(text(http), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n") << c.name;
    failures += 2;
    ASSERT_TRUE(eventually([&] {
      auto s = engine.stats();
      return s["failures"] == failures && s["active"] == 0;
    })) << c.name
        << ": " << engine.stats().dump();
    const std::string error = engine.stats()["lastError"];
    EXPECT_TRUE(error == c.error || (c.error.ends_with(": ") && error.starts_with(c.error) && error != c.error))
        << c.name << ": " << error;
  }
}

}  // namespace
