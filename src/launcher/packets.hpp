#pragma once
// The product's packet side: the userspace TCP/IP stack on the TUN device.
#include "launcher/launch.hpp"

namespace halvane::launcher {

result<std::unique_ptr<PacketSide>> start_packet_stack(UniqueFd tun, const ProxyAddress& engine);

}  // namespace halvane::launcher
