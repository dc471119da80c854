// The relay after the first flight: nothing held back at the end of a burst,
// every byte through full buffers (the relay's writes then come up short), with
// pipes and without them, and a target that vanishes under a splice.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

// Byte i of a test stream, so a lost or reordered piece shows at its offset.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

Bytes pattern_bytes(std::uint64_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern(from + i);
  return b;
}

// Round trips through an echo server, one per size around the relay's 8192-byte
// pieces, then many of exactly one piece: a burst that ends on a full piece
// must not wait for more (a corked piece would sit about 200 ms each way).
TEST(tunnel, every_burst_arrives_without_waiting_for_more) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  ScriptedServer server(echo);
  Fd c = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(c);

  std::uint64_t total = 0;
  auto round_trip = [&](std::size_t size) {
    const Bytes piece = pattern_bytes(total, size);
    std::thread sender([&] { send_all(c, piece); });
    EXPECT_EQ(recv_exact(c, size), piece) << size << " bytes";
    sender.join();
    total += size;
  };
  for (std::size_t size : {1, 8191, 8192, 8193, 16384, 3 * 8192 + 1, 1 << 20}) round_trip(size);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) round_trip(8192);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "full pieces were held back";
  c.reset();
  server.join();

  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["bytesUp"], total);
  EXPECT_EQ(s["bytesDown"], total);
  EXPECT_EQ(s["failures"], 0);
}

// Sends `total` pattern bytes, counting progress, then half-closes.
void send_pattern(const Fd& fd, std::uint64_t total, std::atomic<std::uint64_t>& sent) {
  constexpr std::size_t chunk = 64 * 1024;
  for (std::uint64_t off = 0; off < total; off += chunk) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - off));
    if (!send_all(fd, pattern_bytes(off, n))) return;
    sent += n;
  }
  ::shutdown(fd.get(), SHUT_WR);
}

// Reads to end of stream; the count, or where the first wrong byte was.
struct Received {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> first_bad;
};
Received receive_pattern(const Fd& fd) {
  Received r;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return r;
    for (ssize_t i = 0; i < n && !r.first_bad; ++i)
      if (buf[i] != pattern(r.bytes + static_cast<std::uint64_t>(i)))
        r.first_bad = r.bytes + static_cast<std::uint64_t>(i);
    r.bytes += static_cast<std::uint64_t>(n);
  }
}

// The target answers the ClientHello at once with more than the engine reads
// while it waits for that answer (a ServerHello and its certificates): what
// was read then reaches the client first and the rest follows, each byte
// once, with the fixed strategy's wait and with "auto"'s.
TEST(tunnel, a_long_answer_to_the_clienthello_arrives_whole_and_in_order) {
  const auto hello = client_hello("www.example.com");
  for (const std::string strategy : {"sni-middle", "auto"}) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(strategy, 0)));
    std::uint64_t total = 0;
    for (std::size_t size : {std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                             std::size_t{3 * 8192 + 5}, std::size_t{1} << 20}) {
      ScriptedServer server([&](Fd& conn) {
        if (recv_exact(conn, hello.bytes.size()) != hello.bytes) return;
        send_all(conn, pattern_bytes(0, size));
        ::shutdown(conn.get(), SHUT_WR);
        drain(conn);
      });
      Fd c = socks_tunnel(proxy, server.port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(send_all(c, hello.bytes));
      const Received r = receive_pattern(c);
      EXPECT_EQ(r.bytes, size) << strategy << ", " << size << " bytes";
      EXPECT_FALSE(r.first_bad) << strategy << ", " << size << " bytes: wrong from byte " << r.first_bad.value_or(0);
      c.reset();
      server.join();
      total += size;
    }
    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
    const auto s = engine.stats();
    EXPECT_EQ(s["bytesDown"], total) << strategy;
    EXPECT_EQ(s["failures"], 0) << strategy;
  }
}

