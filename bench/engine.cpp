// Load generator for the bypass engine. Runs tools/halvane-engine as a child
// process, drives its SOCKS5 port with real sockets on loopback, measures the
// same traffic directly against the same local servers (the limit), and prints
// the figures with their ratios to direct.
//
//   bench_engine [--engine PATH] [--seconds S] [--quick] [--rounds N]
//
// --rounds N alternates each throughput comparison N times and keeps the best
// run of each side.
//
// Best run through bench/run.sh, which gives it a private network namespace
// (fresh loopback, wide ephemeral port range) so that thousands of short
// connections neither run out of ports nor disturb anything else on the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t chunk = 256 * 1024;
constexpr std::size_t integrity_bytes = 256u << 20;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
constexpr double MiB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}
std::string os_error() { return std::strerror(errno); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- sockets

void tune(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};  // nothing in a bounded benchmark waits this long
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;

  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
      die("cannot listen on 127.0.0.1: " + os_error());
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int accept() const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) tune(c);
    return c;
  }
  // Wakes every thread blocked in accept().
  void close() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
};

bool write_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(int fd, void* data, std::size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads until end of stream; the byte count.
std::uint64_t drain(int fd) {
  std::vector<char> buf(chunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return total;
    total += static_cast<std::uint64_t>(r);
  }
}

// A connection to the server at `port`, directly or through the SOCKS5 proxy
// (greeting and request in two round trips, as curl does). -1 on failure.
int open_connection(std::optional<std::uint16_t> proxy, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  tune(fd);
  auto a = loopback(proxy ? *proxy : port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && proxy) {
    const std::uint8_t greeting[] = {5, 1, 0};
    const std::uint8_t request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    static constexpr std::uint8_t granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::uint8_t reply[10];
    ok = write_all(fd, greeting, sizeof greeting) && read_exact(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 &&
         write_all(fd, request, sizeof request) && read_exact(fd, reply, 10) && std::memcmp(reply, granted, 10) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------- payloads

// A 517-byte TLS ClientHello with a server name, padded like real clients pad.
std::vector<std::uint8_t> client_hello() {
  const std::string name = "bench.halvane.test";
  std::vector<std::uint8_t> body;  // from the client version on
  auto put16 = [&](std::size_t v) {
    body.push_back(static_cast<std::uint8_t>(v >> 8));
    body.push_back(static_cast<std::uint8_t>(v));
  };
  body.insert(body.end(), {0x03, 0x03});
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 7));
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 13));
  put16(32);
  for (int i = 0; i < 16; ++i) body.insert(body.end(), {0x13, static_cast<std::uint8_t>(i)});
  body.insert(body.end(), {1, 0});
  const std::size_t sni_len = 2 + 3 + name.size();
  const std::size_t fixed = 5 + 4 + body.size() + 2 + 4 + sni_len + 4;
  const std::size_t padding = 517 - fixed;
  put16(4 + sni_len + 4 + padding);
  put16(0x0000);
  put16(sni_len);
  put16(sni_len - 2);
  body.push_back(0);
  put16(name.size());
  body.insert(body.end(), name.begin(), name.end());
  put16(0x0015);
  put16(padding);
  body.insert(body.end(), padding, 0);

  const std::size_t hs_len = body.size(), rec_len = body.size() + 4;
  std::vector<std::uint8_t> out(9 + body.size());
  const std::uint8_t header[9] = {0x16,
                                  0x03,
                                  0x01,
                                  static_cast<std::uint8_t>(rec_len >> 8),
                                  static_cast<std::uint8_t>(rec_len),
                                  0x01,
                                  0,
                                  static_cast<std::uint8_t>(hs_len >> 8),
                                  static_cast<std::uint8_t>(hs_len)};
  std::memcpy(out.data(), header, sizeof header);
  std::memcpy(out.data() + sizeof header, body.data(), body.size());
  if (out.size() != 517) die("first flight is not 517 bytes");
  return out;
}

const std::vector<std::uint8_t> hello = client_hello();

// Integrity pattern: byte i of the stream is a hash of its position, so a lost,
// duplicated or reordered piece shows at its exact offset.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
void fill_pattern(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<std::uint8_t>(mix(at >> 3) >> ((at & 7) * 8));
  }
}

// ---------------------------------------------------------------- the engine

// tools/halvane-engine as the tests run it, with what the figures need of it.
class Engine {
 public:
  explicit Engine(const std::string& path) : process_({}, path) {}

