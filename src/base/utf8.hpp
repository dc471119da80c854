#pragma once
// UTF-8 checks for texts that arrive from clients.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvane::utf8 {

bool valid(std::span<const std::uint8_t> bytes);

// Each maximal invalid subsequence becomes U+FFFD, as the Unicode standard
// recommends (and most decoders do).
std::string decode_lossy(std::span<const std::uint8_t> bytes);
inline std::string decode_lossy(std::string_view s) {
  return decode_lossy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace halvane::utf8
