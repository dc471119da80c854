// A site the user pinned, or left alone, is written as they chose whatever
// strategy the engine runs with, "auto" included; behind an inspector that
// reassembles the stream, only some ways get through. The engine runs as its
// own process.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;

// One ClientHello through the engine to `target`: whether the server answered.
bool answered(std::uint16_t proxy, std::uint16_t target, const Bytes& hello) {
  Fd c = socks_tunnel(proxy, target);
  if (!c || !send_all(c, hello)) return false;
  return recv_exact(c, AnsweringServer::answer().size()) == AnsweringServer::answer();
}

TEST(site_pins, are_honoured_by_every_strategy) {
  struct Case {
    std::string strategy;
    std::optional<std::string> pin;
    bool through;          // behind the stream inspector
    std::uint64_t splits;  // first flights written in two
  };
  const Case cases[] = {
      {"sni-middle", std::nullopt, false, 1},  // the control: blocked
      {"sni-middle", "tls-record", true, 1},   // the pin wins over the run's strategy
      {"fixed", "oob", true, 1},
      {"auto", "sni-middle", false, 1},  // a pin is kept even where "auto" would have found a way
      {"auto", "direct", false, 0},      // left alone: whole, no cut
  };
  const auto hello = client_hello("blocked.test").bytes;
  AnsweringServer server;
  InspectingWire wire(Inspection::stream, server.port(), "blocked.test");
  for (const auto& c : cases) {
    const std::string name = c.strategy + " pinned " + c.pin.value_or("-");
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(c.strategy, 20)));
    if (c.pin) {
      ASSERT_EQ(engine.call("bypass_site_set", {{"site", "Blocked.TEST"}, {"pin", *c.pin}}),
                (nlohmann::json{{"ok", nullptr}}))
          << name;
    }
    EXPECT_EQ(answered(proxy, wire.port(), hello), c.through) << name;
    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; })) << name;
    const auto stats = engine.stats();
    EXPECT_EQ(stats["split"], c.splits) << name;
    EXPECT_EQ(stats["retries"], 0) << name << ": a pinned site is not searched";
    if (!c.through) {
      EXPECT_EQ(stats["lastError"], "blocked.test: reset right after the ClientHello") << name;
    }
    if (c.pin) {
      const auto sites = engine.call("bypass_sites")["ok"];
      ASSERT_EQ(sites.size(), 1u) << name;
      EXPECT_EQ(sites[0]["site"], "blocked.test");
      EXPECT_EQ(sites[0]["pin"], *c.pin);
    }
  }
}

// "direct" writes the first flight as it came: the server reads it in one
// piece, and a pin survives blocks and restarts until it is cleared.
TEST(site_pins, left_alone_is_written_whole_and_kept) {
  const auto hello = client_hello("alone.test").bytes;
  AnsweringServer server;
  EngineProcess engine;
  auto proxy = port_of(engine.start(loopback_config("sni-middle", 50)));
  ASSERT_EQ(engine.call("bypass_site_set", {{"site", "alone.test"}, {"pin", "direct"}}),
            (nlohmann::json{{"ok", nullptr}}));
  ASSERT_TRUE(answered(proxy, server.port(), hello));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
  EXPECT_EQ(server.received()[0], hello);
  EXPECT_EQ(engine.stats()["split"], 0);

  // Kept across a stop and a start, read back from the file.
  engine.call("bypass_stop");
  proxy = port_of(engine.start(loopback_config("sni-middle", 50)));
  EXPECT_EQ(engine.call("bypass_sites")["ok"][0]["pin"], "direct");
  EXPECT_EQ(engine.call("bypass_site_set", {{"site", "alone.test"}, {"pin", nullptr}}),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(engine.call("bypass_sites")["ok"][0]["pin"].is_null());
  ASSERT_TRUE(answered(proxy, server.port(), hello));
  ASSERT_TRUE(eventually([&] { return engine.stats()["split"] == 1; })) << "back to the run's strategy";

  const std::string site = "invalid args `site` for command `bypass_site_set`: expected a site name";
  const std::string pin = "invalid args `pin` for command `bypass_site_set`: ";
  const std::pair<nlohmann::json, std::string> refused[] = {
      {{{"pin", "direct"}}, site},
      {{{"site", "a b"}, {"pin", "direct"}}, site},
      {{{"site", "a.test"}}, pin + "expected a strategy name, \"direct\" or null"},
      {{{"site", "a.test"}, {"pin", "auto"}},
       pin + "unknown variant `auto`, expected one of `direct`, `sni-middle`, `sni-start`, `fixed`, `tls-record`, "
             "`oob`, `disorder`, `decoy`, `decoy-md5`, `decoy-ttl`"},
  };
  for (const auto& [args, want] : refused)
    EXPECT_EQ(engine.call("bypass_site_set", args), (nlohmann::json{{"err", want}})) << args;
}

}  // namespace
