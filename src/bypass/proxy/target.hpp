#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace halvane::proxy {

// Where a request's body ends: nothing, a length, or the last chunk and
// trailer section of a chunked body.
struct BodyFraming {
  enum Kind : std::uint8_t { none, sized, chunked };
  Kind kind = none;
  std::uint64_t length = 0;  // for `sized`
  bool operator==(const BodyFraming&) const = default;
};

// A plain HTTP request rewritten for its target: sent there in place of any
// reply to the client, in two writes that meet at `cut`.
struct ForwardedHead {
  std::string head;      // request line in origin form, header fields, the empty line
  std::size_t cut = 0;   // inside the Host value; 0 < cut < head.size()
  std::size_t read = 0;  // bytes of the client's own head
  BodyFraming body;      // what of the client's stream after the head goes on to the target
  bool operator==(const ForwardedHead&) const = default;
};

// What a proxy handshake yields.
struct ConnectTarget {
  std::string host;  // a name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
  bool http = false;                     // came over HTTP: selects the success and failure replies
  std::optional<ForwardedHead> forward;  // a plain HTTP request, not a tunnel
  bool operator==(const ConnectTarget&) const = default;
};

// "host:port" (IPv6-looking hosts in brackets), then " http" for HTTP
// targets and " forward" for plain HTTP requests.
std::ostream& operator<<(std::ostream& os, const ConnectTarget& t);

}  // namespace halvane::proxy
