#pragma once
// What a release signature vouches for: the trusted comment
// "product:halvane version:VERSION platform:PLATFORM", written by
// tools/pack-release.sh and checked before a package is downloaded.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/semver.hpp"

namespace halvane::updater {

inline constexpr std::string_view release_product = "halvane";

struct ReleaseStamp {
  std::string product;
  std::string version;   // exactly as signed
  std::string platform;  // the target, e.g. linux-x86_64
};

result<ReleaseStamp> parse_release_stamp(std::string_view comment);

// The signature must vouch for this product, exactly the `offered` version,
// this `target`, and a version newer than `current`.
result<void> check_release_stamp(std::string_view comment, std::string_view offered, const Version& current,
                                 std::string_view target);

}  // namespace halvane::updater
