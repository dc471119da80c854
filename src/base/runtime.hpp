#pragma once
// The async runtime: a multi-threaded io_context for sockets, timers and tasks;
// connection contexts of one thread each, for the proxy's connections; a pool
// for system name lookups; and a lane of its own for the desktop settings
// tool, so that a start or stop never queues behind stalled lookups.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/loop/loop.hpp"

namespace halvane {

// Threads: built and shut down on one thread; everything else from any.
class Runtime {
 public:
  // io_threads 0: two. connection_threads 0: one per core this process may
  // run on, at most eight.
  explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 8, std::size_t connection_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // System name lookups: as many run at once as the pool has threads.
  boost::asio::thread_pool& blocking() { return blocking_; }
  // Local work that must never queue behind name lookups: the desktop
  // settings tool (under the engine lock) and the engine's small state files.
  // One thread; every job on it is short or has its own deadline.
  boost::asio::thread_pool& local() { return local_; }

  // A context for connections, run by one thread of its own, so a
  // connection's work stays on one thread and one epoll set, with no hand-off
  // to another thread between its steps.
  struct ConnectionContext {
    EventLoop loop;
  };

  std::size_t connection_contexts() const { return connection_io_.size(); }
  ConnectionContext& connection_context(std::size_t i) { return *connection_io_[i]; }

  // Stops the io threads and joins them, then ends the connection loops; idempotent.
  void shutdown();

 private:
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Before io_, so destroyed after it: the handlers it still holds at the
  // end may own connection coroutines, whose sockets belong to these loops.
  // shutdown() ends the loops first, while io_, which their coroutines reach
  // (name lookups), still stands.
  std::vector<std::unique_ptr<ConnectionContext>> connection_io_;
  boost::asio::io_context io_;
  Work work_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool local_{1};
  std::vector<std::thread> threads_;
};

}  // namespace halvane
