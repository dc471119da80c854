// Load generator for the bypass engine: runs tools/halvane-engine as its own
// process and measures, on loopback, through the proxy and directly (the
// limit), printing each figure with its ratio to direct:
//   bulk throughput with 1 and 8 connections, each direction;
//   connections per second with 64 clients (handshake, 517-byte first flight,
//   echo, close) at splitDelayMs 0 and 8, with p50/p99 latency;
//   resident memory with 0, 1,000 and 5,000 idle relayed connections;
//   engine CPU seconds per GiB relayed;
//   integrity of 256 MiB sent before the server reads anything.
// Every loop is bounded in time and count.
// Usage: bench_engine [seconds per run] [bulk|rate|memory|integrity]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

double seconds_per_run = 3.0;

// ---- the engine process

class Engine {
 public:
  explicit Engine(std::uint64_t delay_ms) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/halvane-engine";
    char tmpl[] = "/tmp/halvane-bench-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("GSETTINGS_")) env.emplace_back(kv);
    }
    env.push_back("HOME=" + home_);
    env.push_back("XDG_CONFIG_HOME=" + home_);
    env.push_back("XDG_STATE_HOME=" + home_);
    env.push_back("GSETTINGS_BACKEND=keyfile");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + path);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    const nlohmann::json config = {{"port", 0}, {"strategy", "sni-middle"}, {"splitDelayMs", delay_ms},
                                   {"doh", false}, {"systemProxy", false}};
    auto reply = call(nlohmann::json{{"cmd", "bypass_start"}, {"args", {{"config", config}}}}.dump());
    if (!reply.contains("ok")) throw std::runtime_error("start failed: " + reply.dump());
    const std::string address = reply["ok"];
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  ~Engine() {
    ::close(in_);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::fclose(out_);
    std::filesystem::remove_all(home_);
  }

  nlohmann::json call(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, out_)) return {};
    return nlohmann::json::parse(buf);
  }
  nlohmann::json stats() { return call(R"({"cmd":"bypass_stats"})")["ok"]; }

  std::uint16_t port() const { return port_; }

  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string home_;
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

// ---- the load side: one single-threaded io_context per thread, so the load
// generator's own threads do not wake each other for every handler

class Io {
 public:
  explicit Io(unsigned threads = 8) {
    for (unsigned i = 0; i < threads; ++i) ctxs_.push_back(std::make_unique<Ctx>());
    for (auto& c : ctxs_) c->thread = std::thread([&io = c->io] { io.run(); });
  }
  ~Io() {
    for (auto& c : ctxs_) {
      c->work.reset();
      c->io.stop();
      c->thread.join();
    }
  }
  // The contexts in turn.
  asio::io_context& ctx() { return ctxs_[next_++ % ctxs_.size()]->io; }

 private:
  struct Ctx {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Ctx>> ctxs_;
  std::atomic<unsigned> next_{0};
};

// Runs make(i, context) for i in [0, n), spread over the contexts, and waits.
template <class F>
void run_all(Io& io, int n, F make) {
  std::atomic<int> left{n};
  for (int i = 0; i < n; ++i) {
    auto& ctx = io.ctx();
    asio::co_spawn(ctx, make(i, ctx), [&](std::exception_ptr) { --left; });
  }
  while (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

const tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Accepts forever and runs `session` on each connection.
template <class Session>
class Server {
 public:
  Server(Io& io, Session session) : io_(io), acceptor_(io.ctx(), loopback(0)), session_(session) {
    acceptor_.listen(4096);
    asio::co_spawn(acceptor_.get_executor(), loop(), asio::detached);
  }
  ~Server() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto& ctx = io_.ctx();
      auto [ec, s] = co_await acceptor_.async_accept(ctx, tuple);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(ctx, session_(std::move(s)), asio::detached);
    }
  }
  Io& io_;
  tcp::acceptor acceptor_;
  Session session_;
};

asio::awaitable<void> echo(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Echoes one 517-byte first flight and closes first, so the TIME_WAIT state
// stays on the servers' side and the clients' ephemeral ports do not run out.
asio::awaitable<void> echo_once(tcp::socket s) {
  std::uint8_t buf[517];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), tuple);
  if (ec) co_return;
  co_await asio::async_write(s, asio::buffer(buf), tuple);
}

