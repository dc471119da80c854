#include "bypass/system_proxy/saved_proxy.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/xdg.hpp"
#include "bypass/system_proxy/kconfig_text.hpp"

namespace halvane::system_proxy {

namespace {

using json = nlohmann::json;
using nlohmann::ordered_json;

// The flat keys, in the order they are written: three core ones, then a host
// and a port for each scheme.
constexpr std::string_view field_names[] = {"mode",       "socks_host", "socks_port", "http_host", "http_port",
                                            "https_host", "https_port", "ftp_host",   "ftp_port"};
constexpr int field_count = 9;
constexpr int core_fields = 3;

enum class Field { mode, host, port, other = field_count };

Field field_named(const std::string& key) {
  for (int i = 0; i < field_count; ++i)
    if (key == field_names[i]) return static_cast<Field>(i);
  return Field::other;
}

bool is_port(Field f) {
  return f == Field::port || (static_cast<int>(f) >= core_fields && static_cast<int>(f) % 2 == 0);
}

// SAX reader of one SavedProxy. Keys other than the three are skipped with
// their values, however deep; anything else unexpected stops the parse.
class SavedReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  SavedProxy value;
  std::array<SchemeProxy, 3> schemes;

  bool complete() const {
    if (is_array_) return index_ == 3;
    return seen_[0] && seen_[1] && seen_[2] && (schemes_seen() == 0 || schemes_seen() == field_count - core_fields);
  }
  bool has_schemes() const { return !is_array_ && schemes_seen() > 0; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(number_integer_t n) { return scalar(&n); }
  bool number_unsigned(number_unsigned_t n) {
    if (n > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(nullptr);
    auto v = static_cast<number_integer_t>(n);
    return scalar(&v);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(nullptr); }
  bool string(string_t& s) {
    if (depth_ != 1) return depth_ > 1;
    auto f = next_field();
    if (!f) return false;
    if (*f == Field::other) return true;
    if (is_port(*f)) return false;
    if (*f == Field::mode)
      value.mode = std::move(s);
    else if (*f == Field::host)
      value.socks_host = std::move(s);
    else
      scheme_of(*f).host = std::move(s);
    return true;
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ != 1) return true;
    pending_ = field_named(k);
    if (pending_ == Field::other) return true;
    auto& seen = seen_[static_cast<int>(pending_)];
    if (seen) return false;  // repeated key
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The field the next value at depth 1 fills, or none when there is no room for it.
  std::optional<Field> next_field() {
    if (!is_array_) return pending_;
    if (index_ >= core_fields) return std::nullopt;
    return static_cast<Field>(index_++);
  }

  // Non-string scalars: only an integer port is welcome; a null `port` means wrong type.
  bool scalar(const number_integer_t* port) {
    if (depth_ != 1) return depth_ > 1;
    auto f = next_field();
    if (!f) return false;
    if (*f == Field::other) return true;
    if (!is_port(*f) || !port) return false;
    (*f == Field::port ? value.socks_port : scheme_of(*f).port) = *port;
    return true;
  }

  SchemeProxy& scheme_of(Field f) { return schemes[static_cast<std::size_t>((static_cast<int>(f) - core_fields) / 2)]; }

  int schemes_seen() const {
    int n = 0;
    for (int i = core_fields; i < field_count; ++i) n += seen_[i];
    return n;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      is_array_ = array;
    } else if (depth_ == 1) {
      auto f = next_field();
      if (!f || *f != Field::other) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return depth_ > 0 || complete();
  }

  int depth_ = 0;
  bool is_array_ = false;
  Field pending_ = Field::other;
  bool seen_[field_count] = {};
  int index_ = 0;
};

// Far above any real encoding, which is under a kilobyte.
constexpr std::size_t max_state_size = 64 * 1024;

}  // namespace

std::ostream& operator<<(std::ostream& os, const SavedProxy& s) { return os << encode_saved(s); }

std::string encode_saved(const SavedProxy& s) {
  ordered_json out{{"mode", s.mode}, {"socks_host", s.socks_host}, {"socks_port", s.socks_port}};
  if (s.schemes) {
    for (std::size_t i = 0; i < s.schemes->size(); ++i) {
      out[std::string(field_names[core_fields + 2 * i])] = (*s.schemes)[i].host;
      out[std::string(field_names[core_fields + 2 * i + 1])] = (*s.schemes)[i].port;
    }
  }
  if (s.kde) {
    auto& values = out["kde"] = ordered_json::object();
    for (const auto& [key, lines] : *s.kde) {
      // KConfig's last line for a key is the one in force.
      const auto value = lines ? kconfig_value(std::string_view(*lines).substr(lines->rfind('\n') + 1)) : std::nullopt;
      values[key] = value ? ordered_json(*value) : ordered_json(nullptr);
    }
    auto& raw = out["kde_lines"] = ordered_json::object();
    for (const auto& [key, lines] : *s.kde) raw[key] = lines ? ordered_json(*lines) : ordered_json(nullptr);
  }
  // Replacement instead of an exception: these texts come from a lossy decode anyway.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// One member of the object that is an object of strings and nulls: none when
// absent, an error when it is something else.
result<std::optional<KdeEntries>> strings_member(const json& doc, const char* name) {
  if (!doc.contains(name)) return std::optional<KdeEntries>();
  const auto& member = doc[name];
  if (!member.is_object()) return fail("invalid saved proxy");
  KdeEntries out;
  for (const auto& [key, v] : member.items()) {
    if (v.is_null())
      out[key] = std::nullopt;
    else if (v.is_string())
      out[key] = v.get<std::string>();
    else
      return fail("invalid saved proxy");
  }
  return std::optional<KdeEntries>(std::move(out));
}

// KDE's part of an object already read as a saved copy.
result<std::optional<KdeEntries>> decode_kde(std::string_view text) {
  auto doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return std::optional<KdeEntries>();
  auto values = strings_member(doc, "kde");
  if (!values) return values;
  auto lines = strings_member(doc, "kde_lines");
  if (!lines || *lines) return lines;
  // An earlier version's copy: values only, written back as plain entries.
  if (*values)
    for (auto& [key, v] : **values)
      if (v) v = kconfig_line(key, *v);
  return values;
}

}  // namespace

result<SavedProxy> decode_saved(std::string_view text) {
  // The parser would skip a byte-order mark; the format allows only whitespace around the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid saved proxy: byte-order mark");
  SavedReader reader;
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!ok || !reader.complete()) return fail("invalid saved proxy");
  if (reader.has_schemes()) reader.value.schemes = reader.schemes;
  auto kde = decode_kde(text);
  if (!kde) return std::move(kde).take_error();
  reader.value.kde = std::move(*kde);
  return std::move(reader.value);
}

std::optional<std::filesystem::path> state_file() {
  auto base = xdg_state_home();
  if (!base) return std::nullopt;
  return *base / "halvane" / "system-proxy.json";
}

result<void> save_state(const SavedProxy& s) {
  auto path = state_file();
  if (!path) return fail(std::string(save_failed_text) + ": neither XDG_STATE_HOME nor HOME is set");
  // A crash mid-write must not destroy the only copy of the user's settings.
  if (auto failed = replace_file(*path, encode_saved(s), 0666)) {
    const auto at = failed->in_folder() ? path->parent_path() : *path;
    return fail(std::string(save_failed_text) + " to " + at.string() + ": " + failed->why);
  }
  return success();
}

void remove_state() {
  if (auto path = state_file()) ::unlink(path->c_str());
}

std::optional<SavedProxy> load_state() {
  auto path = state_file();
  if (!path) return std::nullopt;
  auto text = read_small_file(*path, max_state_size);
  if (!text || !*text) return std::nullopt;
  auto decoded = decode_saved(**text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace halvane::system_proxy
