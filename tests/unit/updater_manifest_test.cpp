/*
 * Checks how an update manifest in JSON becomes an offer, a "nothing newer" answer or an error.
 * Each document goes through parse_release and then offer, which compares versions and picks the
 * download for one platform, and the outcome is flattened to a line of text so that a single table
 * can cover all three results. A second test checks the date format on its own. The cases share no
 * changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace halvane::updater {
namespace {

// What a check would answer for `json` while 0.1.0 runs on linux-x86_64.
std::string describe(std::string_view json) {
  auto release = parse_release(json);
  if (!release) return "error: " + release.error_text();
  auto update = offer(*release, *parse_version("0.1.0"), "linux-x86_64");
  if (!update) return "error: " + update.error_text();
  // The result holds an optional: a failed result is an error, while a successful but empty one
  // means no newer version. That is why the update itself is reached with two dereferences.
  if (!*update) return "none";
  const Update& u = **update;
  // A dash stands for an absent note or date, so a missing member shows up differently from an
  // empty string.
  return u.version + " notes=" + u.body.value_or("-") + " date=" + u.date.value_or("-") + " url=" + u.url +
         " sig=" + u.signature;
}

struct Case {
  const char* name;
  const char* json;
  std::string want;
};

// Shared by every document refused as a whole: text that is not JSON, a top level that is not an
// object, a missing or malformed version, or a member of the wrong type.
const std::string invalid = "error: Could not fetch a valid release JSON from the remote";

// Versions are compared before any download is looked up, so 0.1.0 without a url answers "none"
// instead of an error. Semantic version order puts 0.1.0-rc.9 below the running 0.1.0 and
// 0.1.1-rc.1 above it. When a platforms object is present it replaces the top-level url and
// signature, and within it the -tar entry beats both the plain one and -deb. An empty signature
// counts as not set.
TEST(manifest, table) {
  const Case cases[] = {
      {"top level", R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-02T03:04:05Z","url":"u","signature":"s"})",
       "0.2.0 notes=n date=2026-01-02T03:04:05Z url=u sig=s"},
      {"name for version", R"({"name":"0.2.0","url":"u","signature":"s"})", "0.2.0 notes=- date=- url=u sig=s"},
      {"version wins over name", R"({"version":"0.2.0","name":"9.0.0","url":"u","signature":"s"})",
       "0.2.0 notes=- date=- url=u sig=s"},
      {"nulls are absent", R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"u","signature":"s"})",
       "0.2.0 notes=- date=- url=u sig=s"},
      {"unknown members ignored", R"({"version":"0.2.0","url":"u","signature":"s","extra":[1,2]})",
       "0.2.0 notes=- date=- url=u sig=s"},
      {"platform variant wins",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s1"},
           "linux-x86_64-tar":{"url":"tar","signature":"s2"},"linux-x86_64-deb":{"url":"deb","signature":"s3"}}})",
       "0.2.0 notes=- date=- url=tar sig=s2"},
      {"plain platform", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"p","signature":"s"}}})",
       "0.2.0 notes=- date=- url=p sig=s"},
      {"platforms over top level",
       R"({"version":"0.2.0","url":"top","signature":"t","platforms":{"linux-x86_64":{"url":"p","signature":"s"}}})",
       "0.2.0 notes=- date=- url=p sig=s"},
      {"missing platform", R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"p","signature":"s"}}})",
       "error: the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"platform without url", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "error: the `url` field was not set on the updater response"},
      {"platform without signature", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"p"}}})",
       "error: the `signature` field was not set on the updater response"},
      {"empty signature", R"({"version":"0.2.0","url":"u","signature":""})",
       "error: the `signature` field was not set on the updater response"},
      {"top level without url", R"({"version":"0.2.0","signature":"s"})",
       "error: the `url` field was not set on the updater response"},
      {"top level without signature", R"({"version":"0.2.0","url":"u"})",
       "error: the `signature` field was not set on the updater response"},
      {"not newer needs no asset", R"({"version":"0.1.0"})", "none"},
      {"older", R"({"version":"0.0.9","url":"u","signature":"s"})", "none"},
      {"pre-release of the running version", R"({"version":"0.1.0-rc.9","url":"u","signature":"s"})", "none"},
      {"pre-release of the next", R"({"version":"0.1.1-rc.1","url":"u","signature":"s"})",
       "0.1.1-rc.1 notes=- date=- url=u sig=s"},
      {"bad pub_date", R"({"version":"0.2.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "error: the `pub_date` field is not an RFC 3339 date-time: yesterday"},
      {"not json", "<html>", invalid},
      {"empty", "", invalid},
      {"array", "[]", invalid},
      {"no version", R"({"url":"u","signature":"s"})", invalid},
      {"version not text", R"({"version":2,"url":"u","signature":"s"})", invalid},
      {"version not semver", R"({"version":"two","url":"u","signature":"s"})", invalid},
      {"notes not text", R"({"version":"0.2.0","notes":{},"url":"u","signature":"s"})", invalid},
      {"platforms not an object", R"({"version":"0.2.0","platforms":[]})", invalid},
      {"platform entry not an object", R"({"version":"0.2.0","platforms":{"linux-x86_64":"u"}})", invalid},
      {"url not text", R"({"version":"0.2.0","url":7,"signature":"s"})", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.json), c.want) << c.name;
}

TEST(manifest, rfc3339) {
  // The separator may be T, t or a space and the zone Z, z or a numeric offset. Second 60 is
  // allowed for leap seconds, and the fraction may have nine digits.
  for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2026-01-02 03:04:05Z",
                           "2024-02-29T23:59:60+01:00", "2026-12-31T00:00:00.123456789-05:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  // Days are checked against the calendar: 29 February passes in 2024, a leap year, but not in
  // 2025, and April has no 31st. The offset is required and needs its colon and an hour below 24.
  // A dot needs digits after it, and even one trailing space is refused.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-01-02T03:04Z", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-01-02T24:00:00Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05+01:00 ",
                          "2026-01-02T03:04:05+24:00", "26-01-02T03:04:05Z", "Fri, 02 Jan 2026 03:04:05 GMT"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvane::updater
