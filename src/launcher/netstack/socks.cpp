#include "launcher/netstack/socks.hpp"

namespace halvane::launcher::socks {

packet::Bytes connect_request(const packet::Address& address, const std::optional<std::string>& name,
                              std::uint16_t port) {
  packet::Bytes b{5, 1, 0, 5, 1, 0};
  if (name) {
    b.push_back(3);
    b.push_back(static_cast<std::uint8_t>(name->size()));
    b.insert(b.end(), name->begin(), name->end());
  } else {
    b.push_back(address.v6 ? 4 : 1);
    b.insert(b.end(), address.bytes.begin(), address.bytes.begin() + static_cast<std::ptrdiff_t>(address.size()));
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

result<std::optional<std::size_t>> parse_reply(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::optional<std::size_t>{};
  if (in[0] != 5) return fail("SOCKS reply: version " + std::to_string(in[0]));
  if (in[1] != 0) return fail("SOCKS reply: the engine accepts no method without authentication");
  if (in.size() < 7) return std::optional<std::size_t>{};
  if (in[2] != 5) return fail("SOCKS reply: version " + std::to_string(in[2]));
  if (in[3] != 0) {
    static const char* const why[] = {"succeeded",           "general failure",       "not allowed by the rule set",
                                      "network unreachable", "host unreachable",      "connection refused",
                                      "TTL expired",         "command not supported", "address type not supported"};
    return fail("SOCKS connect: " + std::string(in[3] < 9 ? why[in[3]] : "unknown code " + std::to_string(in[3])));
  }
  std::size_t size;
  switch (in[5]) {
    case 1:
      size = 2 + 4 + 4 + 2;
      break;
    case 4:
      size = 2 + 4 + 16 + 2;
      break;
    case 3:
      size = 2 + 4 + 1 + in[6] + 2;
      break;
    default:
      return fail("SOCKS reply: address type " + std::to_string(in[5]));
  }
  if (in.size() < size) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{size};
}

}  // namespace halvane::launcher::socks
