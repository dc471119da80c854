/*
 * Turns a command name and its raw JSON argument text into a call on the engine and a JSON reply.
 * dispatch looks the name up in a fixed array and awaits the handler found there; the handler
 * decodes what it needs from the text, calls the engine and builds the reply. Errors travel as
 * values: arguments that fail to decode end the command before the engine is touched, and a failed
 * start is passed on as it came.
 */
#include "commands/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "bypass/bypass.hpp"
#include "bypass/records.hpp"
#include "bypass/sites/sites.hpp"
#include "commands/json_member.hpp"

namespace halvane::commands {

namespace {

using nlohmann::ordered_json;

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view err) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(err);
}

// Absent or null: the defaults. The decoder reads the argument text itself,
// so duplicate keys inside `config` are refused too.
result<bypass::BypassConfig> start_config(std::string_view args_json) {
  // Two layers: a failed result is a decoding error and gets the command's prefix, while a
  // successful but empty optional means no settings were given and becomes a default BypassConfig.
  auto config = bypass::decode_config_member(args_json, "config");
  if (!config) return fail(invalid_args("config", "bypass_start", config.error_text()));
  return config->value_or(bypass::BypassConfig{});
}

Reply bypass_start(bypass::Bypass& bypass, const ExitHook&, std::string_view args_json) {
  auto config = start_config(args_json);
  if (!config) co_return std::move(config).take_error();
  auto address = co_await bypass.start(*config);
  if (!address) co_return std::move(address).take_error();
  co_return ordered_json(bypass::address_text(*address));
}

Reply bypass_stop(bypass::Bypass& bypass, const ExitHook&, std::string_view) {
  co_await bypass.stop();
  co_return ordered_json(nullptr);
}

Reply bypass_stats(bypass::Bypass& bypass, const ExitHook&, std::string_view) {
  co_return bypass::stats_json(co_await bypass.stats());
}

Reply bypass_sites(bypass::Bypass& bypass, const ExitHook&, std::string_view) {
  auto list = ordered_json::array();
  for (const auto& site : bypass.sites()) list.push_back(sites::site_json(site));
  co_return list;
}

// `site`: a string, or absent or null for every site.
result<std::optional<std::string>> forget_argument(std::string_view args_json) {
  auto bad = [](std::string_view why) { return fail(invalid_args("site", "bypass_forget_site", why)); };
  // Blank text has to be caught before parsing: an empty document is not valid JSON and would be
  // refused below instead of meaning every site.
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<std::string>{};
  // With exceptions off, a syntax error yields a discarded value, which is neither null nor an
  // object and so ends in the error below.
  const auto args = nlohmann::json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (args.is_null()) return std::optional<std::string>{};
  if (!args.is_object()) return bad("arguments are not a JSON object");
  // Goes back to the raw text because the parsed object keeps one value per key: a text naming
  // `site` twice parses above but is refused here.
  auto raw = commands::member_text(args_json, "site");
  if (!raw) return bad(raw.error_text());
  if (!*raw) return std::optional<std::string>{};
  // Cannot fail on syntax, since member_text has already accepted the whole document this slice
  // comes from.
  const auto value = nlohmann::json::parse(**raw);
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return bad("invalid type: " + std::string(value.type_name()) + ", expected a string");
  return std::optional(value.get<std::string>());
}

Reply bypass_forget_site(bypass::Bypass& bypass, const ExitHook&, std::string_view args_json) {
  auto site = forget_argument(args_json);
  if (!site) co_return std::move(site).take_error();
  co_await bypass.forget_site(std::move(*site));
  co_return ordered_json(nullptr);
}

Reply quit(bypass::Bypass& bypass, const ExitHook& exit, std::string_view) {
  // Stop first, so a desktop proxy the engine applied is put back before exit.
  co_await bypass.stop();
  // An empty hook is allowed: the engine is stopped and the caller gets a null reply.
  if (exit) exit(0);
  co_return ordered_json(nullptr);
}

constexpr std::array<Command, 6> commands{{
    {"bypass_start", bypass_start},
    {"bypass_stop", bypass_stop},
    {"bypass_stats", bypass_stats},
    {"bypass_sites", bypass_sites},
    {"bypass_forget_site", bypass_forget_site},
    {"quit", quit},
}};

}  // namespace

std::span<const Command> table() { return commands; }

const Command* find(std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

// Handlers get the arguments as a view, so the handler is awaited here: this frame, which owns
// args_json, then lives until the handler has finished.
Reply dispatch(bypass::Bypass& bypass, const ExitHook& exit, std::string name, std::string args_json) {
  const Command* command = find(name);
  if (!command) co_return fail("unknown command `" + name + "`");
  co_return co_await command->run(bypass, exit, args_json);
}

}  // namespace halvane::commands
