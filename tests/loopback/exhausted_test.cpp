// Out of descriptors, a failed accept is counted and the loop rests before the
// next one instead of spinning; once descriptors are free again the waiting
// connections are served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(exhausted, accept_failures_are_counted_without_spinning) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not available";
  EngineProcess engine({"prlimit", "--nofile=64:64", "--"});
  const auto proxy = port_of(engine.start(loopback_config()));

  // Silent clients hold one descriptor each in the engine until none is left;
  // at rest the engine holds four per connection thread of its own.
  std::vector<Fd> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(connect_loopback(proxy));
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] > 0; }, 5s)) << engine.stats().dump();

  // It keeps trying: the wait is for five more failures, however slowly a
  // loaded machine lets them come; the rate is then taken over that time.
  const double cpu0 = cpu_seconds(engine.pid());
  const auto failures0 = engine.stats()["failures"].get<std::uint64_t>();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t failed = 0;
  EXPECT_TRUE(eventually(
      [&] {
        failed = engine.stats()["failures"].get<std::uint64_t>() - failures0;
        return failed >= 5;
      },
      10s));
  std::this_thread::sleep_for(500ms);
  failed = engine.stats()["failures"].get<std::uint64_t>() - failures0;
  const double cpu = cpu_seconds(engine.pid()) - cpu0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(static_cast<double>(failed), 60 * seconds);  // a few dozen times a second, not millions
  EXPECT_LT(cpu, 0.3 * seconds);

  // Free the engine's descriptors: the connections still queued are accepted.
  const auto accepted = engine.stats()["connections"].get<std::uint64_t>();
  for (std::size_t i = 0; i < 20; ++i) clients[i].reset();
  EXPECT_TRUE(eventually([&] { return engine.stats()["connections"].get<std::uint64_t>() > accepted; }, 5s));
}

// Clients may take every descriptor but a reserve, which stays for the
// engine's own needs: a new listener, and the gsettings runs of the desktop
// proxy (on the engine tool's private keyfile desktop).
TEST(exhausted, the_reserve_keeps_the_engine_working_while_clients_hold_the_rest) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not available";
  constexpr std::size_t limit = 96;
  EngineProcess engine({"prlimit", "--nofile=96:96", "--"});
  const auto proxy = port_of(engine.start(loopback_config()));
  const std::size_t at_rest = open_descriptors(engine.pid());
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < limit + 16; ++i) clients.push_back(connect_loopback(proxy));
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] > 0; }, 5s)) << engine.stats().dump();
  ASSERT_LT(at_rest + 16, limit);
  // A refusal can be counted before connections accepted just ahead of it
  // start on their threads: the count is waited for, not read once.
  std::uint64_t held = 0;
  EXPECT_TRUE(eventually(
      [&] {
        held = engine.stats()["connections"].get<std::uint64_t>();
        return held >= limit - at_rest - 16;
      },
      10s))
      << "only a few descriptors are kept back (" << at_rest << " at rest), yet " << held << " were served";

  // The held connections outlive the stop; the next start still finds descriptors.
  engine.call("bypass_stop");
  auto config = loopback_config();
  config["systemProxy"] = true;
  auto started = engine.call("bypass_start", {{"config", config}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto s = engine.stats();
  EXPECT_EQ(s["systemProxy"], true) << s.dump();
  EXPECT_TRUE(s["systemProxyError"].is_null()) << s.dump();
  EXPECT_EQ(engine.call("bypass_stop"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(engine.stats()["systemProxyError"].is_null()) << engine.stats().dump();
}

// With the connection budget set to 1 MiB the cap is a handful: a client past
// it is closed at once and counted in `refused`, never served, while those
// within it are; one that leaves makes room for the next.
TEST(exhausted, past_the_connection_cap_clients_are_refused_at_once) {
  ::setenv("HALVANE_CONNECTION_MEMORY_MIB", "1", 1);
  EngineProcess engine;
  ::unsetenv("HALVANE_CONNECTION_MEMORY_MIB");
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  const std::size_t cap = (std::size_t{1} << 20) / (2 * (std::size_t{64} << 10) + 1024);

  std::vector<Fd> held;
  for (std::size_t i = 0; i < cap; ++i) held.push_back(connect_loopback(proxy));
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == cap; })) << engine.stats().dump();

  for (int i = 0; i < 3; ++i) {
    Fd refused = connect_loopback(proxy);
    ASSERT_TRUE(refused);
    send_all(refused, socks_request_ipv4(9));
    bool closed = false;
    EXPECT_TRUE(recv_to_eof(refused, &closed).empty()) << i;
    EXPECT_TRUE(closed) << i;
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["refused"] == 3; })) << engine.stats().dump();
  auto s = engine.stats();
  EXPECT_EQ(s["active"], cap);
  EXPECT_EQ(s["connections"], cap);
  EXPECT_EQ(s["failures"], 0);

  held.pop_back();
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == cap - 1; })) << engine.stats().dump();
  ScriptedServer server([](Fd& conn) { echo(conn); });
  Fd served = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(served);
  ASSERT_TRUE(send_all(served, "ping"));
  EXPECT_EQ(text(recv_exact(served, 4)), "ping");
  EXPECT_EQ(engine.stats()["refused"], 3);
}

}  // namespace
