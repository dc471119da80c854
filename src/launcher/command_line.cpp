#include "launcher/command_line.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/xdg.hpp"

namespace halvane::launcher {
namespace {

result<ProxyAddress> bad_proxy(std::string_view text) {
  return fail("bad --proxy `" + std::string(text) +
              "`: expected HOST:PORT with a numeric address, for example 127.0.0.1:18080");
}

bool numeric_host(const std::string& host, int family) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(family, host.c_str(), buf) == 1;
}

}  // namespace

result<ProxyAddress> parse_proxy_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad_proxy(text);
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  int family = AF_INET;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535 ||
      !numeric_host(host, family))
    return bad_proxy(text);
  return ProxyAddress{std::move(host), static_cast<std::uint16_t>(port)};
}

std::string proxy_text(const ProxyAddress& proxy) {
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

result<RunRequest> parse_run_arguments(std::span<const std::string> words) {
  RunRequest request;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    std::optional<std::string_view> value;
    if (w == "--proxy") {
      if (i + 1 == words.size()) return fail("--proxy needs a value: HOST:PORT");
      value = words[++i];
    } else if (w.starts_with("--proxy=")) {
      value = std::string_view(w).substr(8);
    } else if (w.size() > 1 && w.front() == '-') {
      return fail("unknown option `" + w + "` (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])");
    } else {
      break;
    }
    auto proxy = parse_proxy_address(*value);
    if (!proxy) return std::move(proxy).take_error();
    request.proxy = std::move(*proxy);
  }
  if (i == words.size()) return fail("no command given (usage: halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...])");
  request.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return request;
}

ProxyAddress saved_proxy(const std::optional<std::string>& settings_text) {
  ProxyAddress proxy;
  if (!settings_text) return proxy;
  // Read as the app reads the file: one it would set aside gives no port.
  const auto parsed = parse_strict(*settings_text);
  if (!parsed || !parsed->is_object()) return proxy;
  const auto& settings = *parsed;
  const auto bypass = settings.find("bypass");
  if (bypass == settings.end() || !bypass->is_object()) return proxy;
  const auto port = bypass->find("port");
  if (port != bypass->end() && port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 &&
      port->get<std::uint64_t>() <= 65535)
    proxy.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  return proxy;
}

std::optional<std::filesystem::path> settings_file() {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "halvane" / "settings.json";
}

}  // namespace halvane::launcher
