#pragma once
// KDE Plasma's proxy settings: the [Proxy Settings] group of kioslaverc,
// changed with KDE's own config tool, and read and put back in the user's
// own file directly (kconfig_text.hpp says why).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bypass/system_proxy/desktop.hpp"

namespace halvane::system_proxy {

// Apply's error when the session is KDE and its config tool is missing; nothing is changed.
inline constexpr std::string_view kde_tools_missing_text =
    "KDE Plasma: kwriteconfig6 or kwriteconfig5 was not found — set the proxy manually.";

// `write_tool`: kwriteconfig6 or kwriteconfig5; none can still put a copy back.
std::unique_ptr<Desktop> kde_desktop(std::optional<std::string> write_tool);

}  // namespace halvane::system_proxy
