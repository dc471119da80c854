#pragma once
// Start at login: the XDG autostart entry that starts the app into the tray.
// No GTK here (GLib's key files only), so the entry's text and the file steps
// are tested without a window.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::app {

// The command-line flag the entry starts the app with: no window, only the tray.
inline constexpr std::string_view hidden_flag = "--hidden";

struct StartOptions {
  bool hidden = false;
};

// The program's arguments after argv[0]; what it does not know is named back
// so that the caller can say so, and otherwise ignored.
StartOptions parse_start_options(const std::vector<std::string_view>& args, std::vector<std::string>& unknown);

// autostart/ID.desktop in the XDG config folder (base/xdg.hpp); none without one.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view identifier);

// The program to start: PREFIX/bin/halvane when the executable is
// PREFIX/lib/halvane/bin/halvane and that link leads to it, so the entry keeps
// naming the launcher a user knows; otherwise the executable itself.
std::filesystem::path launcher_for(const std::filesystem::path& exe);

// One argument of an Exec value, quoted as desktop entries require (the key
// file's string escapes are added when the entry is written).
// Refused: a relative path, control characters, text that is not UTF-8.
result<std::string> exec_argument(std::string_view path);

struct EntryFields {
  std::string name;     // Name=
  std::string comment;  // Comment=
  std::string icon;     // Icon=
};

// The whole entry, starting `program` with the hidden flag.
result<std::string> autostart_entry(const EntryFields& fields, const std::filesystem::path& program);

// Whether the entry exists and is not switched off (Hidden=true, or the
// GNOME key set to false) by the desktop's own startup-applications tool.
// False too for what no desktop starts: a file that is no key file or has no
// [Desktop Entry], a symbolic link, anything but a regular file.
bool autostart_enabled(const std::filesystem::path& entry);

// Writes the entry beside itself, makes it durable, then renames it into
// place: a crash leaves the old entry or the new one, never half of one.
result<void> write_autostart_entry(const std::filesystem::path& entry, std::string_view text);

// Removing an entry that is not there succeeds.
result<void> remove_autostart_entry(const std::filesystem::path& entry);

}  // namespace halvane::app
