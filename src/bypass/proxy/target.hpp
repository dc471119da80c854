#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace halvane::proxy {

// What a proxy handshake yields.
struct ConnectTarget {
  std::string host;  // a name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
  bool http = false;  // came from HTTP CONNECT: selects the success reply
  bool operator==(const ConnectTarget&) const = default;
};

// "host:port" (IPv6-looking hosts in brackets), then " http" for CONNECT targets.
std::ostream& operator<<(std::ostream& os, const ConnectTarget& t);

}  // namespace halvane::proxy