  std::uint16_t start(std::uint64_t delay_ms) {
    const auto port = halvane::test::port_of(process_.start(halvane::test::loopback_config("sni-middle", delay_ms)));
    if (port == 0) die("the engine did not start");
    return port;
  }
  void stop() { answer("bypass_stop"); }
  nlohmann::json stats() { return answer("bypass_stats"); }

  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        long v = 0;
        in >> v;
        return v;
      }
      in.ignore(1 << 20, '\n');
    }
    return -1;
  }
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  nlohmann::json answer(const std::string& cmd) {
    auto r = process_.call(cmd);
    if (!r.contains("ok")) die(cmd + " failed: " + r.dump());
    return r["ok"];
  }

  halvane::test::EngineProcess process_;
};

// ---------------------------------------------------------------- bulk throughput

struct Span {
  Clock::time_point first{Clock::time_point::max()}, last{Clock::time_point::min()};
  std::uint64_t bytes = 0;
  void merge(const Span& o) {
    first = std::min(first, o.first);
    last = std::max(last, o.last);
    bytes += o.bytes;
  }
  double mib_per_s() const { return bytes == 0 ? 0.0 : bytes / MiB / seconds(last - first); }
};

// Receives until end of stream, timing from the first byte to the last.
Span receive(int fd, std::size_t io = chunk) {
  Span s;
  std::vector<char> buf(io);
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const auto now = Clock::now();
    if (s.bytes == 0) s.first = now;
    s.last = now;
    s.bytes += static_cast<std::uint64_t>(r);
  }
  return s;
}

void send_for(int fd, Clock::duration d, std::size_t io = chunk) {
  std::vector<char> buf(io, 'x');
  const auto until = Clock::now() + d;
  while (Clock::now() < until && write_all(fd, buf.data(), buf.size())) {
  }
  ::shutdown(fd, SHUT_WR);
}

struct Bulk {
  double mib_s = 0;
  double cpu_s = 0;
  std::uint64_t bytes = 0;
};

// `conns` connections each carrying data one way for `d`: up is client to
// target, down target to client. Every connection first sends the 517-byte
// first flight, as a TLS client would, so the relay starts at once. `io` is the
// size of each send and receive call of the two ends.
Bulk bulk(std::optional<std::uint16_t> proxy, Engine* engine, bool up, int conns, Clock::duration d,
          std::size_t io = chunk) {
  Listener server;
  std::mutex m;
  Span total;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      const int fd = server.accept();
      if (fd < 0) return;
      std::vector<std::uint8_t> ff(hello.size());
      if (read_exact(fd, ff.data(), ff.size())) {
        if (up) {
          const Span s = receive(fd, io);
          std::lock_guard lock(m);
          total.merge(s);
        } else {
          send_for(fd, d, io);
          drain(fd);
        }
      }
      ::close(fd);
    });
  }
  const double cpu0 = engine ? engine->cpu_seconds() : 0;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      const int fd = open_connection(proxy, server.port);
      if (fd < 0) return;
      if (write_all(fd, hello.data(), hello.size())) {
        if (up) {
          send_for(fd, d, io);
          drain(fd);
        } else {
          const Span s = receive(fd, io);
          std::lock_guard lock(m);
          total.merge(s);
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  Bulk b;
  b.mib_s = total.mib_per_s();
  b.bytes = total.bytes;
  b.cpu_s = engine ? engine->cpu_seconds() - cpu0 : 0;
  return b;
}

// Direct and through the proxy, alternating `rounds` times; the best of each.
// On a machine shared with other work, the best run is the one least disturbed.
std::pair<Bulk, Bulk> bulk_pair(std::uint16_t proxy, Engine& engine, bool up, int conns, Clock::duration d, int rounds,
                                std::size_t io = chunk) {
  Bulk direct, via;
  for (int i = 0; i < rounds; ++i) {
    const Bulk a = bulk(std::nullopt, nullptr, up, conns, d, io);
    const Bulk b = bulk(proxy, &engine, up, conns, d, io);
    if (a.mib_s > direct.mib_s) direct = a;
    if (b.mib_s > via.mib_s) via = b;
  }
  return {direct, via};
}

// ---------------------------------------------------------------- connection rate

struct Churn {
  double per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  std::uint64_t done = 0, failed = 0;
};

// `clients` concurrent clients, each repeating: connect (and SOCKS5 handshake),
// send the 517-byte first flight, read its echo, close.
Churn churn(std::optional<std::uint16_t> proxy, int clients, Clock::duration d, std::uint64_t max_conns) {
  Listener server;
  std::vector<std::thread> servers;
  for (int i = 0; i < clients + clients / 2; ++i) {
    servers.emplace_back([&] {
      std::vector<char> buf(16384);
      for (;;) {
        const int fd = server.accept();
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        for (;;) {
          const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(r))) break;
        }
        ::close(fd);
      }
    });
  }

  std::atomic<std::uint64_t> started{0}, failed{0};
  std::mutex m;
  std::vector<double> latencies;
  const auto t0 = Clock::now();
  const auto until = t0 + d;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::vector<std::uint8_t> echo(hello.size());
      while (Clock::now() < until && started.fetch_add(1) < max_conns) {
        const auto a = Clock::now();
        const int fd = open_connection(proxy, server.port);
        const bool ok = fd >= 0 && write_all(fd, hello.data(), hello.size()) &&
                        read_exact(fd, echo.data(), echo.size()) && echo == hello;
        if (fd >= 0) ::close(fd);
        if (!ok) {
          failed.fetch_add(1);
          continue;
        }
        mine.push_back(seconds(Clock::now() - a) * 1000.0);
      }
      std::lock_guard lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - t0);
  server.close();
  for (auto& t : servers) t.join();

  Churn c;
  c.done = latencies.size();
  c.failed = failed.load();
  c.per_s = static_cast<double>(c.done) / elapsed;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    c.p50_ms = latencies[latencies.size() / 2];
    c.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return c;
}

