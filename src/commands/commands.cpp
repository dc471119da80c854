#include "commands/commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>

#include "bypass/bypass.hpp"
#include "bypass/proxy/site_test.hpp"
#include "bypass/records.hpp"
#include "bypass/sites/sites.hpp"
#include "commands/settings.hpp"

namespace halvane::commands {

namespace {

using nlohmann::ordered_json;

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view err) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(err);
}

// Absent or null: the defaults.
result<bypass::BypassConfig> start_config(const ordered_json& args) {
  auto config = bypass::config_member(args, "config");
  if (!config) return fail(invalid_args("config", "bypass_start", config.error_text()));
  return config->value_or(bypass::BypassConfig{});
}

Reply bypass_start(bypass::Bypass& bypass, const ExitHook&, const ordered_json& args) {
  auto config = start_config(args);
  if (!config) co_return std::move(config).take_error();
  auto address = co_await bypass.start(*config);
  if (!address) co_return std::move(address).take_error();
  co_return ordered_json(bypass::address_text(*address));
}

Reply bypass_stop(bypass::Bypass& bypass, const ExitHook&, const ordered_json&) {
  co_await bypass.stop();
  co_return ordered_json(nullptr);
}

Reply bypass_stats(bypass::Bypass& bypass, const ExitHook&, const ordered_json&) {
  co_return bypass::stats_json(co_await bypass.stats());
}

Reply bypass_sites(bypass::Bypass& bypass, const ExitHook&, const ordered_json&) {
  auto list = ordered_json::array();
  for (const auto& site : bypass.sites()) list.push_back(sites::site_json(site));
  co_return list;
}

