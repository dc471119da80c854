#pragma once
// The launcher's two halves talk over one socketpair: short texts, with
// descriptors attached to one of them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace halvane::launcher {

struct Received {
  std::string text;  // empty: the other side closed its end
  std::vector<UniqueFd> fds;
};

// One message (a SOCK_SEQPACKET record) with `fds` attached.
result<void> send_message(int socket, std::string_view text, std::span<const int> fds = {});
result<Received> receive_message(int socket);

}  // namespace halvane::launcher
