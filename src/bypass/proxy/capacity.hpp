#pragma once
// How many connections the engine holds at once. Each may come to hold its
// relay's two copy buffers, filled, when both its peers stop reading; the cap
// is as many as fit in a budget for them: 256 MiB, or an eighth of the
// machine's memory when that is less. HALVANE_CONNECTION_MEMORY_MIB, read at
// each start, sets the budget instead. Past the cap a new client is closed at
// once. Threads: any.
#include <cstddef>
#include <optional>
#include <utility>

namespace halvane::proxy {

// The most a connection's buffers come to: two filled copy buffers, and the
// session and socket entries around them.
std::size_t connection_cost();

// Sizes the cap from the budget; at every start.
void size_connection_cap();
std::size_t connection_cap();

// One connection counted against the cap while it lives.
class ConnectionSlot {
 public:
  // None when the cap is reached.
  static std::optional<ConnectionSlot> take();

  ConnectionSlot(ConnectionSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

 private:
  ConnectionSlot() = default;
  bool held_ = true;
};

}  // namespace halvane::proxy
