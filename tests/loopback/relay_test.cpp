// Relaying after the first flight: half-closes in both directions, exact byte
// counts, and connections that outlive a stop and a new start.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { proxy = port_of(engine.start(loopback_config("fixed", 0))); }

  // Waits until every connection has ended, then the stats.
  nlohmann::json settled() {
    EXPECT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
    return engine.stats();
  }

  EngineProcess engine;
  std::uint16_t proxy = 0;
};

TEST_F(Relay, client_half_closes_first) {
  std::string got;
  ScriptedServer server([&](Fd& conn) {
    bool closed = false;
    got = text(recv_to_eof(conn, &closed));
    if (closed) send_all(conn, "the answer, after end of stream");
  });
  Fd c = connect_tunnel(proxy, server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_all(c, "question"));
  ::shutdown(c.get(), SHUT_WR);
  bool closed = false;
  EXPECT_EQ(text(recv_to_eof(c, &closed)), "the answer, after end of stream");
  EXPECT_TRUE(closed);
  server.join();
  EXPECT_EQ(got, "question");

  auto s = settled();
  EXPECT_EQ(s["bytesUp"], 8);
  EXPECT_EQ(s["bytesDown"], 31);
  EXPECT_EQ(s["failures"], 0);
  EXPECT_EQ(s["connections"], 1);
}

TEST_F(Relay, target_half_closes_first) {
  std::string got;
  ScriptedServer server([&](Fd& conn) {
    send_all(conn, "banner");
    ::shutdown(conn.get(), SHUT_WR);
    got = text(recv_to_eof(conn));
  });
  Fd c = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(c);
  bool closed = false;
  EXPECT_EQ(text(recv_to_eof(c, &closed)), "banner");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(send_all(c, "still heard"));  // our sending side stays open
  c.reset();
  server.join();
  EXPECT_EQ(got, "still heard");

  auto s = settled();
  EXPECT_EQ(s["bytesUp"], 11);
  EXPECT_EQ(s["bytesDown"], 6);
  EXPECT_EQ(s["failures"], 0);
}

TEST_F(Relay, open_connection_outlives_stop_and_next_start) {
  ScriptedServer server(echo);
  Fd c = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_all(c, "ping1"));
  EXPECT_EQ(text(recv_exact(c, 5)), "ping1");

  EXPECT_EQ(engine.call("bypass_stop"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_FALSE(connect_loopback(proxy)) << "the port still accepts after stop";
  auto s = engine.stats();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["active"], 1);

  ASSERT_TRUE(send_all(c, "ping2"));
  EXPECT_EQ(text(recv_exact(c, 5)), "ping2");

  // A new run zeroes the counters, but the old connection is still handled.
  const auto next = engine.start(loopback_config());
  s = engine.stats();
  EXPECT_EQ(s["address"], next);
  EXPECT_EQ(s["connections"], 0);
  EXPECT_EQ(s["active"], 1);

  c.reset();
  s = settled();
  EXPECT_EQ(s["active"], 0);  // never below zero
  EXPECT_EQ(s["connections"], 0);
  // It counts into the same record after the reset: its first flight was
  // counted before, its relayed bytes at its end.
  EXPECT_EQ(s["bytesUp"], 5);
  EXPECT_EQ(s["bytesDown"], 10);
  EXPECT_EQ(s["failures"], 0);
}

}  // namespace
