#pragma once
// The desktop proxy settings saved before a change, and the state file that
// keeps them across a crash.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::system_proxy {

// One of GNOME's per-scheme proxies (org.gnome.system.proxy.{http,https,ftp}).
struct SchemeProxy {
  std::string host;
  std::int64_t port = 0;
  bool operator==(const SchemeProxy&) const = default;
};

// KDE's [Proxy Settings] entries by key, as the user's own kioslaverc held
// them: the entry's lines exactly as written (`[$e]` unexpanded), none when
// the file held none (the value, if any, came from the system's files).
using KdeEntries = std::map<std::string, std::optional<std::string>>;

struct SavedProxy {
  // GNOME's mode and SOCKS proxy. An empty mode (GNOME never has one) means
  // no GNOME keys were saved: a KDE session without gsettings.
  std::string mode;
  std::string socks_host;
  std::int64_t socks_port = 0;
  // http, https and ftp in that order; none in a copy saved before they were.
  std::optional<std::array<SchemeProxy, 3>> schemes = std::nullopt;
  // None unless the run changed KDE's settings.
  std::optional<KdeEntries> kde = std::nullopt;
  bool operator==(const SavedProxy&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SavedProxy& s);

// Compact JSON object, keys in the order mode, socks_host, socks_port, then
// http_host, http_port, https_host, https_port, ftp_host, ftp_port when the
// schemes were saved, then, when KDE's were: "kde", each entry's value (null
// for none), which is what earlier versions read and write back, and
// "kde_lines", the lines themselves.
std::string encode_saved(const SavedProxy& s);
// Strict: an object with the three keys in any order, the six scheme keys all
// or none, "kde" and "kde_lines" optional (objects of strings and nulls); or a
// three-element array (an early form). A "kde" without "kde_lines" (an earlier
// version's) is taken as plain entries of those values. No key twice anywhere.
result<SavedProxy> decode_saved(std::string_view json);

// halvane/system-proxy.json in the XDG state folder (base/xdg.hpp); none
// without one. Read from the environment on every call.
std::optional<std::filesystem::path> state_file();

// Every save_state error starts with this.
inline constexpr std::string_view save_failed_text = "could not save the desktop proxy settings";

// Durable once it returns success: the bytes and the directory entry are
// synced. The error names the step and the path; nothing is left half-written.
result<void> save_state(const SavedProxy& s);
// A missing file is no failure; any other failure is dropped.
void remove_state();
// None for a missing, unreadable or invalid file, and for a symbolic link or
// anything else that is not a regular file.
std::optional<SavedProxy> load_state();

}  // namespace halvane::system_proxy
