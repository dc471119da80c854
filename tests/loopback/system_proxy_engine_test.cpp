// What only a whole process can show: the desktop proxy around the engine tool's
// life, with signals, a kill that cannot be caught, and a normal stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "bypass/system_proxy/guard_process.hpp"
#include "bypass/system_proxy/kconfig_text.hpp"
#include "bypass/system_proxy/settings.hpp"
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

// The guard processes `engine` has started that are still there (zombies not counted).
std::vector<pid_t> guards_of(pid_t engine) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != engine || state == 'Z') continue;
    if (line.find("(halvane-guard)") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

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
    EXPECT_EQ(guards_of(engine.pid()).size(), 1u);
    clear_calls();
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    // The guard is gone (and reaped) when the stop answers, having written nothing.
    EXPECT_EQ(guards_of(engine.pid()), std::vector<pid_t>{});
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

// Runs a program with exactly these arguments, no shell; its exit status.
int run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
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

// What the user's file does not hold itself stays out of it: an entry the
// system's kioslaverc gives (so the administrator's later change still shows)
// and an `[$e]` entry (not its expansion, set or not) come out of every run
// exactly as they went in, though the run overrides both.
TEST_F(KdeSession, inherited_and_expanded_entries_stay_as_the_users_file_had_them) {
  halvane::test::ScopedEnv env;
  fs::create_directories(root / "system");
  env.set("XDG_CONFIG_DIRS", (root / "system").string());
  std::ofstream(root / "system/kioslaverc") << "[Proxy Settings]\nProxyType=2\nhttpProxy=http://admin.corp 8080\n";
  std::ofstream(kioslaverc()) << "[Cache]\nMaxCacheSize=51200\n\n[Proxy Settings]\nNoProxyFor[$e]=$NO_PROXY_OF_USER\n"
                                 "ftpProxy[$e]=$FTP_PROXY_OF_USER\nhttpsProxy[$d]\n";
  const auto before = slurp(kioslaverc());
  for (const char* ftp : {"ftp://mine.example 21", static_cast<const char*>(nullptr)}) {
    ftp ? env.set("FTP_PROXY_OF_USER", ftp) : env.unset("FTP_PROXY_OF_USER");
    for (const auto& [how, name] : every_exit) {
      const std::string label = std::string(name) + (ftp ? ", variable set" : ", variable unset");
      Engine engine;
      const auto address = engine.start_with_system_proxy();
      EXPECT_EQ(kde_get("ProxyType"), "1") << label;
      EXPECT_EQ(kde_get("socksProxy"), "socks://127.0.0.1 " + port_text(address)) << label;
      for (const char* key : {"httpProxy", "httpsProxy", "ftpProxy"}) EXPECT_EQ(kde_get(key), "") << label << key;
      end_run(engine, how);
      ASSERT_TRUE(halvane::test::eventually([&] { return claim_free(); })) << label;
      EXPECT_EQ(slurp(kioslaverc()), before) << label;
      EXPECT_EQ(kde_get("ProxyType"), "2") << label;
      EXPECT_EQ(kde_get("ftpProxy"), ftp ? ftp : "") << label;
    }
  }
  std::ofstream(root / "system/kioslaverc") << "[Proxy Settings]\nProxyType=3\nhttpProxy=http://admin2.corp 8080\n";
  EXPECT_EQ(kde_get("ProxyType"), "3");
  EXPECT_EQ(kde_get("httpProxy"), "http://admin2.corp 8080");
}

// The escapes this side writes and reads are KConfig's own.
TEST_F(KdeSession, values_read_and_written_as_kconfig_does) {
  for (std::string value : {" lead", "trail ", "a\\b", "line\nbreak", "tab\tx", "\001ctl", "semi;colon,comma", "a=b",
                            "h\xC3\xA9\xE2\x82\xAC", "[x]", "$HOME", ""}) {
    ASSERT_EQ(
        run_tool({"/usr/bin/kwriteconfig5", "--file", "kioslaverc", "--group", "Escapes", "--key", "k", "--", value}),
        0);
    const auto lines = halvane::system_proxy::group_lines(slurp(kioslaverc()).value_or(""), "Escapes",
                                                          std::vector<std::string_view>{"k"});
    ASSERT_TRUE(lines.at("k")) << value;
    EXPECT_EQ(*lines.at("k"), halvane::system_proxy::kconfig_line("k", value)) << value;
    EXPECT_EQ(halvane::system_proxy::kconfig_value(*lines.at("k")), value) << *lines.at("k");
  }
}

// While another program holds KConfig's lock on kioslaverc, KDE's part
// cannot go back: the copy is kept, with the entries as the user's file held
// them, and the next start-up restores it.
TEST_F(KdeSession, a_failed_write_keeps_the_saved_copy_for_the_next_start) {
  {
    Engine engine;
    engine.start_with_system_proxy();
    const auto lock_path = kioslaverc().string() + ".lock";
    halvane::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxyError"],
              "could not lock " + kioslaverc().string() + ": another program is writing it");
    EXPECT_EQ(kde_get("ProxyType"), "1");
    EXPECT_EQ(desktop(), user_desktop);
    const auto saved = slurp(state_path());
    ASSERT_TRUE(saved);
    // What an earlier version reads, and the lines themselves.
    EXPECT_NE(saved->find(R"("kde":{"ProxyType":"0","ftpProxy":"ftp://stale-corp.example 21",)"), std::string::npos)
        << *saved;
    EXPECT_NE(
        saved->find(R"("kde_lines":{"ProxyType":"ProxyType=0","ftpProxy":"ftpProxy=ftp://stale-corp.example 21",)"),
        std::string::npos)
        << *saved;
    EXPECT_NE(saved->find(R"("socksProxy":null)"), std::string::npos) << *saved;
    // Then its writer dies, leaving the lock file: stale, it holds nobody up.
    lock.reset();
    const timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_path.c_str(), long_ago, 0), 0);
  }
  Engine engine;
  EXPECT_EQ(engine.request("bypass_stats")["ok"]["running"], false);
  EXPECT_EQ(slurp(kioslaverc()), before_);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_FALSE(fs::exists(kioslaverc().string() + ".lock"));
}

// The settings tools behind a wrapper that a test steers while the engine
// runs: the n-th call of any tool kills the engine (the number in kill-at),
// and a line "fail PATTERN" or "hang PATTERN" in faults refuses or hangs
// every call that matches the shell pattern.
class Faults : public EngineProcess {
 protected:
  void SetUp() override {
    EngineProcess::SetUp();
    ::setenv("FIXTURE", root.c_str(), 1);
    write_script(root / "bin/gsettings", wrapper("/usr/bin/gsettings"));
  }
  void TearDown() override {
    ::unsetenv("FIXTURE");
    EngineProcess::TearDown();
  }

  static std::string wrapper(const std::string& real) {
    return R"sh(#!/bin/sh
[ "${0##*/}" = gsettings ] && printf '%s\n' "$*" >> "$GSETTINGS_LOG"
# With its start time: pids come round again while tests run beside.
echo "$$ $(s=$(cat /proc/$$/stat); s=${s##*) }; set -- $s; echo ${20})" >> "$FIXTURE/pids"
n=$(( $(cat "$FIXTURE/calls" 2>/dev/null || echo 0) + 1 ))
echo $n > "$FIXTURE/calls"
# A slow run still going when the engine dies: its write would come late.
[ "$n" = "$(cat "$FIXTURE/kill-at" 2>/dev/null)" ] && kill -9 $PPID && sleep 0.5
if [ -e "$FIXTURE/faults" ]; then
  while read -r action pattern; do
    case "$*" in $pattern)
      [ "$action" = hang ] && exec sleep 1000
      echo "  refused by fixture  " >&2; exit 1;;
    esac
  done < "$FIXTURE/faults"
fi
exec )sh" + real +
           R"sh( "$@"
)sh";
  }

  void set_faults(const std::string& lines) const { std::ofstream(root / "faults") << lines; }
  void kill_at(int call) const {
    fs::remove(root / "calls");
    std::ofstream(root / "kill-at") << call;
  }
  int calls_made() const {
    std::ifstream in(root / "calls");
    int n = 0;
    in >> n;
    return n;
  }

  halvane::test::ScopedEnv session_env_;
  std::optional<std::string> kioslaverc_before_;
  // A KDE session from now on, with a kioslaverc holding an `[$e]` entry and
  // a system-wide one that the user's file inherits from.
  void use_kde_session() {
    session_env_.set("XDG_CURRENT_DESKTOP", "KDE");
    fs::create_directories(root / "system");
    session_env_.set("XDG_CONFIG_DIRS", (root / "system").string());
    std::ofstream(root / "system/kioslaverc") << "[Proxy Settings]\nProxyType=2\nhttpProxy=http://admin.corp 8080\n";
    std::ofstream(root / "config/kioslaverc") << "[Proxy Settings]\nNoProxyFor=localhost\nftpProxy[$e]=$FTP_OF_USER\n";
    kioslaverc_before_ = slurp(root / "config/kioslaverc");
    write_script(root / "bin/kwriteconfig5", wrapper("/usr/bin/kwriteconfig5"));
  }

  // The engine's run (and its guard) are over and the user's settings are in force.
  bool user_settings_back() const {
    return claim_free() && !fs::exists(state_path()) && desktop() == user_desktop &&
           (!kioslaverc_before_ || slurp(root / "config/kioslaverc") == kioslaverc_before_);
  }
  // Every tool run so far has ended (a zombie counts as ended, and so does
  // another process that now has its pid).
  bool tool_runs_ended() const {
    std::ifstream pids(root / "pids");
    int pid;
    std::string started;
    while (pids >> pid >> started) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      std::istringstream fields(line.substr(close + 2));
      std::string field, state, start;
      for (int i = 3; fields >> field && i <= 22; ++i) {
        if (i == 3) state = field;
        if (i == 22) start = field;
      }
      if (start == started && state != "Z" && state != "X") return false;
    }
    return true;
  }
};

