#pragma once
// A private desktop for tests: the real gsettings on the keyfile backend in a
// temporary XDG_CONFIG_HOME, a temporary state directory, and a logging
// wrapper named gsettings first in PATH. The real desktop is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvane::testing {

namespace fs = std::filesystem;

class GsettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HOME", "PATH",
                             "GSETTINGS_LOG", "GSETTINGS_FAIL", "GSETTINGS_BROKEN", "GSETTINGS_HUNG"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    char tmpl[] = "/tmp/halvane-gsettings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"config", "state", "home", "bin"}) fs::create_directories(root / d);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("GSETTINGS_LOG", log_path().c_str(), 1);
    ::unsetenv("GSETTINGS_FAIL");
    // Flag files, so that a running engine's tool can be broken and mended.
    ::setenv("GSETTINGS_BROKEN", broken_flag().c_str(), 1);
    ::setenv("GSETTINGS_HUNG", hung_flag().c_str(), 1);
    use_path((root / "bin").string() + ":/usr/bin:/bin");
    write_script(root / "bin/gsettings", R"(#!/bin/sh
# Logs each call, fails the one named by GSETTINGS_FAIL and every set while the
# file GSETTINGS_BROKEN exists, hangs while GSETTINGS_HUNG exists, runs the
# real tool otherwise.
printf '%s\n' "$*" >> "$GSETTINGS_LOG"
if { [ -n "$GSETTINGS_FAIL" ] && [ "$1 $2 $3" = "$GSETTINGS_FAIL" ]; } ||
   { [ "$1" = set ] && [ -e "$GSETTINGS_BROKEN" ]; }; then
  echo "  refused by fixture  " >&2
  exit 1
fi
if [ -e "$GSETTINGS_HUNG" ]; then
  echo $$ >> "$GSETTINGS_HUNG.pids"
  exec sleep 1000
fi
exec /usr/bin/gsettings "$@"
)");
  }

  void TearDown() override {
    for (auto& [name, v] : saved_env_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  static void write_script(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
  }

  fs::path log_path() const { return root / "calls.log"; }
  fs::path broken_flag() const { return root / "broken"; }
  fs::path hung_flag() const { return root / "hung"; }
  // Every hung run has ended (by the engine's hand: the fixture never ends them).
  bool hung_runs_ended() const {
    std::ifstream pids(hung_flag().string() + ".pids");
    for (int pid; pids >> pid;)
      for (int i = 0; ::kill(pid, 0) == 0; ++i) {
        if (i == 500) return false;
        ::usleep(10'000);  // a killed child may linger until it is reaped
      }
    return true;
  }
  void set_flag(const fs::path& flag, bool on) const {
    if (on) std::ofstream{flag};
    else fs::remove(flag);
  }
  fs::path state_path() const { return root / "state/halvane/system-proxy.json"; }

  // Every logged call of the wrapper, one line each, since the last clear.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear_calls() const { fs::remove(log_path()); }

  static std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Reads a key with the real tool directly, as the desktop would see it.
  static std::string real_get(const std::string& schema, const std::string& key) {
    return run_real("get " + schema + " " + key);
  }
  static void real_set(const std::string& schema, const std::string& key, const std::string& value) {
    run_real("set " + schema + " " + key + " \"" + value + "\"");
  }

  // mode, host and port as printed, e.g. "'manual' '127.0.0.1' 18080".
  static std::string desktop() {
    return real_get("org.gnome.system.proxy", "mode") + " " + real_get("org.gnome.system.proxy.socks", "host") +
           " " + real_get("org.gnome.system.proxy.socks", "port");
  }

  fs::path root;

 private:
  static std::string run_real(const std::string& args) {
    std::string cmd = "/usr/bin/gsettings " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace halvane::testing
