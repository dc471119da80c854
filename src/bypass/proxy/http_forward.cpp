#include "bypass/proxy/http_forward.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace halvane::proxy {
namespace {

constexpr std::uint16_t http_port = 80;
constexpr std::string_view scheme = "http://";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 9110 section 5.6.2.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fields that concern only this hop; the client meant them for the proxy.
constexpr std::array<std::string_view, 8> hop_by_hop{
    "host", "connection", "proxy-connection", "proxy-authorization", "keep-alive", "te", "trailer", "upgrade",
};
// They frame the body: dropping one would let the body pass for another request.
bool frames_body(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

struct Field {
  std::string_view line;  // without its line end
  std::string_view name;
  std::string_view value;
};

// The header lines up to the empty line; none when one is malformed, with
// `bad` its 1-based number.
std::optional<std::vector<Field>> header_fields(std::string_view text, std::size_t& bad) {
  std::vector<Field> out;
  for (std::size_t n = 1;; ++n) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) break;  // the head always ends in an empty line
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    // No folded lines, no white space before the colon, no bare CR or NUL that
    // the target might read as a line end (RFC 9112 sections 2.2, 5.1, 5.2).
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
        line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      bad = n;
      return std::nullopt;
    }
    out.push_back({line, line.substr(0, colon), trim(line.substr(colon + 1))});
  }
  return out;
}

// The names a Connection field lists, each trimmed.
void connection_options(std::string_view value, std::vector<std::string_view>& names) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto name = trim(value.substr(0, comma));
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// host[:port] or [host][:port] of an http URL.
result<Authority> url_authority(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close != std::string_view::npos && close + 1 == a.size())
      return Authority{std::string(a.substr(1, close - 1)), http_port};
    return split_authority(a);
  }
  if (a.find(':') == std::string_view::npos) {
    if (a.empty()) return fail("missing host in " + std::string(a));
    return Authority{std::string(a), http_port};
  }
  return split_authority(a);
}

}  // namespace

bool is_http_url(std::string_view target) {
  return target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme);
}

result<ForwardedRequest> forward_request(std::string_view method, std::string_view target, std::string_view version,
                                         std::span<const std::uint8_t> fields) {
  if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return fail("bad request line");
  if (!is_http_url(target) || !visible_ascii(target)) return fail("bad request target " + std::string(target));

  std::string_view rest = target.substr(scheme.size());
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  path = path.substr(0, path.find('#'));
  // User names and passwords in the URL are not for the target (RFC 9110 section 4.2.4).
  if (authority.find('@') != std::string_view::npos) return fail("bad request target " + std::string(target));
  auto to = url_authority(authority);
  if (!to) return std::move(to).take_error();

  std::size_t bad = 0;
  const std::string_view text(reinterpret_cast<const char*>(fields.data()), fields.size());
  auto list = header_fields(text, bad);
  if (!list) return fail("bad header line " + std::to_string(bad));
  std::vector<std::string_view> named;
  for (const auto& f : *list)
    if (iequals(f.name, "connection")) connection_options(f.value, named);
  auto dropped = [&](std::string_view name) {
    if (frames_body(name)) return false;
    auto is = [&](std::string_view n) { return iequals(n, name); };
    return std::any_of(hop_by_hop.begin(), hop_by_hop.end(), is) || std::any_of(named.begin(), named.end(), is);
  };

  ForwardedHead out;
  std::string& h = out.head;
  h.reserve(fields.size() + target.size() + 64);
  h.append(method).append(" ");
  if (path.empty() || path.front() == '?') h += '/';
  h.append(path).append(" ").append(version).append("\r\nHost: ");
  out.cut = h.size() + (authority.size() > 1 ? authority.size() / 2 : 0);
  h.append(authority).append("\r\n");
  for (const auto& f : *list)
    if (!dropped(f.name)) h.append(f.line).append("\r\n");
  h.append("Connection: close\r\n\r\n");
  return ForwardedRequest{std::move(*to), std::move(out)};
}

}  // namespace halvane::proxy
