#pragma once
// The release manifest served at …/updates/latest.json.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/semver.hpp"
#include "updater/update.hpp"

namespace halvane::updater {

struct Asset {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct Release {
  Version version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, Asset>> platforms;  // target → asset
  Asset asset;                                            // the top-level form, used when `platforms` is absent
};

// The package type this build installs; a platform entry "{target}-tar" wins
// over a plain "{target}".
inline constexpr std::string_view package_kind = "tar";

result<Release> parse_release(std::string_view body);
// The update for `target`, or nullopt when `release` is not newer than `current`.
result<std::optional<Update>> offer(const Release& release, const Version& current, std::string_view target);

// RFC 3339 date-time, e.g. 2026-01-02T03:04:05.5+01:00.
bool is_rfc3339(std::string_view text);

}  // namespace halvane::updater
