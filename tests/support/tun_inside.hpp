#pragma once
// A command started inside its own namespaces by halvane-tun-inside, and the
// TUN descriptor it hands back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

extern char** environ;

namespace halvane::test {

inline std::string tun_inside_path() { return std::string(HALVANE_BINARY_DIR) + "/tests/support/halvane-tun-inside"; }

// Whether this process can give a covered program its TUN device: as root
// (through a private /dev/net), or where the node is open to all as on desktops.
inline bool can_make_tun() {
  struct stat st {};
  return ::geteuid() == 0 || (::stat("/dev/net/tun", &st) == 0 && (st.st_mode & 0666) == 0666);
}

class Inside {
 public:
  enum class Device { as_launched, plain };  // plain: no virtio header before each packet
  // `resolv_conf`: the file the command sees as /etc/resolv.conf (when run as root).
  Inside(std::vector<std::string> command, const std::filesystem::path& resolv_conf,
         Device device = Device::as_launched) {
    int sp[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("socketpair");
    std::vector<std::string> args{tun_inside_path()};
    if (device == Device::plain) args.push_back("--plain-tun");
    args.insert(args.end(), {"3", resolv_conf.string()});
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sp[1], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sp[1]);
    ::close(out[1]);
    socket_ = UniqueFd(sp[0]);
    out_ = UniqueFd(out[0]);
    if (rc != 0) throw std::runtime_error("cannot spawn " + args[0]);
  }
  ~Inside() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

  // The TUN descriptor once the namespace is ready; none if the helper failed.
  UniqueFd tun(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char byte;
    iovec iov{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC) != 1) return {};
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return {};
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return UniqueFd(fd);
  }

  struct Ended {
    std::string out;
    int status = -1;  // exit status; -1: killed after the timeout
  };
  // What the command printed and how it ended, waiting at most `timeout`.
  Ended finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Ended e;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      e.out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return e;
      }
      ::usleep(10'000);
    }
    pid_ = -1;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return e;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd socket_, out_;
};

}  // namespace halvane::test
