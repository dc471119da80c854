#include "bypass/system_proxy/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace halvane::system_proxy {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

struct Pipe {
  UniqueFd read, write;
};

result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_text(errno));
  Pipe p;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

using Clock = std::chrono::steady_clock;

// Reads both pipes as data arrives, so a child filling one of them never
// blocks; stops at the deadline or once more than the cap has arrived.
ChildOutput::End drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err, Clock::time_point until,
                       std::size_t max_output, std::string& failure) {
  char buf[16384];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ChildOutput::End::timed_out;
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = os_text(errno);
      return ChildOutput::End::exited;
    }
    UniqueFd* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        owners[i]->reset();
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      if (out.size() + err.size() > max_output) return ChildOutput::End::printed_too_much;
    }
  }
  return ChildOutput::End::exited;
}

std::atomic<int> run_reports{-1};

// One line to the guard process, if one watches; never blocks, never raises SIGPIPE.
void report_run(char what, pid_t pid) {
  const int fd = run_reports.load();
  if (fd < 0) return;
  const std::string line = what + std::to_string(pid) + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The wait status; a child still running at `until` (one that closed its
// pipes and hung) has its group killed first. The end is reported while the
// child is still a zombie, so its pid cannot have been reused meanwhile.
result<int> wait_for(pid_t pid, Clock::time_point until, ChildOutput::End& end) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (end == ChildOutput::End::exited ? WNOHANG : 0);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    if (info.si_pid == pid) break;
    if (Clock::now() >= until) {
      end = ChildOutput::End::timed_out;
      ::kill(-pid, SIGKILL);
    } else {
      ::usleep(2000);
    }
  }
  report_run('-', pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid)
    if (errno != EINTR) return fail(os_text(errno));
  return status;
}

}  // namespace

result<ChildOutput> run_captured(const std::vector<std::string>& argv, const ChildLimits& limits) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::move(out_pipe).take_error();
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::move(err_pipe).take_error();

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
  // The child should not inherit a worker thread's mask or an ignored SIGPIPE.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  // Its own process group, so a kill at a limit also reaches whatever it started.
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(os_text(rc));
  report_run('+', pid);
  out_pipe->write.reset();
  err_pipe->write.reset();

  const auto until = Clock::now() + limits.deadline;
  ChildOutput raw;
  std::string failure;
  raw.end = drain(out_pipe->read, err_pipe->read, raw.out, raw.err, until, limits.max_output, failure);
  out_pipe->read.reset();
  err_pipe->read.reset();
  if (raw.end != ChildOutput::End::exited || !failure.empty()) {
    ::kill(-pid, SIGKILL);
    if (raw.end == ChildOutput::End::exited) raw.end = ChildOutput::End::timed_out;
  }
  auto status = wait_for(pid, until, raw.end);
  if (!status) return std::move(status).take_error();
  if (!failure.empty()) return fail(failure);

  ChildOutput output;
  output.end = raw.end;
  output.success = raw.end == ChildOutput::End::exited && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  output.out = decode_lossy_utf8(raw.out);
  output.err = decode_lossy_utf8(raw.err);
  return output;
}

void report_runs_to(int fd) { run_reports.store(fd); }

std::string decode_lossy_utf8(std::string_view in) { return utf8::decode_lossy(in); }

}  // namespace halvane::system_proxy
