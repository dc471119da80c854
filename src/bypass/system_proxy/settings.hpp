#pragma once
// The GNOME proxy settings, read and written through the desktop's gsettings tool.
// Every call blocks until the tool's processes have exited.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

inline constexpr std::string_view proxy_schema = "org.gnome.system.proxy";
inline constexpr std::string_view socks_schema = "org.gnome.system.proxy.socks";

// The printed value, trimmed and with its surrounding single quotes removed.
result<std::string> gsettings_get(std::string_view schema, std::string_view key);
result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value);

// True when some PATH entry holds a regular file named gsettings.
bool supported();

result<SavedProxy> read_current();
// Saves the current settings to the state file, then points the desktop at
// 127.0.0.1:port (host, port, then mode). Returns what was in force before.
result<SavedProxy> apply(std::uint16_t port);
// Writes all three saved keys whatever fails, then deletes the state file.
// Returns the first failure.
result<void> restore(const SavedProxy& saved);

// A signed decimal integer as printed by the tool; none for anything else.
std::optional<std::int64_t> parse_port(std::string_view text);
// Leading and trailing whitespace, then every leading and trailing single quote.
std::string strip_printed(std::string_view text);

}  // namespace halvane::system_proxy
