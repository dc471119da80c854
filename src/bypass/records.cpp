#include "bypass/records.hpp"

#include <nlohmann/json.hpp>

#include <locale.h>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"

namespace halvane::bypass {
namespace {

// Decoder messages follow the serde wording that the front end already knows:
//   invalid type: {unexpected}, expected {what}
//   invalid value: {unexpected}, expected {what}
//   invalid length {n}, expected struct BypassConfig with 5 elements
//   missing field `{name}` / duplicate field `{name}`
//   unknown variant `{text}`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`,
//     `disorder`, `decoy`, `auto`
// where {unexpected} is one of: boolean `true`, integer `-1`, floating point `8080.5`,
// string "x", null, map, sequence.

// The first five are required; `dohServers` may be absent (configs stored
// before it existed).
constexpr std::array<std::string_view, 6> field_names{"port", "strategy",    "splitDelayMs",
                                                      "doh",  "systemProxy", "dohServers"};
constexpr std::size_t required_fields = 5;
constexpr std::size_t doh_servers_field = 5;
constexpr std::size_t no_field = field_names.size();

// https://HOST[:PORT][/PATH]: no user part, query, fragment, space or control byte.
bool doh_url_ok(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() > max_doh_url || !url.starts_with(scheme)) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\')
      return false;
  const auto rest = url.substr(scheme.size());
  const auto host = rest.substr(0, rest.find('/'));
  return !host.empty() && host.front() != ':';
}

// The fewest digits that read back as `v`, as "8.0805e+03". Not std::to_chars:
// its object pulls the whole maths library into the engine's load for fenv
// calls it never makes. The C locale is set for this thread only, so a
// desktop locale's decimal comma cannot change the digits.
std::string scientific_shortest(double v) {
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const locale_t previous = uselocale(c_numbers);
  char buf[64] = "NaN";
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  uselocale(previous);
  return buf;
}

// Shortest round-trip digits, laid out the way serde's float display does:
// 8080.5, 2.0, 1e16, 1.8446744073709552e19, 0.0001.
std::string float_text(double v) {
  const std::string text = scientific_shortest(v);
  std::string_view sci(text);
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return text;  // inf or nan: JSON has neither
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  std::string out = sign;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + '.' + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + 'e' + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + '.' + digits.substr(1) + 'e' + std::to_string(kk - 1);
  }
  return out;
}

// A string the way a debug print shows it: quoted, with escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string integer(std::string_view digits) { return "integer `" + std::string(digits) + "`"; }

