#include "commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "bypass/bypass.hpp"
#include "bypass/records.hpp"

namespace halvane::commands {

namespace {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view err) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(err);
}

// Absent or null: the defaults. The decoder reads the argument text itself,
// so duplicate keys inside `config` are refused too.
result<bypass::BypassConfig> start_config(std::string_view args_json) {
  auto config = bypass::decode_config_member(args_json, "config");
  if (!config) return fail(invalid_args("config", "bypass_start", config.error_text()));
  return config->value_or(bypass::BypassConfig{});
}

}  // namespace

bool handles(std::string_view name) {
  return name == "bypass_start" || name == "bypass_stop" || name == "bypass_stats" || name == "quit";
}

boost::asio::awaitable<result<std::string>> dispatch(bypass::Bypass& bypass, const App& app, std::string name,
                                                     std::string args_json) {
  if (name == "bypass_start") {
    auto config = start_config(args_json);
    if (!config) co_return std::move(config).take_error();
    auto address = co_await bypass.start(*config);
    if (!address) co_return std::move(address).take_error();
    co_return nlohmann::json(*address).dump();
  }
  if (name == "bypass_stop") {
    co_await bypass.stop();
    co_return std::string("null");
  }
  if (name == "bypass_stats") co_return bypass::encode_stats(co_await bypass.stats());
  if (name == "quit") {
    // Stop first, so a desktop proxy the engine applied is put back before exit.
    co_await bypass.stop();
    if (app.exit) app.exit(0);
    co_return std::string("null");
  }
  co_return fail("unknown command `" + name + "`");
}

}  // namespace halvane::commands
