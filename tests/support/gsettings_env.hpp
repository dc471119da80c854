#pragma once
// A private desktop for tests: the real gsettings on the keyfile backend in a
// temporary XDG_CONFIG_HOME, a temporary state directory, and a logging
// wrapper named gsettings first in PATH. The real desktop is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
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

#include "support/environment.hpp"

namespace halvane::testing {

namespace fs = std::filesystem;

// How many of SIGTERM, SIGINT and SIGHUP have their default disposition:
// 3 when no recovery task listens, 0 while one does.
inline int default_signals() {
  int n = 0;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    ::sigaction(signo, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) ++n;
  }
  return n;
}

// The per-scheme proxies as saved from a fresh desktop: the schema's defaults
// (http port 8080).
inline constexpr const char* schemes_saved =
    R"("http_host":"","http_port":8080,"https_host":"","https_port":0,"ftp_host":"","ftp_port":0)";

class GsettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-gsettings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    env_.emplace();
    for (const auto& [name, value] : test::private_desktop(root)) env_->set(name, value);
    fs::create_directories(root / "bin");
    env_->set("GSETTINGS_LOG", log_path());
    env_->unset("GSETTINGS_FAIL");
    env_->unset("GSETTINGS_FAIL_CALL");
    env_->set("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    // Flag files, so that a running engine's tool can be broken and mended.
    env_->set("GSETTINGS_BROKEN", broken_flag());
    env_->set("GSETTINGS_HUNG", hung_flag());
    write_script(root / "bin/gsettings", R"(#!/bin/sh
# Logs each call, fails the key named by GSETTINGS_FAIL (any value), the one
# call spelt out in GSETTINGS_FAIL_CALL and every set while the file
# GSETTINGS_BROKEN exists, hangs while GSETTINGS_HUNG exists, runs the real
# tool otherwise.
printf '%s\n' "$*" >> "$GSETTINGS_LOG"
if { [ -n "$GSETTINGS_FAIL" ] && [ "$1 $2 $3" = "$GSETTINGS_FAIL" ]; } ||
   { [ -n "$GSETTINGS_FAIL_CALL" ] && [ "$*" = "$GSETTINGS_FAIL_CALL" ]; } ||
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
    env_.reset();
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
    if (on)
      std::ofstream{flag};
    else
      fs::remove(flag);
  }
  fs::path state_path() const { return root / "state/halvane/system-proxy.json"; }
  // No process holds the claim on the saved copy: no engine that applied and
  // no guard process is left.
  bool claim_free() const {
    const int fd = ::open((root / "state/halvane/system-proxy.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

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
    return real_get("org.gnome.system.proxy", "mode") + " " + real_get("org.gnome.system.proxy.socks", "host") + " " +
           real_get("org.gnome.system.proxy.socks", "port");
  }

  // The user's own settings before the engine touches anything, how the
  // desktop prints them, the state file that saves them and the calls that
  // put them back.
  static void set_user_desktop() {
    real_set("org.gnome.system.proxy", "mode", "auto");
    real_set("org.gnome.system.proxy.socks", "host", "mine.example");
    real_set("org.gnome.system.proxy.socks", "port", "3128");
  }
  const std::string user_desktop = "'auto' 'mine.example' 3128";
  const std::string user_saved =
      R"({"mode":"auto","socks_host":"mine.example","socks_port":3128,)" + std::string(schemes_saved) + "}";
  const std::vector<std::string> restore_calls = {
      "set org.gnome.system.proxy mode auto",       "set org.gnome.system.proxy.socks host mine.example",
      "set org.gnome.system.proxy.socks port 3128", "set org.gnome.system.proxy.http host ",
      "set org.gnome.system.proxy.http port 8080",  "set org.gnome.system.proxy.https host ",
      "set org.gnome.system.proxy.https port 0",    "set org.gnome.system.proxy.ftp host ",
      "set org.gnome.system.proxy.ftp port 0"};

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

  std::optional<test::ScopedEnv> env_;
};

}  // namespace halvane::testing