// "`sni-middle`, `sni-start`, …": every strategy text, as serde lists variants.
std::string variant_list() {
  std::string out;
  for (auto name : hello::strategy_names()) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

constexpr std::string_view expected_struct = "struct BypassConfig";
constexpr std::string_view expected_array = "struct BypassConfig with 5 elements";

// SAX consumer that fills a BypassConfig and stops at the first refusal, so
// duplicate keys and the exact integer written are seen as the text has them.
class ConfigSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return scalar("null"); }
  bool boolean(bool b) {
    if (skipping()) return true;
    if (auto* f = field_for_value()) {
      if (*f == 3 || *f == 4) {
        (*f == 3 ? config_.doh : config_.systemProxy) = b;
        return filled(*f);
      }
    }
    return scalar(b ? "boolean `true`" : "boolean `false`");
  }
  bool number_integer(number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    if (skipping()) return true;
    if (auto* f = field_for_value(); f && (*f == 0 || *f == 2)) {
      return refuse(invalid_value(integer(std::to_string(v)), *f == 0 ? "u16" : "u64"));
    }
    return scalar(integer(std::to_string(v)));
  }
  bool number_unsigned(number_unsigned_t v) {
    if (skipping()) return true;
    if (auto* f = field_for_value()) {
      if (*f == 0) {
        if (v > 65535) return refuse(invalid_value(integer(std::to_string(v)), "u16"));
        config_.port = static_cast<std::uint16_t>(v);
        return filled(*f);
      }
      if (*f == 2) {
        config_.splitDelayMs = v;
        return filled(*f);
      }
    }
    return scalar(integer(std::to_string(v)));
  }
  bool number_float(number_float_t v, const string_t&) { return scalar("floating point `" + float_text(v) + "`"); }
  bool string(string_t& s) {
    if (in_servers_) {
      if (depth_ != 2) return refuse(invalid_type("string " + debug_quoted(s), "a URL"));
      if (!doh_url_ok(s))
        return refuse(invalid_value("string " + debug_quoted(s), "an https:// URL of a DNS-over-HTTPS server"));
      if (config_.dohServers.size() == max_doh_servers)
        return refuse("invalid length " + std::to_string(max_doh_servers + 1) + ", expected at most " +
                      std::to_string(max_doh_servers) + " DNS-over-HTTPS servers");
      config_.dohServers.push_back(s);
      return true;
    }
    if (skipping()) return true;
    if (auto* f = field_for_value(); f && *f == 1) {
      auto strategy = hello::parse_strategy(s);
      if (!strategy) {
        return refuse("unknown variant `" + s + "`, expected one of " + variant_list());
      }
      config_.strategy = *strategy;
      return filled(*f);
    }
    return scalar("string " + debug_quoted(s));
  }
  bool binary(binary_t&) { return scalar("byte array"); }

  bool start_object(std::size_t) { return open("map", true); }
  bool start_array(std::size_t) { return open("sequence", false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ > 1) return true;
    field_ = no_field;
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      if (k == field_names[i]) {
        if (seen_[i]) return refuse("duplicate field `" + k + "`");
        field_ = i;
      }
    }
    ignoring_ = field_ == no_field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    if (error_.empty()) error_ = "invalid JSON: " + std::string(what);
    return false;
  }

  result<BypassConfig> finish(bool parsed) const {
    if (!error_.empty()) return fail(error_);
    if (!parsed) return fail("invalid JSON");
    return config_;
  }

 private:
  // Inside a value that is ignored (an unknown key's, or below a refused level).
  bool skipping() const { return !in_servers_ && (depth_ > 1 || (depth_ == 1 && is_object_ && ignoring_)); }

  // The field the current top-level value belongs to; null when outside the struct.
  const std::size_t* field_for_value() {
    if (depth_ != 1) return nullptr;
    if (is_object_) return field_ == no_field ? nullptr : &field_;
    index_field_ = elements_ < required_fields ? elements_ : no_field;
    if (index_field_ == no_field) return nullptr;
    return &index_field_;
  }

  // A scalar that is not what its place wants (or an extra array element).
  bool scalar(const std::string& unexpected) {
    if (in_servers_) return refuse(invalid_type(unexpected, "a URL"));
    if (skipping()) return true;
    if (depth_ == 0) return refuse(invalid_type(unexpected, expected_struct));
    if (const auto* f = field_for_value()) return refuse(invalid_type(unexpected, expected_for(*f)));
    ++elements_;  // an array element beyond the fifth
    return true;
  }

  static std::string_view expected_for(std::size_t f) {
    switch (f) {
      case 0:
        return "u16";
      case 1:
        return "enum SplitStrategy";
      case 2:
        return "u64";
      case doh_servers_field:
        return "a sequence of URLs";
      default:
        return "a boolean";
    }
  }

  bool filled(std::size_t f) {
    seen_[f] = true;
    if (!is_object_) ++elements_;
    return true;
  }

  bool open(std::string_view what, bool object) {
    if (depth_ == 0) {
      is_object_ = object;
      depth_ = 1;
      return true;
    }
    if (in_servers_) return refuse(invalid_type(what, "a URL"));
    if (!skipping()) {
      if (const auto* f = field_for_value()) {
        if (*f != doh_servers_field || object) return refuse(invalid_type(what, expected_for(*f)));
        in_servers_ = true;
        config_.dohServers.clear();
      }
      ++elements_;  // a nested value as an array element beyond the fifth: skipped
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (in_servers_ && depth_ == 1) {
      in_servers_ = false;
      return filled(doh_servers_field);
    }
    if (depth_ != 0) return true;
    if (!is_object_) {
      if (elements_ != required_fields) {
        return refuse("invalid length " + std::to_string(elements_) + ", expected " + std::string(expected_array));
      }
      return true;
    }
    for (std::size_t i = 0; i < required_fields; ++i) {
      if (!seen_[i]) return refuse("missing field `" + std::string(field_names[i]) + "`");
    }
    return true;
  }

  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  BypassConfig config_;
  std::array<bool, field_names.size()> seen_{};
  bool in_servers_ = false;  // inside the dohServers array
  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool ignoring_ = false;
  std::size_t field_ = no_field;
  std::size_t index_field_ = no_field;
  std::size_t elements_ = 0;
  std::string error_;
};

// Walks a command's argument object and hands the events of one member's value
// to a ConfigSax.
class MemberSax {
 public:
  using number_integer_t = ConfigSax::number_integer_t;
  using number_unsigned_t = ConfigSax::number_unsigned_t;
  using number_float_t = ConfigSax::number_float_t;
  using string_t = ConfigSax::string_t;
  using binary_t = ConfigSax::binary_t;

  explicit MemberSax(std::string_view key) : key_(key) {}

