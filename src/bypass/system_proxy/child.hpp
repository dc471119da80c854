#pragma once
// Runs a program found through PATH with captured output: no shell, empty stdin.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::system_proxy {

struct ChildLimits {
  std::chrono::milliseconds deadline{3000};
  std::size_t max_output = 64 * 1024;  // both pipes together
};

struct ChildOutput {
  enum class End { exited, timed_out, printed_too_much };
  End end = End::exited;
  bool success = false;  // exited normally with status 0
  std::string out;
  std::string err;
};

// Blocks until the child has exited and both pipes are drained, or until a
// limit is hit; then the child's whole process group is killed and reaped.
// Error: the system's description of why it could not be run.
result<ChildOutput> run_captured(const std::vector<std::string>& argv, const ChildLimits& limits = {});

// While `fd` is 0 or more, each run's start and end ("+PID\n", "-PID\n") is
// sent there: the guard process (guard_process.hpp) ends a run that a killed
// process left going before it puts the settings back. -1 stops the reports.
void report_runs_to(int fd);

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_lossy_utf8(std::string_view bytes);

}  // namespace halvane::system_proxy
