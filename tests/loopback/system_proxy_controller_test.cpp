// The controller's use of the desktop proxy: apply at start, restore at stop,
// the error text kept for the stats, and the guard's release.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "bypass/bypass.hpp"
#include "base/runtime.hpp"
#include "support/eventually.hpp"
#include "support/gsettings_env.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using halvane::test::eventually;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Runs one controller operation on the runtime and waits for it.
template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
  } else {
    std::optional<T> out;
    auto call = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); };
    asio::co_spawn(rt.executor(), call, asio::use_future).get();
    return std::move(*out);
  }
}

bool signals_default() {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa;
    ::sigaction(signo, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) return false;
  }
  return true;
}

bypass::BypassConfig config(bool system_proxy) {
  bypass::BypassConfig c;
  c.port = 0;
  c.doh = false;
  c.systemProxy = system_proxy;
  return c;
}

std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

class Controller : public halvane::testing::GsettingsEnv {
 protected:
  void SetUp() override {
    GsettingsEnv::SetUp();
    real_set("org.gnome.system.proxy", "mode", "auto");
    real_set("org.gnome.system.proxy.socks", "host", "mine.example");
    real_set("org.gnome.system.proxy.socks", "port", "3128");
  }
  Runtime rt{2, 2};
  const std::string user_desktop = "'auto' 'mine.example' 3128";
  const Strings restore_calls = {"set org.gnome.system.proxy mode auto",
                                 "set org.gnome.system.proxy.socks host mine.example",
                                 "set org.gnome.system.proxy.socks port 3128"};
};

TEST_F(Controller, start_points_the_desktop_at_the_chosen_port_and_stop_puts_it_back) {
  bypass::Bypass b(rt);
  auto address = run(rt, b.start(config(true)));
  ASSERT_TRUE(address) << address;
  EXPECT_NE(port_of(*address), "0");
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + port_of(*address));
  auto stats = run(rt, b.stats());
  EXPECT_TRUE(stats.systemProxy);
  EXPECT_EQ(stats.systemProxyError, std::nullopt);
  EXPECT_FALSE(signals_default());

  clear_calls();
  run(rt, b.stop());
  EXPECT_EQ(calls(), restore_calls);
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
  stats = run(rt, b.stats());
  EXPECT_FALSE(stats.running);
  EXPECT_FALSE(stats.systemProxy);
  EXPECT_EQ(stats.systemProxyError, std::nullopt);
  EXPECT_TRUE(eventually(signals_default));
}

TEST_F(Controller, a_failed_apply_is_reported_and_the_start_succeeds) {
  fs::create_directories(root / "empty");
  use_path((root / "empty").string());
  bypass::Bypass b(rt);
  auto address = run(rt, b.start(config(true)));
  ASSERT_TRUE(address) << address;
  auto stats = run(rt, b.stats());
  EXPECT_TRUE(stats.running);
  EXPECT_FALSE(stats.systemProxy);
  EXPECT_EQ(stats.systemProxyError, "gsettings was not found — set the proxy manually.");
  EXPECT_TRUE(signals_default()) << "no recovery task without a guard";
  run(rt, b.stop());

  // The text stays through later runs that do not touch the desktop at all.
  use_path((root / "bin").string() + ":/usr/bin:/bin");
  address = run(rt, b.start(config(false)));
  ASSERT_TRUE(address) << address;
  EXPECT_EQ(run(rt, b.stats()).systemProxyError, "gsettings was not found — set the proxy manually.");
  run(rt, b.stop());
  EXPECT_EQ(calls(), Strings{});
  EXPECT_EQ(desktop(), user_desktop);
}

TEST_F(Controller, a_failed_restore_at_stop_still_ends_the_run) {
  bypass::Bypass b(rt);
  auto address = run(rt, b.start(config(true)));
  ASSERT_TRUE(address) << address;
  ::setenv("GSETTINGS_FAIL", "set org.gnome.system.proxy.socks host", 1);
  run(rt, b.stop());
  auto stats = run(rt, b.stats());
  EXPECT_FALSE(stats.running);
  EXPECT_EQ(stats.systemProxyError,
            "gsettings set org.gnome.system.proxy.socks host mine.example failed: refused by fixture");
  EXPECT_EQ(desktop(), "'auto' '127.0.0.1' 3128");
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_TRUE(eventually(signals_default));

  // The listening socket is closed.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_of(*address)))}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(Controller, releasing_a_running_engine_restores_once) {
  {
    bypass::Bypass b(rt);
    auto address = run(rt, b.start(config(true)));
    ASSERT_TRUE(address) << address;
    clear_calls();
  }
  EXPECT_EQ(calls(), restore_calls);
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_TRUE(eventually(signals_default));
}

}  // namespace
