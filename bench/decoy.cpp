// What "decoy" costs against "oob" (and the plain cut), on one fixture: the
// engine as a child process and a server that answers at once, on loopback,
// where the server's stack drops the decoy for its MD5 signature, as a
// server past the routers would. Prints, per strategy, the median and 90th
// percentile time from the ClientHello's write to the first answer byte, and
// the engine's CPU time per connection.
//
// The decoy's range is resent with the real bytes when the server's
// selective acknowledgement of the byte sent after it arrives. With
// --no-sack the bench turns selective acknowledgements off first, so the
// resend waits for the retransmission timeout instead: what a path without
// them costs. That changes a kernel setting, so it runs only in a network
// namespace of its own:
//
//   bench_decoy [--rounds N] [--delay MS]
//   unshare -n sh -c 'ip link set lo up; bench_decoy --no-sack'
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers each connection's first bytes at once and keeps what it sent, as
// AnsweringServer does, but waits up to 5 s for each read: a resend that
// waits for the retransmission timeout comes after the test servers' 100 ms.
class PatientServer {
 public:
  PatientServer() {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this] {
      while (!stop_) {
        Fd conn = accept_one(listener_, 100ms);
        if (!conn) continue;
        set_timeouts(conn.get(), 5s);
        workers_.emplace_back([this, c = std::move(conn)] {
          std::uint8_t buf[65536];
          ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
          if (n <= 0) return;
          Bytes all(buf, buf + n);
          send_all(c, AnsweringServer::answer());
          while ((n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) all.insert(all.end(), buf, buf + n);
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(all));
        });
      }
    });
  }
  ~PatientServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Bytes> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // the accepting thread's own
  std::mutex mutex_;
  std::vector<Bytes> received_;  // guarded by mutex_
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User and system CPU time of every thread of `pid`, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ino_t net_namespace(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  std::uint64_t delay = 8;
  bool no_sack = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--delay" && i + 1 < argc) delay = std::strtoull(argv[++i], nullptr, 10);
    if (a == "--no-sack") no_sack = true;
  }
  if (no_sack) {
    if (net_namespace("/proc/self/ns/net") == net_namespace("/proc/1/ns/net")) {
      std::fprintf(stderr, "--no-sack changes a kernel setting: run it in a network namespace of its own\n");
      return 2;
    }
    std::ofstream("/proc/sys/net/ipv4/tcp_sack") << "0\n";
  }
  std::ifstream sack_in("/proc/sys/net/ipv4/tcp_sack");
  int sack = -1;
  sack_in >> sack;

  PatientServer server;
  const auto hello = client_hello("blocked.test").bytes;
  std::printf(
      "ms from the ClientHello's write to the first answer byte, and engine CPU per connection;\n"
      "%d rounds, pause %llu ms, selective acknowledgements %s\n",
      rounds, static_cast<unsigned long long>(delay),
      sack == 1   ? "on"
      : sack == 0 ? "off"
                  : "unknown");
  for (const std::string strategy : {"sni-middle", "oob", "decoy"}) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(strategy, delay)));
    answer_ms(proxy, server.port(), hello);  // warm
    const auto received0 = server.received().size();
    const double cpu0 = cpu_ms(engine.pid());
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      const double t = answer_ms(proxy, server.port(), hello);
      if (t >= 0) ms.push_back(t);
    }
    const double cpu = (cpu_ms(engine.pid()) - cpu0) / rounds;
    const auto got = server.received();
    const bool exact = got.size() > received0 && std::all_of(got.begin() + static_cast<std::ptrdiff_t>(received0),
                                                             got.end(), [&](const Bytes& b) { return b == hello; });
    std::printf("%-11s median %7.2f ms  p90 %7.2f ms  cpu %.3f ms/conn  (%zu/%d answered, last bytes %s)\n",
                strategy.c_str(), percentile(ms, 0.5), percentile(ms, 0.9), cpu, ms.size(), rounds,
                exact ? "exact" : "not all exact");
    if (ms.size() < static_cast<std::size_t>(rounds))
      std::printf("            last error: %s\n", engine.stats()["lastError"].dump().c_str());
  }
  return 0;
}
