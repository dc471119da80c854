#include "base/utf8.hpp"

#include <cstddef>

namespace halvane::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to the
// length of its maximal invalid prefix (at least 1).
std::size_t sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    const std::size_t at = i + j;
    const bool in_range = at < s.size() && (j == 1 ? (s[at] >= lo && s[at] <= hi) : (s[at] >= 0x80 && s[at] <= 0xBF));
    if (!in_range) {
      bad = j;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool valid(std::span<const std::uint8_t> bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

}  // namespace halvane::utf8
