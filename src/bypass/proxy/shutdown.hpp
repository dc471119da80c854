#pragma once
// The one-shot shutdown channel between the controller and one accept loop.
// The loop ends when a value is sent or when the sending end is destroyed.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace halvane::proxy {

namespace detail {
struct ShutdownState;
}

// Threads: the controller's, under its engine lock.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> s) : s_(std::move(s)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& o) noexcept;
  ~ShutdownSender();
  void send();
  // Completes once the receiving end is gone, i.e. the accept loop has
  // closed its listener and ended (or never started).
  boost::asio::awaitable<void> closed();

 private:
  std::shared_ptr<detail::ShutdownState> s_;
};

// Threads: the accept loop's; on_fire may be set from any thread.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> s) : s_(std::move(s)) {}
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&&) = delete;
  ~ShutdownReceiver();

  // Non-blocking poll: a value was sent or the sender is gone.
  bool fired() const;
  // `wake` runs once when the channel fires (at once if it already has), on
  // the sender's thread; it must only post work.
  void on_fire(std::function<void()> wake);

 private:
  std::shared_ptr<detail::ShutdownState> s_;
};

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

}  // namespace halvane::proxy