// A failed apply that could not put everything back keeps the saved copy,
// and the run owes its restore: the next stop, or the guard after a kill,
// writes it once the tool works again.
TEST_F(Faults, a_copy_a_failed_apply_kept_is_restored_by_the_stop_or_after_a_kill) {
  const std::string put_back = "; " + std::string(halvane::system_proxy::put_back_failed_text) + ": ";
  struct Case {
    const char* name;
    const char* faults;
    std::string want_error;
    std::string want_desktop;  // with PORT for the engine's port
  };
  const Case cases[] = {
      {"a write and its put-back refused",
       "fail set org.gnome.system.proxy mode manual\nfail set org.gnome.system.proxy.socks host mine.example\n",
       "gsettings set org.gnome.system.proxy mode manual failed: refused by fixture" + put_back +
           "gsettings set org.gnome.system.proxy.socks host mine.example failed: refused by fixture",
       "'auto' '127.0.0.1' 3128"},
      {"a write that hangs past its limit", "hang set org.gnome.system.proxy.https host *\n",
       "gsettings set org.gnome.system.proxy.https host: gsettings timed out" + put_back +
           "gsettings set org.gnome.system.proxy mode: gsettings timed out",
       "'auto' '127.0.0.1' PORT"},
  };
  for (const auto& c : cases) {
    for (bool by_kill : {false, true}) {
      const std::string name = std::string(c.name) + (by_kill ? ", then a kill" : ", then a stop");
      set_user_desktop();
      set_faults(c.faults);
      Engine engine;
      const auto port = port_text(engine.start_with_system_proxy());
      auto stats = engine.request("bypass_stats")["ok"];
      EXPECT_EQ(stats["systemProxy"], false) << name;
      EXPECT_EQ(stats["systemProxyError"], c.want_error) << name;
      auto want_desktop = c.want_desktop;
      if (auto at = want_desktop.find("PORT"); at != std::string::npos) want_desktop.replace(at, 4, port);
      EXPECT_EQ(desktop(), want_desktop) << name;
      EXPECT_EQ(slurp(state_path()), user_saved) << name;

      fs::remove(root / "faults");
      clear_calls();
      if (by_kill) {
        engine.signal(SIGKILL);
        engine.wait();
        EXPECT_TRUE(halvane::test::eventually([&] { return user_settings_back(); })) << name;
      } else {
        EXPECT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}})) << name;
        EXPECT_TRUE(user_settings_back()) << name;
        EXPECT_EQ(engine.request("bypass_stats")["ok"]["systemProxyError"], c.want_error) << name;
      }
      EXPECT_EQ(calls(), restore_calls) << name;
    }
  }
}

