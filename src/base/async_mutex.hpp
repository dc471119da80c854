#pragma once
// A mutual-exclusion lock for coroutines: a waiter suspends instead of
// blocking its thread, and waiters are served in arrival order.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace halvane {

// Threads: any; each waiter resumes on its own executor.
class AsyncMutex {
 public:
  // Releases the lock when destroyed, or earlier through unlock().
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // For callback code: `handler(Guard)` runs on `ex` once the lock is held.
  template <class Executor, class Handler>
  void async_lock(const Executor& ex, Handler handler) {
    acquire(boost::asio::bind_executor(ex, [this, h = std::move(handler)]() mutable { std::move(h)(Guard(this)); }));
  }

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { acquire(std::move(handler)); }, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  template <class Handler>
  void acquire(Handler handler) {
    std::unique_lock lk(m_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      resume(std::move(handler));
      return;
    }
    // Erased as a plain move-only call that posts the typed handler.
    waiters_.emplace_back([h = std::move(handler)]() mutable { resume(std::move(h)); });
  }

  // Hands the lock straight to the next waiter, so nobody can overtake it.
  void release() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    std::move(next)();
  }

  // Always through the waiter's executor: never resumes it inside release().
  template <class Handler>
  static void resume(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, std::move(handler));
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace halvane
