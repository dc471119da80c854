/*
 * Checks parse_version, the comparisons of Version and to_string, with v turning literals into
 * versions.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace halvane::updater {
namespace {

// Falls back to a default Version after recording the failure, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Version v(std::string_view text) {
  auto r = parse_version(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r;
  return r.ok() ? *r : Version{};
}

TEST(semver, precedence_chain) {
  // Each strictly below the next (semver.org §11, plus numeric fields past one digit).
  const char* chain[] = {"0.0.9",       "0.1.0-alpha",    "0.1.0-alpha.1", "0.1.0-alpha.beta",
                         "0.1.0-beta",  "0.1.0-beta.2",   "0.1.0-beta.11", "0.1.0-rc.1",
                         "0.1.0",       "0.1.1",          "0.2.0",         "0.10.0",
                         "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0",         "10.0.0"};
  // Compares neighbours in both directions; the bound keeps chain[i + 1] inside the array, so 16
  // entries give 15 pairs.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i])) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(semver, build_metadata_is_ignored) {
  EXPECT_EQ(v("0.1.0+build.5"), v("0.1.0"));
  EXPECT_EQ(v("0.1.0-rc.1+a"), v("0.1.0-rc.1+b"));
  // Equality skips build metadata, yet the parsed value has to keep it for printing.
  EXPECT_EQ(to_string(v("1.2.3-rc.1+exp.sha.5114f85")), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(semver, rejects) {
  // The last entry is 2^64, one more than an unsigned 64-bit integer holds, so overflow must be
  // refused, not wrapped to 0.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.02.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                          "1.0.0+", "1.0.0-a_b", "1.0.0 ", "-1.0.0", "1.0.x", "18446744073709551616.0.0"}) {
    auto r = parse_version(bad);
    ASSERT_FALSE(r.ok()) << "accepted " << bad;
    EXPECT_EQ(r.error_text(), "not a semantic version: " + std::string(bad));
  }
}

}  // namespace
}  // namespace halvane::updater
