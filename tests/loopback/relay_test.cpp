// Relaying after the first flight: half-closes in both directions, exact byte
// counts, resets that end a stuck connection, counters that move while
// connections are open, and connections that outlive a stop and a new start.
#include <gtest/gtest.h>

#include <thread>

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

// A server that closes after its reply, and clients that read it to the end,
// then send a last word (as a TLS client's close notice) and close: the
// server's system resets what arrives after its close. Those connections
// ended as both sides meant them to, and none is a failure.
TEST_F(Relay, a_reset_after_both_sides_ended_is_not_a_failure) {
  constexpr int fetches = 20;
  const std::string reply(100'000, 'r');
  Fd listener;
  std::uint16_t port = 0;
  std::tie(listener, port) = listen_loopback();
  std::thread server([&] {
    for (int i = 0; i < fetches; ++i) {
      Fd conn = accept_one(listener);
      if (!conn) return;
      recv_exact(conn, 3);
      send_all(conn, reply);
    }
  });
  for (int i = 0; i < fetches; ++i) {
    Fd c = socks_tunnel(proxy, port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_all(c, "get"));
    bool closed = false;
    EXPECT_EQ(recv_to_eof(c, &closed).size(), reply.size()) << i;
    EXPECT_TRUE(closed) << i;
    send_all(c, "bye");
  }
  server.join();
  auto s = settled();
  EXPECT_EQ(s["connections"], fetches);
  EXPECT_EQ(s["failures"], 0) << s["lastError"];
}

// Once the target has closed, what the client still sends is lost: that is
// a failure, unless the client's end of stream is all that comes.
TEST_F(Relay, bytes_the_client_sends_after_the_target_reset_are_a_failure) {
  ScriptedServer server([&](Fd& conn) {
    recv_exact(conn, 3);
    send_all(conn, "reply");
    ::shutdown(conn.get(), SHUT_WR);
    recv_exact(conn, 3);
    linger hard{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Fd c = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_all(c, "get"));
  EXPECT_EQ(text(recv_to_eof(c)), "reply");
  ASSERT_TRUE(send_all(c, "bye"));
  server.join();
  // The engine may see the reset before or after these bytes; either way they are lost.
  send_all(c, "more");
  auto s = settled();
  EXPECT_EQ(s["failures"], 1);
  EXPECT_EQ(s["lastError"], "relay failed: Broken pipe");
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
  // The relay counts a turn's bytes after it has passed them on: wait for the
  // count, so that none of it falls into the next run.
  ASSERT_TRUE(eventually([&] {
    const auto now = engine.stats();
    return now["bytesUp"] == 10 && now["bytesDown"] == 10;
  }));

  // A new run zeroes the counters, but the old connection is still handled
  // and counts what it moves from then on into the new run's record.
  const auto next = engine.start(loopback_config());
  s = engine.stats();
  EXPECT_EQ(s["address"], next);
  EXPECT_EQ(s["connections"], 0);
  EXPECT_EQ(s["active"], 1);
  EXPECT_EQ(s["bytesUp"], 0);

  ASSERT_TRUE(send_all(c, "ping3!"));
  EXPECT_EQ(text(recv_exact(c, 6)), "ping3!");
  c.reset();
  s = settled();
  EXPECT_EQ(s["active"], 0);  // never below zero
  EXPECT_EQ(s["connections"], 0);
  EXPECT_EQ(s["bytesUp"], 6);
  EXPECT_EQ(s["bytesDown"], 6);
  EXPECT_EQ(s["failures"], 0);
}

TEST_F(Relay, reset_ends_a_connection_stuck_writing_into_a_stalled_peer) {
  constexpr std::size_t n = 20;
  constexpr int small_buffer = 16 << 10;
  const struct Case {
    const char* name;
    bool client_uploads;  // else the target floods the client
  } cases[] = {{"client resets, its upload stuck behind a target that never reads", true},
               {"target resets, its download stuck behind a client that never reads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
    Crowd targets(small_buffer);
    std::vector<Fd> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(socks_tunnel(proxy, targets.port()));
      ASSERT_TRUE(clients.back());
      ::setsockopt(clients.back().get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    }
    auto accepted = targets.take(n);
    ASSERT_EQ(accepted.size(), n);
    for (auto& t : accepted) ::setsockopt(t.get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);

    auto& senders = c.client_uploads ? clients : accepted;
    auto& receivers = c.client_uploads ? accepted : clients;
    const auto sent = fill(senders, std::size_t{4} << 20);
    for (std::size_t i = 0; i < n; ++i) ASSERT_GT(sent[i], 0u) << i;
    ASSERT_EQ(engine.stats()["active"], n);

    for (auto& fd : senders) reset(fd);
    const auto reset_at = std::chrono::steady_clock::now();
    // Bounded for a loaded machine; the time it took is printed.
    const bool released = eventually([&] { return engine.stats()["active"] == 0; }, 10s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reset_at);
    EXPECT_TRUE(released) << "still held after " << took.count() << " ms: " << engine.stats().dump();
    if (released)
      std::fprintf(stderr, "%zu connections let go %lld ms after the resets\n", n,
                   static_cast<long long>(took.count()));

    // What the engine counts as moved lies between what reached the other
    // side (its sockets may still hold more when it lets go) and what was sent.
    std::size_t delivered = 0, offered = 0;
    for (auto& fd : receivers) {
      set_timeouts(fd.get(), 100ms);
      delivered += drain(fd);
    }
    for (auto k : sent) offered += k;
    auto s = engine.stats();
    const std::uint64_t counted = s[c.client_uploads ? "bytesUp" : "bytesDown"];
    EXPECT_LE(delivered, counted);
    EXPECT_LE(counted, offered);
    EXPECT_GT(delivered, 0u);
    EXPECT_EQ(s[c.client_uploads ? "bytesDown" : "bytesUp"], 0);
    EXPECT_EQ(s["connections"], n);
    EXPECT_EQ(s["failures"], n);
    EXPECT_TRUE(s["lastError"].get<std::string>().starts_with("relay failed: ")) << s["lastError"];
  }
}

// The counters include the bytes of connections still open, not only of
// those that ended.
TEST_F(Relay, counters_move_while_connections_are_open) {
  constexpr std::size_t per_connection = std::size_t{4} << 20;
  constexpr std::size_t count = 4;  // 16 MiB each way in all
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<ScriptedServer>(echo));
    clients.push_back(socks_tunnel(proxy, servers.back()->port()));
    ASSERT_TRUE(clients.back());
  }
  std::vector<std::thread> senders;
  for (auto& c : clients)
    senders.emplace_back([&c] {
      const Bytes block(per_connection, 0x42);
      send_all(c, block);
    });
  std::size_t echoed = 0;
  for (auto& c : clients) echoed += recv_exact(c, per_connection).size();
  for (auto& t : senders) t.join();
  ASSERT_EQ(echoed, count * per_connection);

  const std::uint64_t total = count * per_connection;
  EXPECT_TRUE(eventually(
      [&] {
        auto s = engine.stats();
        return s["bytesUp"] == total && s["bytesDown"] == total;
      },
      1s))
      << engine.stats().dump();
  EXPECT_EQ(engine.stats()["active"], count);

  // Ending them adds nothing twice.
  clients.clear();
  auto s = settled();
  EXPECT_EQ(s["bytesUp"], total);
  EXPECT_EQ(s["bytesDown"], total);
  EXPECT_EQ(s["failures"], 0);
}

}  // namespace
