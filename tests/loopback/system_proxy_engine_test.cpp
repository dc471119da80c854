// What only a whole process can show: the desktop proxy around the engine tool's
// life, with signals, a kill that cannot be caught, and a normal stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/gsettings_env.hpp"

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The engine tool as a child on this test's desktop (GsettingsEnv's environment).
class Engine : public halvane::test::EngineProcess {
 public:
  Engine() : EngineProcess({}, halvane::test::engine_path(), false) {}

  // The reply to one request ({"ok": ...} or {"err": ...}).
  json request(const std::string& cmd, json args = json::object()) { return call(cmd, std::move(args)); }
  // A request whose reply is not awaited.
  void send(const std::string& cmd) { EXPECT_TRUE(send_line(json{{"cmd", cmd}, {"args", json::object()}}.dump())); }

  std::string start_with_system_proxy() {
    auto reply = request(
        "bypass_start",
        {{"config",
          {{"port", 0}, {"strategy", "sni-middle"}, {"splitDelayMs", 8}, {"doh", false}, {"systemProxy", true}}}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", std::string());
  }

  // The wait status once the process has ended; fails the test after 30 s.
  int wait() {
    auto status = wait_status();
    if (!status) ADD_FAILURE() << "engine did not end";
    return status.value_or(-1);
  }
};

// The port of bypass_start's answer as gsettings prints it.
std::string port_text(const std::string& address) { return std::to_string(halvane::test::port_of(address)); }

class EngineProcess : public halvane::testing::GsettingsEnv {
 protected:
  void SetUp() override {
    GsettingsEnv::SetUp();
    set_user_desktop();
  }
};

class EngineSignal : public EngineProcess, public ::testing::WithParamInterface<int> {};

TEST_P(EngineSignal, while_applied_restores_and_exits_with_status_zero) {
  Engine engine;
  auto address = engine.start_with_system_proxy();
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + port_text(address));
  EXPECT_EQ(slurp(state_path()), user_saved);
  clear_calls();

  engine.signal(GetParam());
  int status = engine.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(calls(), restore_calls);
}

INSTANTIATE_TEST_SUITE_P(each, EngineSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(EngineProcess, a_normal_stop_restores_once_and_hands_the_signals_back) {
  for (bool then_sigterm : {true, false}) {
    Engine engine;
    engine.start_with_system_proxy();
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxy"], true);
    clear_calls();
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    EXPECT_EQ(calls(), restore_calls);
    EXPECT_EQ(desktop(), user_desktop);
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxy"], false);

    int status;
    if (then_sigterm) {
      // Nobody listens any more: the default action ends the process.
      engine.signal(SIGTERM);
      status = engine.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    } else {
      engine.close_input();
      status = engine.wait();
      EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(calls(), restore_calls) << (then_sigterm ? "after SIGTERM" : "after exit");
  }
}

// A failed apply is undone before the start answers, and the run then owes
// the desktop nothing: the error says why, and a SIGTERM is not ours to handle.
TEST_F(EngineProcess, a_failed_apply_is_undone_before_the_start_answers) {
  const std::pair<const char*, std::string> cases[] = {
      {"set org.gnome.system.proxy mode manual",
       "gsettings set org.gnome.system.proxy mode manual failed: refused by fixture"},
      {"", "could not save the desktop proxy settings to " + (root / "state/halvane").string() + ": Not a directory"},
  };
  for (const auto& [refused, want_error] : cases) {
    ::setenv("GSETTINGS_FAIL_CALL", refused, 1);
    const bool block_state = *refused == '\0';
    fs::remove_all(root / "state/halvane");
    if (block_state) std::ofstream(root / "state/halvane") << "not a directory";
    Engine engine;
    engine.start_with_system_proxy();
    auto stats = engine.request("bypass_stats")["ok"];
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["systemProxy"], false);
    EXPECT_EQ(stats["systemProxyError"], want_error);
    EXPECT_EQ(desktop(), user_desktop) << want_error;
    EXPECT_FALSE(fs::exists(state_path()));
    engine.signal(SIGTERM);
    int status = engine.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_EQ(desktop(), user_desktop);
    ::unsetenv("GSETTINGS_FAIL_CALL");
    if (block_state) fs::remove(root / "state/halvane");
  }
}

// The user's settings are never lost: a stop whose every write fails keeps
// the saved copy, and neither the next start of the same engine nor the next
// start-up takes the engine's own address for the user's settings.
TEST_F(EngineProcess, a_failed_restore_loses_nothing) {
  real_set("org.gnome.system.proxy", "mode", "auto");
  real_set("org.gnome.system.proxy.socks", "host", "corp-proxy.lan");
  real_set("org.gnome.system.proxy.socks", "port", "3128");
  const std::string corp_saved = R"({"mode":"auto","socks_host":"corp-proxy.lan","socks_port":3128,)" +
                                 std::string(halvane::testing::schemes_saved) + "}";
  const std::string corp_desktop = "'auto' 'corp-proxy.lan' 3128";
  {
    Engine engine;
    auto address = engine.start_with_system_proxy();
    set_flag(broken_flag(), true);
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxyError"],
              "gsettings set org.gnome.system.proxy mode auto failed: refused by fixture");
    EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + port_text(address));
    EXPECT_EQ(slurp(state_path()), corp_saved);
    set_flag(broken_flag(), false);

    // The same engine again: the saved copy stays the user's, and this stop restores it.
    engine.start_with_system_proxy();
    EXPECT_EQ(slurp(state_path()), corp_saved);
    set_flag(broken_flag(), true);
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    set_flag(broken_flag(), false);
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(slurp(state_path()), corp_saved);
  }
  // The next start-up puts them back.
  Engine engine;
  EXPECT_EQ(engine.request("bypass_stats")["ok"]["running"], false);
  EXPECT_EQ(desktop(), corp_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
}

// Signals during a restore that hangs on the tool: the process still ends, with
// status 0, within the tool's deadline, leaving the file for the next start-up.
TEST_F(EngineProcess, a_signal_during_a_hung_restore_ends_the_process_in_time) {
  Engine engine;
  engine.start_with_system_proxy();
  set_flag(hung_flag(), true);
  engine.send("bypass_stop");
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  engine.signal(SIGTERM);
  engine.signal(SIGTERM);
  engine.signal(SIGINT);
  const int status = engine.wait();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_LT(took, 6s) << "the tool's deadline is 3 s";
  EXPECT_EQ(slurp(state_path()), user_saved);

  // Nothing the engine started is left hanging.
  EXPECT_TRUE(hung_runs_ended()) << "an orphaned gsettings child";
  set_flag(hung_flag(), false);
  Engine next;
  next.request("bypass_stats");
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
}

// The three ways a run ends; after a kill, the guard process restores.
enum class Exit { stop, sigterm, kill };
constexpr std::pair<Exit, const char*> every_exit[] = {
    {Exit::stop, "stop"}, {Exit::sigterm, "SIGTERM"}, {Exit::kill, "kill"}};

void end_run(Engine& engine, Exit how) {
  if (how == Exit::stop) {
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0);
    return;
  }
  engine.signal(how == Exit::kill ? SIGKILL : SIGTERM);
  engine.wait();
}

