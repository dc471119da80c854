// The command table over a real controller, on the paths that bind no socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/dns/resolve.hpp"
#include "commands/commands.hpp"
#include "commands/settings.hpp"
#include "support/environment.hpp"
#include "support/run_sync.hpp"

namespace {

using halvane::result;

constexpr std::string_view stopped_stats =
    R"({"running":false,"address":null,"systemProxy":false,"systemProxyError":null,"connections":0,)"
    R"("active":0,"split":0,"bytesUp":0,"bytesDown":0,"failures":0,"lastError":null,)"
    R"("retries":0,"autoSites":0,"autoStrategy":null,"refused":0,"lastErrorAt":null,"lastErrorCause":null,)"
    R"("okSites":0,"failedSites":0,"startError":null})";

class Commands : public ::testing::Test {
 protected:
  // The arguments parsed once, as the bridge and the engine tool parse them;
  // no text at all is no arguments.
  std::string call(std::string name, std::string_view args) {
    auto parsed = args.empty() ? result<nlohmann::ordered_json>(nullptr) : halvane::parse_strict(args);
    if (!parsed) return "err " + parsed.error_text();
    auto r = run_sync(rt.executor(), halvane::commands::dispatch(bypass, exit, std::move(name), std::move(*parsed)));
    return r ? "ok " + r->dump() : "err " + r.error_text();
  }

