#pragma once
// A time limit on what a socket waits for, as one timer callback on the
// socket's own thread: cheaper per connection than racing two awaits.
// Threads: the socket's executor only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace halvane::proxy {

class Deadline {
 public:
  // cancel: the pending wait fails and the socket stays usable;
  // close: every later read or write fails too, for multi-step exchanges.
  enum class OnExpiry { cancel, close };

  Deadline(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit, OnExpiry action)
      : timer_(s.get_executor(), limit) {
    timer_.async_wait([&s, action, state = state_](const boost::system::error_code& ec) {
      if (ec || state->finished) return;
      state->expired = true;
      boost::system::error_code ignored;
      if (action == OnExpiry::close)
        s.close(ignored);
      else
        s.cancel(ignored);
    });
  }
  ~Deadline() {
    state_->finished = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  // Shared with the wait: an expiry already queued may run after the owner ended.
  struct State {
    bool finished = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::asio::steady_timer timer_;
};

}  // namespace halvane::proxy
