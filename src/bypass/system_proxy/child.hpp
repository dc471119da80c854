#pragma once
// Runs a program found through PATH with captured output: no shell, empty stdin.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::system_proxy {

struct ChildOutput {
  bool success = false;  // exited normally with status 0
  std::string out;
  std::string err;
};

// Blocks until the child has exited and both pipes are drained.
// Error: the system's description of why it could not be run.
result<ChildOutput> run_captured(const std::vector<std::string>& argv);

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_lossy_utf8(std::string_view bytes);

}  // namespace halvane::system_proxy
