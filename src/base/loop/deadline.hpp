#pragma once
// A time limit on what a socket waits for. All the limits of one context
// share one timer: a limit costs nothing while it is not due, and most end
// long before. Limits of the same length are due in the order they were set,
// so each length keeps a queue in that order and only the queues' heads are
// ever looked at. Threads: the socket's loop only.

#include <boost/intrusive/list_hook.hpp>

#include <chrono>
#include <cstdint>

#include "base/loop/socket.hpp"

namespace halvane {

class DeadlineQueues;

class Deadline {
 public:
  // cancel: the pending wait fails and the socket stays usable;
  // close: every later read or write fails too, for multi-step exchanges.
  enum class OnExpiry : std::uint8_t { cancel, close };

  Deadline(Socket& s, std::chrono::milliseconds limit, OnExpiry action);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return expired_; }

 private:
  friend class DeadlineQueues;
  Socket& socket_;
  DeadlineQueues& queues_;
  std::chrono::steady_clock::time_point due_;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> hook_;
  std::uint32_t queue_;  // which of the context's queues holds it, while it does
  OnExpiry action_;
  bool queued_ = false;
  bool expired_ = false;
};

}  // namespace halvane
