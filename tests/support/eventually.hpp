#pragma once
// Polls a condition that another thread or process makes true, bounded in time.
#include <chrono>
#include <thread>

namespace halvane::test {

template <class F>
bool eventually(F probe, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return probe();
}

}  // namespace halvane::test
