// The command table over a real controller, on the paths that bind no socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/dns/resolve.hpp"
#include "commands/commands.hpp"
#include "support/run_sync.hpp"

namespace {

using halvane::result;

constexpr std::string_view stopped_stats =
    R"({"running":false,"address":null,"systemProxy":false,"systemProxyError":null,"connections":0,)"
    R"("active":0,"split":0,"bytesUp":0,"bytesDown":0,"failures":0,"lastError":null,)"
    R"("retries":0,"autoSites":0,"autoStrategy":null,"refused":0})";

class Commands : public ::testing::Test {
 protected:
  std::string call(std::string name, std::string args) {
    auto r = run_sync(rt.executor(), halvane::commands::dispatch(bypass, exit, std::move(name), std::move(args)));
    return r ? "ok " + r->dump() : "err " + r.error_text();
  }

  halvane::Runtime rt{2, 2};
  // A DNS-over-HTTPS client that cannot be built: a start with doh on ends
  // there, before any socket is bound.
  int resolvers_asked = 0;
  halvane::bypass::Bypass bypass{
      rt,
      [this](boost::asio::any_io_executor) -> result<std::shared_ptr<halvane::dns::DohClient>> {
        ++resolvers_asked;
        return halvane::fail("no client in this test");
      },
      std::nullopt};  // the site memory stays in memory: no file under the real home
  std::vector<int> exits;
  halvane::commands::ExitHook exit = [this](int status) { exits.push_back(status); };
};

TEST_F(Commands, names) {
  std::vector<std::string_view> names;
  for (const auto& c : halvane::commands::table()) {
    EXPECT_EQ(halvane::commands::find(c.name), &c) << c.name;
    names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"bypass_start", "bypass_stop", "bypass_stats", "bypass_sites",
                                                  "bypass_forget_site", "quit"}));
  for (auto name : {"Bypass_start", "bypass_start ", "", "open_url"})
    EXPECT_EQ(halvane::commands::find(name), nullptr) << name;
  EXPECT_EQ(call("bypass_restart", "{}"), "err unknown command `bypass_restart`");
  EXPECT_EQ(call("open_url", "{}"), "err unknown command `open_url`");
}

TEST_F(Commands, never_started_engine) {
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
  EXPECT_EQ(call("bypass_stop", "{}"), "ok null");
  EXPECT_EQ(call("bypass_stop", "{}"), "ok null");
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

TEST_F(Commands, refused_config_never_reaches_the_controller) {
  const std::string prefix = "err invalid args `config` for command `bypass_start`: ";
  struct Case {
    std::string_view name, args, want;
  };
  const Case cases[] = {
      {"string", R"({"config":"fast"})", R"(invalid type: string "fast", expected struct BypassConfig)"},
      {"number", R"({"config":18080})", "invalid type: integer `18080`, expected struct BypassConfig"},
      {"missing doh", R"({"config":{"port":0,"strategy":"fixed","splitDelayMs":0,"systemProxy":false}})",
       "missing field `doh`"},
      {"duplicate inside config",
       R"({"config":{"port":0,"port":1,"strategy":"fixed","splitDelayMs":0,"doh":false,"systemProxy":false}})",
       "duplicate field `port`"},
      {"short array", R"({"config":[0,"fixed",0,false]})",
       "invalid length 4, expected struct BypassConfig with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("bypass_start", std::string(c.args)), prefix + std::string(c.want)) << c.name;
  EXPECT_EQ(resolvers_asked, 0);
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

// Absent, null and empty arguments all mean the defaults, whose doh is on.
TEST_F(Commands, defaults_when_config_is_absent_or_null) {
  for (auto args : {"{}", R"({"config":null})", "", R"({"other":1})"})
    EXPECT_EQ(call("bypass_start", args), "err DoH resolver: no client in this test") << args;
  EXPECT_EQ(resolvers_asked, 4);
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

TEST_F(Commands, quit_stops_then_asks_the_application_to_exit) {
  EXPECT_EQ(call("quit", "{}"), "ok null");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

}  // namespace
