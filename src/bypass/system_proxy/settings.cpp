#include "bypass/system_proxy/settings.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bypass/system_proxy/child.hpp"

namespace halvane::system_proxy {

namespace {

constexpr std::string_view whitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string strip_printed(std::string_view text) {
  auto s = trim(text);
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

// The tool for one apply or restore: once a run has timed out the tool is
// taken as hung, and the remaining runs fail at once without starting it.
struct Tool {
  bool hung = false;

  // `step` names the call in every error text.
  result<ChildOutput> run(const std::string& step, const std::vector<std::string>& argv) {
    if (hung) return fail(step + ": " + std::string(timed_out_text));
    auto ran = run_captured(argv);
    if (!ran) return fail(step + ": " + ran.error_text());
    if (ran->end == ChildOutput::End::timed_out) {
      hung = true;
      return fail(step + ": " + std::string(timed_out_text));
    }
    if (ran->end == ChildOutput::End::printed_too_much) return fail(step + ": " + std::string(too_much_text));
    return ran;
  }

  result<std::string> get(std::string_view schema, std::string_view key) {
    const std::string step = "gsettings get " + std::string(schema) + " " + std::string(key);
    auto ran = run(step, {"gsettings", "get", std::string(schema), std::string(key)});
    if (!ran) return std::move(ran).take_error();
    if (!ran->success) return fail(step + " failed: " + std::string(trim(ran->err)));
    return decode_printed(ran->out);
  }

  result<void> set(std::string_view schema, std::string_view key, std::string_view value) {
    const std::string step = "gsettings set " + std::string(schema) + " " + std::string(key);
    auto ran = run(step, {"gsettings", "set", std::string(schema), std::string(key), std::string(value)});
    if (!ran) return std::move(ran).take_error();
    if (!ran->success) return fail(step + " " + std::string(value) + " failed: " + std::string(trim(ran->err)));
    return success();
  }

  result<SavedProxy> read_current() {
    auto mode = get(proxy_schema, "mode");
    if (!mode) return std::move(mode).take_error();
    auto host = get(socks_schema, "host");
    if (!host) return std::move(host).take_error();
    auto port = get(socks_schema, "port");
    if (!port) return std::move(port).take_error();
    return SavedProxy{std::move(*mode), std::move(*host), parse_port(*port).value_or(0)};
  }
};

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
  const auto s = trim(text);
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"'))
    if (auto body = unquote(s)) return *body;
  return strip_printed(s);
}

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

result<std::string> gsettings_get(std::string_view schema, std::string_view key) { return Tool{}.get(schema, key); }

result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value) {
  return Tool{}.set(schema, key, value);
}

bool supported() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    auto candidate = std::filesystem::path(rest.substr(0, colon)) / "gsettings";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

result<SavedProxy> read_current() { return Tool{}.read_current(); }

namespace {

// One key as the tool sets it; `value` already in the tool's text form.
struct Write {
  std::string_view schema;
  std::string_view key;
  std::string value;
};

// Mode last: the desktop turns to manual only once everything else points at us.
std::vector<Write> engine_writes(std::uint16_t port) {
  return {{socks_schema, "host", "127.0.0.1"},
          {socks_schema, "port", std::to_string(port)},
          {proxy_schema, "mode", "manual"}};
}

// Mode first, so a saved "none" turns the proxy off before the rest changes back.
std::vector<Write> saved_writes(const SavedProxy& saved) {
  return {{proxy_schema, "mode", gvariant_text(saved.mode)},
          {socks_schema, "host", gvariant_text(saved.socks_host)},
          {socks_schema, "port", std::to_string(saved.socks_port)}};
}

// Every saved key is tried, so one refused key does not strand the others; the
// file goes only once all of them are back. The first failure is returned.
result<void> put_back(Tool& tool, const SavedProxy& saved) {
  std::optional<result<void>> first_failure;
  for (const auto& w : saved_writes(saved))
    if (auto r = tool.set(w.schema, w.key, w.value); !r && !first_failure) first_failure = std::move(r);
  if (first_failure) return std::move(*first_failure);
  // Only now: a copy left on disk is what the next stop or start-up restores from.
  remove_state();
  return success();
}

}  // namespace

result<SavedProxy> apply(std::uint16_t port) {
  if (!supported()) return fail("gsettings was not found — set the proxy manually.");
  Tool tool;
  // While a saved copy exists it is the user's: after a restore that failed
  // the desktop may still point at this engine.
  auto saved = load_state();
  if (!saved) {
    auto current = tool.read_current();
    if (!current) return current;
    // No key changes unless the copy to undo it from is safely on disk.
    if (auto r = save_state(*current); !r) return std::move(r).take_error();
    saved = std::move(*current);
  }
  for (const auto& w : engine_writes(port)) {
    auto r = tool.set(w.schema, w.key, w.value);
    if (r) continue;
    // Half an apply is worse than none: the desktop would name a proxy nobody
    // restores. What was written goes back at once, by the usual rules.
    auto back = put_back(tool, *saved);
    if (!back) return fail(r.error_text() + "; " + std::string(put_back_failed_text) + ": " + back.error_text());
    return std::move(r).take_error();
  }
  return std::move(*saved);
}

result<void> restore(const SavedProxy& saved) {
  Tool tool;
  return put_back(tool, saved);
}

}  // namespace halvane::system_proxy
