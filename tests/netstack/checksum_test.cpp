// The program's checksum, which lwIP calls in place of its own, gives the
// library's answer for every alignment and length.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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

}  // namespace