std::vector<std::uint8_t> client_hello() {
  std::vector<std::uint8_t> b(517, 0);
  const std::string host = "bench.example.com";
  const std::uint8_t head[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  std::copy(std::begin(head), std::end(head), b.begin());
  std::size_t p = 43;
  b[p++] = 0;  // session id
  b[p++] = 0;
  b[p++] = 2;
  b[p++] = 0x13;
  b[p++] = 0x01;
  b[p++] = 1;
  b[p++] = 0;
  const std::size_t ext_len = 517 - (p + 2);
  b[p++] = static_cast<std::uint8_t>(ext_len >> 8);
  b[p++] = static_cast<std::uint8_t>(ext_len);
  const std::size_t sni = host.size() + 5;
  const std::uint8_t ext[] = {0, 0, static_cast<std::uint8_t>(sni >> 8), static_cast<std::uint8_t>(sni),
                              static_cast<std::uint8_t>((sni - 2) >> 8), static_cast<std::uint8_t>(sni - 2), 0,
                              static_cast<std::uint8_t>(host.size() >> 8), static_cast<std::uint8_t>(host.size())};
  std::copy(std::begin(ext), std::end(ext), b.begin() + static_cast<long>(p));
  std::copy(host.begin(), host.end(), b.begin() + static_cast<long>(p + sizeof ext));
  return b;
}

// Connects to `target`, through the proxy at `proxy` unless it is 0.
asio::awaitable<boost::system::error_code> open(tcp::socket& s, std::uint16_t proxy, std::uint16_t target) {
  auto [ec] = co_await s.async_connect(loopback(proxy ? proxy : target), tuple);
  if (ec) co_return ec;
  s.set_option(tcp::no_delay(true));
  if (!proxy) co_return ec;
  const std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target)};
  std::uint8_t reply[12];
  auto [wec, n] = co_await asio::async_write(s, asio::buffer(req), tuple);
  if (wec) co_return wec;
  auto [rec, m] = co_await asio::async_read(s, asio::buffer(reply), tuple);
  co_return rec;
}

// ---- bulk throughput

struct Flow {
  std::atomic<std::uint64_t> bytes{0};
};

asio::awaitable<void> sink(tcp::socket s, Flow& flow) {
  std::vector<std::uint8_t> buf(262144);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
    flow.bytes += n;
  }
}

asio::awaitable<void> source(tcp::socket s, Clock::time_point until) {
  std::vector<std::uint8_t> buf(262144, 0x5A);
  while (Clock::now() < until) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), tuple);
    if (ec) co_return;
  }
}

// Gbit/s moved by `conns` connections for one run, upstream (client sends) or downstream.
double bulk(std::uint16_t proxy, int conns, bool upstream) {
  Io io;
  Flow flow;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
  auto server_session = [&](tcp::socket s) -> asio::awaitable<void> {
    if (upstream) return sink(std::move(s), flow);
    return source(std::move(s), until);
  };
  Server server(io, server_session);
  const auto t0 = Clock::now();
  run_all(io, conns, [&](int, asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    if (co_await open(s, proxy, server.port())) co_return;
    if (upstream) {
      co_await source(std::move(s), until);
    } else {
      co_await sink(std::move(s), flow);
    }
  });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (upstream) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the sink drain
  return static_cast<double>(flow.bytes.load()) * 8 / secs / 1e9;
}

// ---- connections per second

struct Rate {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

Rate connection_rate(std::uint16_t proxy, std::uint16_t echo_port) {
  Io io;
  const auto hello = client_hello();
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  run_all(io, 64, [&](int, asio::io_context& ctx) -> asio::awaitable<void> {
    std::vector<double> mine;
    std::vector<std::uint8_t> back(hello.size());
    while (Clock::now() < until) {
      const auto start = Clock::now();
      tcp::socket s(ctx);
      bool ok = !co_await open(s, proxy, echo_port);
      if (ok) {
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(hello), tuple);
        auto [rec, m2] = co_await asio::async_read(s, asio::buffer(back), tuple);
        std::uint8_t extra;
        auto [eec, m3] = co_await s.async_read_some(asio::buffer(&extra, 1), tuple);
        ok = !wec && !rec && back == hello && eec == asio::error::eof;
      }
      s.close();
      if (!ok) {
        ++failed;
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::lock_guard lk(m);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(latencies.begin(), latencies.end());
  Rate r;
  r.failed = failed;
  if (latencies.empty()) return r;
  r.per_second = static_cast<double>(latencies.size()) / secs;
  r.p50_ms = latencies[latencies.size() / 2];
  r.p99_ms = latencies[latencies.size() * 99 / 100];
  return r;
}

// ---- idle relayed connections

long idle_rss(Engine& engine, Io& io, std::uint16_t echo_port, int count, std::vector<tcp::socket>& held) {
  std::mutex m;
  const int start = static_cast<int>(held.size());
  for (int batch = start; batch < count; batch += 64) {
    const int n = std::min(64, count - batch);
    run_all(io, n, [&](int, asio::io_context& ctx) -> asio::awaitable<void> {
      tcp::socket s(ctx);
      if (co_await open(s, engine.port(), echo_port)) co_return;
      std::uint8_t b[4] = {'p', 'i', 'n', 'g'};
      co_await asio::async_write(s, asio::buffer(b), tuple);
      co_await asio::async_read(s, asio::buffer(b), tuple);
      std::lock_guard lk(m);
      held.push_back(std::move(s));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return engine.rss_kib();
}

// ---- integrity

bool integrity(std::uint16_t proxy, std::uint64_t total) {
  Io io;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> intact{true};
  auto pattern = [](std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 2654435761u) >> 13); };
  auto late_reader = [&](tcp::socket s) -> asio::awaitable<void> {
    asio::steady_timer t(s.get_executor(), std::chrono::seconds(1));  // read nothing for a while
    co_await t.async_wait(tuple);
    std::vector<std::uint8_t> buf(262144);
    std::uint64_t at = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (ec) break;
      for (std::size_t i = 0; i < n; ++i)
        if (buf[i] != pattern(at + i)) intact = false;
      at += n;
    }
    received = at;
  };
  Server server(io, late_reader);
  run_all(io, 1, [&](int, asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    if (co_await open(s, proxy, server.port())) co_return;
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0; at < total; at += buf.size()) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = pattern(at + i);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), tuple);
      if (ec) co_return;
    }
    s.shutdown(tcp::socket::shutdown_send);
    std::uint8_t b;
    co_await s.async_read_some(asio::buffer(&b, 1), tuple);  // until the far end closes
  });
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return received == total && intact;
}

