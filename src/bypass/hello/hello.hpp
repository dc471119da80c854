#pragma once
// Locating the server name in a TLS ClientHello and choosing where to cut the
// first flight. Pure functions of the bytes given; every read is bounds-checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bypass/hello/strategy.hpp"

namespace halvane::hello {

// The host name bytes are data[offset, offset + length), entirely inside data.
struct SniSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const SniSpan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SniSpan& s);

// The first host_name entry of the first server_name extension of the first
// TLS record, walking only the bytes present; none when it cannot be found.
std::optional<SniSpan> find_sni(std::span<const std::uint8_t> data);

// A cut k with 0 < k < data.size(), or none: write the data in one piece.
// "tls-record" cuts here as "sni-middle" does when `split_record` gives none.
std::optional<std::size_t> split_offset(std::span<const std::uint8_t> data, SplitStrategy strategy);

// The first TLS record re-framed as two records, cut where "sni-middle" cuts.
// On the wire the head is `head_header` then data[header_size, cut), the tail
// `tail_header` then data[cut, n): the second record's body and, unchanged,
// whatever followed the original record.
struct RecordSplit {
  static constexpr std::size_t header_size = 5;
  std::array<std::uint8_t, header_size> head_header{};
  std::array<std::uint8_t, header_size> tail_header{};
  std::size_t cut = 0;
  bool operator==(const RecordSplit&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RecordSplit& r);

// None unless data starts with a whole handshake record (version 3.1 to 3.4)
// whose ClientHello names a server, and the cut leaves neither record empty
// (an empty handshake record is not allowed, RFC 8446 5.1).
std::optional<RecordSplit> split_record(std::span<const std::uint8_t> data);

// Where the first TLS record ends, as its header says: 5 bytes of header and
// the length it gives (whatever the record's type), so at most 65540. None
// before the header is whole.
std::optional<std::size_t> first_record_end(std::span<const std::uint8_t> data);

// A host name of exactly `length` bytes (1 to 253): `under` itself, or under
// it when it is at least two bytes shorter; else under example.com or
// example, names kept for documentation that no inspector blocks.
std::string harmless_name(std::size_t length, std::string_view under = {});

// The first flight with its server name replaced by one of the same length,
// harmless_name's under `name`. Every other byte is the client's, so lengths
// and records stay as they were. None without a name.
std::optional<std::vector<std::uint8_t>> make_decoy(std::span<const std::uint8_t> data, std::string_view name = {});

}  // namespace halvane::hello