  halvane::Runtime rt{2, 2};
  // A DNS-over-HTTPS client that cannot be built: a start with doh on ends
  // there, before any socket is bound.
  int resolvers_asked = 0;
  halvane::bypass::Bypass bypass{
      rt,
      [this](boost::asio::any_io_executor,
             const std::vector<std::string>&) -> result<std::shared_ptr<halvane::dns::DohClient>> {
        // Counted before failing, so a test can tell a start that got this far from one refused
        // earlier.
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
  EXPECT_EQ(names,
            (std::vector<std::string_view>{
                "bypass_start", "bypass_stop", "bypass_stats", "bypass_sites", "bypass_forget_site", "bypass_failures",
                "bypass_site_set", "bypass_test_site", "port_free", "settings_get", "settings_set", "panic", "quit"}));
  for (auto name : {"Bypass_start", "bypass_start ", "", "open_url"})
    EXPECT_EQ(halvane::commands::find(name), nullptr) << name;
  EXPECT_EQ(call("bypass_restart", "{}"), "err unknown command `bypass_restart`");
  EXPECT_EQ(call("open_url", "{}"), "err unknown command `open_url`");
}

// Stopping with nothing running succeeds, also twice in a row, and leaves the stats as they were.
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
      {"short array", R"({"config":[0,"fixed",0,false]})",
       "invalid length 4, expected struct BypassConfig with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("bypass_start", c.args), prefix + std::string(c.want)) << c.name;
  EXPECT_EQ(resolvers_asked, 0);
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

// Absent, null and empty arguments all mean the defaults, whose doh is on;
// the failed start is kept for the status.
TEST_F(Commands, defaults_when_config_is_absent_or_null) {
  for (auto args : {"{}", R"({"config":null})", "", R"({"other":1})"})
    EXPECT_EQ(call("bypass_start", args), "err DoH resolver: no client in this test") << args;
  EXPECT_EQ(resolvers_asked, 4);
  auto stats = nlohmann::json::parse(call("bypass_stats", "{}").substr(3));
  EXPECT_EQ(stats["running"], false);
  EXPECT_EQ(stats["startError"], "DoH resolver: no client in this test");
}

TEST_F(Commands, a_fresh_engine_has_no_failures) { EXPECT_EQ(call("bypass_failures", "{}"), "ok []"); }

TEST_F(Commands, panic_stops_forgets_and_exits) {
  EXPECT_EQ(call("panic", "{}"), "ok null");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(call("bypass_failures", "{}"), "ok []");
}

// The site memory holds the names the user reached: panic leaves no file of it.
TEST(Panic, removes_the_site_memory_file) {
  char tmpl[] = "/tmp/halvane-panic-test-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  const auto file = root / "sites.json";
  std::ofstream(file) << halvane::sites::encode_sites(
      {{"reached.test", halvane::hello::SplitStrategy::oob, 1767225600000, 0}});
  halvane::Runtime rt{2, 2};
  {
    halvane::bypass::Bypass bypass{rt, halvane::dns::doh_resolver, file};
    ASSERT_EQ(bypass.sites().size(), 1u);
    std::vector<int> exits;
    halvane::commands::ExitHook exit = [&](int status) { exits.push_back(status); };
    auto r =
        run_sync(rt.executor(), halvane::commands::dispatch(bypass, exit, "panic", nlohmann::ordered_json::object()));
    EXPECT_TRUE(r) << r.error_text();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(bypass.sites().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Nor does the engine's end write one back.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(root);
}

// A port held by another socket is taken, and the suggestion can be bound.
TEST_F(Commands, port_free) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  auto taken = nlohmann::json::parse(call("port_free", "{\"port\":" + std::to_string(port) + "}").substr(3));
  EXPECT_EQ(taken["free"], false);
  ASSERT_TRUE(taken["suggestion"].is_number()) << taken;
  EXPECT_NE(taken["suggestion"].get<int>(), port);
  ::close(held);
  EXPECT_EQ(call("port_free", "{\"port\":" + std::to_string(port) + "}"), R"(ok {"free":true,"suggestion":null})");

  const std::string refused = "err invalid args `port` for command `port_free`: expected an integer from 0 to 65535";
  for (auto args : {"{}", R"({"port":65536})", R"({"port":-1})", R"({"port":"80"})"})
    EXPECT_EQ(call("port_free", args), refused) << args;
}

class SettingsCommands : public Commands {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-settings-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    env.set("XDG_CONFIG_HOME", root.string());
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path file() const { return root / "halvane" / "settings.json"; }

  std::filesystem::path root;
  halvane::test::ScopedEnv env;
};

TEST_F(SettingsCommands, a_new_install) {
  const auto got = nlohmann::json::parse(call("settings_get", "{}").substr(3));
  EXPECT_EQ(got["mode"], "bypass");
  EXPECT_EQ(got["startBypass"], false);
  EXPECT_EQ(got["bypass"]["strategy"], "auto");
  EXPECT_EQ(got["bypass"]["dohServers"].size(), 4u);
  EXPECT_TRUE(got["window"].is_null());
  EXPECT_FALSE(std::filesystem::exists(file())) << "reading writes nothing";
}

// What is given replaces, what is not given stays, and the page cannot set the window.
TEST_F(SettingsCommands, set_keeps_what_it_is_not_given) {
  halvane::settings::Settings stored;
  stored.window = halvane::settings::WindowSize{500, 700};
  ASSERT_TRUE(halvane::settings::save(file(), stored));

  EXPECT_EQ(call("settings_set", R"({"settings":{"mode":"tunnel","window":{"width":1,"height":1}}})"), "ok null");
  EXPECT_EQ(call("settings_set",
                 R"({"settings":{"startBypass":true,)"
                 R"("bypass":{"port":0,"strategy":"oob","splitDelayMs":3,"doh":false,"systemProxy":false}}})"),
            "ok null");
  const auto got = nlohmann::json::parse(call("settings_get", "{}").substr(3));
  EXPECT_EQ(got["mode"], "tunnel");
  EXPECT_EQ(got["startBypass"], true);
  EXPECT_EQ(got["bypass"]["strategy"], "oob");
  EXPECT_EQ(got["bypass"]["port"], 0);
  EXPECT_EQ(got["window"], nlohmann::json({{"width", 500}, {"height", 700}}));
}

TEST_F(SettingsCommands, refused_settings_change_nothing) {
  const std::string prefix = "err invalid args `settings` for command `settings_set`: ";
  struct Case {
    std::string_view name, args, want;
  };
  const Case cases[] = {
      {"no settings", "{}", "expected an object of settings"},
      {"mode", R"({"settings":{"mode":"vpn"}})", R"(mode: expected "bypass" or "tunnel")"},
      {"startBypass", R"({"settings":{"startBypass":1}})", "startBypass: expected a boolean"},
      {"a partial config", R"({"settings":{"bypass":{"port":1}}})", "bypass: missing field `strategy`"},
      {"a strategy in capitals",
       R"({"settings":{"bypass":{"port":1,"strategy":"AUTO","splitDelayMs":8,"doh":true,"systemProxy":true}}})",
       "bypass: unknown variant `AUTO`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`, "
       "`disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`"},
      {"language", R"({"settings":{"language":""}})", "language: expected a language tag or null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("settings_set", c.args), prefix + std::string(c.want)) << c.name;
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsCommands, a_file_that_cannot_be_read_is_kept_aside) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"mode":"tunnel","startBypass":"yes"})";
  const auto got = nlohmann::json::parse(call("settings_get", "{}").substr(3));
  EXPECT_EQ(got["mode"], "bypass") << "the defaults, not half of the file";
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    aside += e.path().filename().string().starts_with("settings.json.corrupt-");
  EXPECT_EQ(aside, 1);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsCommands, a_folder_that_cannot_be_made_is_named) {
  std::ofstream(root / "halvane") << "a file where the folder goes";
  const auto r = call("settings_set", R"({"settings":{"mode":"tunnel"}})");
  EXPECT_TRUE(r.starts_with("err cannot write the settings `" + file().string() + "`: create the folder: ")) << r;
}

TEST_F(Commands, quit_stops_then_asks_the_application_to_exit) {
  EXPECT_EQ(call("quit", "{}"), "ok null");
  // Comparing the whole vector checks that the hook ran exactly once, with status 0.
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(call("bypass_stats", "{}"), "ok " + std::string(stopped_stats));
}

}  // namespace
