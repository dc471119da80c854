/*
 * Splits https URLs into host, port and target, and joins them again. parse_https_url is the
 * strict way in: it refuses other schemes, odd host characters and bad ports. resolve_location
 * sends redirects through it too, except for a plain path, which keeps the base's host and port.
 */
#include "updater/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace halvane::updater {
namespace {

// '@' and '%' are not in the set, so "user@host" and percent-encoded hosts are refused.
bool host_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string HttpsUrl::authority() const {
  // The parser admits a colon in a host only from brackets, so one here means IPv6: "::1" and 8443
  // give "[::1]:8443".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string HttpsUrl::text() const {
  bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  return "https://" + h + (port == 443 ? "" : ":" + std::to_string(port)) + target;
}

result<HttpsUrl> parse_https_url(std::string_view text) {
  auto bad = [&] { return fail("not an https URL: " + std::string(text)); };
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      })) {
    return bad();
  }
  std::string_view rest = text.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);

  HttpsUrl url;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    url.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port_text = after.substr(1);
    }
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), [](char c) {
          return c == ':' || c == '.' || std::isxdigit(static_cast<unsigned char>(c));
        })) {
      return bad();
    }
  } else {
    // Splits at the first colon, so an unbracketed "::1" leaves an empty host and is refused.
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), host_char)) return bad();
  }
  // The second test catches "host:", whose empty port then fails in from_chars.
  if (!port_text.empty() || authority.ends_with(":")) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The pointer test refuses trailing text such as "80x"; unsigned is wide enough to see 65536
    // instead of wrapping to 0.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad();
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  url.target = tail.empty() ? "/" : std::string(tail);
  if (url.target[0] == '?') url.target.insert(0, "/");
  // A space or line break would end the target early in an HTTP request line.
  if (std::any_of(url.target.begin(), url.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return bad();
  }
  return url;
}

result<HttpsUrl> resolve_location(const HttpsUrl& base, std::string_view location) {
  // "//other/x" names a host, not a path; it goes to the parser, which refuses it for lacking a
  // scheme.
  if (location.starts_with("/") && !location.starts_with("//")) {
    HttpsUrl url = base;
    url.target = std::string(location);
    if (auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
    return url;
  }
  return parse_https_url(location);
}

}  // namespace halvane::updater
