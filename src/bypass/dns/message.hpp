#pragma once
// DNS messages (RFC 1035) for DNS-over-HTTPS: one query out, one answer back.
// Pure code: no sockets, no clocks, no Asio, so the fuzzer can build it alone.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, soa = 6, aaaa = 28 };

// The wire form of a host name, lower-cased: length-prefixed labels ending with
// the root label. Fails with "invalid host name: ..." for empty names, labels
// over 63 bytes, names over 253 bytes and characters outside [A-Za-z0-9_-].
// One trailing dot is accepted.
result<std::string> wire_name(std::string_view host);

// The dotted text of a wire name (for messages and tests).
std::string dotted(std::string_view wire);

// A recursive query for one name and type, class IN, no EDNS.
std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view wire, RecordType type);

struct Answer {
  enum class Kind : std::uint8_t { addresses, no_data, no_such_name };
  Kind kind = Kind::addresses;
  // Addresses of the asked type at the end of the CNAME chain, in answer order:
  // 4 bytes each for A, 16 for AAAA.
  std::vector<std::array<std::uint8_t, 16>> addresses;
  std::uint8_t address_size = 4;
  // Addresses: the smallest TTL along the chain. Negative answers: the SOA
  // minimum (capped by the SOA's own TTL), or none when there was no SOA.
  std::optional<std::uint32_t> ttl;
};
std::ostream& operator<<(std::ostream& os, const Answer& a);

// Decodes the answer to the query (id, wire, type). Every read is bounds-checked.
// Errors: "malformed answer: ..." for anything that is not a well-formed reply
// to that exact question, "server failure (SERVFAIL)", "query refused (REFUSED)",
// "server error (RCODE n)". NXDOMAIN and NODATA are answers, not errors.
result<Answer> decode_answer(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view wire,
                             RecordType type);

}  // namespace halvane::dns
