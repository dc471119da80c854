#include "base/loop/deadline.hpp"

#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <vector>

namespace halvane {

namespace asio = boost::asio;
using clock = EventLoop::clock;

// The limits of one loop: a queue per length, in due order, and one timer
// set for the earliest head. Removing a head leaves the timer as it is: when
// it fires early it only sets itself for the new earliest head, or for
// nothing, so a limit that ends in time costs nothing more. While limits are
// set, the timer is never set further ahead than the shortest length in use:
// a new limit is then never due before it, and setting one touches no timer
// (a wake-up per shortest length instead).
class DeadlineQueues : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // The engine's sockets all live on event loops.
  explicit DeadlineQueues(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), loop_(static_cast<EventLoop&>(ctx)) {
    timer_.owner = this;
    timer_.fire = [](EventLoop::Timer& t) { static_cast<DeadlineQueues*>(t.owner)->fire(); };
  }

  void add(Deadline& d, std::chrono::milliseconds limit) {
    std::uint32_t q = 0;
    while (q < queues_.size() && queues_[q].limit != limit) ++q;
    if (q == queues_.size()) {
      queues_.push_back({limit, {}});
      if (queues_.size() == 1 || limit < shortest_) shortest_ = limit;
    }
    d.queue_ = q;
    queues_[q].waiting.push_back(d);
    d.queued_ = true;
    if (!timer_.queued || d.due_ < timer_.due) arm(std::min(d.due_, d.due_ - limit + shortest_));
  }

  void remove(Deadline& d) {
    if (!d.queued_) return;
    auto& waiting = queues_[d.queue_].waiting;
    waiting.erase(waiting.iterator_to(d));
    d.queued_ = false;
  }

 private:
  struct Queue {
    std::chrono::milliseconds limit;
    boost::intrusive::list<Deadline, boost::intrusive::constant_time_size<false>,
                           boost::intrusive::member_hook<Deadline, decltype(Deadline::hook_), &Deadline::hook_>>
        waiting;  // in due order
  };

  void shutdown() override {
    stopped_ = true;
    loop_.unschedule(timer_);
  }

  void arm(clock::time_point at) {
    if (!stopped_) loop_.schedule(timer_, at);
  }

  // Ends every limit that is due, then waits for the earliest left.
  void fire() {
    const auto now = clock::now();
    bool any = false;
    clock::time_point next{};
    for (auto& queue : queues_) {
      auto& waiting = queue.waiting;
      while (!waiting.empty() && waiting.front().due_ <= now) {
        Deadline& d = waiting.front();
        remove(d);
        d.expired_ = true;
        if (d.action_ == Deadline::OnExpiry::close)
          d.socket_.close();
        else
          d.socket_.cancel();
      }
      if (!waiting.empty() && (!any || waiting.front().due_ < next)) {
        next = waiting.front().due_;
        any = true;
      }
    }
    if (any) arm(std::min(next, now + shortest_));
  }

  EventLoop& loop_;
  EventLoop::Timer timer_;
  std::vector<Queue> queues_;
  std::chrono::milliseconds shortest_{};
  bool stopped_ = false;
};

Deadline::Deadline(Socket& s, std::chrono::milliseconds limit, OnExpiry action)
    : socket_(s),
      queues_(asio::use_service<DeadlineQueues>(s.loop())),
      due_(clock::now() + limit),
      queue_(0),
      action_(action) {
  queues_.add(*this, limit);
}

Deadline::~Deadline() { queues_.remove(*this); }

}  // namespace halvane
