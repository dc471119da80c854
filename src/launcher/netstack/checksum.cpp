#include "launcher/netstack/checksum.hpp"

#include <cstring>

namespace halvane::launcher::checksum {
namespace {

std::uint16_t fold(std::uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint16_t swap(std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); }

// 32 bytes a step: their 32-bit words added into 64-bit lanes, which cannot
// overflow before 2^31 steps. 2^32 is 1 modulo 0xffff, so the lanes fold to
// the 16-bit sum. The compiler turns the lanes into vector registers.
using Lanes = std::uint64_t __attribute__((vector_size(32)));

}  // namespace

std::uint16_t sum(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  Lanes acc{};
  for (; len >= 32; p += 32, len -= 32) {
    Lanes w;
    std::memcpy(&w, p, 32);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  std::uint64_t s = acc[0] + acc[1] + acc[2] + acc[3];
  for (; len >= 4; p += 4, len -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
  }
  if (len >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) {
    std::uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the first byte of a word whose second is zero
    s += w;
  }
  return fold(s);
}

std::uint16_t add(std::uint16_t a, std::uint16_t b, bool b_odd) {
  return fold(static_cast<std::uint64_t>(a) + (b_odd ? swap(b) : b));
}

}  // namespace halvane::launcher::checksum
