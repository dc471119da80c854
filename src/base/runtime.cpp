#include "base/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace halvane {

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  if (io_threads == 0) io_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(io_threads);
  for (std::size_t i = 0; i < io_threads; ++i)
    threads_.emplace_back([this] {
      // A relay writing to a peer that has gone gets EPIPE; the signal that
      // comes with it must not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      io_.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace halvane
