#include "bypass/system_proxy/saved_proxy.hpp"

#include <unistd.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/xdg.hpp"
#include "bypass/system_proxy/kconfig_text.hpp"

namespace halvane::system_proxy {

namespace {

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

// A port as the desktops store one: any signed 64-bit integer.
std::optional<std::int64_t> port_value(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The flat fields of one SavedProxy as they are read.
struct FlatFields {
  SavedProxy value;
  std::array<SchemeProxy, 3> schemes;
  bool seen[field_count] = {};

  // False when `v` is not of the field's type.
  bool read(Field f, const ordered_json& v) {
    seen[static_cast<int>(f)] = true;
    if (is_port(f)) {
      const auto port = port_value(v);
      if (!port) return false;
      (f == Field::port ? value.socks_port : scheme_of(f).port) = *port;
      return true;
    }
    if (!v.is_string()) return false;
    auto text = v.get<std::string>();
    if (f == Field::mode)
      value.mode = std::move(text);
    else if (f == Field::host)
      value.socks_host = std::move(text);
    else
      scheme_of(f).host = std::move(text);
    return true;
  }

  int schemes_seen() const {
    int n = 0;
    for (int i = core_fields; i < field_count; ++i) n += seen[i];
    return n;
  }

 private:
  SchemeProxy& scheme_of(Field f) { return schemes[static_cast<std::size_t>((static_cast<int>(f) - core_fields) / 2)]; }
};

// The object form: keys other than the flat ones are skipped with their values.
bool read_object(const ordered_json& doc, FlatFields& flat) {
  for (const auto& [key, v] : doc.items()) {
    const auto f = field_named(key);
    if (f != Field::other && !flat.read(f, v)) return false;
  }
  const int schemes = flat.schemes_seen();
  if (!flat.seen[0] || !flat.seen[1] || !flat.seen[2] || (schemes != 0 && schemes != field_count - core_fields))
    return false;
  if (schemes > 0) flat.value.schemes = flat.schemes;
  return true;
}

// The early form: [mode, socks_host, socks_port].
bool read_array(const ordered_json& doc, FlatFields& flat) {
  if (doc.size() != core_fields) return false;
  for (int i = 0; i < core_fields; ++i)
    if (!flat.read(static_cast<Field>(i), doc[static_cast<std::size_t>(i)])) return false;
  return true;
}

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
result<std::optional<KdeEntries>> strings_member(const ordered_json& doc, const char* name) {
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
result<std::optional<KdeEntries>> decode_kde(const ordered_json& doc) {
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
  const auto doc = parse_strict(text);
  if (!doc) return fail("invalid saved proxy");
  FlatFields flat;
  if (!(doc->is_object() ? read_object(*doc, flat) : doc->is_array() && read_array(*doc, flat)))
    return fail("invalid saved proxy");
  if (doc->is_object()) {
    auto kde = decode_kde(*doc);
    if (!kde) return std::move(kde).take_error();
    flat.value.kde = std::move(*kde);
  }
  return std::move(flat.value);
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
