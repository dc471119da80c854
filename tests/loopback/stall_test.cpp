// A server that accepts and never answers a ClientHello: the waits that take
// silence for a block; a target that never reads the upload of a client that
// has finished. Labelled slow: it waits them out (10 s; 4 × 1.5 s + 10 s; 60 s).
#include <gtest/gtest.h>

#include <atomic>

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
      // Three tries 300 ms apart, each later one in the place of one that has
      // waited 1.5 s: the eighth starts 3.3 s in, then waits the last try's
      // 10 s; the three last wait it together, so the end is 10 s after the
      // sixth's start at 2.1 s at the earliest.
      {"auto", 2100ms + 10000ms,
       "silent.test: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, decoy, decoy-md5, "
       "decoy-ttl, sni-start)",
       7},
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

// A client that ended its stream while its upload waits behind a target that
// never reads is let go after 60 s of no progress. One that ended its stream
// after an upload its target took all of, and waits for the answer, is not.
TEST(stall, a_finished_client_whose_upload_the_target_never_takes_is_let_go) {
  Crowd deaf(4096);  // accepts, never reads
  std::atomic<bool> release{false};
  std::string heard;
  ScriptedServer thinking([&](Fd& conn) {
    heard = text(recv_to_eof(conn));
    eventually([&] { return release.load(); }, 120s);
    send_all(conn, "answer");
  });
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));

  Fd waiting = socks_tunnel(proxy, thinking.port());
  ASSERT_TRUE(waiting && send_all(waiting, "question"));
  ::shutdown(waiting.get(), SHUT_WR);
  // More than the target's small window takes, far less than the engine's
  // buffers do: the engine gets the client's end of stream, and the target's
  // window stays shut.
  Fd stuck = socks_tunnel(proxy, deaf.port());
  ASSERT_TRUE(stuck && send_all(stuck, Bytes(std::size_t{64} << 10, 'u')));
  ::shutdown(stuck.get(), SHUT_WR);
  const auto finished = Clock::now();
  ASSERT_TRUE(eventually([&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(stuck.get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
  })) << "the engine never took the client's end of stream";

  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }, 100s)) << engine.stats().dump();
  EXPECT_GE(Clock::now() - finished, 59s);
  bool closed = false;
  recv_to_eof(stuck, &closed);
  EXPECT_TRUE(closed);
  auto s = engine.stats();
  EXPECT_EQ(s["lastError"], "relay failed: the target took none of the upload for 60 s after the client had finished");
  EXPECT_EQ(s["active"], 1) << "the client waiting for its answer is still served";

  release = true;
  EXPECT_EQ(text(recv_to_eof(waiting)), "answer");
  thinking.join();
  EXPECT_EQ(heard, "question");
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  EXPECT_EQ(engine.stats()["failures"], 1);
}

}  // namespace