// Killed at any point of a start and stop, the engine leaves the user's
// settings in force within a bound: the guard process ends the tool run the
// engine left going, then restores, and is gone.
TEST_F(Faults, a_kill_at_any_point_of_a_start_and_stop_gives_the_user_settings_back) {
  const json start = {
      {"cmd", "bypass_start"},
      {"args",
       {{"config",
         {{"port", 0}, {"strategy", "sni-middle"}, {"splitDelayMs", 8}, {"doh", false}, {"systemProxy", true}}}}}};
  const json stop = {{"cmd", "bypass_stop"}, {"args", json::object()}};

  std::chrono::steady_clock::duration slowest{};
  for (const char* session : {"GNOME: ", "KDE and GNOME: "}) {
    if (std::string_view(session).starts_with("KDE")) use_kde_session();
    // One whole start and stop: how many tool calls and how long it takes.
    const auto t0 = std::chrono::steady_clock::now();
    {
      Engine engine;
      kill_at(0);
      ASSERT_NE(engine.start_with_system_proxy(), "");
      ASSERT_EQ(engine.request("bypass_stop"), (json{{"ok", nullptr}}));
    }
    const auto whole = std::chrono::steady_clock::now() - t0;
    const int total_calls = calls_made();
    ASSERT_GT(total_calls, 10);
    ASSERT_TRUE(user_settings_back());

    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 20; ++round) {
      set_user_desktop();
      const bool at_a_call = round % 2 == 0;
      const int call = std::uniform_int_distribution<int>(1, total_calls)(rng);
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count())(rng));
      const std::string point = at_a_call ? "at call " + std::to_string(call) + " of " + std::to_string(total_calls)
                                          : "after " + std::to_string(delay.count()) + " us";
      kill_at(at_a_call ? call : 0);
      Engine engine;
      ASSERT_TRUE(engine.send_line(start.dump()));
      ASSERT_TRUE(engine.send_line(stop.dump()));
      if (at_a_call) {
        ASSERT_TRUE(engine.wait_status(std::chrono::seconds(20))) << session << point;
      } else {
        std::this_thread::sleep_for(delay);
        engine.signal(SIGKILL);
        engine.wait();
      }
      const auto killed = std::chrono::steady_clock::now();
      ASSERT_TRUE(halvane::test::eventually([&] { return user_settings_back(); })) << session << point;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - killed);
      // And they stay: no run the dead engine started writes after the restore.
      ASSERT_TRUE(halvane::test::eventually([&] { return tool_runs_ended(); })) << session << point;
      EXPECT_TRUE(user_settings_back()) << session << point;
    }
  }
  std::printf("slowest return of the user's settings after a kill: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// The guard's own end: its kill too leaves the copy, which the next start-up restores.
TEST_F(Faults, when_the_guard_is_killed_as_well_the_next_start_up_restores) {
  {
    Engine engine;
    const auto address = engine.start_with_system_proxy();
    const auto guards = guards_of(engine.pid());
    ASSERT_EQ(guards.size(), 1u);
    ::kill(guards[0], SIGKILL);
    ASSERT_TRUE(halvane::test::eventually([&] { return guards_of(engine.pid()).empty(); }));
    engine.signal(SIGKILL);
    engine.wait();
    EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + port_text(address));
    EXPECT_EQ(slurp(state_path()), user_saved);
  }
  clear_calls();
  Engine engine;
  EXPECT_EQ(engine.request("bypass_stats")["ok"]["running"], false);
  EXPECT_EQ(calls(), restore_calls);
  EXPECT_TRUE(user_settings_back());
}

