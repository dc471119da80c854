#pragma once
// The launcher's child: it makes the namespaces the program runs in, hands
// the TUN device and the inside listener out, and becomes the program.
#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::launcher {

struct InsidePlan {
  std::vector<std::string> command;
  // Where the engine is, so that the same address answers inside too; none
  // when the engine is not on a loopback IPv4 address.
  std::optional<in_addr> listen_address;
  std::uint16_t listen_port = 0;
  uid_t uid = 0;  // the user's own, mapped to themselves
  gid_t gid = 0;
  sigset_t exec_mask;  // the program's signal mask
};

// Messages on the channel, child to parent: "ready" with the TUN descriptor
// and the listener's (if any) attached, or "error TEXT". Parent to child:
// "go". Then the child's end closes as the program's image replaces it, or
// "exec-failed" comes first.
inline constexpr std::string_view ready_message = "ready";
inline constexpr std::string_view error_prefix = "error ";
inline constexpr std::string_view go_message = "go";
inline constexpr std::string_view exec_failed_message = "exec-failed";

// Only in the child of fork(), before any thread was started. Never returns:
// it execs the command, or exits with 125 (the parent was told why), 126 or 127.
[[noreturn]] void become_inside(const InsidePlan& plan, int channel);

}  // namespace halvane::launcher
