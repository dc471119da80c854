// The program's checksum, which lwIP calls in place of its own, gives the
// library's answer for every alignment and length; sums of a packet's pieces
// (a chain of buffers) add up to the sum of the whole.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "launcher/netstack/checksum.hpp"

extern "C" std::uint16_t lwip_standard_chksum(const void* data, int len);

namespace {

using Sum = std::uint16_t (*)(const void*, int);

TEST(checksum, matches_the_library_at_every_offset_and_length) {
  const auto library = reinterpret_cast<Sum>(::dlsym(RTLD_NEXT, "lwip_standard_chksum"));
  ASSERT_NE(library, nullptr) << "lwIP's own is found after the program's";
  ASSERT_NE(library, &lwip_standard_chksum);
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(70'000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> ones(70'000, 0xff);  // the sum's carries at their largest
  for (const auto* buffer : {&data, &ones}) {
    for (int offset = 0; offset < 4; ++offset) {
      for (int len : {0, 1, 2, 3, 4, 5, 7, 20, 40, 1459, 1460, 1500, 61440, 65535}) {
        const auto* p = buffer->data() + offset;
        EXPECT_EQ(lwip_standard_chksum(p, len), library(p, len)) << "offset " << offset << " length " << len;
      }
    }
  }
}

TEST(checksum, pieces_add_up_to_the_whole_at_even_and_odd_cuts) {
  using namespace halvane::launcher;
  std::mt19937 random(11);
  std::vector<std::uint8_t> data(3000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t len : {2u, 3u, 41u, 1500u, 2999u}) {
    const auto whole = checksum::sum(data.data(), len);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, len / 2, len - 1, len}) {
      if (cut > len) continue;
      const auto first = checksum::sum(data.data(), cut);
      const auto rest = checksum::sum(data.data() + cut, len - cut);
      EXPECT_EQ(checksum::add(first, rest, cut % 2 == 1), whole) << "length " << len << " cut at " << cut;
    }
  }
}

}  // namespace
