#pragma once
// The SOCKS5 client side the stack speaks to the engine: greeting and CONNECT
// sent together, then the method choice and the reply read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "launcher/netstack/packet.hpp"

namespace halvane::launcher::socks {

// The greeting (no authentication) and a CONNECT to `name` (when given) or `address`, and `port`.
packet::Bytes connect_request(const packet::Address& address, const std::optional<std::string>& name,
                              std::uint16_t port);

// None: more bytes needed. Otherwise the size of the method choice and the
// reply, which the tunnel's first bytes may follow, or what the engine refused.
result<std::optional<std::size_t>> parse_reply(std::span<const std::uint8_t> in);

}  // namespace halvane::launcher::socks
