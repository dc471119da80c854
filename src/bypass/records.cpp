#include "bypass/records.hpp"

#include <nlohmann/json.hpp>

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace halvane::bypass {
namespace {

using json = nlohmann::ordered_json;

// Decoder messages follow the serde wording that the front end already knows:
//   invalid type: {unexpected}, expected {what}
//   invalid value: {unexpected}, expected {what}
//   invalid length {n}, expected struct BypassConfig with 5 elements
//   missing field `{name}` / duplicate field `{name}`
//   unknown variant `{text}`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`,
//     `disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`
// where {unexpected} is one of: boolean `true`, integer `-1`, floating point `8080.5`,
// string "x", null, map, sequence.

// The first five are required; the others may be absent (configs stored
// before they existed).
constexpr std::array<std::string_view, 8> field_names{"port",        "strategy",   "splitDelayMs", "doh",
                                                      "systemProxy", "dohServers", "decoyTtl",     "decoyName"};
constexpr std::size_t required_fields = 5;
constexpr std::size_t doh_servers_field = 5;
constexpr std::size_t decoy_ttl_field = 6;
constexpr std::size_t decoy_name_field = 7;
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

// Letters, digits and hyphens in dot-separated labels of 1 to 63 bytes, 253
// in all: what a server name in a ClientHello may be.
bool host_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ldh || ++label > 63) return false;
  }
  return label > 0;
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

// How serde names a value that is not what its place wants.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return integer(std::to_string(v.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return integer(std::to_string(v.get<std::uint64_t>()));
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    default:
      return "null";
  }
}

