#include "bypass/proxy/run.hpp"

namespace halvane::proxy {

void end_connection(const Run& run, std::optional<std::string> failure) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (failure) {
    // Stored before it is counted: whoever sees the count finds the text.
    run.last_error->store(std::move(*failure));
    run.counters->failures.fetch_add(1, relaxed);
  }
  run.counters->active.fetch_sub(1, relaxed);
}

}  // namespace halvane::proxy
