#include "bypass/system_proxy/guard_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bypass/system_proxy/child.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"
#include "bypass/system_proxy/settings.hpp"

extern char** environ;

namespace halvane::system_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// How a guard is started: this variable, its end of the socket at 3 and, when
// the claim has one, the lock at 4 (the same open file, so the lock stays
// held while either process lives).
constexpr std::string_view mode_variable = "HALVANE_PROXY_GUARD";
constexpr int socket_fd = 3;
constexpr int lock_fd = 4;
constexpr std::string_view done_line = "done";

bool can_guard = false;

std::string os_text(int err) { return std::system_category().message(err); }

std::optional<pid_t> pid_of(std::string_view digits) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Gone, or a zombie: either way it writes nothing any more.
bool still_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// A tool run the dead process left going could write after the settings are
// back: each is ended, with whatever it started, before anything is written.
void end_runs(const std::set<pid_t>& runs) {
  for (pid_t pid : runs) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (pid_t pid : runs)
    while (still_running(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Reads the engine's reports until it says all is well (nothing to do) or
// its end closes without that: then it is gone, and whatever the saved copy
// holds is put back by the usual restore.
int guard() {
  std::set<pid_t> runs;
  std::string pending;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(socket_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == done_line) return 0;
      if (line.size() < 2) continue;
      auto pid = pid_of(std::string_view(line).substr(1));
      if (!pid) continue;
      if (line[0] == '+') runs.insert(*pid);
      if (line[0] == '-') runs.erase(*pid);
    }
  }
  end_runs(runs);
  if (auto saved = load_state()) (void)restore(*saved);
  return 0;
}

std::vector<std::string> guard_environment() {
  std::vector<std::string> env;
  const std::string prefix = std::string(mode_variable) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  env.push_back(prefix + "1");
  return env;
}

// A halvane-guard beside this executable (the app ships one), else this
// executable itself: both run the guard from main().
std::string guard_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "halvane-guard";
    if (beside != self && ::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "/proc/self/exe";
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<int> guard_process_main() {
  can_guard = true;
  const char* mode = std::getenv(std::string(mode_variable).c_str());
  if (!mode) return std::nullopt;
  // Its own children (the settings tools) must not become guards.
  const bool asked = std::string_view(mode) == "1";
  ::unsetenv(std::string(mode_variable).c_str());
  struct stat st;
  // A stray variable without the socket it comes with: an ordinary start.
  if (!asked || ::fstat(socket_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  ::signal(SIGPIPE, SIG_IGN);
  // Named for what it is in ps and top, not after the "exe" it was started as.
  ::prctl(PR_SET_NAME, "halvane-guard");
  return guard();
}

result<DesktopClaim> DesktopClaim::take(std::chrono::milliseconds wait) {
  auto state = state_file();
  if (!state) return DesktopClaim(UniqueFd());
  const auto path = state->parent_path() / "system-proxy.lock";
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return DesktopClaim(UniqueFd());
  const auto until = Clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return DesktopClaim(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return DesktopClaim(UniqueFd());
    if (Clock::now() >= until) return fail(std::string(claimed_elsewhere_text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DesktopClaim::DesktopClaim(DesktopClaim&& other) noexcept
    : lock_(std::move(other.lock_)), guard_(std::move(other.guard_)), guard_pid_(std::exchange(other.guard_pid_, -1)) {}

DesktopClaim& DesktopClaim::operator=(DesktopClaim&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    guard_ = std::move(other.guard_);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
  }
  return *this;
}

DesktopClaim::~DesktopClaim() { release(); }

void DesktopClaim::release() {
  if (guard_) {
    report_runs_to(-1);
    const std::string line = std::string(done_line) + "\n";
    (void)::send(guard_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    guard_.reset();
    // It exits at once on that line; reaped here, so no zombie stays behind.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (::waitpid(guard_pid_, nullptr, WNOHANG) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard_pid_ = -1;
  }
  if (lock_) ::flock(lock_.get(), LOCK_UN);
  lock_.reset();
}

result<void> DesktopClaim::watch() {
  if (!can_guard || guard_) return success();
  const auto failed = [](int err) {
    return fail("could not start the desktop proxy's guard process: " + os_text(err));
  };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed(errno);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // Above the numbers they get in the guard, so placing one cannot close the other.
  UniqueFd their_socket(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  UniqueFd their_lock(lock_ ? ::fcntl(lock_.get(), F_DUPFD_CLOEXEC, 10) : -1);
  if (!their_socket || (lock_ && !their_lock)) return failed(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, their_socket.get(), socket_fd);
  if (their_lock) ::posix_spawn_file_actions_adddup2(&actions, their_lock.get(), lock_fd);
  // Nothing else of this process (a listening socket above all) lives on in the guard.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, their_lock ? lock_fd + 1 : socket_fd + 1);
  // Its own process group: a Ctrl-C or hang-up meant for this process is not its to obey.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signo);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto env = guard_environment();
  auto envp = c_strings(env);
  std::string name = "halvane-proxy-guard";
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  const auto program = guard_program();
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(rc);
  guard_ = std::move(ours);
  guard_pid_ = pid;
  report_runs_to(guard_.get());
  return success();
}

}  // namespace halvane::system_proxy