// ---------------------------------------------------------------- idle memory

struct Held {
  std::mutex m;
  Listener server;
  std::vector<int> server_fds, client_fds;
  std::thread acceptor;
  std::atomic<bool> done{false};

  Held() {
    acceptor = std::thread([this] {
      for (;;) {
        const int fd = server.accept();
        if (fd < 0) return;
        std::lock_guard lock(m);
        server_fds.push_back(fd);
      }
    });
  }
  ~Held() {
    for (int fd : client_fds) ::close(fd);
    server.close();
    acceptor.join();
    for (int fd : server_fds) ::close(fd);
  }
  // Opens connections through the proxy up to `n`, each with its first flight sent.
  void open_to(std::uint16_t proxy, std::size_t n) {
    while (client_fds.size() < n) {
      const int fd = open_connection(proxy, server.port);
      if (fd < 0) die("cannot open idle connection " + std::to_string(client_fds.size()) + ": " + os_error());
      if (!write_all(fd, hello.data(), hello.size())) die("first flight of an idle connection failed");
      client_fds.push_back(fd);
    }
  }
};

// Waits until the engine reports `n` active connections and they are past
// their first flight (at most 400 ms each), then lets memory settle.
void settle(Engine& engine, std::uint64_t n) {
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && engine.stats()["active"].get<std::uint64_t>() != n) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(700ms);
}

// ---------------------------------------------------------------- integrity

struct Integrity {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> first_bad;
  bool complete() const { return bytes == integrity_bytes && !first_bad; }
};

// The sender writes the whole pattern while the receiver waits before its first
// read, so every buffer on the way fills and every write of the relay is short.
Integrity integrity(std::uint16_t proxy, bool up) {
  Listener server;
  Integrity result;
  auto send_pattern = [](int fd) {
    std::vector<std::uint8_t> buf(chunk);
    for (std::uint64_t off = 0; off < integrity_bytes; off += buf.size()) {
      fill_pattern(off, buf.data(), buf.size());
      if (!write_all(fd, buf.data(), buf.size())) return;
    }
    ::shutdown(fd, SHUT_WR);
  };
  auto check_pattern = [&](int fd) {
    std::vector<std::uint8_t> buf(chunk), want(chunk);
    for (;;) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      fill_pattern(result.bytes, want.data(), static_cast<std::size_t>(r));
      if (!result.first_bad && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(r)) != 0) {
        std::size_t i = 0;
        while (buf[i] == want[i]) ++i;
        result.first_bad = result.bytes + i;
      }
      result.bytes += static_cast<std::uint64_t>(r);
    }
  };

  std::thread target([&] {
    const int fd = server.accept();
    if (fd < 0) return;
    std::vector<std::uint8_t> ff(hello.size());
    if (up) {
      std::this_thread::sleep_for(2s);  // nothing read before the client has sent it all
      if (read_exact(fd, ff.data(), ff.size())) {
        check_pattern(fd);
        ::shutdown(fd, SHUT_WR);
      }
    } else if (read_exact(fd, ff.data(), ff.size())) {
      send_pattern(fd);
      drain(fd);
    }
    ::close(fd);
  });
  const int fd = open_connection(proxy, server.port);
  if (fd >= 0 && write_all(fd, hello.data(), hello.size())) {
    if (up) {
      send_pattern(fd);
      drain(fd);
    } else {
      std::this_thread::sleep_for(2s);  // nothing read before the target has sent it all
      check_pattern(fd);
      ::shutdown(fd, SHUT_WR);
    }
  }
  if (fd >= 0) ::close(fd);
  target.join();
  return result;
}

