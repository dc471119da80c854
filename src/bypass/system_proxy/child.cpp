#include "bypass/system_proxy/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
  // Close-on-exec keeps these descriptors out of programs started at the same moment by other
  // threads, which would otherwise hold a pipe open. The copies dup2 makes as 1 and 2 lack the
  // flag, so the child keeps those.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_text(errno));
  Pipe p;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return p;
}

// Where execvp would look for `name`: the name itself when it holds a slash,
// else each PATH entry in turn (an empty entry is the current folder).
std::vector<std::string> candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto end = dirs.find(':', at);
    const auto dir = dirs.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void exec_failed(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// The child's side, between fork and exec: async-signal-safe calls only.
// PR_SET_PDEATHSIG kills it with this thread: a run the guard process has
// not heard of yet (this process killed between the fork and the report)
// cannot write after the guard has put the settings back.
[[noreturn]] void become(const std::vector<char*>& paths, char* const* argv, int out, int err, int status_fd,
                         pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) exec_failed(status_fd, errno);
  if (::getppid() != parent) ::_exit(127);
  // Its own process group, so a kill at a limit also reaches whatever it started.
  if (::setpgid(0, 0) != 0) exec_failed(status_fd, errno);
  // The child should not inherit a worker thread's mask or an ignored SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) exec_failed(status_fd, errno);
  // As execvp: a name found but not runnable is reported unless a later one runs.
  int why = ENOENT;
  for (char* path : paths) {
    ::execve(path, argv, environ);
    if (errno == EACCES)
      why = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      why = errno;
      break;
    }
  }
  exec_failed(status_fd, why);
}

using Clock = std::chrono::steady_clock;

// Reads both pipes as data arrives, so a child filling one of them never
// blocks; stops at the deadline or once more than the cap has arrived.
ChildOutput::End drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err, Clock::time_point until,
                       std::size_t max_output, std::string& failure) {
  char buf[16384];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // Rounded up, so that 0.3 ms left becomes a 1 ms poll and is not taken for an expired
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ChildOutput::End::timed_out;
    // A pipe already closed has descriptor -1, which poll skips, so the other one can still be
    // waited for.
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = os_text(errno);
      // A poll error is reported through `failure` while the end value stays exited, so the caller
      // has to check both.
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
      // Checked after appending, so exactly the cap is allowed and the buffers may exceed it by up
      // to one 16384-byte read.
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

  auto status_pipe = make_pipe();
  if (!status_pipe) return std::move(status_pipe).take_error();

  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto paths_held = candidates(argv.at(0));
  std::vector<char*> paths;
  for (auto& p : paths_held) paths.push_back(p.data());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_text(errno));
  if (pid == 0)
    become(paths, args.data(), out_pipe->write.get(), err_pipe->write.get(), status_pipe->write.get(), parent);
  // Also in the parent, so neither side waits on the other for the group.
  (void)::setpgid(pid, pid);
  report_run('+', pid);
  status_pipe->write.reset();
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(status_pipe->read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_error) {
    // It never ran: reaped at once.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    report_run('-', pid);
    return fail(os_text(exec_error));
  }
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
