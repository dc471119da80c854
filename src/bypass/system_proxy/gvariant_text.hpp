#pragma once
// The text gsettings prints and parses: GVariant's text form of the values
// GNOME's proxy keys hold (strings and integers).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::system_proxy {

// A signed decimal integer as printed by the tool; none for anything else.
std::optional<std::int64_t> parse_port(std::string_view text);
// Leading and trailing whitespace, then every leading and trailing single quote.
std::string strip_printed(std::string_view text);

// `s` without leading and trailing whitespace.
std::string_view trim_space(std::string_view s);
// What the tool printed for a string: one GVariant string literal in either
// quote style with its escapes undone; any other text as strip_printed gives it.
std::string decode_printed(std::string_view text);
// `value` as an argument that `gsettings set` parses back to exactly `value`:
// bare when the tool takes it as it is, else a quoted GVariant literal.
std::string gvariant_text(std::string_view value);

}  // namespace halvane::system_proxy