// Waits until the sender has made no progress for a while: every buffer on
// the way is full. False if it finished first.
bool stalled(const std::atomic<std::uint64_t>& sent, std::uint64_t total) {
  std::uint64_t seen = sent;
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = sent;
    if (now == total) return false;
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > 300ms) {
      return true;
    }
  }
  return false;
}

// Leaves the engine three free descriptors: the accepted client and the
// upstream socket, and one for the C library's own short-lived opens (a
// thread's first allocation reads /sys/devices/system/cpu/online), which must
// not look like exhaustion to the accept loop. The relay cannot open a pipe.
void leave_three_descriptors(pid_t pid) {
  std::set<int> open;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
  ::closedir(d);
  int limit = 0, free_below = 0;
  while (free_below < 3)
    if (!open.count(limit++)) ++free_below;
  rlimit now{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &now), 0);
  const rlimit tight{static_cast<rlim_t>(limit), now.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
}

struct SlowCase {
  std::string name;
  bool up;     // client to target, else target to client
  bool pipes;  // false: the engine is out of descriptors for pipes
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowReceiver : public ::testing::TestWithParam<SlowCase> {};

// The sender fills every buffer before the receiver reads a byte, so the
// relay's writes come up short and it must wait for room, then resume.
TEST_P(SlowReceiver, gets_every_byte) {
  const auto& c = GetParam();
  constexpr std::uint64_t total = 32u << 20;
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  if (!c.pipes) leave_three_descriptors(engine.pid());

  std::atomic<std::uint64_t> sent{0};
  bool was_stalled = false;
  Received got;
  ScriptedServer server([&](Fd& conn) {
    set_timeouts(conn.get(), 30s);
    if (c.up) {
      was_stalled = stalled(sent, total);
      got = receive_pattern(conn);
    } else {
      send_pattern(conn, total, sent);
      recv_to_eof(conn);
    }
  });
  Fd client = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(client);
  set_timeouts(client.get(), 30s);
  if (c.up) {
    send_pattern(client, total, sent);
    recv_to_eof(client);
  } else {
    was_stalled = stalled(sent, total);
    got = receive_pattern(client);
    ::shutdown(client.get(), SHUT_WR);
  }
  client.reset();
  server.join();

  EXPECT_TRUE(was_stalled) << "the buffers never filled";
  EXPECT_EQ(got.bytes, total);
  EXPECT_FALSE(got.first_bad) << "first wrong byte at " << *got.first_bad;
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["bytesUp"], c.up ? total : 0);
  EXPECT_EQ(s["bytesDown"], c.up ? 0 : total);
  EXPECT_EQ(s["failures"], 0) << s.dump();
}

INSTANTIATE_TEST_SUITE_P(each, SlowReceiver,
                         ::testing::Values(SlowCase{"up_through_pipes", true, true},
                                           SlowCase{"down_through_pipes", false, true},
                                           SlowCase{"up_without_pipes", true, false},
                                           SlowCase{"down_without_pipes", false, false}),
                         [](const auto& info) { return info.param.name; });

template <class T>
T run(halvane::Runtime& rt, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); };
  boost::asio::co_spawn(rt.executor(), body, boost::asio::use_future).get();
  return std::move(*out);
}

// The port at the other end of a socket, 0 for anything but a connected IPv4 socket.
std::uint16_t peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

// The engine's end of each connection of a tunnel, found in this process by
// An in-process engine's config: a port the system picks, no DNS over HTTPS,
// the desktop left alone.
halvane::bypass::BypassConfig loopback_only(std::uint64_t split_delay_ms) {
  halvane::bypass::BypassConfig config;
  config.port = 0;
  config.splitDelayMs = split_delay_ms;
  config.doh = false;
  config.systemProxy = false;
  return config;
}

