#pragma once
// `halvane run`'s parent half: in the host's namespaces, it starts the child
// that becomes the program, runs the packet side on the TUN device the child
// made and the relay of the inside listener, and lives as long as the program
// and everything it started.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "launcher/command_line.hpp"
#include "launcher/traffic.hpp"

namespace halvane::launcher {

// What carries the TUN device's packets to the engine.
class PacketSide {
 public:
  virtual ~PacketSide() = default;
  virtual Traffic traffic() const = 0;  // any thread
};
using StartPacketSide = std::function<result<std::unique_ptr<PacketSide>>(UniqueFd tun, const ProxyAddress& engine)>;

struct LaunchOptions {
  std::vector<std::string> command;
  ProxyAddress engine;
  StartPacketSide start_packets;
  std::optional<std::filesystem::path> run_state_folder;  // none: the run is not published
};

// The exit status: the program's (128 + the signal that ended it), 126 or
// 127 when it could not be run, 125 after a line on standard error when the
// launcher failed. Call it before any thread is started.
int launch(const LaunchOptions& options);

}  // namespace halvane::launcher