// `site`: a string, or absent or null for every site.
result<std::optional<std::string>> forget_argument(const ordered_json& args) {
  auto bad = [](std::string_view why) { return fail(invalid_args("site", "bypass_forget_site", why)); };
  if (args.is_null()) return std::optional<std::string>{};
  if (!args.is_object()) return bad("arguments are not a JSON object");
  const auto value = args.find("site");
  if (value == args.end() || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return bad("invalid type: " + std::string(value->type_name()) + ", expected a string");
  return std::optional(value->get<std::string>());
}

Reply bypass_forget_site(bypass::Bypass& bypass, const ExitHook&, const ordered_json& args) {
  auto site = forget_argument(args);
  if (!site) co_return std::move(site).take_error();
  co_await bypass.forget_site(std::move(*site));
  co_return ordered_json(nullptr);
}

Reply bypass_failures(bypass::Bypass& bypass, const ExitHook&, const ordered_json&) {
  auto list = ordered_json::array();
  for (const auto& f : bypass.failures()) list.push_back(bypass::failure_json(f));
  co_return list;
}

// Whether 127.0.0.1:`port` can be bound now, as the engine binds it; the port
// the system chose for port 0.
std::optional<std::uint16_t> bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::optional<std::uint16_t> bound;
  // Listening too: a port another program only connects from is still free.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

Reply port_free(bypass::Bypass& bypass, const ExitHook&, const ordered_json& args) {
  const auto port = args.is_object() ? args.find("port") : args.end();
  if (!args.is_object() || port == args.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
    co_return fail(invalid_args("port", "port_free", "expected an integer from 0 to 65535"));
  const auto wanted = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  const auto stats = co_await bypass.stats();
  const bool ours = stats.address && stats.address->ends_with(":" + std::to_string(wanted));
  if (ours || bindable(wanted)) co_return ordered_json{{"free", true}, {"suggestion", nullptr}};
  std::optional<std::uint16_t> suggestion;
  for (unsigned p = wanted + 1u; p <= 65535 && p <= wanted + 100u && !suggestion; ++p)
    if (bindable(static_cast<std::uint16_t>(p))) suggestion = static_cast<std::uint16_t>(p);
  if (!suggestion) suggestion = bindable(0);
  co_return ordered_json{{"free", false},
                         {"suggestion", suggestion ? ordered_json(*suggestion) : ordered_json(nullptr)}};
}

const std::string no_settings_folder = "cannot keep settings: neither XDG_CONFIG_HOME nor HOME names a folder";

Reply settings_get(bypass::Bypass&, const ExitHook&, const ordered_json&) {
  const auto file = settings::default_settings_file();
  co_return settings::settings_json(file ? settings::load(*file) : settings::Settings{});
}

Reply settings_set(bypass::Bypass&, const ExitHook&, const ordered_json& args) {
  auto bad = [](std::string_view why) { return fail(invalid_args("settings", "settings_set", why)); };
  if (!args.is_object()) co_return bad("expected a JSON object");
  const auto given = args.find("settings");
  if (given == args.end()) co_return bad("expected an object of settings");
  const auto file = settings::default_settings_file();
  if (!file) co_return fail(no_settings_folder);
  std::optional<std::string> refused;
  auto saved = settings::update(*file, [&](settings::Settings current) -> result<settings::Settings> {
    auto merged = settings::merge_settings(*given, std::move(current), false);
    if (!merged) refused = merged.error_text();
    return merged;
  });
  if (refused) co_return bad(*refused);
  if (!saved) co_return std::move(saved).take_error();
  co_return ordered_json(nullptr);
}

// "`direct`, `sni-middle`, …": what a pin may be.
std::string pin_list() {
  std::string out = "`direct`";
  for (auto name : hello::strategy_names())
    if (name != "auto") out += ", `" + std::string(name) + "`";
  return out;
}

Reply bypass_site_set(bypass::Bypass& bypass, const ExitHook&, const ordered_json& args) {
  const auto site = args.is_object() ? args.find("site") : args.end();
  if (!args.is_object() || site == args.end() || !site->is_string() || !sites::site_key(site->get<std::string>()))
    co_return fail(invalid_args("site", "bypass_site_set", "expected a site name"));
  const auto pin = args.find("pin");
  if (pin == args.end() || !(pin->is_null() || pin->is_string()))
    co_return fail(invalid_args("pin", "bypass_site_set", "expected a strategy name, \"direct\" or null"));
  std::optional<sites::Pin> chosen;
  if (pin->is_string()) {
    chosen = sites::parse_pin(pin->get_ref<const std::string&>());
    if (!chosen)
      co_return fail(invalid_args("pin", "bypass_site_set",
                                  "unknown variant `" + pin->get<std::string>() + "`, expected one of " + pin_list()));
  }
  co_await bypass.pin_site(site->get<std::string>(), chosen);
  co_return ordered_json(nullptr);
}

// A host as a server name is written: 1 to 253 visible ASCII bytes.
bool host_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (c <= 0x20 || c >= 0x7f || c == '/') return false;
  return true;
}

Reply bypass_test_site(bypass::Bypass& bypass, const ExitHook&, const ordered_json& args, const EventSink& events) {
  const auto host = args.is_object() ? args.find("host") : args.end();
  if (!args.is_object() || host == args.end() || !host->is_string() || !host_ok(host->get_ref<const std::string&>()))
    co_return fail(invalid_args("host", "bypass_test_site", "expected a host name"));
  std::uint16_t port = 443;
  if (const auto p = args.find("port"); p != args.end() && !p->is_null()) {
    if (!p->is_number_unsigned() || p->get<std::uint64_t>() < 1 || p->get<std::uint64_t>() > 65535)
      co_return fail(invalid_args("port", "bypass_test_site", "expected an integer from 1 to 65535"));
    port = static_cast<std::uint16_t>(p->get<std::uint64_t>());
  }
  auto on_try = [events](const proxy::SiteTry& t) {
    if (events) events({{"event", "Progress"}, {"data", proxy::try_json(t)}});
  };
  auto tested = co_await bypass.test_site(host->get<std::string>(), port, on_try);
  if (!tested) co_return std::move(tested).take_error();
  co_return proxy::site_test_json(*tested);
}

Reply panic(bypass::Bypass& bypass, const ExitHook& exit, const ordered_json&) {
  // Stopped first: the desktop proxy is put back, and no new connection adds a site.
  co_await bypass.stop();
  co_await bypass.forget_everything();
  if (exit) exit(0);
  co_return ordered_json(nullptr);
}

Reply quit(bypass::Bypass& bypass, const ExitHook& exit, const ordered_json&) {
  // Stop first, so a desktop proxy the engine applied is put back before exit.
  co_await bypass.stop();
  if (exit) exit(0);
  co_return ordered_json(nullptr);
}

constexpr std::array<Command, 13> commands{{
    {"bypass_start", bypass_start},
    {"bypass_stop", bypass_stop},
    {"bypass_stats", bypass_stats},
    {"bypass_sites", bypass_sites},
    {"bypass_forget_site", bypass_forget_site},
    {"bypass_failures", bypass_failures},
    {"bypass_site_set", bypass_site_set},
    {"bypass_test_site", nullptr, bypass_test_site},
    {"port_free", port_free},
    {"settings_get", settings_get},
    {"settings_set", settings_set},
    {"panic", panic},
    {"quit", quit},
}};

}  // namespace

std::span<const Command> table() { return commands; }

const Command* find(std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

Reply run(const Command& command, bypass::Bypass& bypass, const ExitHook& exit, ordered_json args, EventSink events) {
  if (command.run_with_events) co_return co_await command.run_with_events(bypass, exit, args, events);
  co_return co_await command.run(bypass, exit, args);
}

Reply dispatch(bypass::Bypass& bypass, const ExitHook& exit, std::string name, ordered_json args, EventSink events) {
  const Command* command = find(name);
  if (!command) co_return fail("unknown command `" + name + "`");
  co_return co_await run(*command, bypass, exit, std::move(args), std::move(events));
}

}  // namespace halvane::commands
