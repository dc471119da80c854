// A server that accepts and never answers a ClientHello: the waits that take
// silence for a block. Labelled slow: it waits them out (10 s; 4 × 1.5 s + 10 s).
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(stall, silence_after_the_clienthello_ends_the_connection_with_its_reason) {
  auto [listener, port] = listen_loopback();  // accepted by the kernel, never read
  const auto hello = client_hello("Silent.test").bytes;
  struct Case {
    std::string strategy;
    std::chrono::milliseconds at_least;
    std::string error;
    int retries;
  };
  const Case cases[] = {
      {"sni-middle", 10000ms, "silent.test: no answer to the ClientHello within 10000 ms", 0},
      {"auto", 4 * 1500ms + 10000ms,
       "silent.test: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, sni-start)", 4},
  };
  for (const auto& c : cases) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(c.strategy, 0)));
    Fd client = socks_tunnel(proxy, port);
    ASSERT_TRUE(client && send_all(client, hello)) << c.strategy;
    const auto t0 = Clock::now();
    ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }, 30s)) << c.strategy;
    EXPECT_GE(Clock::now() - t0, c.at_least - 100ms) << c.strategy;
    bool closed = false;
    recv_to_eof(client, &closed);
    EXPECT_TRUE(closed) << c.strategy;  // the client's connection ended too
    const auto stats = engine.stats();
    EXPECT_EQ(stats["lastError"], c.error) << c.strategy;
    EXPECT_EQ(stats["retries"], c.retries) << c.strategy;
    EXPECT_EQ(stats["autoSites"], 0) << c.strategy;
  }
}

}  // namespace