void print_ratio(const char* what, double proxy, double direct, const char* unit) {
  std::printf("  %-34s proxy %9.2f %-6s direct %9.2f %-6s ratio %5.1f %%\n", what, proxy, unit, direct, unit,
              direct > 0 ? 100 * proxy / direct : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_run = std::max(0.5, std::atof(argv[1]));
  const std::string only = argc > 2 ? argv[2] : "";
  auto section = [&](const char* name) { return only.empty() || only == name; };
  std::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::printf("halvane engine benchmark (%.1f s per run, %u cores; throughput: best of 3 alternating runs)\n", seconds_per_run,
              std::thread::hardware_concurrency());

  if (section("bulk")) {
    Engine engine(8);
    std::printf("bulk throughput\n");
    double cpu = 0, gib = 0;
    // The machine may be shared: each figure is the best of alternating runs.
    constexpr int repeats = 3;
    for (int conns : {1, 8}) {
      for (bool up : {true, false}) {
        double through = 0, direct = 0;
        for (int r = 0; r < repeats; ++r) {
          const auto before = engine.stats();
          const double c0 = engine.cpu_seconds();
          through = std::max(through, bulk(engine.port(), conns, up));
          cpu += engine.cpu_seconds() - c0;
          const auto after = engine.stats();
          auto moved = [](const nlohmann::json& j) {
            return j["bytesUp"].get<std::uint64_t>() + j["bytesDown"].get<std::uint64_t>();
          };
          gib += static_cast<double>(moved(after) - moved(before)) / (1024.0 * 1024 * 1024);
          direct = std::max(direct, bulk(0, conns, up));
        }
        const std::string what = std::to_string(conns) + (conns == 1 ? " connection " : " connections ") +
                                 (up ? "upstream" : "downstream");
        print_ratio(what.c_str(), through, direct, "Gbit/s");
      }
    }
    std::printf("engine CPU per GiB relayed: %.3f s (%.2f GiB counted by the engine)\n", gib > 0 ? cpu / gib : 0.0,
                gib);
    const auto s = engine.stats();
    std::printf("  failures during bulk runs: %llu\n", static_cast<unsigned long long>(s["failures"].get<std::uint64_t>()));
  }

  if (section("rate")) {
    std::printf("connections per second, 64 clients, 517-byte first flight + echo + close\n");
    Io io;
    Server echo_server(io, echo_once);
    const Rate direct = connection_rate(0, echo_server.port());
    for (std::uint64_t delay : {0, 8}) {
      Engine engine(delay);
      const Rate r = connection_rate(engine.port(), echo_server.port());
      const std::string what = "splitDelayMs " + std::to_string(delay);
      print_ratio(what.c_str(), r.per_second, direct.per_second, "conn/s");
      std::printf("  %-34s p50 %.2f ms  p99 %.2f ms  (direct p50 %.2f ms  p99 %.2f ms)  failed %d\n", "", r.p50_ms,
                  r.p99_ms, direct.p50_ms, direct.p99_ms, r.failed);
    }
  }

  if (section("memory")) {
    std::printf("resident memory with idle relayed connections\n");
    Io io(4);
    Server echo_server(io, echo);
    Engine engine(0);
    std::vector<tcp::socket> held;
    const long base = idle_rss(engine, io, echo_server.port(), 0, held);
    std::printf("  %5d connections: %7ld KiB\n", 0, base);
    for (int count : {1000, 5000}) {
      const long rss = idle_rss(engine, io, echo_server.port(), count, held);
      std::printf("  %5d connections: %7ld KiB  (%.2f KiB per connection, %zu open)\n", count, rss,
                  static_cast<double>(rss - base) / static_cast<double>(held.size()), held.size());
    }
    for (auto& s : held) s.close();
  }

  if (section("integrity")) {
    Engine engine(8);
    const bool ok = integrity(engine.port(), 256ull << 20);
    std::printf("integrity: 256 MiB sent before the server reads: %s\n", ok ? "complete" : "INCOMPLETE OR CORRUPTED");
  }
  return 0;
}
