#pragma once
// The text of a KConfig file (kioslaverc), read and edited line by line. What
// the user's own file holds is taken from it directly: KDE's read tool would
// give the value merged with the system's files and with `[$e]` entries
// expanded, and writing that back would make both the user's own.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::system_proxy {

// For each key: the lines the file holds for it in the group, exactly as
// written, joined by "\n" (options such as `[$e]` or a `[$d]` marker
// included, localised variants left out); none when it holds none.
using KconfigLines = std::map<std::string, std::optional<std::string>>;

KconfigLines group_lines(std::string_view file, std::string_view group, std::span<const std::string_view> keys);

// `file` with the lines of each key in `lines` replaced by the given ones
// (none: the key's lines removed), each placed among the group's entries in
// the order KConfig writes them. A group left without entries goes, as
// KConfig would drop it; every other line stays as it is.
std::string with_group_lines(std::string_view file, std::string_view group, const KconfigLines& lines);

// One entry's value as KConfig reads it (`\s`, `\t`, `\n`, `\r`, `\\` and
// `\xHH` undone); none for a `[$d]` marker. `[$e]` is not expanded.
std::optional<std::string> kconfig_value(std::string_view line);
// `key=value` with the value escaped as KConfig writes it.
std::string kconfig_line(std::string_view key, std::string_view value);

}  // namespace halvane::system_proxy
