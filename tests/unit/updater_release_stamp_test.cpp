/*
 * Pins how check_release_stamp judges the signed trusted comment of an update package against the
 * offered version, the running version and the platform. Each table row goes through verdict,
 * which folds the result into one string, so acceptance and the exact wording of a refusal are
 * compared in the same way. The rows share the running version 0.1.0 and the platform
 * linux-x86_64, and differ in the comment and the offered version.
 */
#include <gtest/gtest.h>

#include "updater/release_stamp.hpp"

namespace halvane::updater {
namespace {

// Gives "ok" or the error text. `running` is parsed and dereferenced without a check, so it has to
// be a valid semantic version; `comment` and `offered` may be malformed, since they go straight to
// the function under test.
std::string verdict(std::string_view comment, std::string_view offered = "0.2.0", std::string_view running = "0.1.0") {
  auto r = check_release_stamp(comment, offered, *parse_version(running), "linux-x86_64");
  return r ? "ok" : r.error_text();
}

TEST(release_stamp, checks_what_the_signature_vouches_for) {
  // Malformed comments are quoted whole after this prefix, which is why the empty comment expects
  // the prefix alone, ending in a colon and a space.
  const std::string form =
      "the update signature's trusted comment is not of the form "
      "`product:NAME version:VERSION platform:PLATFORM`: ";
  // A row that breaks two rules fixes which one is reported: 0.0.1 offered as 9.9.9 is neither the
  // offered version nor newer than 0.1.0, and the mismatch with the offer wins.
  struct Case {
    const char* name;
    std::string comment;
    // Has to match the signed version down to the build metadata, so +b2 against +b1 is refused
    // although both have equal precedence. In the v0.2 row both sides agree, so the refusal comes
    // from the version syntax.
    std::string offered;
    std::string want;
  } cases[] = {
      {"good", "product:halvane version:0.2.0 platform:linux-x86_64", "0.2.0", "ok"},
      {"pre-release above", "product:halvane version:0.1.1-rc.1+exp.5 platform:linux-x86_64", "0.1.1-rc.1+exp.5", "ok"},
      {"older than offered", "product:halvane version:0.0.1 platform:linux-x86_64", "9.9.9",
       "the update package is signed for version 0.0.1, not for the offered version 9.9.9"},
      {"another version", "product:halvane version:0.3.0 platform:linux-x86_64", "0.2.0",
       "the update package is signed for version 0.3.0, not for the offered version 0.2.0"},
      {"same version, other build metadata", "product:halvane version:0.2.0+b2 platform:linux-x86_64", "0.2.0+b1",
       "the update package is signed for version 0.2.0+b2, not for the offered version 0.2.0+b1"},
      {"offered and signed, but older", "product:halvane version:0.0.9 platform:linux-x86_64", "0.0.9",
       "the update package is signed for version 0.0.9, which is not newer than the running version 0.1.0"},
      {"offered and signed, the running one", "product:halvane version:0.1.0 platform:linux-x86_64", "0.1.0",
       "the update package is signed for version 0.1.0, which is not newer than the running version 0.1.0"},
      {"pre-release of the running one", "product:halvane version:0.1.0-rc.9 platform:linux-x86_64", "0.1.0-rc.9",
       "the update package is signed for version 0.1.0-rc.9, which is not newer than the running version 0.1.0"},
      {"another platform", "product:halvane version:0.2.0 platform:linux-aarch64", "0.2.0",
       "the update package is signed for platform linux-aarch64, not for this platform linux-x86_64"},
      {"platform with package kind", "product:halvane version:0.2.0 platform:linux-x86_64-tar", "0.2.0",
       "the update package is signed for platform linux-x86_64-tar, not for this platform linux-x86_64"},
      {"another product", "product:other version:0.2.0 platform:linux-x86_64", "0.2.0",
       "the update package is signed for product other, not for halvane"},
      {"minisign's default", "timestamp:1767225600\tfile:halvane-0.2.0.tar\thashed", "0.2.0",
       form + "timestamp:1767225600\tfile:halvane-0.2.0.tar\thashed"},
      {"free text", "halvane 0.2.0", "0.2.0", form + "halvane 0.2.0"},
      {"empty", "", "0.2.0", form},
      {"fields out of order", "version:0.2.0 product:halvane platform:linux-x86_64", "0.2.0",
       form + "version:0.2.0 product:halvane platform:linux-x86_64"},
      {"missing platform", "product:halvane version:0.2.0", "0.2.0", form + "product:halvane version:0.2.0"},
      {"empty platform", "product:halvane version:0.2.0 platform:", "0.2.0",
       form + "product:halvane version:0.2.0 platform:"},
      {"trailing field", "product:halvane version:0.2.0 platform:linux-x86_64 extra:1", "0.2.0",
       form + "product:halvane version:0.2.0 platform:linux-x86_64 extra:1"},
      {"double space", "product:halvane  version:0.2.0 platform:linux-x86_64", "0.2.0",
       form + "product:halvane  version:0.2.0 platform:linux-x86_64"},
      {"not a semantic version", "product:halvane version:v0.2 platform:linux-x86_64", "v0.2",
       form + "product:halvane version:v0.2 platform:linux-x86_64"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.comment, c.offered), c.want) << c.name;
}

}  // namespace
}  // namespace halvane::updater
