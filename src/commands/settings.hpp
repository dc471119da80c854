#pragma once
// The app's settings file: what the page chose (the engine's config, the mode,
// whether the bypass starts with the app) and what the shell keeps (the
// window's size). No GTK, so the codec and the file steps run headless.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "bypass/records.hpp"

namespace halvane::settings {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// A new install's values are the defaults.
struct Settings {
  bypass::BypassConfig bypass;
  bool startBypass = false;
  std::string mode = "bypass";  // or "tunnel"
  bool rememberWindow = true;
  std::optional<WindowSize> window;  // the shell's, never the page's
  std::optional<std::string> language;
  bool operator==(const Settings&) const = default;
};

// The largest file that is read.
inline constexpr std::size_t max_file_size = 64 * 1024;

// Every member written, in declared order.
nlohmann::ordered_json settings_json(const Settings& s);

// Strict about types, tolerant of absent members: each one present replaces
// the member of `base`, each one absent keeps it; unknown members are
// ignored. `bypass` is a whole BypassConfig, decoded as bypass_start decodes
// one. Errors name the member: "mode: expected \"bypass\" or \"tunnel\"".
// `with_window`: whether `window` is read (the file) or ignored (the page's).
result<Settings> merge_settings(const nlohmann::ordered_json& doc, Settings base, bool with_window);

// $XDG_CONFIG_HOME/halvane/settings.json (a relative XDG_CONFIG_HOME counts
// as unset), else ~/.config/halvane/settings.json; none without either.
std::optional<std::filesystem::path> default_settings_file();

// The file's settings. No file: the defaults. A file that cannot be read or
// decoded counts as none and is renamed to "<name>.corrupt-<Unix ms>".
Settings load(const std::filesystem::path& file);

// Writes the whole file beside itself, syncs it and renames it into place.
// "cannot write the settings `PATH`: STEP: REASON".
result<void> save(const std::filesystem::path& file, const Settings& s);

// Reads the file, changes what `change` changes and writes it back whole, one
// update at a time in this process. The listener hears of the new settings.
result<Settings> update(const std::filesystem::path& file, const std::function<result<Settings>(Settings)>& change);

// Called on the thread that saved, after every save through the commands, so
// the shell (the tray's wording) follows the page's choices at once.
void on_saved(std::function<void(const Settings&)> listener);
void notify_saved(const Settings& s);

}  // namespace halvane::settings
