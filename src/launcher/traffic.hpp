#pragma once
// What a covered program has sent through the engine so far.
#include <cstdint>

namespace halvane::launcher {

struct Traffic {
  std::uint64_t connections = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  Traffic& operator+=(const Traffic& o) {
    connections += o.connections, bytes_up += o.bytes_up, bytes_down += o.bytes_down;
    return *this;
  }
};

}  // namespace halvane::launcher
