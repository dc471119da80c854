#pragma once
// What a client is told when its tunnel cannot be opened: a SOCKS5 reply code
// (RFC 1928 section 6) and an HTTP status, chosen together so both protocols
// tell a refused host from an unreachable one and from the proxy's own fault.
// Pure: no sockets.
#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

namespace halvane::proxy {

// Where opening the tunnel failed.
enum class FailedStep {
  command,       // a SOCKS command other than CONNECT
  address_type,  // a SOCKS address type other than 1, 3 and 4
  name,          // a target name no lookup can take (not UTF-8)
  resolve,       // the lookup of the target's name
  connect,       // the connect to the target's address; `err` is its errno
  local,         // the proxy's own set-up of the outgoing socket
};

namespace socks_code {
inline constexpr std::uint8_t general_failure = 1;
inline constexpr std::uint8_t not_allowed = 2;
inline constexpr std::uint8_t network_unreachable = 3;
inline constexpr std::uint8_t host_unreachable = 4;
inline constexpr std::uint8_t refused = 5;
inline constexpr std::uint8_t ttl_expired = 6;
inline constexpr std::uint8_t command_not_supported = 7;
inline constexpr std::uint8_t address_type_not_supported = 8;
}  // namespace socks_code

struct Refusal {
  std::uint8_t socks = socks_code::general_failure;  // REP of the SOCKS5 reply
  bool timed_out = false;                            // HTTP 504 rather than 502
  bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Refusal& r);

Refusal refusal(FailedStep step, int err = 0);

// The SOCKS5 reply with code `rep`: ATYP 1, BND.ADDR 0.0.0.0, BND.PORT 0, as
// in every reply the proxy writes. `rep` is 1 to 8.
std::span<const std::uint8_t, 10> socks_failure(std::uint8_t rep);

inline constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view gateway_timeout = "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n";
inline std::string_view http_failure(const Refusal& r) { return r.timed_out ? gateway_timeout : bad_gateway; }

}  // namespace halvane::proxy
