// The controller's use of the desktop proxy: apply at start, restore at stop,
// the error text kept for the stats, and the guard's release.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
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
  // The calling thread blocks in get() until the operation ends, and an exception thrown inside it
  // comes out here. So this must be called from outside the runtime's own threads, as the tests
  // do. The void case is separate because std::optional<void> does not exist.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
  } else {
    // The optional spares T a default constructor. The wrapper coroutine writes to this local by
    // reference, which holds because get() does not return before the coroutine has finished.
    std::optional<T> out;
    auto call = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); };
    asio::co_spawn(rt.executor(), call, asio::use_future).get();
    return std::move(*out);
  }
}

bool signals_default() { return halvane::testing::default_signals() == 3; }

// Port 0 lets the system pick a free port, so a test learns the real one from the address that
// start returns.
bypass::BypassConfig config(bool system_proxy) {
  bypass::BypassConfig c;
  c.port = 0;
  c.doh = false;
  c.systemProxy = system_proxy;
  return c;
}

class Controller : public halvane::testing::GsettingsEnv {
 protected:
  void SetUp() override {
    GsettingsEnv::SetUp();
    set_user_desktop();
  }
  // A fixture member outlives the test body, so the runtime is still there when a test's local
  // Bypass is destroyed.
  Runtime rt{2, 2};
};

TEST_F(Controller, start_points_the_desktop_at_the_chosen_port_and_stop_puts_it_back) {
  bypass::Bypass b(rt);
  auto address = run(rt, b.start(config(true)));
  ASSERT_TRUE(address) << address;
  EXPECT_NE(address->port(), 0);
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + std::to_string(address->port()));
  auto stats = run(rt, b.stats());
  EXPECT_TRUE(stats.systemProxy);
  EXPECT_EQ(stats.systemProxyError, std::nullopt);
  EXPECT_FALSE(signals_default());

  // Forgets the calls made by the apply, so that the comparison below sees only those of the
  // restore.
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
  // An empty directory as the whole search path makes the lookup of gsettings itself fail, unlike
  // a tool that runs and refuses.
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
  // Neither run reached the fixture's tool: the first could not find it, the second did not ask
  // for the desktop proxy.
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
  // Mode and port are the user's again and only the refused host keeps the engine's value, so one
  // failing key does not keep the others from being restored.
  EXPECT_EQ(desktop(), "'auto' '127.0.0.1' 3128");
  EXPECT_TRUE(fs::exists(state_path())) << "kept for the next try";
  EXPECT_TRUE(eventually(signals_default));

  // The listening socket is closed.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), address->port()}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A stop whose restore fails keeps the saved copy; the next start must not
// take the engine's own address for the user's settings.
TEST_F(Controller, after_a_failed_restore_the_next_run_still_restores_the_user_settings) {
  bypass::Bypass b(rt);
  ASSERT_TRUE(run(rt, b.start(config(true))));
  set_flag(broken_flag(), true);
  run(rt, b.stop());
  // The first 21 characters are the mode and host with their quotes and spaces (8 + 1 + 11 + 1);
  // the port after them differs from run to run.
  EXPECT_EQ(desktop().substr(0, 21), "'manual' '127.0.0.1' ");
  set_flag(broken_flag(), false);

  auto address = run(rt, b.start(config(true)));
  ASSERT_TRUE(address) << address;
  EXPECT_EQ(slurp(state_path()), user_saved);
  run(rt, b.stop());
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
}

// A hung tool holds only the start that waits for it: the proxy and the
// stats go on answering, and the start ends at the tool's deadline.
TEST_F(Controller, a_hung_tool_holds_up_neither_the_proxy_nor_the_stats) {
  // The port has to be known beforehand, because start hands out its address only after the hung
  // tool's deadline. The probe takes a free one and gives it up at the end of the block.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  bypass::Bypass b(rt);
  set_flag(hung_flag(), true);
  auto c = config(true);
  c.port = port;
  // On a thread of its own, since run() blocks. Should an assertion leave the test early, the
  // future's destructor waits for the start; being declared after b and c, it does so while both
  // still exist.
  auto started = std::async(std::launch::async, [&] { return run(rt, b.start(c)); });

  // The log appears once the tool has been called, so from here on the start is known to be
  // waiting for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(log_path()); })) << "the tool was never run";
  auto during = std::async(std::launch::async, [&] { return run(rt, b.stats()); });
  ASSERT_EQ(during.wait_for(1s), std::future_status::ready) << "stats waited for the tool";
  const auto stats = during.get();
  EXPECT_TRUE(stats.running);
  EXPECT_EQ(stats.address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start has not waited for the tool";

  // The proxy serves meanwhile: a CONNECT to a closed port is refused by the
  // target, which only an engine that runs can report.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // The engine answers a plain GET with 405 by itself, so no target server is needed.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  std::string reply(54, '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(reply), ec);
  EXPECT_EQ(reply.substr(0, 31), "HTTP/1.1 405 Method Not Allowed");
  // Checked again after the reply: still pending, so the proxy answered while the start was
  // waiting, not after it.
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);

  auto address = started.get();
  // A tool that times out costs the run its desktop proxy, not the start.
  ASSERT_TRUE(address) << address;
  const auto after = run(rt, b.stats());
  EXPECT_FALSE(after.systemProxy);
  EXPECT_EQ(after.systemProxyError, "gsettings get org.gnome.system.proxy mode: gsettings timed out");
  EXPECT_TRUE(hung_runs_ended());
  set_flag(hung_flag(), false);
  run(rt, b.stop());
}

TEST_F(Controller, releasing_a_running_engine_restores_once) {
  {
    bypass::Bypass b(rt);
    auto address = run(rt, b.start(config(true)));
    ASSERT_TRUE(address) << address;
    // No stop here: the destructor at the end of this block has to do the restore, and finish it
    // before returning, as the calls are compared right after. A second restore would lengthen the
    // list and fail the comparison.
    clear_calls();
  }
  EXPECT_EQ(calls(), restore_calls);
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_TRUE(eventually(signals_default));
}

}  // namespace
