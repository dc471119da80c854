#pragma once
// The Internet checksum (RFC 1071), as the TCP, UDP and IP headers carry it.
#include <cstddef>
#include <cstdint>

namespace halvane::launcher::checksum {

// The ones' complement sum of `len` bytes read as 16-bit words in memory
// order, folded to 16 bits (not inverted); a last odd byte counts as the
// first byte of a word. Stored as a native 16-bit value, it has the bytes a
// checksum field holds, on a machine of either byte order.
std::uint16_t sum(const void* data, std::size_t len);

// Two sums added; `b` covers bytes that start at an odd offset from `a`'s when `b_odd`.
std::uint16_t add(std::uint16_t a, std::uint16_t b, bool b_odd = false);

}  // namespace halvane::launcher::checksum
