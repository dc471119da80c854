#pragma once
// A launcher run as an ordinary user (uid 65534) with a desktop's
// /dev/net/tun (mode 0666, on a tmpfs in a mount namespace of its own, so the
// machine's node is untouched): its output, its pid for signals, its status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvane::test {

inline constexpr uid_t nobody = 65534;

inline bool can_become_nobody() { return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0; }

// A folder the user owns, removed at the end.
class UserFolder {
 public:
  UserFolder() {
    char tmpl[] = "/tmp/halvane-launcher-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    static_cast<void>(::chown(path_.c_str(), nobody, nobody));
    ::chmod(path_.c_str(), 0755);
  }
  ~UserFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // A subfolder the user owns.
  std::filesystem::path make(const std::string& name, mode_t mode = 0700) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p);
    static_cast<void>(::chown(p.c_str(), nobody, nobody));
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::filesystem::path path_;
};

class UserRun {
 public:
  struct Outcome {
    int status = -1;  // -1: killed after the timeout
    std::string out, err;
  };

  // `words`: the argv run as the user; `env`: NAME=VALUE words added to a
  // short environment of PATH and LANG.
  UserRun(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
    const std::string script =
        "mount -t tmpfs none /dev/net && mknod -m 666 /dev/net/tun c 10 200 && "
        "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
    std::vector<std::string> argv{"unshare", "-m", "sh", "-c", script, "sh"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> envs{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    envs.insert(envs.end(), env.begin(), env.end());
    int out[2], err[2];
    static_cast<void>(::pipe2(out, O_CLOEXEC));
    static_cast<void>(::pipe2(err, O_CLOEXEC));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A group of its own: what is left after a timeout is killed with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto a = c_strings(argv);
    auto e = c_strings(envs);
    if (::posix_spawnp(&pid_, "unshare", &fa, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], r = err[0]] { read_all(o, r); });
  }
  ~UserRun() {
    if (pid_ > 0) finish(std::chrono::seconds(1));
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Whether standard output holds `text` within `timeout`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (out_.find(text) != std::string::npos) return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG | WNOWAIT) == pid_) break;  // ended: what it wrote is all there is
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable() && !running()) reader_.join();
    std::lock_guard lock(mutex_);
    return out_.find(text) != std::string::npos;
  }

  bool running() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Waits for the end (killing it after `timeout`) and the last of its output.
  Outcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Outcome o;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (ended) o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::lock_guard lock(mutex_);
    o.out = out_;
    o.err = err_;
    return o;
  }

 private:
  static std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // Until both pipes close: every process that holds them (the program's
  // background children too) has ended or closed them.
  void read_all(int out, int err) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(p[i].fd);
          p[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::string out_, err_;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace halvane::test
