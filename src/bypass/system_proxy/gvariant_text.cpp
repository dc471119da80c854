#include "bypass/system_proxy/gvariant_text.hpp"

#include <charconv>
#include <cstdio>

namespace halvane::system_proxy {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view whitespace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

std::string strip_printed(std::string_view text) {
  auto s = trim_space(text);
  auto first = s.find_first_not_of('\'');
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of('\'');
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::int64_t> parse_port(std::string_view text) {
  std::string digits;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest[0] == '-') digits = "-";
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  digits += rest;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `digits` hex digits at the start of `s`, as a code point a string may hold.
std::optional<std::uint32_t> hex_code_point(std::string_view s, std::size_t digits) {
  if (s.size() < digits) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, v, 16);
  if (ec != std::errc{} || end != s.data() + digits) return std::nullopt;
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

// The text of one quoted GVariant string literal (the quote is s[0]); none
// when `s` is not exactly one such literal.
std::optional<std::string> unquote(std::string_view s) {
  const char quote = s[0];
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == quote) {
      if (i + 1 != s.size()) return std::nullopt;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    const char e = s[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        auto cp = hex_code_point(s.substr(i + 1), digits);
        if (!cp) return std::nullopt;
        append_utf8(out, *cp);
        i += digits;
        break;
      }
      default:
        out += e;  // \\, \', \" and any other character stand for themselves
    }
  }
  return std::nullopt;
}

// Texts that never parse as GVariant text, so the tool takes them as the
// bare string they are.
bool bare_is_safe(std::string_view s) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == ':';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string decode_printed(std::string_view text) {
  const auto s = trim_space(text);
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"'))
    if (auto body = unquote(s)) return *body;
  return strip_printed(s);
}

// Its own escaper: GVariant text quotes with ' and escapes differently from JSON or C++.
std::string gvariant_text(std::string_view value) {
  if (bare_is_safe(value)) return std::string(value);
  std::string out = "'";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace halvane::system_proxy
