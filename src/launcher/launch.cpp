#include "launcher/launch.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "launcher/channel.hpp"
#include "launcher/inside.hpp"
#include "launcher/listener_relay.hpp"
#include "launcher/run_state.hpp"

namespace halvane::launcher {
namespace {

constexpr int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int launcher_failed = 125;

int launcher_failure(const std::string& text) {
  std::fprintf(stderr, "halvane: %s\n", text.c_str());
  return launcher_failed;
}

// The inside listener only makes sense for an engine on a loopback IPv4
// address: that same address then exists inside, on the program's own lo.
std::optional<in_addr> loopback_v4(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
  return a;
}

std::uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// This process's children: after the program ended, what it left behind was
// handed to this subreaper and is reached directly.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// What a handler saw, for the main loop. Handlers, not a blocked mask and a
// signalfd: the program hosting the launcher may have threads of its own
// (libraries start some before main) that take a process signal whatever
// this thread blocks.
struct Caught {
  int signo;
  int code;
};
int caught_pipe = -1;

void on_signal(int signo, siginfo_t* info, void*) {
  const int saved = errno;
  const Caught c{signo, info ? info->si_code : SI_USER};
  static_cast<void>(::write(caught_pipe, &c, sizeof c));
  errno = saved;
}

class Session {
 public:
  explicit Session(const LaunchOptions& options) : options_(options) {}

  int run() {
    // Whatever the program leaves behind becomes this process's child, so its
    // end is seen, and the namespace lasts as long as any of it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      return launcher_failure(std::string("cannot wait for the program's children: ") + std::strerror(errno));
    int caught[2];
    if (::pipe2(caught, O_CLOEXEC | O_NONBLOCK) != 0)
      return launcher_failure(std::string("cannot take signals: ") + std::strerror(errno));
    signals_ = UniqueFd(caught[0]);
    caught_pipe = caught[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    for (int s : forwarded)
      if (::sigaction(s, &sa, nullptr) != 0)
        return launcher_failure(std::string("cannot take signals: ") + std::strerror(errno));
    sa.sa_flags |= SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0)
      return launcher_failure(std::string("cannot take signals: ") + std::strerror(errno));
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return launcher_failure(std::string("cannot make a socket pair: ") + std::strerror(errno));
    UniqueFd mine(pair[0]), theirs(pair[1]);

    InsidePlan plan;
    plan.command = options_.command;
    plan.listen_address = loopback_v4(options_.engine.host);
    plan.listen_port = options_.engine.port;
    plan.uid = ::getuid();
    plan.gid = ::getgid();
    plan.exec_mask = mask;
    std::fflush(nullptr);
    program_ = ::fork();
    if (program_ < 0) return launcher_failure(std::string("cannot fork: ") + std::strerror(errno));
    if (program_ == 0) {
      mine.reset();
      signals_.reset();
      become_inside(plan, theirs.get());
    }
    theirs.reset();

    if (auto started = start(mine.get()); !started) {
      ::kill(program_, SIGKILL);
      wait_for_all();
      // A failure the child told about is the child's text; one without it is the parent's.
      return launcher_failure(started.error_text());
    }
    publish();
    wait_for_all();
    if (relay_) relay_->stop();
    packets_.reset();
    state_.reset();
    return program_status_;
  }

 private:
  result<void> start(int channel) {
    auto hello = receive_message(channel);
    if (!hello) return fail("cannot hear from the namespace: " + hello.error_text());
    if (hello->text.starts_with(error_prefix)) return fail(hello->text.substr(error_prefix.size()));
    const bool with_listener = static_cast<bool>(loopback_v4(options_.engine.host));
    if (hello->text != ready_message || hello->fds.size() != (with_listener ? 2u : 1u))
      return fail("the namespace could not be made (its process ended early)");
    auto packets = options_.start_packets(std::move(hello->fds[0]), options_.engine);
    if (!packets) return fail("cannot start the packet stack: " + packets.error_text());
    packets_ = std::move(*packets);
    if (with_listener) {
      auto relay = ListenerRelay::start(std::move(hello->fds[1]), options_.engine);
      if (!relay) return std::move(relay).take_error();
      relay_ = std::move(*relay);
    }
    if (options_.run_state_folder)
      state_ = std::make_unique<RunStateFile>(*options_.run_state_folder,
                                              RunningApp{::getpid(), options_.command, unix_ms(), {}});
    if (auto go = send_message(channel, go_message); !go) return fail("cannot start the program: " + go.error_text());
    // Listed only once the program runs: its image closed the child's end.
    auto exec = receive_message(channel);
    if (!exec || !exec->text.empty()) state_.reset();
    return success();
  }

  Traffic traffic() const {
    Traffic t = packets_ ? packets_->traffic() : Traffic{};
    if (relay_) t += relay_->traffic();
    return t;
  }

  void publish() {
    // A run that cannot be listed still runs.
    if (state_) static_cast<void>(state_->publish(traffic()));
  }

  // Reaps until no child is left, forwarding signals and publishing the
  // traffic once a second meanwhile.
  void wait_for_all() {
    auto next_publish = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return;  // no child left
        if (pid == 0) break;
        if (pid == program_) {
          program_status_ = status_of(status);
          program_running_ = false;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_publish - std::chrono::steady_clock::now());
      pollfd p{signals_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (n > 0) take_signal();
      if (std::chrono::steady_clock::now() >= next_publish) {
        publish();
        next_publish = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
  }

  void take_signal() {
    Caught c{};
    while (::read(signals_.get(), &c, sizeof c) == sizeof c) forward(c);
  }

  void forward(const Caught& c) {
    const int signo = c.signo;
    if (signo == SIGCHLD) return;
    // The terminal's keys reach the whole foreground group, the program
    // included: only what was sent to this process alone is passed on.
    if (c.code == SI_KERNEL) return;
    if (program_running_) {
      ::kill(program_, signo);
      return;
    }
    for (pid_t child : children()) ::kill(child, signo);
  }

  const LaunchOptions& options_;
  UniqueFd signals_;
  pid_t program_ = -1;
  bool program_running_ = true;
  int program_status_ = launcher_failed;
  std::unique_ptr<PacketSide> packets_;
  std::unique_ptr<ListenerRelay> relay_;
  std::unique_ptr<RunStateFile> state_;
};

}  // namespace

int launch(const LaunchOptions& options) { return Session(options).run(); }

}  // namespace halvane::launcher