// One run at a time holds the user's saved copy: a second engine neither
// applies nor restores over it, and a start right after a kill waits for the
// guard and saves the user's settings, not the dead run's.
TEST_F(Faults, a_second_engine_never_fights_the_holder_of_the_settings) {
  Engine first;
  const auto address = first.start_with_system_proxy();
  const std::string first_desktop = "'manual' '127.0.0.1' " + port_text(address);
  {
    Engine second;
    second.start_with_system_proxy();
    auto stats = second.request("bypass_stats")["ok"];
    EXPECT_EQ(stats["systemProxy"], false);
    EXPECT_EQ(stats["systemProxyError"], std::string(halvane::system_proxy::claimed_elsewhere_text));
    EXPECT_EQ(second.request("bypass_stop"), (json{{"ok", nullptr}}));
    second.close_input();
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(desktop(), first_desktop);
    EXPECT_EQ(slurp(state_path()), user_saved);
  }

  first.signal(SIGKILL);
  first.wait();
  Engine next;
  const auto next_port = port_text(next.start_with_system_proxy());
  EXPECT_EQ(next.request("bypass_stats")["ok"]["systemProxy"], true);
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' " + next_port);
  EXPECT_EQ(slurp(state_path()), user_saved);
  EXPECT_EQ(next.request("bypass_stop"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(user_settings_back());
}

}  // namespace
