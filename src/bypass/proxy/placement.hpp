#pragma once
// Where each accepted connection runs: on the connection context that accepted
// it, unless that one carries clearly more than the least loaded. A context's
// load is its connections in setup plus the connections it relays.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <utility>

namespace halvane::proxy {

// Of `count` loads, the index of the smallest, looking from `start` round the
// ring: of equal loads the first one met wins, so equal loads go in turn.
template <class Load>
std::size_t least_loaded(std::size_t count, std::size_t start, Load load) {
  std::size_t best = start % count;
  auto best_load = load(best);
  for (std::size_t k = 1; k < count && best_load > 0; ++k) {
    const std::size_t i = (start + k) % count;
    const auto l = load(i);
    if (l < best_load) {
      best = i;
      best_load = l;
    }
  }
  return best;
}

// Where a connection that arrived on context `own` runs: there, unless `own`
// carries clearly more than the least loaded context, which then takes it.
// So a few long transfers end up one per thread, while an even spread of
// many stays where it arrived, with no hand-off between threads.
template <class Load>
std::size_t place_connection(std::size_t count, std::size_t own, Load load) {
  const std::size_t least = least_loaded(count, own, load);
  const auto low = load(least);
  return load(own) > low + low / 4 ? least : own;
}

// The load of one connection context; it lives as long as the context.
// Threads: any (relaxed atomics).
struct ContextLoad {
  // Connections given to it that have not yet reached their relay; a
  // thread that is held up shows here first.
  std::atomic<std::size_t> in_setup{0};
  // Connections it relays now.
  std::atomic<std::size_t> relayed{0};

  std::size_t now() const { return in_setup.load(std::memory_order_relaxed) + relayed.load(std::memory_order_relaxed); }
};

// The load of a context, or of the context behind `ex`.
ContextLoad& load_of(boost::asio::execution_context& ctx);
ContextLoad& load_of(const boost::asio::any_io_executor& ex);

// A connection's place in one context's load, counted while the ticket lives
// or until moved on: first in setup, then, once relayed, as relayed.
class LoadTicket {
 public:
  explicit LoadTicket(ContextLoad& load) : load_(&load) { load.in_setup.fetch_add(1, std::memory_order_relaxed); }
  LoadTicket(LoadTicket&& other) noexcept : load_(std::exchange(other.load_, nullptr)), relayed_(other.relayed_) {}
  LoadTicket& operator=(LoadTicket&&) = delete;
  ~LoadTicket() {
    if (load_) (relayed_ ? load_->relayed : load_->in_setup).fetch_sub(1, std::memory_order_relaxed);
  }

  // The connection has reached its relay.
  void relayed() {
    if (!load_ || relayed_) return;
    load_->in_setup.fetch_sub(1, std::memory_order_relaxed);
    load_->relayed.fetch_add(1, std::memory_order_relaxed);
    relayed_ = true;
  }

 private:
  ContextLoad* load_;
  bool relayed_ = false;
};

}  // namespace halvane::proxy
