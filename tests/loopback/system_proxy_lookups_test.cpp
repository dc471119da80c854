// The desktop proxy while system name lookups stall: the engine tool in a
// private loopback-only network namespace whose only name server never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"
#include "support/gsettings_env.hpp"
#include "support/net.hpp"
#include "support/netns.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using halvane::test::Bytes;
using halvane::test::Fd;
using halvane::test::in_netns_of;
namespace fs = std::filesystem;

namespace {

bool have_namespaces() { return std::system("unshare -rnm true >/dev/null 2>&1") == 0; }

// Loopback up and the fixture's resolv.conf in place of the system's, seen
// only inside the new namespaces.
std::vector<std::string> netns_with_resolv(const fs::path& resolv) {
  return {"unshare", "-rnm", "sh", "-c",
          "ip link set lo up && mount --bind '" + resolv.string() + "' /etc/resolv.conf && exec \"$0\""};
}

// A name server that takes every query and answers none.
Fd mute_name_server() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Room for every stalled name's queries and resends: a query the socket
  // dropped for want of room would stall the one name that is answered.
  const int room = 8 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  auto a = halvane::test::loopback(53);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// SOCKS5 clients whose requests name hosts only that server could answer.
std::vector<Fd> stalled_clients(std::uint16_t proxy, int first, int count) {
  std::vector<Fd> out;
  for (int i = first; i < first + count; ++i) {
    const std::string host = "stall-" + std::to_string(i) + ".test";
    Bytes b{5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    b.insert(b.end(), {1, 187});
    Fd c = halvane::test::connect_loopback(proxy);
    if (c && halvane::test::send_all(c, b)) out.push_back(std::move(c));
  }
  return out;
}

// Whether the proxy has ended this client's connection (with or without a reply).
bool ended(const Fd& c) {
  pollfd p{c.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return false;
  }
}

template <class F>
Clock::duration timed(F f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A name server that answers A queries for good.test with 127.0.0.1 (and
// AAAA queries with no address), and no other query at all.
void answer_only_good(const Fd& udp, const std::atomic<bool>& stop) {
  std::uint8_t q[512];
  while (!stop) {
    pollfd p{udp.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(udp.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    std::string name;
    std::size_t i = 12;
    while (n > 12 && i < static_cast<std::size_t>(n) && q[i] != 0 && i + 1 + q[i] < static_cast<std::size_t>(n)) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
      i += 1 + q[i];
    }
    i += 1;
    if (name != "good.test" || i + 4 > static_cast<std::size_t>(n)) continue;
    const bool a = q[i] == 0 && q[i + 1] == 1;
    Bytes r(q, q + i + 4);
    r[2] = 0x81;  // a response to a recursive query, recursion available, no error
    r[3] = 0x80;
    r[6] = 0, r[7] = a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a) r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
    ::sendto(udp.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// A SOCKS5 client for host:port; true once the proxy says the tunnel is open.
bool tunnel_opens(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  Fd c = halvane::test::connect_loopback(proxy, 20s);
  if (!c || !halvane::test::send_all(c, halvane::test::socks_request_name(host, port))) return false;
  const Bytes want{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return halvane::test::recv_exact(c, want.size()) == want;
}

// Names whose server never answers, of one domain and of many, hold their
// own lookups only: a name the server does answer, and one the hosts file
// names, are looked up and connected to meanwhile.
TEST(stalled_names, never_hold_up_another_name) {
  if (!have_namespaces()) GTEST_SKIP() << "unshare -rnm is not available";
  char dir[] = "/tmp/halvane-lookups-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const fs::path resolv = fs::path(dir) / "resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:6 attempts:2\n";
  halvane::test::EngineProcess engine(netns_with_resolv(resolv));
  const auto proxy = halvane::test::port_of(engine.start(halvane::test::loopback_config()));
  ASSERT_NE(proxy, 0);
  const Fd udp = in_netns_of(engine.pid(), mute_name_server);
  ASSERT_TRUE(udp);
  std::atomic<bool> stop{false};
  std::thread server([&] { answer_only_good(udp, stop); });
  auto [listener, target] = in_netns_of(engine.pid(), [] { return halvane::test::listen_loopback(); });

  auto clients = in_netns_of(engine.pid(), [proxy] {
    auto out = stalled_clients(proxy, 0, 40);  // stall-N.test: a domain each
    for (int i = 0; i < 100; ++i) {
      const std::string host = "name-" + std::to_string(i) + ".stalled.test";
      Fd c = halvane::test::connect_loopback(proxy);
      if (c && halvane::test::send_all(c, halvane::test::socks_request_name(host, 443))) out.push_back(std::move(c));
    }
    return out;
  });
  ASSERT_EQ(clients.size(), 140u);
  ASSERT_TRUE(halvane::test::eventually([&] { return engine.stats()["active"] == 140; }, 9s)) << engine.stats().dump();

  // Each would time out at the engine's deadline if it waited behind the stalled ones.
  EXPECT_TRUE(in_netns_of(engine.pid(), [&] { return tunnel_opens(proxy, "good.test", target); }))
      << engine.stats().dump();
  EXPECT_TRUE(in_netns_of(engine.pid(), [&] { return tunnel_opens(proxy, "localhost", target); }))
      << engine.stats().dump();
  EXPECT_TRUE(in_netns_of(engine.pid(), [&] { return tunnel_opens(proxy, "LocalHost", target); }))
      << engine.stats().dump();

  clients.clear();
  stop = true;
  server.join();
  fs::remove_all(dir);
}

class StalledLookups : public halvane::testing::GsettingsEnv {};

TEST_F(StalledLookups, stop_and_start_answer_at_once_and_every_lookup_ends_by_its_deadline) {
  if (!have_namespaces()) GTEST_SKIP() << "unshare -rnm is not available";
  // Longer than the engine's own deadline, so only that deadline can end a lookup in time.
  std::ofstream(root / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:6 attempts:2\n";
  set_user_desktop();
  const json config = {
      {"port", 0}, {"strategy", "sni-middle"}, {"splitDelayMs", 8}, {"doh", false}, {"systemProxy", true}};
  halvane::test::EngineProcess engine(netns_with_resolv(root / "resolv.conf"), halvane::test::engine_path(), false);
  const auto port = halvane::test::port_of(engine.start(config));
  ASSERT_NE(port, 0);
  const Fd mute = in_netns_of(engine.pid(), mute_name_server);
  ASSERT_TRUE(mute);

  const auto sent = Clock::now();
  auto clients = in_netns_of(engine.pid(), [port] { return stalled_clients(port, 0, 48); });
  ASSERT_EQ(clients.size(), 48u);
  ASSERT_TRUE(halvane::test::eventually([&] { return engine.stats()["active"] == 48; }, 5s));

  json reply;
  const auto stop_took = timed([&] { reply = engine.call("bypass_stop"); });
  EXPECT_EQ(reply, (json{{"ok", nullptr}}));
  EXPECT_LT(stop_took, 5s) << ms(stop_took) << " ms";
  EXPECT_EQ(desktop(), user_desktop);

  std::string address;
  const auto start_took = timed([&] { address = engine.start(config); });
  EXPECT_LT(start_took, 5s) << ms(start_took) << " ms";
  const auto new_port = halvane::test::port_of(address);
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + std::to_string(new_port));

  // Stalled names refuse no other: 24 more are all taken, and wait for their own answers.
  auto more = in_netns_of(engine.pid(), [new_port] { return stalled_clients(new_port, 48, 24); });
  ASSERT_EQ(more.size(), 24u);
  ASSERT_TRUE(halvane::test::eventually([&] { return engine.stats()["active"] == 72; }, 5s)) << engine.stats().dump();
  EXPECT_EQ(std::count_if(more.begin(), more.end(), ended), 0);

  // Every stalled client is let go at the lookup deadline, with the resolver's timeout text.
  halvane::test::eventually([&] { return std::all_of(clients.begin(), clients.end(), ended); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(sent + 14s - Clock::now()));
  for (const auto& c : clients) EXPECT_TRUE(ended(c));
  EXPECT_LT(Clock::now() - sent, 14s);
  const std::string last = engine.stats()["lastError"];
  EXPECT_TRUE(last.starts_with("lookup for stall-") &&
              last.ends_with(".test failed: Temporary failure in name resolution"))
      << last;

  EXPECT_EQ(engine.call("bypass_stop"), (json{{"ok", nullptr}}));
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
}

}  // namespace
