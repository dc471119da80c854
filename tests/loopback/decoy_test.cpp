// "decoy" on a path with no inspector: the copy naming a harmless server goes
// first, and the server must still read exactly the client's bytes, every
// time, from a browser-sized hello to a first flight of 1 MiB.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The kernel's count of segments dropped for an MD5 signature nobody asked
// for: how the server's stack took each decoy.
std::uint64_t md5_unexpected() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "TCPMD5Unexpected") return std::stoull(value);
  }
  return 0;
}

// Reads each connection to its end, then answers with the count and hash of
// what it read.
class HashingServer {
 public:
  HashingServer() {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    loop_.start(listener_, [](Fd& conn) {
      set_timeouts(conn.get(), 10s);
      std::uint8_t buf[65536];
      std::uint64_t h = fnv1a(nullptr, 0), n = 0;
      ssize_t got;
      while ((got = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) {
        h = fnv1a(buf, static_cast<std::size_t>(got), h);
        n += static_cast<std::uint64_t>(got);
      }
      send_all(conn, std::to_string(n) + " " + std::to_string(h));
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  AcceptLoop loop_;
};

TEST(decoy, a_plain_path_gets_the_exact_bytes_every_time) {
  HashingServer server;
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("decoy", 0)));
  ASSERT_NE(proxy, 0);

  std::mt19937 random(7);
  Bytes tail(1 << 20);
  for (auto& b : tail) b = static_cast<std::uint8_t>(random());
  const Bytes small = client_hello("blocked.test").bytes;
  const Bytes record = client_hello("blocked.test", 16389).bytes;
  Bytes huge = small;
  huge.insert(huge.end(), tail.begin(), tail.end());
  const Bytes* flights[] = {&small, &record, &huge};

  const auto dropped_before = md5_unexpected();
  constexpr int rounds = 100;
  const auto until = std::chrono::steady_clock::now() + 120s;
  int done = 0;
  for (; done < rounds && std::chrono::steady_clock::now() < until; ++done) {
    const Bytes& flight = *flights[done % 3];
    Fd c = socks_tunnel(proxy, server.port());
    ASSERT_TRUE(c) << done;
    set_timeouts(c.get(), 10s);
    ASSERT_TRUE(send_all(c, flight)) << done;
    ::shutdown(c.get(), SHUT_WR);
    const auto reply = text(recv_to_eof(c));
    ASSERT_EQ(reply, std::to_string(flight.size()) + " " + std::to_string(fnv1a(flight.data(), flight.size())))
        << "round " << done << ", " << flight.size() << " bytes";
  }
  EXPECT_EQ(done, rounds);
  // Each connection's decoy reached the server's stack and was dropped there.
  EXPECT_GE(md5_unexpected() - dropped_before, static_cast<std::uint64_t>(rounds));
  EXPECT_EQ(engine.stats()["failures"], 0);
}

}  // namespace
