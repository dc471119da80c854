/*
 * Parses semantic versions strictly and orders them by precedence. parse_version cuts the text
 * into build, pre-release and core, and refuses what does not fit. The comparison relies on that
 * strictness: numeric identifiers without leading zeros can be compared by length and then as
 * text.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace halvane::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric identifier: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> numeric(std::string_view s) {
  // "0" passes and "01" does not. A value above 18446744073709551615 makes from_chars report an
  // error and is refused too.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2". The callers'
// checks then reject the empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // The longer number is the larger, so "10" ranks above "9", which a plain text comparison
    // would reverse.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one: 1.0.0-1 comes before 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When the shared identifiers are equal the longer list wins: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail("not a semantic version: " + std::string(text)); };
  Version v;
  std::string_view rest = text;
  // The build is cut off first because it may contain a hyphen. 1.0.0-a-b+c-d gives build "c-d",
  // then pre-release "a-b" from the first hyphen on, then core 1.0.0.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (!identifier_chars(id)) return bad();
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id) || (all_digits(id) && !numeric(id))) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace halvane::updater
