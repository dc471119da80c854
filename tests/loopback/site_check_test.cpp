// "Test a site" against the blocking inspectors on loopback: the engine's own
// ClientHello for the host, each strategy in "auto"'s order, until one gets
// through. The host is resolved as the engine resolves it, here over a local
// DNS-over-HTTPS server that sends every name to 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/dns/doh_client.hpp"
#include "commands/commands.hpp"
#include "support/doh_server.hpp"
#include "support/inspector.hpp"
#include "support/run_sync.hpp"
#include "support/servers.hpp"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace rr = dns::testing;
using halvane::testing::DohServer;
using halvane::testing::TestPki;
using test::InspectingWire;
using test::Inspection;

class SiteCheck : public ::testing::Test {
 protected:
  static const TestPki& pki() {
    static const TestPki p = TestPki::make("doh.test");
    return p;
  }

  Runtime rt{2, 1};
  DohServer doh{pki(), 1, [](const DohServer::Request& req) {
                  if (req.type == 28) return DohServer::answer(req, {});
                  return DohServer::answer(req, {rr::a(req.name, "127.0.0.1")});
                }};
  bypass::Bypass engine{rt,
                        [this](asio::any_io_executor ex, const std::vector<std::string>& urls) {
                          dns::DohListOptions o;
                          o.base.trusted_pem = pki().ca_pem;
                          o.addresses = [this](std::string_view, std::uint16_t) { return doh.endpoints(); };
                          return dns::make_doh_list_client(ex, urls, o);
                        },
                        std::nullopt};
  commands::ExitHook exit;

  void start() {
    bypass::BypassConfig config;
    config.port = 0;
    config.systemProxy = false;
    config.splitDelayMs = 30;
    config.dohServers = {"https://doh.test/dns-query"};
    auto address = run_sync(rt.executor(), engine.start(config));
    ASSERT_TRUE(address) << address.error_text();
  }

  // The reply as JSON, and every event it sent before it.
  nlohmann::json call(const nlohmann::json& args, std::vector<nlohmann::json>* events = nullptr) {
    commands::EventSink sink = [events](nlohmann::ordered_json e) {
      if (events) events->push_back(nlohmann::json::parse(e.dump()));
    };
    auto r = run_sync(rt.executor(),
                      commands::dispatch(engine, exit, "bypass_test_site", nlohmann::ordered_json(args), sink));
    if (!r) return {{"error", r.error_text()}};
    return nlohmann::json::parse(r->dump());
  }

  static std::vector<std::string> strategies(const nlohmann::json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["results"]) out.push_back(r["strategy"]);
    return out;
  }
};

// Each inspector lets another strategy through; the test names it, and says
// why each one before it failed.
TEST_F(SiteCheck, names_the_strategy_that_gets_through) {
  test::AnsweringServer server;
  start();
  struct Case {
    Inspection how;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {Inspection::per_packet, {"sni-middle"}},
      {Inspection::stream, {"sni-middle", "tls-record"}},
      {Inspection::joined_records, {"sni-middle", "tls-record", "oob"}},
  };
  for (const auto& c : cases) {
    InspectingWire wire(c.how, server.port(), "blocked.test");
    std::vector<nlohmann::json> events;
    const auto reply = call({{"host", "blocked.test"}, {"port", wire.port()}}, &events);
    ASSERT_TRUE(reply.contains("results")) << reply;
    EXPECT_EQ(reply["host"], "blocked.test");
    EXPECT_EQ(reply["port"], wire.port());
    EXPECT_EQ(reply["winner"], c.tried.back());
    EXPECT_EQ(strategies(reply), c.tried);
    for (std::size_t i = 0; i + 1 < c.tried.size(); ++i) {
      EXPECT_EQ(reply["results"][i]["ok"], false) << c.tried[i];
      EXPECT_EQ(reply["results"][i]["reason"], "reset right after the ClientHello") << c.tried[i];
    }
    EXPECT_EQ(reply["results"].back()["ok"], true);
    EXPECT_TRUE(reply["results"].back()["reason"].is_null());
    // One event per try, in order, each the try's own result.
    ASSERT_EQ(events.size(), c.tried.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      EXPECT_EQ(events[i]["data"], reply["results"][i]);
    }
  }
  // A test changes nothing the engine remembers.
  EXPECT_TRUE(engine.sites().empty());
  EXPECT_EQ(run_sync(rt.executor(), engine.stats()).failures, 0u);
}

TEST_F(SiteCheck, refusals) {
  EXPECT_EQ(call({{"host", "a.test"}}), (nlohmann::json{{"error", "the bypass is not running"}}));
  start();
  const std::string host = "invalid args `host` for command `bypass_test_site`: expected a host name";
  const std::string port = "invalid args `port` for command `bypass_test_site`: expected an integer from 1 to 65535";
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(), host},
      {{{"host", ""}}, host},
      {{{"host", "a b.test"}}, host},
      {{{"host", 5}}, host},
      {{{"host", "a.test"}, {"port", 0}}, port},
      {{{"host", "a.test"}, {"port", "443"}}, port},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(call(args), (nlohmann::json{{"error", want}})) << args;
  // Nothing listens there: no strategy can be tried, and the connect says why.
  const auto closed = test::listen_loopback().second;
  const auto reply = call({{"host", "nobody.test"}, {"port", closed}});
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("connect to nobody.test (127.0.0.1:")) << reply;
}

}  // namespace
}  // namespace halvane