std::string run_text(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Every key of the proxy schemas, as printed.
std::string every_gnome_key() { return run_text("/usr/bin/gsettings list-recursively org.gnome.system.proxy"); }

// The first proxy GIO's GNOME resolver picks for each URL (GNOME apps use it;
// browsers read the same keys the same way).
std::string gio_first_proxies() {
  return run_text(
      "GIO_USE_PROXY_RESOLVER=gnome XDG_CURRENT_DESKTOP=GNOME /usr/bin/python3 -c \""
      "from gi.repository import Gio; r = Gio.ProxyResolver.get_default(); "
      "print(' '.join(r.lookup(u, None)[0] for u in ('https://blocked.example/', 'http://blocked.example/')))\"");
}

TEST_F(EngineProcess, stale_scheme_hosts_are_bypassed_during_the_run_and_come_back_after_it) {
  for (const auto& [how, name] : every_exit) {
    for (const char* scheme : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      real_set(scheme, "host", "stale-corp.example");
      real_set(scheme, "port", "3128");
    }
    real_set("org.gnome.system.proxy", "mode", "none");
    real_set("org.gnome.system.proxy", "ignore-hosts", "['localhost', 'corp.lan']");
    const auto before = every_gnome_key();
    Engine engine;
    const auto port = port_text(engine.start_with_system_proxy());
    EXPECT_EQ(gio_first_proxies(), "socks5://127.0.0.1:" + port + " socks5://127.0.0.1:" + port + "\n") << name;
    end_run(engine, how);
    ASSERT_TRUE(halvane::test::eventually([&] { return claim_free(); }))
        << name << ": the guard process is still there";
    EXPECT_EQ(every_gnome_key(), before) << name;
    EXPECT_FALSE(fs::exists(state_path())) << name;
  }
}

// A file written before the per-scheme keys were saved: its keys come back,
// and the per-scheme ones, which that version never changed, stay as they are.
TEST_F(EngineProcess, a_copy_saved_in_the_earlier_form_still_restores) {
  fs::create_directories(state_path().parent_path());
  std::ofstream(state_path()) << R"({"mode":"auto","socks_host":"mine.example","socks_port":3128})";
  real_set("org.gnome.system.proxy", "mode", "manual");
  real_set("org.gnome.system.proxy.socks", "host", "127.0.0.1");
  real_set("org.gnome.system.proxy.https", "host", "https.example");
  clear_calls();
  Engine engine;
  EXPECT_EQ(engine.request("bypass_stats")["ok"]["running"], false);
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_EQ(real_get("org.gnome.system.proxy.https", "host"), "'https.example'");
  EXPECT_EQ(calls(), Strings(restore_calls.begin(), restore_calls.begin() + 3));
  EXPECT_FALSE(fs::exists(state_path()));
}

// A KDE Plasma session: kioslaverc through KDE's own tools, GNOME's keys too.
class KdeSession : public EngineProcess {
 protected:
  void SetUp() override {
    EngineProcess::SetUp();
    if (!fs::exists("/usr/bin/kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ::setenv("KWRITECONFIG_BROKEN", broken_flag().c_str(), 1);
    write_script(root / "bin/kwriteconfig5", R"(#!/bin/sh
# Refuses every write while the file KWRITECONFIG_BROKEN exists.
if [ -e "$KWRITECONFIG_BROKEN" ]; then echo "  refused by fixture  " >&2; exit 1; fi
exec /usr/bin/kwriteconfig5 "$@"
)");
    // Written by KDE's own tool, as the settings module leaves it: switched
    // off, with the per-scheme entries still filled in and no SOCKS entry.
    for (const auto& [key, value] : {std::pair{"ProxyType", "0"},
                                     {"httpProxy", "http://stale-corp.example 3128"},
                                     {"httpsProxy", "http://stale-corp.example 3128"},
                                     {"ftpProxy", "ftp://stale-corp.example 21"},
                                     {"NoProxyFor", "localhost,corp.lan"}})
      kde_set("Proxy Settings", key, value);
    kde_set("Cache", "MaxCacheSize", "51200");
    before_ = slurp(kioslaverc());
  }
  void TearDown() override {
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("KWRITECONFIG_BROKEN");
    EngineProcess::TearDown();
  }

  fs::path kioslaverc() const { return root / "config/kioslaverc"; }
  static void kde_set(const std::string& group, const std::string& key, const std::string& value) {
    run_text("/usr/bin/kwriteconfig5 --file kioslaverc --group '" + group + "' --key " + key + " '" + value + "'");
  }
  static std::string kde_get(const std::string& key) {
    auto out = run_text("/usr/bin/kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key " + key);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::optional<std::string> before_;
};

TEST_F(KdeSession, the_engine_is_the_proxy_during_the_run_and_the_file_is_as_before_after_it) {
  ASSERT_TRUE(before_);
  for (const auto& [how, name] : every_exit) {
    Engine engine;
    const auto address = engine.start_with_system_proxy();
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxyError"], nullptr) << name;
    EXPECT_EQ(kde_get("ProxyType"), "1") << name;
    EXPECT_EQ(kde_get("socksProxy"), "socks://127.0.0.1 " + port_text(address)) << name;
    for (const char* key : {"httpProxy", "httpsProxy", "ftpProxy"}) EXPECT_EQ(kde_get(key), "") << name << key;
    EXPECT_EQ(kde_get("NoProxyFor"), "localhost,corp.lan");
    EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + port_text(address)) << name;
    end_run(engine, how);
    ASSERT_TRUE(halvane::test::eventually([&] { return claim_free(); }))
        << name << ": the guard process is still there";
    EXPECT_EQ(slurp(kioslaverc()), before_) << name;
    EXPECT_EQ(desktop(), user_desktop) << name;
    EXPECT_FALSE(fs::exists(state_path())) << name;
  }
}

TEST_F(KdeSession, a_failed_write_keeps_the_saved_copy_for_the_next_start) {
  {
    Engine engine;
    engine.start_with_system_proxy();
    set_flag(broken_flag(), true);
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxyError"],
              "kwriteconfig5 kioslaverc [Proxy Settings] ProxyType 0 failed: refused by fixture");
    EXPECT_EQ(kde_get("ProxyType"), "1");
    const auto saved = slurp(state_path());
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find(R"("kde":{"ProxyType":"0","ftpProxy":"ftp://stale-corp.example 21",)"), std::string::npos)
        << *saved;
    EXPECT_NE(saved->find(R"("socksProxy":null)"), std::string::npos) << *saved;
    set_flag(broken_flag(), false);
  }
  Engine engine;
  EXPECT_EQ(engine.request("bypass_stats")["ok"]["running"], false);
  EXPECT_EQ(slurp(kioslaverc()), before_);
  EXPECT_FALSE(fs::exists(state_path()));
}

}  // namespace