// ---------------------------------------------------------------- report

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void row(const std::string& what, const std::string& proxy, const std::string& direct, const std::string& ratio,
         const std::string& verdict) {
  std::printf("  %-36s %14s %14s %8s   %s\n", what.c_str(), proxy.c_str(), direct.c_str(), ratio.c_str(),
              verdict.c_str());
}

std::string verdict(bool ok, const std::string& target, const std::string& miss) {
  return ok ? "meets " + target : "MISSES " + target + " (" + miss + ")";
}

// Connections one churn phase may open: every one leaves a port in TIME_WAIT,
// so stay well inside the ephemeral range.
std::uint64_t ephemeral_budget() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint64_t lo = 32768, hi = 60999;
  in >> lo >> hi;
  return std::min<std::uint64_t>(40000, (hi - lo) * 7 / 10);
}

std::string engine_path(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--engine") return argv[i + 1];
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find myself");
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/halvane-engine";
}

}  // namespace

int main(int argc, char** argv) {
  double phase_s = 3.0;
  int rounds = 1;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) phase_s = std::atof(argv[++i]);
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--quick") quick = true;
  }
  if (quick) phase_s = std::min(phase_s, 1.0);
  const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_s));
  const std::string path = engine_path(argc, argv);
  if (access(path.c_str(), X_OK) != 0) die("no engine tool at " + path + " (pass --engine PATH)");

  // Thousands of idle connections need two descriptors each, here and in the engine.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  const std::size_t idle_max = std::min<std::size_t>(5000, (nofile.rlim_cur - 200) / 2);
  signal(SIGPIPE, SIG_IGN);
  alarm(900);  // the whole run is bounded

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("halvane engine benchmark: loopback, %u cores, %.1f s per timed phase, best of %d, engine %s\n\n", cores,
              phase_s, rounds, path.c_str());

  Engine engine(path);
  std::uint16_t port = engine.start(0);
  std::printf("%-38s %14s %14s %8s\n", "", "proxy", "direct", "ratio");

  // Bulk throughput.
  std::printf("bulk throughput (MiB/s)\n");
  double cpu = 0, relayed = 0;
  double one_conn[2] = {0, 0};
  for (int conns : {1, 8}) {
    for (bool up : {true, false}) {
      auto [direct, via] = bulk_pair(port, engine, up, conns, phase, rounds);
      cpu += via.cpu_s;
      relayed += static_cast<double>(via.bytes);
      const double ratio = direct.mib_s > 0 ? via.mib_s / direct.mib_s : 0;
      std::string v;
      if (conns == 1) {
        one_conn[up ? 0 : 1] = via.mib_s;
        v = verdict(ratio >= 0.5, ">= 50 % of direct", fmt("%.0f %% short", (0.5 - ratio) * 100));
      } else {
        const bool above_one = via.mib_s > one_conn[up ? 0 : 1];
        const bool share = cores < 8 || ratio >= 0.3;
        v = verdict(above_one && share, cores >= 8 ? ">= 30 % of direct, above 1 conn" : "above 1 conn",
                    !share ? fmt("%.0f %% short of 30 %%", (0.3 - ratio) * 100) : "not above 1 conn");
      }
      row(std::to_string(conns) + (conns == 1 ? " conn " : " conns ") +
              (up ? "up (client -> target)" : "down (target -> client)"),
          fmt("%.0f", via.mib_s), fmt("%.0f", direct.mib_s), fmt("%.2f", ratio), v);
    }
  }
  // The same comparison with both ends moving 8192 bytes per call, the relay's
  // own piece size: the limit is then far lower, so this ratio is context,
  // not the target.
  for (bool up : {true, false}) {
    auto [direct, via] = bulk_pair(port, engine, up, 1, phase, rounds, 8192);
    row(std::string("1 conn ") + (up ? "up" : "down") + ", 8 KiB calls at both ends", fmt("%.0f", via.mib_s),
        fmt("%.0f", direct.mib_s), fmt("%.2f", direct.mib_s > 0 ? via.mib_s / direct.mib_s : 0), "context");
  }
  const double cpu_per_gib = relayed > 0 ? cpu / (relayed / GiB) : 0;
  std::printf("cpu of the engine while relaying\n");
  row("s per GiB relayed", fmt("%.3f", cpu_per_gib), "", "",
      verdict(cpu_per_gib < 0.7, "< 0.7", fmt("%.2f over", cpu_per_gib - 0.7)));
  row("(cpu s / GiB measured)", fmt("%.2f", cpu), fmt("%.2f", relayed / GiB), "", "");

  // Connection rate.
  std::printf("connections per second, 64 clients: handshake, connect, 517-byte first flight, echo, close\n");
  const std::uint64_t max_conns = ephemeral_budget();
  const Churn direct = churn(std::nullopt, 64, phase, max_conns);
  const Churn d0 = churn(port, 64, phase, max_conns);
  row("delay 0: conn/s", fmt("%.0f", d0.per_s), fmt("%.0f", direct.per_s), fmt("%.2f", d0.per_s / direct.per_s),
      verdict(d0.per_s >= 20000, ">= 20000", fmt("%.0f short", 20000 - d0.per_s)));
  row("delay 0: p50 / p99 ms", fmt("%.2f", d0.p50_ms) + " / " + fmt("%.2f", d0.p99_ms),
      fmt("%.2f", direct.p50_ms) + " / " + fmt("%.2f", direct.p99_ms), "", "");
  engine.stop();
  port = engine.start(8);
  const Churn d8 = churn(port, 64, phase, max_conns);
  row("delay 8: conn/s", fmt("%.0f", d8.per_s), "", "", "");
  row("delay 8: p50 / p99 ms", fmt("%.2f", d8.p50_ms) + " / " + fmt("%.2f", d8.p99_ms), "", "",
      verdict(d8.p99_ms < 15, "p99 < 15 ms", fmt("%.1f ms over", d8.p99_ms - 15)));
  if (direct.failed + d0.failed + d8.failed > 0)
    std::printf("  failed connections: direct %llu, delay 0 %llu, delay 8 %llu\n",
                static_cast<unsigned long long>(direct.failed), static_cast<unsigned long long>(d0.failed),
                static_cast<unsigned long long>(d8.failed));

  // Integrity.
  std::printf("integrity: 256 MiB sent before the receiver reads anything\n");
  for (bool up : {true, false}) {
    const Integrity r = integrity(port, up);
    std::string detail = std::to_string(r.bytes) + " of " + std::to_string(integrity_bytes) + " bytes";
    if (r.first_bad) detail += ", first wrong byte at " + std::to_string(*r.first_bad);
    row(up ? "client -> target" : "target -> client", r.complete() ? "complete" : "INCOMPLETE", "", "",
        verdict(r.complete(), "complete", detail));
  }

  // Since the restart: the delay-8 churn and the two integrity connections.
  const auto after = engine.stats();
  const std::uint64_t conns = d8.done + d8.failed + 2, ff = hello.size();
  const bool counters_ok = d8.failed == 0 && after["connections"] == conns && after["split"] == conns &&
                           after["active"] == 0 && after["failures"] == 0 &&
                           after["bytesUp"] == ff * conns + integrity_bytes &&
                           after["bytesDown"] == ff * d8.done + integrity_bytes;
  std::printf("engine counters since the delay-8 start: %s\n  %s\n", after.dump().c_str(),
              counters_ok ? "they add up (connections, split, bytesUp, bytesDown, active 0, failures 0)"
                          : "THEY DO NOT ADD UP");
  engine.stop();

  // Idle memory, on a fresh engine so earlier phases leave nothing behind.
  {
    Engine fresh(path);
    const std::uint16_t idle_port = fresh.start(8);
    Held held;
    settle(fresh, 0);
    const long rss0 = fresh.rss_kib();
    held.open_to(idle_port, 1000);
    settle(fresh, 1000);
    const long rss1 = fresh.rss_kib();
    held.open_to(idle_port, idle_max);
    settle(fresh, idle_max);
    const long rss5 = fresh.rss_kib();
    const double per1 = (rss1 - rss0) / 1000.0, per5 = static_cast<double>(rss5 - rss0) / static_cast<double>(idle_max);
    std::printf("resident memory of the engine with idle relayed connections (KiB)\n");
    row("0 connections", std::to_string(rss0), "", "", "");
    row("1000 connections", std::to_string(rss1), fmt("%.2f KiB/conn", per1), "", "");
    row(std::to_string(idle_max) + " connections", std::to_string(rss5), fmt("%.2f KiB/conn", per5), "",
        verdict(per5 <= 2.0, "<= 2 KiB/conn", fmt("%.2f KiB over", per5 - 2.0)));
  }
  return 0;
}
