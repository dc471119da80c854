#pragma once
// `halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...]`: the words after
// "run", and where the engine is when --proxy is not given. Pure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::launcher {

// The engine's address: a numeric IPv4 or IPv6 address and a port.
struct ProxyAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 18080;
  bool operator==(const ProxyAddress&) const = default;
};

struct RunRequest {
  std::optional<ProxyAddress> proxy;  // none: the saved configuration's
  std::vector<std::string> command;   // never empty
};

// "127.0.0.1:18080", "[::1]:1080"; a name, a port of 0 or a missing port is refused.
result<ProxyAddress> parse_proxy_address(std::string_view text);
std::string proxy_text(const ProxyAddress& proxy);

// The words after "run". Options end at "--" or at the first word that is not one.
result<RunRequest> parse_run_arguments(std::span<const std::string> words);

// The app's saved settings (JSON text, member bypass.port): the engine on
// 127.0.0.1 at that port; 127.0.0.1:18080 when there is no such file, or it
// is unreadable or holds no valid port.
ProxyAddress saved_proxy(const std::optional<std::string>& settings_text);

// $XDG_CONFIG_HOME/halvane/settings.json, or under $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> settings_file(const char* xdg_config_home, const char* home);

}  // namespace halvane::launcher
