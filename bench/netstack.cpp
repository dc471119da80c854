// The per-app launcher's packet path against the SOCKS path, in one run, to
// the same loopback server through the same engine (tools/halvane-engine):
//   socks   a client speaks SOCKS5 to the engine itself;
//   covered a client in its own user and network namespace, its only way out
//           a TUN device whose packets a netstack process hands to the engine.
// Prints one-connection download and upload, connections per second, CPU per
// GiB (every process of the path: client, netstack, engine, server) and the
// netstack process's resident memory, idle.
//
//   bench_netstack [--gib N] [--connections N] [--rounds N]
//
// Needs root (a network namespace of its own, and /dev/net/tun for the
// covered client, which runs as uid 65534).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/netstack/netstack.hpp"
#include "support/engine_process.hpp"
#include "support/rtnl.hpp"
#include "support/tun_inside.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t chunk = 256 * 1024;
const char* const server_host = "10.7.0.1";  // on this namespace's loopback

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool recv_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// ---- the client, run as a child: `bench_netstack client KIND SOCKS_PORT ARG PORT`

// A connection to the server, through the engine's SOCKS port when `socks` is not 0.
int open_to_server(std::uint16_t socks, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socks ? socks : port);
  ::inet_pton(AF_INET, socks ? "127.0.0.1" : server_host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (socks) {
    std::uint8_t req[] = {
        5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    ::inet_pton(AF_INET, server_host, req + 7);
    std::uint8_t reply[12];
    if (!send_all(fd, req, sizeof req) || !recv_all(fd, reply, sizeof reply) || reply[3] != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// One request and its one-byte answer on a new connection.
bool one_exchange(std::uint16_t socks, std::uint16_t port) {
  const int fd = open_to_server(socks, port);
  if (fd < 0) return false;
  char c = 'c';
  const bool ok = send_all(fd, &c, 1) && recv_all(fd, &c, 1);
  ::close(fd);
  return ok;
}

int client(const std::string& kind, std::uint16_t socks, std::uint64_t arg, std::uint16_t port) {
  // The path is ready once one exchange went through (the netstack may still be starting).
  const auto ready_by = Clock::now() + 20s;
  while (!one_exchange(socks, port)) {
    if (Clock::now() > ready_by) return 2;
    ::usleep(20'000);
  }
  std::vector<char> buf(chunk, 'x');
  if (kind == "download" || kind == "upload") {
    const auto t0 = Clock::now();
    const int fd = open_to_server(socks, port);
    if (fd < 0) return 3;
    char head[9] = {kind == "download" ? 'd' : 'u'};
    std::memcpy(head + 1, &arg, 8);
    if (!send_all(fd, head, sizeof head)) return 3;
    std::uint64_t moved = 0;
    if (kind == "download") {
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) moved += static_cast<std::uint64_t>(n);
    } else {
      for (std::uint64_t left = arg; left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(left, buf.size());
        if (!send_all(fd, buf.data(), n)) return 3;
        left -= n;
      }
      ::shutdown(fd, SHUT_WR);
      if (!recv_all(fd, &moved, sizeof moved)) return 3;
    }
    std::printf("%s %llu %.6f\n", kind.c_str(), static_cast<unsigned long long>(moved), seconds_since(t0));
    return moved == arg ? 0 : 4;
  }
  // Connections per second: four clients, one exchange per connection.
  std::atomic<std::uint64_t> done{0}, failed{0}, slow{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t i = 0; i < arg / 4; ++i) {
        const auto t = Clock::now();
        (one_exchange(socks, port) ? done : failed)++;
        if (Clock::now() - t > 200ms) slow++;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("connections %llu %.6f failed %llu slower-than-200ms %llu\n",
              static_cast<unsigned long long>(done.load()), seconds_since(t0),
              static_cast<unsigned long long>(failed.load()), static_cast<unsigned long long>(slow.load()));
  return failed == 0 ? 0 : 4;
}

// ---- the netstack, run as a child: `bench_netstack stack ENGINE_PORT` with the TUN on fd 3.
// Prints its memory when a line arrives on stdin; stops at the end of input.
// Resident, proportional (shared pages divided among their users) and private kB.
std::string memory() {
  std::ifstream f("/proc/self/smaps_rollup");
  long rss = 0, pss = 0, priv = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    long kb = 0;
    in >> key >> kb;
    if (key == "Rss:") rss = kb;
    if (key == "Pss:") pss = kb;
    if (key == "Private_Clean:" || key == "Private_Dirty:") priv += kb;
  }
  return "rss " + std::to_string(rss) + " pss " + std::to_string(pss) + " private " + std::to_string(priv) + "\n";
}

int stack(std::uint16_t engine_port) {
  halvane::launcher::NetstackOptions o;
  o.socks_port = engine_port;
  auto s = halvane::launcher::Netstack::start(halvane::UniqueFd(3), o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error_text().c_str());
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("%s", memory().c_str());
    std::fflush(stdout);
  }
  (*s)->stop();
  return 0;
}

// ---- the server, in the bench process: 'd' + size: that many bytes; 'u' + size:
// reads to the end, answers the count; 'c': one byte back.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1024) != 0) die("server");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buf(chunk, 'y');
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char head[9];
      if (recv_all(c, head, 1) && head[0] == 'c') {
        send_all(c, head, 1);
      } else if ((head[0] == 'd' || head[0] == 'u') && recv_all(c, head + 1, 8)) {
        std::uint64_t size;
        std::memcpy(&size, head + 1, 8);
        if (head[0] == 'd') {
          for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = std::min<std::uint64_t>(left, buf.size());
            if (!send_all(c, buf.data(), n)) break;
            left -= n;
          }
        } else {
          std::uint64_t got = 0;
          for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
          send_all(c, &got, sizeof got);
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> workers_;
};

// ---- the driver

double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double cpu_self_and_children() {
  rusage self{}, kids{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

struct Run {
  std::string out;
  double cpu = 0;                                        // every process of the path
  double engine = 0, server = 0, stack = 0, client = 0;  // its parts
  std::string rss_idle, rss_start;
};

double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

pid_t spawn(std::vector<std::string> args, int in_fd, int out_fd, int fd3) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

Run socks_run(pid_t engine, std::uint16_t engine_port, const std::string& kind, std::uint64_t arg, std::uint16_t port) {
  Run r;
  const double cpu0 = cpu_self_and_children() + cpu_of(engine), engine0 = cpu_of(engine), self0 = self_cpu();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid =
      spawn({self_path(), "client", kind, std::to_string(engine_port), std::to_string(arg), std::to_string(port)}, -1,
            out[1], -1);
  ::close(out[1]);
  r.out = read_all(out[0]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  r.cpu = cpu_self_and_children() + cpu_of(engine) - cpu0;
  r.engine = cpu_of(engine) - engine0;
  r.server = self_cpu() - self0;
  r.client = r.cpu - r.engine - r.server;
  return r;
}

Run covered_run(pid_t engine, std::uint16_t engine_port, const std::filesystem::path& resolv, const std::string& kind,
                std::uint64_t arg, std::uint16_t port) {
  Run r;
  const double cpu0 = cpu_self_and_children() + cpu_of(engine), engine0 = cpu_of(engine), self0 = self_cpu();
  halvane::test::Inside inside({self_path(), "client", kind, "0", std::to_string(arg), std::to_string(port)}, resolv);
  halvane::UniqueFd tun = inside.tun();
  if (!tun) die("no TUN device from the covered client: " + inside.finish(5s).out);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t stack_pid = spawn({self_path(), "stack", std::to_string(engine_port)}, in[0], out[1], tun.get());
  ::close(in[0]);
  ::close(out[1]);
  tun.reset();
  auto rss = [&] {
    (void)!::write(in[1], "\n", 1);
    return read_line(out[0]);
  };
  r.rss_start = rss();
  auto ended = inside.finish(600s);
  r.out = ended.out;
  ::sleep(3);  // idle: flows closed, TIME_WAIT gone, the heap trimmed
  r.rss_idle = rss();
  ::close(in[1]);
  read_all(out[0]);
  ::close(out[0]);
  rusage stack_use{};
  ::wait4(stack_pid, nullptr, 0, &stack_use);
  r.cpu = cpu_self_and_children() + cpu_of(engine) - cpu0;
  r.engine = cpu_of(engine) - engine0;
  r.server = self_cpu() - self0;
  r.stack = static_cast<double>(stack_use.ru_utime.tv_sec + stack_use.ru_stime.tv_sec) +
            static_cast<double>(stack_use.ru_utime.tv_usec + stack_use.ru_stime.tv_usec) / 1e6;
  r.client = r.cpu - r.engine - r.server - r.stack;
  return r;
}

// "download BYTES SECONDS" → (bytes, seconds)
std::pair<double, double> figures(const std::string& out) {
  std::istringstream in(out);
  std::string kind;
  double n = 0, s = 0;
  in >> kind >> n >> s;
  return {n, s};
}

int drive(int argc, char** argv) {
  double gib = 2;
  std::uint64_t connections = 4000;
  int rounds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--gib") gib = std::stod(argv[i + 1]);
    if (a == "--connections") connections = std::stoull(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) die("needs root for a network namespace of its own");
  halvane::test::rtnl::Link link;
  for (const auto& failed : {link.up("lo"), link.address("lo", server_host, 32)}) {
    if (!failed.empty()) die(failed);
  }
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "10000 65000";
  const auto dir = std::filesystem::temp_directory_path() / ("halvane-bench-netstack-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver " << halvane::launcher::dns_v4 << "\n";

  Server server;
  halvane::test::EngineProcess engine;
  const auto address = engine.start(halvane::test::loopback_config());
  const std::uint16_t engine_port = halvane::test::port_of(address);
  if (!engine_port) die("engine did not start");

  const auto bytes = static_cast<std::uint64_t>(gib * GiB);
  std::printf("netstack vs SOCKS, same engine and server; %.1f GiB per transfer, %llu connections, best of %d\n", gib,
              static_cast<unsigned long long>(connections), rounds);
  std::printf("%-28s %14s %14s %8s\n", "", "socks", "covered", "ratio");
  std::string rss_start, rss_idle, socks_out, covered_out;
  struct Parts {
    Run socks, covered;
    double socks_units = 1, covered_units = 1;  // GiB moved, or thousands of connections
  } parts;
  // The ratio of each round, socks and covered run one after the other: on a
  // shared machine the spread says how far to trust the best of them.
  std::string round_ratios;
  auto print_parts = [&](const char* what, const char* unit, double scale) {
    const auto& a = parts.socks;
    const auto& b = parts.covered;
    const double g = parts.socks_units / scale, h = parts.covered_units / scale;
    std::printf("  %s, CPU %s: client %.2f / %.2f, engine %.2f / %.2f, server %.2f / %.2f, netstack - / %.2f\n", what,
                unit, a.client / g, b.client / h, a.engine / g, b.engine / h, a.server / g, b.server / h, b.stack / h);
  };
  // `unit`: what CPU time is given per (bytes: GiB; connections: thousands).
  auto best_rate = [&](const std::string& kind, std::uint64_t arg, double unit, double* cpu_socks,
                       double* cpu_covered) {
    double socks_best = 0, covered_best = 0;
    round_ratios.clear();
    for (int i = 0; i < rounds; ++i) {
      const Run s = socks_run(engine.pid(), engine_port, kind, arg, server.port());
      const Run c = covered_run(engine.pid(), engine_port, dir / "resolv.conf", kind, arg, server.port());
      const auto [sn, ss] = figures(s.out);
      const auto [cn, cs] = figures(c.out);
      if (sn == 0 || cn == 0) die("a client failed: [" + s.out + "] [" + c.out + "]");
      socks_best = std::max(socks_best, sn / ss);
      covered_best = std::max(covered_best, cn / cs);
      char ratio[16];
      std::snprintf(ratio, sizeof ratio, " %.2f", (cn / cs) / (sn / ss));
      round_ratios += ratio;
      if (cpu_socks) *cpu_socks = s.cpu / (sn / unit);
      if (cpu_covered) *cpu_covered = c.cpu / (cn / unit);
      rss_start = c.rss_start;
      rss_idle = c.rss_idle;
      socks_out = s.out;
      covered_out = c.out;
      parts = {s, c, sn / unit, cn / unit};
    }
    return std::pair{socks_best, covered_best};
  };
  double cpu_s = 0, cpu_c = 0;
  const auto [ds, dc] = best_rate("download", bytes, GiB, &cpu_s, &cpu_c);
  std::printf("%-28s %10.0f MiB/s %10.0f MiB/s %8.2f  rounds%s\n", "download, one connection", ds / MiB, dc / MiB,
              dc / ds, round_ratios.c_str());
  const Parts download_parts = parts;
  double up_cpu_s = 0, up_cpu_c = 0;
  const auto [us, uc] = best_rate("upload", bytes, GiB, &up_cpu_s, &up_cpu_c);
  std::printf("%-28s %10.0f MiB/s %10.0f MiB/s %8.2f  rounds%s\n", "upload, one connection", us / MiB, uc / MiB,
              uc / us, round_ratios.c_str());
  const Parts upload_parts = parts;
  double conn_cpu_s = 0, conn_cpu_c = 0;
  const auto [cs, cc] = best_rate("connections", connections, 1000, &conn_cpu_s, &conn_cpu_c);
  std::printf("%-28s %12.0f/s %12.0f/s %8.2f  rounds%s\n", "connections per second", cs, cc, cc / cs,
              round_ratios.c_str());
  const Parts connection_parts = parts;
  auto slow = [](const std::string& out) {
    const auto at = out.find("slower-than-200ms ");
    return at == std::string::npos ? std::string("?") : out.substr(at + 18, out.find('\n', at) - at - 18);
  };
  std::printf("%-28s %14s %14s\n", "  of them slower than 200 ms", slow(socks_out).c_str(), slow(covered_out).c_str());
  std::printf("%-28s %10.2f s    %10.2f s    %8.2f\n", "CPU per GiB, download", cpu_s, cpu_c, cpu_c / cpu_s);
  std::printf("%-28s %10.2f s    %10.2f s    %8.2f\n", "CPU per GiB, upload", up_cpu_s, up_cpu_c, up_cpu_c / up_cpu_s);
  std::printf("%-28s %10.0f ms   %10.0f ms   %8.2f\n", "CPU per 1,000 connections", conn_cpu_s * 1000,
              conn_cpu_c * 1000, conn_cpu_c / conn_cpu_s);
  std::printf("where it goes (socks / covered; the inside's kernel work falls to whoever wakes it):\n");
  parts = download_parts;
  print_parts("download", "s/GiB", 1);
  parts = upload_parts;
  print_parts("upload", "s/GiB", 1);
  parts = connection_parts;
  print_parts("connections", "ms per 1,000", 1000);
  std::printf("netstack process memory, kB: at start %s; idle after the last run %s\n", rss_start.c_str(),
              rss_idle.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "client")
    return client(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), std::stoull(argv[4]),
                  static_cast<std::uint16_t>(std::stoi(argv[5])));
  if (argc >= 3 && std::string(argv[1]) == "stack") return stack(static_cast<std::uint16_t>(std::stoi(argv[2])));
  return drive(argc, argv);
}
