#include "launcher/packets.hpp"

namespace halvane::launcher {

result<std::unique_ptr<PacketSide>> start_packet_stack(UniqueFd, const ProxyAddress&) {
  return fail("this build has no packet stack");
}

}  // namespace halvane::launcher