// A whole number at or above zero, however the parser stored it ("-0" is a signed zero).
std::optional<std::uint64_t> natural(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An integer for `expected` (u16 or u64): a negative one is a wrong value, anything else a wrong type.
std::string not_an_integer(const json& v, std::string_view expected) {
  if (v.is_number_integer()) return invalid_value(unexpected(v), expected);
  return invalid_type(unexpected(v), expected);
}

result<void> read_servers(const json& v, BypassConfig& c) {
  if (!v.is_array()) return fail(invalid_type(unexpected(v), "a sequence of URLs"));
  c.dohServers.clear();
  for (const auto& url : v) {
    if (!url.is_string()) return fail(invalid_type(unexpected(url), "a URL"));
    const auto& text = url.get_ref<const std::string&>();
    if (!doh_url_ok(text)) return fail(invalid_value(unexpected(url), "an https:// URL of a DNS-over-HTTPS server"));
    if (c.dohServers.size() == max_doh_servers)
      return fail("invalid length " + std::to_string(max_doh_servers + 1) + ", expected at most " +
                  std::to_string(max_doh_servers) + " DNS-over-HTTPS servers");
    c.dohServers.push_back(text);
  }
  return success();
}

// Field `f` (an index into field_names) from its value.
result<void> read_field(std::size_t f, const json& v, BypassConfig& c) {
  switch (f) {
    case 0: {
      const auto n = natural(v);
      if (!n) return fail(not_an_integer(v, "u16"));
      if (*n > 65535) return fail(invalid_value(unexpected(v), "u16"));
      c.port = static_cast<std::uint16_t>(*n);
      return success();
    }
    case 1: {
      if (!v.is_string()) return fail(invalid_type(unexpected(v), "enum SplitStrategy"));
      const auto& text = v.get_ref<const std::string&>();
      auto strategy = hello::parse_strategy(text);
      if (!strategy) return fail("unknown variant `" + text + "`, expected one of " + variant_list());
      c.strategy = *strategy;
      return success();
    }
    case 2: {
      const auto n = natural(v);
      if (!n) return fail(not_an_integer(v, "u64"));
      c.splitDelayMs = *n;
      return success();
    }
    case doh_servers_field:
      return read_servers(v, c);
    case decoy_ttl_field: {
      const auto n = natural(v);
      if (!n || *n < 1 || *n > 64) {
        if (!v.is_number_integer() && !v.is_number_unsigned()) return fail(invalid_type(unexpected(v), "a hop limit"));
        return fail(invalid_value(unexpected(v), "a hop limit from 1 to 64"));
      }
      c.decoyTtl = static_cast<int>(*n);
      return success();
    }
    case decoy_name_field: {
      if (!v.is_string()) return fail(invalid_type(unexpected(v), "a host name"));
      const auto& text = v.get_ref<const std::string&>();
      if (!text.empty() && !host_name_ok(text)) return fail(invalid_value(unexpected(v), "a host name"));
      c.decoyName = text;
      return success();
    }
    default:
      if (!v.is_boolean()) return fail(invalid_type(unexpected(v), "a boolean"));
      (f == 3 ? c.doh : c.systemProxy) = v.get<bool>();
      return success();
  }
}

// The object form: fields in any order, checked in the order the text has
// them; unknown keys skipped with their values.
result<BypassConfig> from_object(const json& object) {
  BypassConfig c;
  std::array<bool, field_names.size()> seen{};
  for (const auto& [key, value] : object.items()) {
    const auto f = std::find(field_names.begin(), field_names.end(), key) - field_names.begin();
    if (static_cast<std::size_t>(f) == no_field) continue;
    if (auto read = read_field(static_cast<std::size_t>(f), value, c); !read) return std::move(read).take_error();
    seen[static_cast<std::size_t>(f)] = true;
  }
  for (std::size_t i = 0; i < required_fields; ++i)
    if (!seen[i]) return fail("missing field `" + std::string(field_names[i]) + "`");
  return c;
}

// The array form: the five required fields in declared order; elements are
// checked before the length.
result<BypassConfig> from_array(const json& array) {
  BypassConfig c;
  for (std::size_t i = 0; i < array.size() && i < required_fields; ++i)
    if (auto read = read_field(i, array[i], c); !read) return std::move(read).take_error();
  if (array.size() != required_fields)
    return fail("invalid length " + std::to_string(array.size()) + ", expected " + std::string(expected_array));
  return c;
}

// Faults of the text itself, in the decoder's words.
error text_fault(const JsonFault& fault) {
  if (fault.kind == JsonFault::Kind::duplicate_key) return fail("duplicate field `" + fault.key + "`");
  return fail("invalid JSON: " + fault.message);
}

// Only the fields are refused twice: what the decoder skips may say anything.
bool skipped_key(std::size_t depth, std::string_view key) {
  return depth > 1 || std::find(field_names.begin(), field_names.end(), key) == field_names.end();
}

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
  if (c.decoyTtl != BypassConfig{}.decoyTtl) os << ", decoyTtl " << c.decoyTtl;
  if (!c.decoyName.empty()) os << ", decoyName " << c.decoyName;
  return os << "}";
}

nlohmann::ordered_json config_json(const BypassConfig& c) {
  return {{"port", c.port},
          {"strategy", std::string(hello::to_string(c.strategy))},
          {"splitDelayMs", c.splitDelayMs},
          {"doh", c.doh},
          {"systemProxy", c.systemProxy},
          {"dohServers", c.dohServers},
          {"decoyTtl", c.decoyTtl},
          {"decoyName", c.decoyName}};
}

result<BypassConfig> config_from_json(const nlohmann::ordered_json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(invalid_type(unexpected(value), expected_struct));
}

result<BypassConfig> decode_config(std::string_view text) {
  JsonFault fault;
  auto value = parse_strict(text, &fault, skipped_key);
  if (!value) return text_fault(fault);
  return config_from_json(*value);
}

result<std::optional<BypassConfig>> config_member(const nlohmann::ordered_json& args, std::string_view key) {
  if (args.is_null()) return std::optional<BypassConfig>{};
  if (!args.is_object()) return fail("invalid type: arguments are not a JSON object");
  const auto member = args.find(key);
  if (member == args.end() || member->is_null()) return std::optional<BypassConfig>{};
  auto config = config_from_json(*member);
  if (!config) return std::move(config).take_error();
  return std::optional(std::move(*config));
}

result<std::optional<BypassConfig>> decode_config_member(std::string_view args_json, std::string_view key) {
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<BypassConfig>{};
  JsonFault fault;
  auto args = parse_strict(args_json, &fault);
  if (!args) return text_fault(fault);
  return config_member(*args, key);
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
