// No client can hold the engine: handshakes and upstream connects have
// deadlines, and a reserve of descriptors stays free for the engine itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <iostream>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

// Starts a connect without waiting for it: beyond the engine's backlog it
// completes only when the engine accepts.
Fd start_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Whether the peer has closed (end of stream or reset), reading whatever it
// sent before; never blocks.
bool closed_by_peer(const Fd& fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The three ways to stall: say nothing, half a CONNECT head, a SOCKS greeting only.
const std::array<Bytes, 3> stalls{Bytes{}, bytes("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHo"), Bytes{5, 1, 0}};

struct SlowClient {
  Fd fd;
  bool connected = false;
  bool closed = false;
};

TEST(deadlines, slow_clients_cannot_lock_up_a_desktop_sized_engine) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not available";
  constexpr std::size_t slow_clients = 1100;
  // Connects in flight at once: few enough that the kernel never answers for
  // the engine with SYN cookies, which would leave clients the engine never saw.
  constexpr std::size_t window = 32;
  EngineProcess engine({"prlimit", "--nofile=1024:1024", "--"});
  const auto proxy = port_of(engine.start(loopback_config()));

  const auto began = std::chrono::steady_clock::now();
  std::vector<SlowClient> clients(slow_clients);
  std::size_t started = 0, pending = 0, closed = 0, connect_errors = 0;
  // Bounded: the deadline is 30 s after each accept, and what the engine
  // cannot hold it takes and closes at once.
  while (closed < slow_clients && std::chrono::steady_clock::now() - began < 75s) {
    for (; started < slow_clients && pending < window; ++started, ++pending) clients[started].fd = start_connect(proxy);
    for (std::size_t i = 0; i < started; ++i) {
      auto& c = clients[i];
      if (c.closed) continue;
      if (!c.connected) {
        pollfd p{c.fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) continue;
        --pending;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ++connect_errors;
          c.closed = true;
          ++closed;
          continue;
        }
        c.connected = true;
        const auto& b = stalls[i % stalls.size()];
        if (!b.empty()) ::send(c.fd.get(), b.data(), b.size(), MSG_NOSIGNAL);
      }
      if (closed_by_peer(c.fd)) {
        c.closed = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto all_closed = std::chrono::steady_clock::now();
  EXPECT_EQ(closed, slow_clients) << engine.stats().dump();
  EXPECT_EQ(connect_errors, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 29s) << "closed before the deadline";

  // The engine answers a real client again.
  ScriptedServer server(echo);
  Fd ok = connect_tunnel(proxy, server.port());
  ASSERT_TRUE(ok) << engine.stats().dump();
  ASSERT_TRUE(send_all(ok, "fine"));
  EXPECT_EQ(text(recv_exact(ok, 4)), "fine");
  ok.reset();
  server.join();

  // Every slow client either had a connection task that timed out, or was
  // refused at accept while descriptors were short; the good one is not a failure.
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }, 10s)) << engine.stats().dump();
  const auto s = engine.stats();
  const auto connections = s["connections"].get<std::uint64_t>();
  const auto failures = s["failures"].get<std::uint64_t>();
  EXPECT_EQ(failures, slow_clients) << s.dump();
  EXPECT_GT(connections, 900u) << "the reserve is a small part of the limit: " << s.dump();
  EXPECT_LT(connections, slow_clients) << "1,024 descriptors cannot hold 1,100 clients: " << s.dump();
  EXPECT_EQ(s["lastError"], "handshake timed out") << s.dump();
  std::cout << "held and timed out: " << connections - 1 << ", refused at accept: " << slow_clients - (connections - 1)
            << ", all closed after " << std::chrono::duration_cast<std::chrono::seconds>(all_closed - began).count()
            << " s\n";
}

// A client that sends its handshake in pieces, well within the deadline, is
// served: the deadline is for the whole handshake, and generous.
TEST(deadlines, a_handshake_sent_in_pieces_is_served) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  ScriptedServer server(echo);
  Fd c = connect_loopback(proxy);
  const auto request = socks_request_ipv4(server.port());
  for (auto b : request) {
    ASSERT_TRUE(send_all(c, &b, 1));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(recv_exact(c, 12), (Bytes{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(send_all(c, "ping"));
  EXPECT_EQ(text(recv_exact(c, 4)), "ping") << engine.stats().dump();
  EXPECT_EQ(engine.stats()["failures"], 0);
}

// Both protocols at once, so the wait is paid once: the connect deadline's
// refusal is "TTL expired" over SOCKS5 and 504 over HTTP.
TEST(deadlines, an_upstream_that_never_answers_the_connect) {
  // A listener whose queue is full drops every further SYN: a connect to it hangs.
  auto [listener, port] = listen_loopback(0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(start_connect(port));
  std::this_thread::sleep_for(200ms);

  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  Fd socks = connect_loopback(proxy, 60s);
  Fd http = connect_loopback(proxy, 60s);
  ASSERT_TRUE(send_all(socks, socks_request_ipv4(port)));
  ASSERT_TRUE(send_all(http, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  bool socks_closed = false, http_closed = false;
  EXPECT_EQ(recv_to_eof(socks, &socks_closed), (Bytes{5, 0, 5, 6, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text(recv_to_eof(http, &http_closed)), "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(socks_closed);
  EXPECT_TRUE(http_closed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 25s) << "refused before the deadline";
  // The client may see the close a moment before the connection is counted.
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }, 5s)) << engine.stats().dump();
  const auto s = engine.stats();
  EXPECT_EQ(s["failures"], 2) << s.dump();
  EXPECT_EQ(s["lastError"],
            "connect to 127.0.0.1 (127.0.0.1:" + std::to_string(port) + ") failed: Connection timed out")
      << s.dump();
}

}  // namespace
