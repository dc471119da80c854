#pragma once
// Locating the server name in a TLS ClientHello and choosing where to cut the
// first flight. Pure functions of the bytes given; every read is bounds-checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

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
std::optional<std::size_t> split_offset(std::span<const std::uint8_t> data, SplitStrategy strategy);

}  // namespace halvane::hello
