#include "app/operations.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "base/json.hpp"
#include "commands/commands.hpp"

namespace halvane::app {

namespace {

constexpr std::array<ShellOperation, 15> shell_table{{
    {"app_info", Operation::app_info},
    {"window_state", Operation::window_state},
    {"open_url", Operation::open_url},
    {"update_check", Operation::update_check},
    {"update_install", Operation::update_install},
    {"app_restart", Operation::app_restart},
    {"autostart_get", Operation::autostart_get},
    {"autostart_set", Operation::autostart_set},
    {"view_state_save", Operation::view_state_save},
    {"view_state_load", Operation::view_state_load},
    {"view_ready", Operation::view_ready},
    {"view_painted", Operation::view_painted},
    {"apps_list", Operation::apps_list},
    {"apps_open", Operation::apps_open},
    {"apps_running", Operation::apps_running},
}};

}  // namespace

std::span<const ShellOperation> shell_operations() { return shell_table; }

Operation operation_of(std::string_view name) {
  if (commands::find(name)) return Operation::engine;
  return shell_operation_of(name);
}

Operation shell_operation_of(std::string_view name) {
  for (const auto& s : shell_table)
    if (s.name == name) return s.operation;
  return Operation::refused;
}

std::string not_allowed(std::string_view name) { return "operation `" + std::string(name) + "` is not allowed"; }

bool url_allowed(std::string_view url) {
  // Refuses spaces and control characters anywhere in the URL. Without the unsigned cast, UTF-8
  // bytes from 0x80 up could compare as negative and be refused too.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "http://", "https://"};
  for (auto p : prefixes)
    if (url.size() > p.size() && url.substr(0, p.size()) == p) return true;
  return false;
}

std::string url_not_allowed(std::string_view url) { return "URL `" + std::string(url) + "` is not allowed"; }

result<Call> parse_call(std::string_view message) {
  auto json = parse_strict_object(message);
  if (!json) return fail("malformed bridge message: " + json.error_text());
  Call call;
  const auto id = json->find("id");
  if (id == json->end() || !id->is_number_unsigned())
    return fail("malformed bridge message: `id` must be an unsigned integer");
  call.id = id->get<std::uint64_t>();
  const auto cmd = json->find("cmd");
  if (cmd == json->end() || !cmd->is_string()) return fail("malformed bridge message: `cmd` must be a string");
  call.cmd = cmd->get<std::string>();
  const auto args = json->find("args");
  if (args == json->end() || !args->is_object())
    return fail("invalid args for command `" + call.cmd + "`: not a JSON object");
  call.args = std::move(*args);
  return call;
}

std::chrono::milliseconds release_delay(const char* text) {
  if (!text || !*text) return default_release_delay;
  const char* end = text + std::strlen(text);
  std::uint32_t ms = 0;
  // The whole text must be digits: "1500" gives 1500 ms, while "1500ms" stops early and "-1" does
  // not parse, so both give the default. "0" is accepted, and 86400000 is the largest value that
  // is.
  const auto [stop, error] = std::from_chars(text, end, ms);
  // A timer takes a guint; a day is far past any sensible delay.
  if (error != std::errc{} || stop != end || ms > 24u * 3600 * 1000) return default_release_delay;
  return std::chrono::milliseconds(ms);
}

bool on_app_origin(std::string_view uri, std::string_view origin) {
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

}  // namespace halvane::app
