#pragma once
// What the page may ask of the shell: the message format of the bridge and the
// table of granted operations. Pure, so it is tested without a window.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace halvane::app {

enum class Operation {
  engine,  // any entry of the command table (commands::table())
  app_info,
  window_state,
  open_url,
  update_check,
  update_install,
  app_restart,
  autostart_get,
  autostart_set,
  view_state_save,
  view_state_load,
  view_ready,
  view_painted,
  apps_list,
  apps_open,
  apps_running,
  refused,
};

struct ShellOperation {
  std::string_view name;
  Operation operation;
};

// What the shell answers itself; every other granted name is an engine command.
std::span<const ShellOperation> shell_operations();

// The allow-list: the command table's names, then the shell's own.
Operation operation_of(std::string_view name);

// The shell's own operation named `name`, or refused: for a caller that has
// looked in the command table already.
Operation shell_operation_of(std::string_view name);

// ``operation `NAME` is not allowed``
std::string not_allowed(std::string_view name);

// Only "mailto:", "tel:", "http://" and "https://" URLs go to the desktop's handler.
bool url_allowed(std::string_view url);
std::string url_not_allowed(std::string_view url);

struct Call {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::ordered_json args;  // an object: the message's one parse, handed down
};

// The page posts the JSON text {id, cmd, args} where args is a JSON object; no
// key may appear twice anywhere in it.
result<Call> parse_call(std::string_view message);

// How long a hidden window keeps its page's web process: HALVANE_RELEASE_DELAY_MS
// as a whole number of milliseconds, otherwise (unset, empty, not a number, out
// of range) the default.
inline constexpr std::chrono::milliseconds default_release_delay{60'000};
std::chrono::milliseconds release_delay(const char* text);

// Whether `uri` is a page of `origin` ("scheme://host[:port]"): the bridge
// answers only such a page, and the view navigates only to such pages.
bool on_app_origin(std::string_view uri, std::string_view origin);

}  // namespace halvane::app
