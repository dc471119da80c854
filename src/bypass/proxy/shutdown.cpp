/*
 * A one-shot signal from a sender to a receiver, with a notice back once the receiver is gone,
 * both kept in one mutex-guarded state the two ends share. Sending, or destroying or overwriting
 * the sender, sets the flag and runs the registered wake-up on the calling thread. In the other
 * direction, the receiver's destructor posts each coroutine waiting in closed() to its own
 * executor.
 */
#include "bypass/proxy/shutdown.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace halvane::proxy {

namespace detail {
struct ShutdownState {
  std::mutex m;
  bool fired = false;
  std::function<void()> wake;
  bool receiver_gone = false;
  std::vector<boost::asio::any_completion_handler<void()>> on_gone;
};
}  // namespace detail

namespace {
void fire(detail::ShutdownState& s) {
  std::function<void()> wake;
  {
    std::lock_guard lk(s.m);
    if (s.fired) return;
    s.fired = true;
    wake = std::move(s.wake);
  }
  // Run after the lock is released, since a wake-up that calls fired() would otherwise deadlock on
  // the mutex.
  if (wake) wake();
}
}  // namespace

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& o) noexcept {
  // Without this check, self-assignment would fire the channel it is meant to keep.
  if (this != &o) {
    send();
    s_ = std::move(o.s_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

void ShutdownSender::send() {
  if (s_) fire(*s_);
}

// Not a coroutine itself: GCC 12 destroys the captures of a lambda that is a
// temporary inside a co_await twice.
boost::asio::awaitable<void> ShutdownSender::closed() {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [state = s_](auto handler) {
        auto resume = [](auto h) {
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, std::move(h));
        };
        if (!state) return resume(std::move(handler));
        std::unique_lock lk(state->m);
        if (state->receiver_gone) {
          lk.unlock();
          return resume(std::move(handler));
        }
        // Erased as a plain call that posts the typed handler to its executor.
        state->on_gone.emplace_back([h = std::move(handler), resume]() mutable { resume(std::move(h)); });
      },
      boost::asio::use_awaitable);
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!s_) return;
  std::vector<boost::asio::any_completion_handler<void()>> waiters;
  {
    std::lock_guard lk(s_->m);
    // A fire() that has already moved the wake-up out may still run it after this, so it must not
    // rely on the receiver being alive.
    s_->wake = nullptr;
    s_->receiver_gone = true;
    waiters.swap(s_->on_gone);
  }
  for (auto& w : waiters) std::move(w)();
}

bool ShutdownReceiver::fired() const {
  std::lock_guard lk(s_->m);
  return s_->fired;
}

void ShutdownReceiver::on_fire(std::function<void()> wake) {
  {
    std::lock_guard lk(s_->m);
    if (!s_->fired) {
      s_->wake = std::move(wake);
      return;
    }
  }
  // Already fired: run at once on the caller's thread, so a late registration misses nothing.
  wake();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto s = std::make_shared<detail::ShutdownState>();
  return {ShutdownSender(s), ShutdownReceiver(s)};
}

}  // namespace halvane::proxy
