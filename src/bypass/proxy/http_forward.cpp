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

// The elements of a comma-separated list field value, each trimmed; empty ones skipped.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  connection_options(value, out);
  return out;
}

// 1*DIGIT (RFC 9110 section 8.6), small enough to count in.
std::optional<std::uint64_t> content_length(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Where the request's body ends, when the target can only take it one way
// (RFC 9112 section 6.3); anything a second reader could frame differently is
// refused, so no bytes of the client's can pass for another request.
result<BodyFraming> body_framing(const std::vector<Field>& list, std::string_view version) {
  auto refused = [](std::string_view why) { return fail("bad request framing: " + std::string(why)); };
  std::optional<std::uint64_t> length;
  bool has_length = false, has_codings = false;
  std::vector<std::string_view> codings;
  for (const auto& f : list) {
    if (iequals(f.name, "content-length")) {
      has_length = true;
      const auto values = list_elements(f.value);
      if (values.empty()) return refused("Content-Length without a value");
      for (const auto v : values) {
        const auto n = content_length(v);
        if (!n) return refused("bad Content-Length " + std::string(f.value));
        if (length && *length != *n) return refused("Content-Length values differ");
        length = n;
      }
    } else if (iequals(f.name, "transfer-encoding")) {
      has_codings = true;
      for (const auto v : list_elements(f.value)) codings.push_back(trim(v.substr(0, v.find(';'))));
    }
  }
  if (has_codings) {
    if (has_length) return refused("Content-Length together with Transfer-Encoding");
    if (version == "HTTP/1.0") return refused("Transfer-Encoding in an HTTP/1.0 request");
    const auto chunked = std::count_if(codings.begin(), codings.end(), [](auto c) { return iequals(c, "chunked"); });
    if (chunked != 1 || !iequals(codings.back(), "chunked")) return refused("chunked is not the last transfer coding");
    return BodyFraming{BodyFraming::chunked, 0};
  }
  if (length && *length > 0) return BodyFraming{BodyFraming::sized, *length};
  return BodyFraming{};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  auto framing = body_framing(*list, version);
  if (!framing) return std::move(framing).take_error();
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
  out.body = *framing;
  return ForwardedRequest{std::move(*to), std::move(out)};
}

result<std::size_t> ChunkedBody::feed(std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string_view why) { return fail("bad chunked body: " + std::string(why)); };
  auto hex = [](std::uint8_t b) -> int {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
  };
  // Bytes a line may not hold: controls but HTAB, and DEL.
  auto control = [](std::uint8_t b) { return (b < 0x20 && b != '\t') || b == 0x7F; };
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::done) {
    const std::uint8_t b = bytes[i];
    switch (state_) {
      case State::size:
        if (hex(b) >= 0) {
          // Fifteen digits are far beyond any body; more could wrap.
          if (++digits_ > 15) return bad("chunk size too large");
          left_ = left_ * 16 + static_cast<std::uint64_t>(hex(b));
        } else if (digits_ == 0) {
          return bad("no chunk size");
        } else if (b == '\r') {
          state_ = State::size_lf;
        } else if (b == ';') {
          state_ = State::ext;
        } else if (b == ' ' || b == '\t') {
          state_ = State::space;
        } else {
          return bad("bad chunk size line");
        }
        ++i;
        break;
      case State::space:
        // White space only before an extension (RFC 9112 section 7.1.1).
        if (b == ';') {
          state_ = State::ext;
        } else if (b != ' ' && b != '\t') {
          return bad("bad chunk size line");
        }
        ++i;
        break;
      case State::ext:
        if (b == '\r') {
          state_ = State::size_lf;
        } else if (control(b)) {
          return bad("bad chunk extension");
        }
        ++i;
        break;
      case State::size_lf:
        if (b != '\n') return bad("a line that does not end in CR LF");
        digits_ = 0;
        state_ = left_ == 0 ? State::trailer : State::data;
        ++i;
        break;
      case State::data: {
        const auto take = std::min<std::uint64_t>(left_, bytes.size() - i);
        i += static_cast<std::size_t>(take);
        left_ -= take;
        if (left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (b != '\r') return bad("chunk data longer than its size");
        state_ = State::data_lf;
        ++i;
        break;
      case State::data_lf:
        if (b != '\n') return bad("chunk data longer than its size");
        state_ = State::size;
        ++i;
        break;
      case State::trailer:
        if (b == '\r') {
          state_ = State::end_lf;
          ++i;
        } else {
          state_ = State::line;
        }
        break;
      case State::line:
        if (b == '\r') {
          state_ = State::line_lf;
        } else if (control(b)) {
          return bad("bad trailer line");
        }
        ++i;
        break;
      case State::line_lf:
      case State::end_lf:
        if (b != '\n') return bad("a line that does not end in CR LF");
        state_ = state_ == State::end_lf ? State::done : State::trailer;
        ++i;
        break;
      case State::done:
        break;
    }
  }
  return i;
}

std::size_t response_head_length(std::string_view bytes) {
  std::size_t line = 0;  // where the current line starts
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    const std::size_t len = i - line;
    if (line > 0 && (len == 0 || (len == 1 && bytes[line] == '\r'))) return i + 1;
    line = i + 1;
  }
  return 0;
}

result<ClientResponse> response_for_client(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  // HTTP/1.x, a three-digit status, then the end or a space (RFC 9112 section 4).
  const std::string_view status = lines.empty() ? std::string_view() : lines.front();
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || !is_digit(status[7]) || status[8] != ' ' ||
      !std::all_of(status.begin() + 9, status.begin() + 12, is_digit) || (status.size() > 12 && status[12] != ' '))
    return fail("bad response from the target");
  const int code = std::stoi(std::string(status.substr(9, 3)));
  if (code / 100 == 1 && code != 101) return ClientResponse{std::string(head), true};

  std::vector<std::string_view> named;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon != std::string_view::npos && iequals(lines[i].substr(0, colon), "connection"))
      connection_options(trim(lines[i].substr(colon + 1)), named);
  }
  auto dropped = [&](std::string_view line) {
    const auto name = line.substr(0, line.find(':'));
    if (frames_body(name)) return false;
    auto is = [&](std::string_view n) { return iequals(n, name); };
    return is("connection") || is("keep-alive") || is("proxy-connection") ||
           std::any_of(named.begin(), named.end(), is);
  };
  ClientResponse out;
  out.head.reserve(head.size() + 32);
  out.head.append(status).append("\r\n");
  bool dropping = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A folded line goes with the field it continues.
    const bool folded = lines[i].front() == ' ' || lines[i].front() == '\t';
    if (!folded) dropping = dropped(lines[i]);
    if (!dropping) out.head.append(lines[i]).append("\r\n");
  }
  out.head.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace halvane::proxy
