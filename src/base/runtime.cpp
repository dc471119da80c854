#include "base/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>

namespace halvane {

namespace {

// Measured with the proxy benchmarks on 15 cores: eight kept the
// eight-connection throughput; more added nothing but idle threads.
constexpr std::size_t most_connection_threads = 8;

// The cores this process may run on: under an affinity mask, fewer than the
// machine has.
std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class Context>
void run_io(Context& io) {
  // A relay writing to a peer that has gone gets EPIPE; the signal that
  // comes with it must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  io.run();
}

}  // namespace

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads, std::size_t connection_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  if (io_threads == 0) io_threads = 2;
  if (connection_threads == 0) connection_threads = std::min(usable_cores(), most_connection_threads);
  // Each opens its epoll set and wake-up descriptor now, not on its first
  // connection, when the descriptors may have run out.
  for (std::size_t i = 0; i < connection_threads; ++i) connection_io_.push_back(std::make_unique<ConnectionContext>());
  threads_.reserve(io_threads + connection_threads);
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { run_io(io_); });
  for (auto& c : connection_io_) threads_.emplace_back([loop = &c->loop] { run_io(*loop); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& c : connection_io_) c->loop.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  for (auto& c : connection_io_) c->loop.end();
  blocking_.stop();
  blocking_.join();
  local_.stop();
  local_.join();
}

}  // namespace halvane
