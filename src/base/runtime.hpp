#pragma once
// The async runtime: a multi-threaded io_context for sockets, timers and tasks,
// plus a separate pool for blocking work (system name lookups, child processes).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace halvane {

// Threads: built and shut down on one thread; io(), executor() and blocking() from any.
class Runtime {
 public:
  // io_threads 0: one per core (at least 2).
  explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops the io threads and joins them; idempotent.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace halvane
