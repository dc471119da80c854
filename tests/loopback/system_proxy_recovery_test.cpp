// The guard, the signal-recovery task and the start-up restore, with the real gsettings tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bypass/system_proxy/recovery.hpp"
#include "bypass/system_proxy/settings.hpp"
#include "support/eventually.hpp"
#include "support/gsettings_env.hpp"

using namespace halvane::system_proxy;
using namespace std::chrono_literals;
using halvane::test::eventually;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Fixture for tests that start from a desktop already pointed at the engine. Its helper drops the
// log of that first apply, so a later calls() holds just what the guard, the task or the restore
// ran.
class Recovery : public halvane::testing::GsettingsEnv {
 protected:
  SavedProxy applied(std::uint16_t port = 18080) {
    auto saved = apply(port);
    // A failed apply is recorded here but does not stop the test; the empty SavedProxy below then
    // avoids dereferencing an error.
    EXPECT_TRUE(saved) << saved;
    clear_calls();
    return saved ? *saved : SavedProxy{};
  }
};

// The two predicates are opposite ends of one count: 3 before the task listens and after it has
// ended, 0 while it listens. A count of 1 or 2 satisfies neither, so a partial hand-back fails the
// test.
bool all_default() { return halvane::testing::default_signals() == 3; }
bool none_default() { return halvane::testing::default_signals() == 0; }

TEST_F(Recovery, released_guard_restores_once) {
  set_user_desktop();
  {
    // The inner scope ends the guard's life before the checks, since its destructor is what
    // restores.
    ProxyGuard guard(applied());
    EXPECT_EQ(desktop(), "'manual' '127.0.0.1' 18080");
  }
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_EQ(calls(), restore_calls);
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(Recovery, explicit_restore_leaves_nothing_for_the_release) {
  set_user_desktop();
  {
    ProxyGuard guard(applied());
    ::setenv("GSETTINGS_FAIL", "set org.gnome.system.proxy mode", 1);
    auto r = guard.restore();
    // The error is reported, yet the duty counts as discharged: the guard is disarmed, so neither
    // the second restore() nor the destructor runs the tool again. The full list below also shows
    // that the keys after the refused mode were still tried.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error_text(), "gsettings set org.gnome.system.proxy mode auto failed: refused by fixture");
    EXPECT_FALSE(guard.armed());
    EXPECT_TRUE(guard.restore());  // nothing owed any more
  }
  EXPECT_EQ(calls(), restore_calls);
}

TEST_F(Recovery, moving_a_guard_moves_the_duty) {
  set_user_desktop();
  {
    ProxyGuard first(applied());
    // If both guards stayed armed, the log would hold the restore list twice.
    ProxyGuard second(std::move(first));
    EXPECT_FALSE(first.armed());
    EXPECT_TRUE(second.armed());
  }
  EXPECT_EQ(calls(), restore_calls);
}

TEST_F(Recovery, orphaned_file_is_restored_over_whatever_the_desktop_holds) {
  ASSERT_TRUE(save_state({"auto", "", 0}));
  real_set("org.gnome.system.proxy", "mode", "manual");
  real_set("org.gnome.system.proxy.socks", "host", "users.own");
  EXPECT_EQ(restore_orphaned(), (SavedProxy{"auto", "", 0}));
  EXPECT_EQ(desktop(), "'auto' '' 0");
  // No reads appear, so the desktop's present values are not consulted. The saved copy has no
  // schemes, hence three writes; the blank after host is the empty argument.
  EXPECT_EQ(calls(), (Strings{"set org.gnome.system.proxy mode auto", "set org.gnome.system.proxy.socks host ",
                              "set org.gnome.system.proxy.socks port 0"}));
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(Recovery, orphan_restore_is_silent_and_touches_nothing_it_cannot_use) {
  // No file, no location, an undecodable file: no gsettings call at all.
  EXPECT_EQ(restore_orphaned(), std::nullopt);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(restore_orphaned(), std::nullopt);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  fs::create_directories(state_path().parent_path());
  // An empty file, one without socks_port, and a complete object followed by stray text. All three
  // are left byte for byte as found.
  for (std::string bad :
       {"", R"({"mode":"auto","socks_host":""})", "{\"mode\":\"auto\",\"socks_host\":\"\",\"socks_port\":0} x"}) {
    std::ofstream(state_path(), std::ios::binary) << bad;
    EXPECT_EQ(restore_orphaned(), std::nullopt) << bad;
    EXPECT_EQ(slurp(state_path()), bad);
  }
  EXPECT_EQ(calls(), Strings{});
}

TEST_F(Recovery, an_orphan_restore_that_fails_keeps_the_file_for_the_next_start) {
  ASSERT_TRUE(save_state({"auto", "", 0}));
  ::setenv("GSETTINGS_FAIL", "set org.gnome.system.proxy.socks host", 1);
  // The saved copy is returned even though a write was refused, so the return value does not show
  // success; the file's absence does.
  EXPECT_EQ(restore_orphaned(), (SavedProxy{"auto", "", 0}));
  EXPECT_EQ(slurp(state_path()), R"({"mode":"auto","socks_host":"","socks_port":0})");
  ::unsetenv("GSETTINGS_FAIL");
  EXPECT_EQ(restore_orphaned(), (SavedProxy{"auto", "", 0}));
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(desktop(), "'auto' '' 0");
}

TEST_F(Recovery, cancel_ends_the_task_without_restoring_and_gives_the_signals_back) {
  set_user_desktop();
  auto saved = applied();
  halvane::Runtime rt(2, 1);
  for (bool by_release : {false, true}) {
    // On the second pass this also proves that the first task gave the signals back.
    ASSERT_TRUE(all_default());
    {
      auto [tx, rx] = cancel_channel(rt.executor());
      restore_on_signal(rt.executor(), saved, std::move(rx));
      EXPECT_TRUE(none_default()) << "listening as soon as it returns";
      if (!by_release) tx.send();
    }
    EXPECT_TRUE(eventually(all_default)) << (by_release ? "sender released" : "sent");
  }
  EXPECT_EQ(calls(), Strings{});
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' 18080");
  EXPECT_TRUE(fs::exists(state_path()));
}

// Runs in the death-test child: apply, start the task, raise the signal.
[[noreturn]] void apply_then_raise(int signo) {
  halvane::Runtime rt(2, 1);
  auto saved = apply(18080);
  // Status 2 means the apply failed and 3 that the signal did not end the process within ten
  // seconds, so neither passes for the expected 0. tx has to stay in scope through the sleep,
  // because releasing it cancels the task.
  if (!saved) ::_exit(2);
  auto [tx, rx] = cancel_channel(rt.executor());
  restore_on_signal(rt.executor(), *saved, std::move(rx));
  ::kill(::getpid(), signo);
  std::this_thread::sleep_for(10s);
  ::_exit(3);
}

class RecoverySignal : public Recovery, public ::testing::WithParamInterface<int> {};

TEST_P(RecoverySignal, restores_and_exits_with_status_zero) {
  // Forks before any thread exists; the child builds the runtime itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  set_user_desktop();
  const int signo = GetParam();
  // The child shares the files but not the memory, so its effects are checked through the desktop,
  // the state file and the log.
  EXPECT_EXIT(apply_then_raise(signo), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
  auto log = calls();
  // The reads and writes of the apply, then the restore.
  ASSERT_EQ(log.size(), 9 + 9 + restore_calls.size());
  EXPECT_EQ(Strings(log.end() - static_cast<long>(restore_calls.size()), log.end()), restore_calls);
}

INSTANTIATE_TEST_SUITE_P(each, RecoverySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
