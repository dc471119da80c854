#pragma once
// The user's folders by the XDG base-directory rule: an absolute
// $XDG_STATE_HOME or $XDG_CONFIG_HOME, else the default under an absolute
// $HOME. A relative value is ignored, as the rule says, so nothing lands
// beside whatever folder the process happens to run in. Read from the
// environment on every call.
#include <filesystem>
#include <optional>

namespace halvane {

// $XDG_STATE_HOME, else $HOME/.local/state; none without either.
std::optional<std::filesystem::path> xdg_state_home();
// $XDG_CONFIG_HOME, else $HOME/.config; none without either.
std::optional<std::filesystem::path> xdg_config_home();

}  // namespace halvane
