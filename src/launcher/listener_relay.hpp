#pragma once
// The engine's own address inside: each connection to the inside listener is
// relayed to the engine from the host's namespace, so a program that follows
// the desktop proxy settings keeps working. When the engine refuses, the
// client is closed at once.
#include <atomic>
#include <memory>
#include <thread>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "launcher/command_line.hpp"
#include "launcher/traffic.hpp"

namespace halvane::launcher {

// Threads: its own thread runs the relays; traffic() and stop() from any.
class ListenerRelay {
 public:
  // `listener`: a listening TCP socket, from any namespace.
  static result<std::unique_ptr<ListenerRelay>> start(UniqueFd listener, const ProxyAddress& engine);
  ~ListenerRelay();
  ListenerRelay(const ListenerRelay&) = delete;
  ListenerRelay& operator=(const ListenerRelay&) = delete;

  Traffic traffic() const;
  // Closes the listener and every relayed connection; idempotent.
  void stop();

  struct State;

 private:
  explicit ListenerRelay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace halvane::launcher
