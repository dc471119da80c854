#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace halvane::updater {
namespace {

using json = nlohmann::ordered_json;

const char* const invalid_release = "Could not fetch a valid release JSON from the remote";

// A member that must be a string when present; null counts as absent.
result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  // A failed result means a wrong type; an empty optional inside a good result means absent or
  // null. An empty string counts as present.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid_release);
  return std::optional<std::string>{it->get<std::string>()};
}

result<Asset> parse_asset(const json& object) {
  if (!object.is_object()) return fail(invalid_release);
  auto url = optional_string(object, "url");
  if (!url) return std::move(url).take_error();
  auto signature = optional_string(object, "signature");
  if (!signature) return std::move(signature).take_error();
  return Asset{std::move(*url), std::move(*signature)};
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: digits() must have accepted the same range first.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// `month` must be 1 to 12 because it indexes the table; is_rfc3339 tests that earlier in the same
// condition. 2000 and 2024 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Checks the fixed-width part, then an optional fraction, then the offset, which must end the
// string. The shortest form, 2026-01-02T03:04:05Z, has 20 characters, and requiring that many
// keeps the fixed indexes up to s[19] in bounds.
bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset; RFC 3339 §5.6 allows t/z and a space for T.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return false;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // The fraction may have run to the end: 2026-01-02T03:04:05.5 has no offset and is refused.
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  if (s.size() != i + 6 || !digits(s, i + 1, 2) || s[i + 3] != ':' || !digits(s, i + 4, 2)) {
    return false;
  }
  return number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
}

result<Release> parse_release(std::string_view body) {
  // A key named twice is refused: another reader of the same text could take the other one.
  const auto read = parse_strict(body);
  if (!read || !read->is_object()) return fail(invalid_release);
  const json& doc = *read;

  Release release;
  auto version = optional_string(doc, "version");
  if (!version) return std::move(version).take_error();
  if (!*version) {
    auto name = optional_string(doc, "name");
    if (!name) return std::move(name).take_error();
    version = std::move(name);
  }
  if (!*version) return fail(invalid_release);
  auto parsed = parse_version(**version);
  if (!parsed) return fail(invalid_release);
  release.version = std::move(*parsed);
  release.version_text = std::move(**version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);

  auto date = optional_string(doc, "pub_date");
  if (!date) return std::move(date).take_error();
  if (*date && !is_rfc3339(**date)) {
    return fail("the `pub_date` field is not an RFC 3339 date-time: " + **date);
  }
  release.pub_date = std::move(*date);

  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(invalid_release);
    std::map<std::string, Asset> platforms;
    for (auto& [target, entry] : it->items()) {
      auto asset = parse_asset(entry);
      if (!asset) return std::move(asset).take_error();
      platforms.emplace(target, std::move(*asset));
    }
    release.platforms = std::move(platforms);
  } else {
    auto asset = parse_asset(doc);
    if (!asset) return std::move(asset).take_error();
    release.asset = std::move(*asset);
  }
  return release;
}

result<std::optional<Update>> offer(const Release& release, const Version& current, std::string_view target) {
  // Tested before the platform lookup, so a release that is not newer gives no update rather than
  // an error about a missing platform.
  if (!(release.version > current)) return std::optional<Update>{};
  const Asset* asset = &release.asset;
  if (release.platforms) {
    auto& platforms = *release.platforms;
    // For linux-x86_64 this tries linux-x86_64-tar, then linux-x86_64. The first key found is
    // final: if its url is missing, the plain entry is not tried.
    auto it = platforms.find(std::string(target) + "-" + std::string(package_kind));
    if (it == platforms.end()) it = platforms.find(std::string(target));
    if (it == platforms.end()) {
      return fail("the platform `" + std::string(target) + "` was not found in the response `platforms` object");
    }
    asset = &it->second;
  }
  if (!asset->url || asset->url->empty()) {
    return fail("the `url` field was not set on the updater response");
  }
  if (!asset->signature || asset->signature->empty()) {
    return fail("the `signature` field was not set on the updater response");
  }
  return std::optional<Update>{
      Update{release.version_text, release.notes, release.pub_date, *asset->url, *asset->signature}};
}

}  // namespace halvane::updater
