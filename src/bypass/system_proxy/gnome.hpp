#pragma once
// GNOME's proxy settings, through the gsettings tool (org.gnome.system.proxy
// and its per-scheme children). Every call blocks until the tool has exited.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bypass/system_proxy/desktop.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

inline constexpr std::string_view proxy_schema = "org.gnome.system.proxy";
inline constexpr std::string_view socks_schema = "org.gnome.system.proxy.socks";

// Each run of the tool has a deadline and an output cap (child.hpp); past
// either, the error text ends in one of these.
inline constexpr std::string_view timed_out_text = "gsettings timed out";
inline constexpr std::string_view too_much_text = "gsettings printed too much";

// Apply's error when the session needs gsettings and it is missing; nothing is changed.
inline constexpr std::string_view gsettings_missing_text = "gsettings was not found — set the proxy manually.";

// The printed value, decoded by decode_printed.
result<std::string> gsettings_get(std::string_view schema, std::string_view key);
result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value);

// True when some PATH entry holds a regular file named gsettings.
bool supported();

// GNOME's mode and SOCKS proxy (no schemes).
result<SavedProxy> read_current();

std::unique_ptr<Desktop> gnome_desktop();

}  // namespace halvane::system_proxy
