/*
 * Collects the head of an HTTP CONNECT request from successive chunks and turns it into a host and
 * port, or into an error text with the reply to send. HeadReader only looks for the empty line
 * that ends the head and tells the caller how much of each chunk it took. Once that is complete,
 * parse_head reads the request line alone, and split_authority takes its target apart. No socket
 * is touched here.
 */
#include "bypass/proxy/http_connect.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace halvane::proxy {
namespace {

constexpr std::size_t initial_capacity = 1024;

// One code point of valid UTF-8 text at `i`; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The lead byte gives the length and the top bits, and each further byte adds six: C2 A0 gives
  // 2, then 2 * 64 + 32 = 0xA0. The size check stops a cut-off sequence from reading past the end.
  for (std::size_t j = 1; j < len && i + j < s.size(); ++j)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first `count` words of `line`, split at runs of white space; missing words are empty.
std::vector<std::string_view> words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < count && i < line.size()) {
    std::size_t start = i;
    while (i < line.size()) {  // skip white space
      // Decoding moves `at`, not `i`, so the first character of a word is still unread when the
      // loop stops.
      std::size_t at = i;
      if (!is_space(next_code_point(line, at))) break;
      i = at;
      start = i;
    }
    std::size_t end = i;
    while (end < line.size()) {
      std::size_t at = end;
      if (is_space(next_code_point(line, at))) break;
      end = at;
    }
    // Trailing white space leaves `end` equal to `start`, and no word is stored for it.
    if (end > start) out.push_back(line.substr(start, end - start));
    i = end;
  }
  // parse_head indexes words 0 and 1 unchecked, so a short line is padded with empty views.
  out.resize(count);
  return out;
}

bool is_connect(std::string_view method) {
  static constexpr std::string_view connect = "CONNECT";
  if (method.size() != connect.size()) return false;
  for (std::size_t i = 0; i < connect.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != connect[i]) return false;
  }
  return true;
}

// An optional single "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow: 65536 is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string message(std::string_view what, std::string_view authority) {
  std::string s(what);
  s += authority;
  return s;
}

}  // namespace

std::string read_request_error(std::string_view io_error) {
  std::string s = "read request failed: ";
  s += io_error;
  return s;
}

HeadScan HeadReader::scan(std::span<const std::uint8_t> peeked) {
  // The outcome is final: once complete or too large, later chunks are left wholly to the caller.
  if (state_ != HeadScan::more) return {0, state_};
  if (head_.capacity() == 0) head_.reserve(initial_capacity);

  std::size_t take = peeked.size();
  for (std::size_t i = 0; i < peeked.size(); ++i) {
    const std::uint8_t b = peeked[i];
    const std::size_t total = head_.size() + i + 1;
    if (b == '\n') {
      // An empty line (LF or CR LF) ends the head, or is skipped before the request line.
      const bool empty = line_ == 0 || (line_ == 1 && last_ == '\r');
      if (empty && started_) {
        state_ = HeadScan::complete;
        take = i + 1;
        break;
      }
      started_ = started_ || !empty;
      line_ = 0;
    } else {
      ++line_;
    }
    // Set after the test above, which therefore sees the byte before the LF, even when CR and LF
    // came in different chunks.
    last_ = b;
    // The end of the head has already left the loop by now, which lets a head end exactly at the
    // limit.
    if (total == limit) {
      state_ = HeadScan::too_large;
      take = i + 1;
      break;
    }
  }
  head_.insert(head_.end(), peeked.begin(), peeked.begin() + static_cast<std::ptrdiff_t>(take));
  return {take, state_};
}

HeadVerdict parse_head(std::span<const std::uint8_t> head) {
  // Empty lines before the request line are skipped, as HTTP servers do.
  for (;;) {
    if (!head.empty() && head[0] == '\n') {
      head = head.subspan(1);
    } else if (head.size() >= 2 && head[0] == '\r' && head[1] == '\n') {
      head = head.subspan(2);
    } else {
      break;
    }
  }
  // LF never occurs inside a multi-byte sequence, so decoding only the request
  // line gives the same text as decoding the whole head.
  std::size_t lf = 0;
  while (lf < head.size() && head[lf] != '\n') ++lf;
  std::size_t line_len = lf;
  if (lf < head.size() && line_len > 0 && head[line_len - 1] == '\r') --line_len;
  // The words below are views into this string, so it must outlive them; the host is copied out
  // before the return.
  const std::string line = utf8::decode_lossy(head.first(line_len));

  const auto w = words(line, 2);
  const std::string_view method = w[0], target = w[1];
  // The method is checked before the target, so GET with a malformed target gets 405, not 400.
  if (!is_connect(method)) {
    return {fail("only CONNECT is supported, got " + std::string(method)), method_not_allowed};
  }
  auto authority = split_authority(target);
  if (!authority) return {std::move(authority).take_error(), bad_request};
  return {ConnectTarget{std::move(authority->host), authority->port, true}, {}};
}

std::ostream& operator<<(std::ostream& os, const Authority& a) {
  return os << "host \"" << a.host << "\" port " << a.port;
}

result<Authority> split_authority(std::string_view authority) {
  std::string_view host, port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']', 1);
    if (close == std::string_view::npos) return fail(message("malformed authority ", authority));
    const auto rest = authority.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail(message("missing port in ", authority));
    // For [::1]:443 `close` is 4, so three characters from index 1 give ::1.
    host = authority.substr(1, close - 1);
    port_text = rest.substr(1);
    const auto port = parse_port(port_text);
    if (!port) return fail(message("bad port in ", authority));
    return Authority{std::string(host), *port};
  }
  // The last colon divides, so ::1:80 without brackets gives host ::1 and port 80.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail(message("missing port in ", authority));
  const auto port = parse_port(authority.substr(colon + 1));
  if (!port) return fail(message("bad port in ", authority));
  host = authority.substr(0, colon);
  if (host.empty()) return fail(message("missing host in ", authority));
  return Authority{std::string(host), *port};
}

}  // namespace halvane::proxy
