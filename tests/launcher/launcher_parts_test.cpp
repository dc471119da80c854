// The launcher's pure parts: its command line, the default engine address
// from the saved settings, the advice when user namespaces are switched off,
// and the records of running covered programs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "launcher/command_line.hpp"
#include "launcher/run_state.hpp"
#include "launcher/userns.hpp"

namespace {

using namespace halvane;
using namespace halvane::launcher;

std::string describe(const result<RunRequest>& r) {
  if (!r) return "error: " + r.error_text();
  std::string s = r->proxy ? proxy_text(*r->proxy) : "saved";
  for (const auto& w : r->command) s += " |" + w;
  return s;
}

TEST(run_arguments, table) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"curl", "-v", "https://example.test"}, "saved |curl |-v |https://example.test"},
      {{"--", "--proxy", "x"}, "saved |--proxy |x"},
      {{"--proxy", "127.0.0.1:1080", "--", "ls", "--", "-l"}, "127.0.0.1:1080 |ls |-- |-l"},
      {{"--proxy=[::1]:9050", "nc"}, "[::1]:9050 |nc"},
      // Options end at the command: its own options are its own.
      {{"sh", "--proxy", "1.2.3.4:5"}, "saved |sh |--proxy |1.2.3.4:5"},
      {{"-", "x"}, "saved |- |x"},
      {{}, "error: no command given (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])"},
      {{"--proxy", "127.0.0.1:1080"},
       "error: no command given (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])"},
      {{"--"}, "error: no command given (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])"},
      {{"--proxy"}, "error: --proxy needs a value: HOST:PORT"},
      {{"-x", "ls"}, "error: unknown option `-x` (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_run_arguments(c.words)), c.want);
}

TEST(proxy_address, table) {
  const std::string bad = "`: expected HOST:PORT with a numeric address, for example 127.0.0.1:18080";
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:18080", "127.0.0.1:18080"},
      {"10.1.2.3:1", "10.1.2.3:1"},
      {"[fd00::1]:65535", "[fd00::1]:65535"},
      {"localhost:18080", "error: bad --proxy `localhost:18080" + bad},
      {"127.0.0.1", "error: bad --proxy `127.0.0.1" + bad},
      {"127.0.0.1:0", "error: bad --proxy `127.0.0.1:0" + bad},
      {"127.0.0.1:65536", "error: bad --proxy `127.0.0.1:65536" + bad},
      {"127.0.0.1:80x", "error: bad --proxy `127.0.0.1:80x" + bad},
      {"::1:80", "error: bad --proxy `::1:80" + bad},
      {"[127.0.0.1]:80", "error: bad --proxy `[127.0.0.1]:80" + bad},
      {":80", "error: bad --proxy `:80" + bad},
  };
  for (const auto& [in, want] : cases) {
    auto r = parse_proxy_address(in);
    EXPECT_EQ(r ? proxy_text(*r) : "error: " + r.error_text(), want) << in;
  }
}

TEST(saved_proxy, port_from_settings_or_the_default) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 18080},
      {R"({"bypass":{"port":1080,"strategy":"auto"},"mode":"bypass"})", 1080},
      {R"({"bypass":{"port":0}})", 18080},
      {R"({"bypass":{"port":70000}})", 18080},
      {R"({"bypass":{"port":-5}})", 18080},
      {R"({"bypass":{"port":"1080"}})", 18080},
      {R"({"bypass":null})", 18080},
      {R"([1,2])", 18080},
      {"{not json", 18080},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(saved_proxy(text), (ProxyAddress{"127.0.0.1", port})) << text.value_or("<no file>");
  }
}

