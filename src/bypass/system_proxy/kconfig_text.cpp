#include "bypass/system_proxy/kconfig_text.hpp"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace halvane::system_proxy {

namespace {

constexpr std::string_view blanks = " \t";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The parts of an entry line that matter here.
struct Entry {
  std::string_view key;  // without its bracketed parts
  bool localised = false;
  bool deleted = false;  // a `[$d]` marker
  std::string_view raw_value;
};

std::optional<Entry> entry_of(std::string_view line) {
  const auto t = trim(line);
  if (t.empty() || t[0] == '#' || t[0] == '[') return std::nullopt;
  const auto eq = t.find('=');
  auto key = trim(t.substr(0, eq));
  Entry e;
  while (key.ends_with(']')) {
    const auto open = key.rfind('[');
    if (open == std::string_view::npos) break;
    const auto inner = key.substr(open + 1, key.size() - open - 2);
    if (inner.starts_with('$'))
      e.deleted = e.deleted || inner.find('d') != std::string_view::npos;
    else
      e.localised = true;
    key = trim(key.substr(0, open));
  }
  if (eq == std::string_view::npos && !e.deleted) return std::nullopt;
  e.key = key;
  if (eq != std::string_view::npos) e.raw_value = trim(t.substr(eq + 1));
  return e;
}

// A header naming exactly `group`, with or without options such as `[$i]`.
bool is_header_of(std::string_view line, std::string_view group) {
  const auto t = trim(line);
  const std::string head = "[" + std::string(group) + "]";
  if (!t.starts_with(head)) return false;
  const auto rest = t.substr(head.size());
  return rest.empty() || rest.starts_with("[$");
}

bool is_header(std::string_view line) {
  const auto t = trim(line);
  return !t.empty() && t[0] == '[';
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The key an entry line of ours has, if it is one of `keys` (not localised).
template <class Keys>
std::optional<std::string> ours(std::string_view line, const Keys& keys) {
  auto e = entry_of(line);
  if (!e || e->localised) return std::nullopt;
  for (const auto& k : keys)
    if (e->key == k) return std::string(e->key);
  return std::nullopt;
}

}  // namespace

KconfigLines group_lines(std::string_view file, std::string_view group, std::span<const std::string_view> keys) {
  KconfigLines out;
  for (auto k : keys) out[std::string(k)] = std::nullopt;
  bool inside = false;
  for (const auto& line : split_lines(file)) {
    if (is_header(line)) {
      inside = is_header_of(line, group);
      continue;
    }
    if (!inside) continue;
    if (auto key = ours(line, keys)) {
      auto& slot = out[*key];
      slot = slot ? *slot + "\n" + line : line;
    }
  }
  return out;
}

std::string with_group_lines(std::string_view file, std::string_view group, const KconfigLines& lines) {
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : lines) keys.push_back(k);
  auto all = split_lines(file);
  const bool ends_with_newline = file.ends_with('\n');

  // The group's lines of these keys go; the last header of the group is
  // where KConfig reads the final word, so the new lines go there.
  std::vector<std::string> kept;
  std::optional<std::size_t> last_header;
  bool inside = false;
  for (auto& line : all) {
    if (is_header(line)) {
      inside = is_header_of(line, group);
      if (inside) last_header = kept.size();
    } else if (inside && ours(line, keys)) {
      continue;
    }
    kept.push_back(std::move(line));
  }

  std::vector<std::string> added;
  for (const auto& [k, v] : lines)
    if (v)
      for (auto& l : split_lines(*v)) added.push_back(std::move(l));
  if (!added.empty() && !last_header) {
    if (!kept.empty() && !trim(kept.back()).empty()) kept.emplace_back();
    last_header = kept.size();
    kept.push_back("[" + std::string(group) + "]");
  }
  for (auto& line : added) {
    const auto entry = entry_of(line);
    if (!entry) continue;  // not an entry: nothing KConfig would read
    const auto key = entry->key;
    // Entries sorted by key, as KConfig writes them: before the first greater one.
    std::size_t at = *last_header + 1, end = at;
    while (end < kept.size() && !is_header(kept[end])) ++end;
    std::size_t after_last_entry = at;
    for (std::size_t i = at; i < end; ++i) {
      auto e = entry_of(kept[i]);
      if (!e) continue;
      if (e->key > key) {
        after_last_entry = i;
        break;
      }
      after_last_entry = i + 1;
    }
    kept.insert(kept.begin() + static_cast<long>(after_last_entry), std::move(line));
  }

  // A group of ours left without any entry goes with its blank lines.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!is_header_of(kept[i], group)) {
      out.push_back(std::move(kept[i]));
      continue;
    }
    std::size_t end = i + 1;
    bool has_entry = false;
    for (; end < kept.size() && !is_header(kept[end]); ++end)
      if (entry_of(kept[end])) has_entry = true;
    if (has_entry) {
      out.push_back(std::move(kept[i]));
      continue;
    }
    if (end == kept.size())
      while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    i = end - 1;
  }

  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    text += out[i];
    if (i + 1 < out.size() || ends_with_newline || file.empty()) text += '\n';
  }
  return text;
}

std::optional<std::string> kconfig_value(std::string_view line) {
  auto e = entry_of(line);
  if (!e || e->deleted) return std::nullopt;
  std::string out;
  const auto raw = e->raw_value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        if (i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:  // `\;` and `\,` belong to lists, which stay as they are
        out += '\\';
        out += c;
    }
  }
  return out;
}

std::string kconfig_line(std::string_view key, std::string_view value) {
  std::string out = std::string(key) + "=";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == ' ' && (i == 0 || i + 1 == value.size())) {
      out += "\\s";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace halvane::system_proxy