// its peer, sends small writes at once: TCP_NODELAY is on at both.
TEST(tunnel_in_process, both_ends_of_a_tunnel_send_without_delay) {
  halvane::Runtime runtime(2, 1);
  halvane::bypass::Bypass bypass(runtime);
  auto address = run(runtime, bypass.start(loopback_only(halvane::bypass::BypassConfig{}.splitDelayMs)));
  ASSERT_TRUE(address) << address.error_text();
  ScriptedServer server(echo);
  Fd c = socks_tunnel(address->port(), server.port());
  ASSERT_TRUE(c);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(c.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);

  // Waiting for the first flight, the engine holds both sockets.
  std::map<std::string, int> nodelay;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_TRUE(dir);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    const std::uint16_t port = peer_port(fd);
    const char* end = port == ntohs(mine.sin_port) ? "client" : port == server.port() ? "target" : nullptr;
    int on = 0;
    socklen_t n = sizeof on;
    if (end && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n) == 0) nodelay[end] = on;
  }
  ::closedir(dir);
  EXPECT_EQ(nodelay, (std::map<std::string, int>{{"client", 1}, {"target", 1}}));

  ASSERT_TRUE(send_all(c, "x"));
  EXPECT_EQ(text(recv_exact(c, 1)), "x");
  c.reset();
  server.join();
  boost::asio::co_spawn(runtime.executor(), bypass.stop(), boost::asio::use_future).get();
}

