#pragma once
// Semantic versions (semver.org 2.0): parsing and precedence.
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by ordering

  // Precedence: build metadata ignored, a pre-release sorts below its release.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

result<Version> parse_version(std::string_view text);
std::string to_string(const Version& v);
inline std::ostream& operator<<(std::ostream& os, const Version& v) { return os << to_string(v); }

}  // namespace halvane::updater