TEST(settings_file, is_the_apps_under_the_xdg_config_folder) {
  const auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto put = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  const auto xdg = saved("XDG_CONFIG_HOME"), home = saved("HOME");
  put("XDG_CONFIG_HOME", "/x/config");
  put("HOME", "/home/u");
  EXPECT_EQ(settings_file(), std::filesystem::path("/x/config/halvane/settings.json"));
  put("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(settings_file(), std::filesystem::path("/home/u/.config/halvane/settings.json"));
  put("XDG_CONFIG_HOME", std::nullopt);
  put("HOME", std::nullopt);
  EXPECT_EQ(settings_file(), std::nullopt);
  put("XDG_CONFIG_HOME", xdg);
  put("HOME", home);
}

TEST(userns_blocker, names_the_setting_that_refuses) {
  struct Case {
    std::map<std::string, std::string> sysctls;
    std::string want;  // a part of the advice; "" for none
  };
  const Case cases[] = {
      {{{"kernel/unprivileged_userns_clone", "0"}, {"user/max_user_namespaces", "100"}},
       "kernel.unprivileged_userns_clone = 0"},
      {{{"kernel/unprivileged_userns_clone", "1"}, {"user/max_user_namespaces", "0"}}, "user.max_user_namespaces = 0"},
      {{{"user/max_user_namespaces", "0"}}, "sudo sysctl -w user.max_user_namespaces="},
      {{{"user/max_user_namespaces", "100"}, {"kernel/apparmor_restrict_unprivileged_userns", "1"}},
       "apparmor_parser -r /etc/apparmor.d/halvane"},
      {{{"user/max_user_namespaces", "100"}, {"kernel/apparmor_restrict_unprivileged_userns", "0"}}, ""},
      {{{"kernel/unprivileged_userns_clone", "1"}, {"user/max_user_namespaces", "15000"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto advice = userns_blocker([&](const std::string& path) -> std::optional<std::string> {
      const auto it = c.sysctls.find(path);
      return it == c.sysctls.end() ? std::nullopt : std::optional(it->second);
    });
    if (c.want.empty())
      EXPECT_EQ(advice, std::nullopt);
    else
      EXPECT_NE(advice.value_or("").find(c.want), std::string::npos) << advice.value_or("<none>");
  }
}

class RunStateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-run-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void put(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }
  std::filesystem::path folder_;
};

// A record survives its text; a launcher that ended, or a pid that now
// belongs to another process, leaves a file the reader removes.
TEST_F(RunStateFolder, lists_live_launchers_and_drops_the_rest) {
  const pid_t self = ::getpid();
  const auto ticks = process_start_ticks(self);
  ASSERT_TRUE(ticks);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const RunningApp app{self, {"curl", "-s", "ünïcode"}, 1700000000123, {3, 400, 5000}};

  put(std::to_string(self) + ".json", run_state_text(app, *ticks));
  put(std::to_string(gone) + ".json", run_state_text({gone, {"ended"}, 1, {}}, *ticks));
  put("1.json", run_state_text({1, {"pid reused"}, 1, {}}, *ticks + 1));
  put("77.json", "{half");
  put(std::to_string(self) + ".json.tmp.1.0", "being written");

  const auto apps = running_apps(folder_);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, self);
  EXPECT_EQ(apps[0].command, app.command);
  EXPECT_EQ(apps[0].started_ms, app.started_ms);
  EXPECT_EQ(apps[0].traffic.connections, 3u);
  EXPECT_EQ(apps[0].traffic.bytes_up, 400u);
  EXPECT_EQ(apps[0].traffic.bytes_down, 5000u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::to_string(self) + ".json", std::to_string(self) + ".json.tmp.1.0"}));
}

TEST_F(RunStateFolder, a_launchers_file_lives_as_long_as_it) {
  {
    RunStateFile file(folder_ / "run", RunningApp{::getpid(), {"sleep", "9"}, 5, {}});
    ASSERT_TRUE(file.publish({1, 2, 3}));
    ASSERT_TRUE(file.publish({4, 5, 6}));
    const auto apps = running_apps(folder_ / "run");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].traffic.bytes_down, 6u);
  }
  EXPECT_TRUE(running_apps(folder_ / "run").empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "run"));
  EXPECT_EQ(run_state_folder("/run/user/1000"), std::filesystem::path("/run/user/1000/halvane/run"));
  EXPECT_EQ(run_state_folder(""), std::nullopt);
  EXPECT_EQ(run_state_folder(nullptr), std::nullopt);
}

}  // namespace
