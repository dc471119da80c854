#pragma once
// The desktop proxy settings: GNOME's through gsettings (gnome.cpp), KDE
// Plasma's through kwriteconfig (kde.cpp), and the rules around the saved
// copy for both. Every call blocks until the tools' processes have exited.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

inline constexpr std::string_view proxy_schema = "org.gnome.system.proxy";
inline constexpr std::string_view socks_schema = "org.gnome.system.proxy.socks";

// Each run of the tool has a deadline and an output cap (child.hpp); past
// either, the error text ends in one of these.
inline constexpr std::string_view timed_out_text = "gsettings timed out";
inline constexpr std::string_view too_much_text = "gsettings printed too much";

// The printed value, decoded by decode_printed.
result<std::string> gsettings_get(std::string_view schema, std::string_view key);
result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value);

// Apply's errors when a tool the session needs is missing; nothing is changed.
inline constexpr std::string_view gsettings_missing_text = "gsettings was not found — set the proxy manually.";
inline constexpr std::string_view kde_tools_missing_text =
    "KDE Plasma: kwriteconfig6 or kwriteconfig5 was not found — set the proxy manually.";

// True when some PATH entry holds a regular file named gsettings.
bool supported();

// GNOME's mode and SOCKS proxy (no schemes).
result<SavedProxy> read_current();
// After a write that failed part-way, when putting the saved copy back failed
// too: "{write error}; {put_back_failed_text}: {restore error}".
inline constexpr std::string_view put_back_failed_text = "putting the saved settings back failed";

// All or nothing. Saves the current settings of this session's desktops to
// the state file (written and synced, else nothing changes), then points each
// at 127.0.0.1:port. If a write fails, every saved key is written back
// at once and the file is deleted only when all of them succeeded; a copy left
// behind is what the next stop or start-up restores from.
// Returns what was in force before: the copy in a state file already on disk,
// which is then left as it is.
result<SavedProxy> apply(std::uint16_t port);
// Writes every saved key of every desktop the copy has keys for (all but
// after a run timed out: the tool is hung) and deletes the state file only
// when every write succeeded. Returns the first failure.
result<void> restore(const SavedProxy& saved);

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