// In this process SIGPIPE keeps its default action, as in an application that
// never touched it: a splice into a socket the target reset must fail the
// relay, not kill the process.
TEST(tunnel_in_process, target_reset_after_its_half_close_fails_only_the_relay) {
  halvane::Runtime runtime(2, 1);
  halvane::bypass::Bypass bypass(runtime);
  auto stats = [&] { return run(runtime, bypass.stats()); };
  auto address = run(runtime, bypass.start(loopback_only(0)));
  ASSERT_TRUE(address) << address.error_text();

  ScriptedServer server([](Fd& conn) {
    recv_exact(conn, 1);
    ::shutdown(conn.get(), SHUT_WR);
    std::this_thread::sleep_for(100ms);
    linger hard{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Fd c = socks_tunnel(address->port(), server.port());
  ASSERT_TRUE(c);
  const Bytes data(65536, 'x');
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && send_all(c, data)) {
  }
  server.join();
  c.reset();

  ASSERT_TRUE(eventually([&] { return stats().failures == 1 && stats().active == 0; }));
  EXPECT_EQ(stats().lastError, "relay failed: Broken pipe");
  boost::asio::co_spawn(runtime.executor(), bypass.stop(), boost::asio::use_future).get();
}

// A side that ends its stream and then resets, the target or the client:
// the other side's closing words after that (a TLS close_notify) are no
// failure; anything else is what the gone side lost.
TEST(tunnel_in_process, words_after_one_side_closed_fail_only_past_closing_words) {
  halvane::Runtime runtime(2, 1);
  halvane::bypass::Bypass bypass(runtime);
  auto stats = [&] { return run(runtime, bypass.stats()); };
  auto address = run(runtime, bypass.start(loopback_only(0)));
  ASSERT_TRUE(address) << address.error_text();

  // A TLS 1.2 alert record as AES-GCM seals it, and a TLS 1.3 one (sealed as application data).
  Bytes alert12{0x15, 0x03, 0x03, 0x00, 0x1a};
  alert12.resize(31, 0xa5);
  Bytes alert13{0x17, 0x03, 0x03, 0x00, 0x13};
  alert13.resize(24, 0x5a);
  struct Words {
    const char* name;
    Bytes after;  // what the other side sends once the first is gone
    std::uint64_t failures;
  };
  const Words words[] = {
      {"close_notify, TLS 1.2", alert12, 0},
      {"close_notify, TLS 1.3", alert13, 0},
      {"a record cut short", Bytes(alert12.begin(), alert12.begin() + 20), 1},
      {"words of another protocol", {'m', 'o', 'r', 'e'}, 1},
      {"an upload or download", Bytes(4096, 0x17), 1},
  };
  // Ends its stream, waits until the other side has read that end, resets.
  const auto leave = [](Fd& fd, std::atomic<bool>& end_seen) {
    linger hard{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(eventually([&] { return end_seen.load(); }));
    fd.reset();
  };
  std::uint64_t failures = 0;
  for (const bool target_first : {true, false}) {
    for (const auto& w : words) {
      const std::string name = std::string(target_first ? "target" : "client") + " gone, " + w.name;
      std::atomic<bool> end_seen{false}, gone{false};
      ScriptedServer server([&](Fd& conn) {
        recv_exact(conn, 3);
        ASSERT_TRUE(send_all(conn, "bye"));
        if (target_first) return leave(conn, end_seen);
        EXPECT_EQ(text(recv_exact(conn, 1)), "") << name << ": the client's end is passed on";
        end_seen = true;
        ASSERT_TRUE(eventually([&] { return gone.load(); }));
        ASSERT_TRUE(send_all(conn, w.after)) << name;
      });
      Fd client = socks_tunnel(address->port(), server.port());
      ASSERT_TRUE(client) << name;
      ASSERT_TRUE(send_all(client, "hi!")) << name;
      EXPECT_EQ(text(recv_exact(client, 3)), "bye") << name;
      if (target_first) {
        EXPECT_EQ(text(recv_exact(client, 1)), "") << name << ": the target's end is passed on";
        end_seen = true;
        server.join();
        ASSERT_TRUE(send_all(client, w.after)) << name;
        client.reset();
      } else {
        leave(client, end_seen);
        gone = true;
        server.join();
      }
      failures += w.failures;
      ASSERT_TRUE(eventually([&] { return stats().active == 0; })) << name;
      EXPECT_EQ(stats().failures, failures) << name << ": " << stats().lastError.value_or("");
    }
  }
  EXPECT_TRUE(stats().lastError.value_or("").starts_with("relay failed: ")) << stats().lastError.value_or("");
  boost::asio::co_spawn(runtime.executor(), bypass.stop(), boost::asio::use_future).get();
}
}  // namespace

namespace {

// CONNECT heads in the forms HTTP servers take: bare LF line ends, mixed ones,
// empty lines before the request line; and the first flight sent right
// behind the head, which must not be swallowed by the head's end.
TEST(tunnel, connect_heads_as_servers_read_them) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  struct Case {
    std::string name;
    std::string before, after;  // around "CONNECT 127.0.0.1:PORT HTTP/1.1"
  };
  const Case cases[] = {
      {"CR LF", "", "\r\nHost: x\r\n\r\n"},
      {"bare LF", "", "\nHost: x\n\n"},
      {"bare LF, no header", "", "\n\n"},
      {"mixed", "", "\r\nHost: x\n\r\n"},
      {"leading CR LF", "\r\n", "\r\nHost: x\r\n\r\n"},
      {"leading LF lines", "\n\n", "\nHost: x\n\n"},
  };
  int served = 0;
  for (const auto& c : cases) {
    ScriptedServer server(echo);
    Fd fd = connect_loopback(proxy);
    const std::string head = c.before + "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1" + c.after;
    ASSERT_TRUE(send_all(fd, head + "ahead"));
    EXPECT_EQ(text(recv_exact(fd, 39)), "HTTP/1.1 200 Connection established\r\n\r\n") << c.name;
    EXPECT_EQ(text(recv_exact(fd, 5)), "ahead") << c.name;
    fd.reset();
    server.join();
    ++served;
    ASSERT_TRUE(eventually([&] { return engine.stats()["connections"] == served && engine.stats()["active"] == 0; }))
        << c.name;
  }
  EXPECT_EQ(engine.stats()["failures"], 0) << engine.stats().dump();
}

}  // namespace
