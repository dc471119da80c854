#pragma once
// The desktop proxy settings saved before a change, and the state file that
// keeps them across a crash.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::system_proxy {

struct SavedProxy {
  std::string mode;
  std::string socks_host;
  std::int64_t socks_port = 0;
  bool operator==(const SavedProxy&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SavedProxy& s);

// Compact JSON object, keys in the order mode, socks_host, socks_port.
std::string encode_saved(const SavedProxy& s);
// Strict: an object with the three keys in any order, or a three-element array.
result<SavedProxy> decode_saved(std::string_view json);

// $XDG_STATE_HOME/halvane/system-proxy.json, else under $HOME/.local/state;
// none when neither is set. Read from the environment on every call.
std::optional<std::filesystem::path> state_file();

// Every save_state error starts with this.
inline constexpr std::string_view save_failed_text = "could not save the desktop proxy settings";

// Durable once it returns success: the bytes and the directory entry are
// synced. The error names the step and the path; nothing is left half-written.
result<void> save_state(const SavedProxy& s);
// A missing file is no failure; any other failure is dropped.
void remove_state();
// None for a missing, unreadable or invalid file.
std::optional<SavedProxy> load_state();

}  // namespace halvane::system_proxy
