#pragma once
// tools/halvane-engine as a child process, the way tests meet the engine:
// one JSON request per line in, one reply per line out. The child gets a
// private HOME and XDG directories and the keyfile settings backend, so it can
// never touch the real desktop settings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/environment.hpp"

extern char** environ;

namespace halvane::test {

inline std::string engine_path() { return std::string(HALVANE_BINARY_DIR) + "/tools/halvane-engine"; }

// A config with the desktop proxy and DNS-over-HTTPS off, on a port the system picks.
inline nlohmann::json loopback_config(std::string strategy = "sni-middle", std::uint64_t delay_ms = 8, int port = 0) {
  return {{"port", port}, {"strategy", strategy}, {"splitDelayMs", delay_ms}, {"doh", false}, {"systemProxy", false}};
}

// The port of bypass_start's answer "127.0.0.1:PORT"; 0 for any other text.
inline std::uint16_t port_of(const std::string& address) {
  constexpr std::string_view host = "127.0.0.1:";
  if (!address.starts_with(host) || address.size() == host.size() || address.size() > host.size() + 5) return 0;
  unsigned long port = 0;
  for (char c : address.substr(host.size())) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

class EngineProcess {
 public:
  // `wrapper`: argv words placed before the engine's path (e.g. a namespace runner).
  // `own_desktop` false: the child shares this process's environment, for
  // tests that set up the desktop themselves (GsettingsEnv).
  explicit EngineProcess(std::vector<std::string> wrapper = {}, std::string engine = engine_path(),
                         bool own_desktop = true) {
    char tmpl[] = "/tmp/halvane-engine-test-XXXXXX";
    home_ = ::mkdtemp(tmpl);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (own_desktop && (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("GSETTINGS_"))) continue;
      env.emplace_back(kv);
    }
    if (own_desktop) {
      for (const auto& [name, value] : private_desktop(home_)) env.push_back(name + "=" + value);
    }

    std::vector<std::string> args = std::move(wrapper);
    args.push_back(std::move(engine));

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot spawn " + args[0]);
  }

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  ~EngineProcess() {
    if (pid_ > 0) finish();
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Sends one line; the parsed reply line ({"ok":…} or {"err":…}).
  nlohmann::json request(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!send_line(line)) return {{"err", "<write>"}};
    auto reply = read_line(timeout);
    if (!reply) return {{"err", "<no reply>"}};
    return nlohmann::json::parse(*reply);
  }

  // Sends one line without waiting for its reply.
  bool send_line(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return request(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  }

  // Starts with `config`; the listening address, or "" (the reply goes to stderr).
  std::string start(const nlohmann::json& config) {
    auto r = call("bypass_start", {{"config", config}});
    if (!r.contains("ok") || !r["ok"].is_string()) {
      std::fprintf(stderr, "bypass_start failed: %s\n", r.dump().c_str());
      return "";
    }
    return r["ok"].get<std::string>();
  }

  nlohmann::json stats() {
    auto r = call("bypass_stats");
    return r.contains("ok") ? r["ok"] : r;
  }

  // Closes standard input and waits for the exit status (-1: had to kill it).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    close_input();
    auto status = wait_status(timeout);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // End of input: the tool stops the engine and exits.
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  void signal(int signo) const { ::kill(pid_, signo); }

  // The wait status once the child has ended; none (and the child killed) after `timeout`.
  std::optional<int> wait_status(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::nullopt;
  }

  // The next reply line, waiting at most `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  static std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace halvane::test
