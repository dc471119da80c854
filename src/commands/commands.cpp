#include "commands/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "bypass/bypass.hpp"
#include "bypass/records.hpp"

namespace halvane::commands {

namespace {

using Reply = boost::asio::awaitable<result<std::string>>;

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

Reply bypass_start(bypass::Bypass& bypass, const ExitHook&, std::string_view args_json) {
  auto config = start_config(args_json);
  if (!config) co_return std::move(config).take_error();
  auto address = co_await bypass.start(*config);
  if (!address) co_return std::move(address).take_error();
  co_return nlohmann::json(bypass::address_text(*address)).dump();
}

Reply bypass_stop(bypass::Bypass& bypass, const ExitHook&, std::string_view) {
  co_await bypass.stop();
  co_return std::string("null");
}

Reply bypass_stats(bypass::Bypass& bypass, const ExitHook&, std::string_view) {
  co_return bypass::encode_stats(co_await bypass.stats());
}

Reply quit(bypass::Bypass& bypass, const ExitHook& exit, std::string_view) {
  // Stop first, so a desktop proxy the engine applied is put back before exit.
  co_await bypass.stop();
  if (exit) exit(0);
  co_return std::string("null");
}

constexpr std::array<Command, 4> commands{{
    {"bypass_start", bypass_start},
    {"bypass_stop", bypass_stop},
    {"bypass_stats", bypass_stats},
    {"quit", quit},
}};

}  // namespace

std::span<const Command> table() { return commands; }

const Command* find(std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

boost::asio::awaitable<result<std::string>> dispatch(bypass::Bypass& bypass, const ExitHook& exit, std::string name,
                                                     std::string args_json) {
  const Command* command = find(name);
  if (!command) co_return fail("unknown command `" + name + "`");
  co_return co_await command->run(bypass, exit, args_json);
}

}  // namespace halvane::commands
