#pragma once
// The https URLs the updater fetches from.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::updater {

struct HttpsUrl {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, starting with '/'

  std::string authority() const;  // host:port, IPv6 in brackets
  std::string text() const;
};

result<HttpsUrl> parse_https_url(std::string_view text);
// A redirect's Location, absolute or relative to `base`; still https only.
result<HttpsUrl> resolve_location(const HttpsUrl& base, std::string_view location);

}  // namespace halvane::updater