  bool null() {
    if (depth_ == 0) return true;  // null arguments: no member
    if (in_member_ && member_depth_ == 0) {
      in_member_ = false;
      is_null_ = true;
      return true;
    }
    return scalar([&] { return inner_.null(); });
  }
  bool boolean(bool b) {
    return scalar([&] { return inner_.boolean(b); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([&] { return inner_.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([&] { return inner_.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& raw) {
    return scalar([&] { return inner_.number_float(v, raw); });
  }
  bool string(string_t& s) {
    return scalar([&] { return inner_.string(s); });
  }
  bool binary(binary_t& b) {
    return scalar([&] { return inner_.binary(b); });
  }

  bool start_object(std::size_t n) {
    if (depth_ == 0 && !in_member_) is_object_ = true;
    return open([&] { return inner_.start_object(n); });
  }
  bool start_array(std::size_t n) {
    return open([&] { return inner_.start_array(n); });
  }
  bool end_object() {
    return close([&] { return inner_.end_object(); });
  }
  bool end_array() {
    return close([&] { return inner_.end_array(); });
  }

  bool key(string_t& k) {
    if (in_member_) return forward([&] { return inner_.key(k); });
    if (depth_ == 1 && k == key_) {
      if (found_) {
        error_ = "duplicate field `" + k + "`";
        return false;
      }
      found_ = in_member_ = true;
      member_depth_ = 0;
    }
    return true;
  }

  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::json::exception& ex) {
    inner_failed_ = true;
    return inner_.parse_error(pos, token, ex);
  }

  result<std::optional<BypassConfig>> finish(bool parsed) const {
    if (!error_.empty()) return fail(error_);
    if (inner_failed_ || !parsed) return std::move(inner_.finish(false)).take_error();
    if (depth_seen_ && !is_object_) return fail("invalid type: arguments are not a JSON object");
    if (!found_ || is_null_) return std::optional<BypassConfig>{};
    auto config = inner_.finish(true);
    if (!config) return std::move(config).take_error();
    return std::optional<BypassConfig>{*config};
  }

 private:
  template <class F>
  bool forward(F f) {
    if (f()) return true;
    inner_failed_ = true;
    return false;
  }
  template <class F>
  bool scalar(F f) {
    if (depth_ == 0) {
      depth_seen_ = true;
      return true;
    }
    if (!in_member_) return true;
    if (member_depth_ == 0) in_member_ = false;
    return forward(f);
  }
  template <class F>
  bool open(F f) {
    depth_seen_ = true;
    if (in_member_) {
      ++member_depth_;
      return forward(f);
    }
    ++depth_;
    return true;
  }
  template <class F>
  bool close(F f) {
    if (in_member_) {
      if (--member_depth_ == 0) in_member_ = false;
      return forward(f);
    }
    --depth_;
    return true;
  }

  std::string_view key_;
  ConfigSax inner_;
  std::size_t depth_ = 0, member_depth_ = 0;
  bool in_member_ = false, found_ = false, is_null_ = false, is_object_ = false, depth_seen_ = false;
  bool inner_failed_ = false;
  std::string error_;
};

}  // namespace

std::vector<std::string> default_doh_servers() {
  return {"https://cloudflare-dns.com/dns-query", "https://dns.quad9.net/dns-query", "https://dns.google/dns-query",
          "https://dns.adguard-dns.com/dns-query"};
}

std::ostream& operator<<(std::ostream& os, const BypassConfig& c) {
  os << "{port " << c.port << ", strategy " << hello::to_string(c.strategy) << ", splitDelayMs " << c.splitDelayMs
     << ", doh " << std::boolalpha << c.doh << ", systemProxy " << c.systemProxy << std::noboolalpha;
  // Only a list of its own is printed: most configs keep the default one.
  if (c.dohServers != default_doh_servers()) {
    os << ", dohServers [";
    for (std::size_t i = 0; i < c.dohServers.size(); ++i) os << (i ? " " : "") << c.dohServers[i];
    os << "]";
  }
  return os << "}";
}

nlohmann::ordered_json config_json(const BypassConfig& c) {
  return {{"port", c.port},
          {"strategy", std::string(hello::to_string(c.strategy))},
          {"splitDelayMs", c.splitDelayMs},
          {"doh", c.doh},
          {"systemProxy", c.systemProxy},
          {"dohServers", c.dohServers}};
}

result<BypassConfig> decode_config(std::string_view json) {
  ConfigSax sax;
  const bool parsed = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  return sax.finish(parsed);
}

result<std::optional<BypassConfig>> decode_config_member(std::string_view args_json, std::string_view key) {
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<BypassConfig>{};
  MemberSax sax(key);
  const bool parsed = nlohmann::json::sax_parse(args_json.begin(), args_json.end(), &sax);
  return sax.finish(parsed);
}

nlohmann::ordered_json stats_json(const BypassStats& s) {
  // Bytes that are not UTF-8 become U+FFFD, so the value always writes out.
  const auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(utf8::decode_lossy(*v)) : nlohmann::ordered_json(nullptr);
  };
  return {{"running", s.running},
          {"address", text(s.address)},
          {"systemProxy", s.systemProxy},
          {"systemProxyError", text(s.systemProxyError)},
          {"connections", s.connections},
          {"active", s.active},
          {"split", s.split},
          {"bytesUp", s.bytesUp},
          {"bytesDown", s.bytesDown},
          {"failures", s.failures},
          {"lastError", text(s.lastError)},
          {"retries", s.retries},
          {"autoSites", s.autoSites},
          {"autoStrategy", text(s.autoStrategy)},
          {"refused", s.refused},
          {"lastErrorAt", s.lastErrorAt ? nlohmann::ordered_json(*s.lastErrorAt) : nlohmann::ordered_json(nullptr)},
          {"lastErrorCause", text(s.lastErrorCause)},
          {"okSites", s.okSites},
          {"failedSites", s.failedSites},
          {"startError", text(s.startError)}};
}

}  // namespace halvane::bypass
