#include "bypass/proxy/run.hpp"

#include <chrono>

namespace halvane::proxy {

namespace {

std::uint64_t unix_ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

void end_connection(const Run& run, std::optional<std::string> failure) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (failure) {
    // Stored before it is counted: whoever sees the count finds the text.
    run.failure_log->add(*failure, hello::to_string(run.config.strategy), unix_ms_now());
    run.counters->failures.fetch_add(1, relaxed);
  }
  run.counters->active.fetch_sub(1, relaxed);
}

}  // namespace halvane::proxy
