// What each strategy gets past: emulated inspectors on loopback between the
// engine and a server that answers, and "auto" finding, remembering and
// forgetting a way per site. The engine runs as its own process.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <filesystem>
#include <random>

#include "support/engine_process.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

constexpr std::string_view blocked_name = "blocked.test";

std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Two handshake records at the front joined back into one.
Bytes rejoined(const Bytes& b) {
  auto length = [&](std::size_t at) { return (std::size_t{b[at + 3]} << 8) | b[at + 4]; };
  if (b.size() < 10 || b[0] != 0x16) return b;
  const std::size_t second = 5 + length(0);
  if (second + 5 > b.size() || b[second] != 0x16) return b;
  const std::size_t total = length(0) + length(second);
  Bytes out{b[0], b[1], b[2], static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  out.insert(out.end(), b.begin() + 5, b.begin() + static_cast<std::ptrdiff_t>(second));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(second + 5), b.end());
  return out;
}

// A first flight of `size` bytes: the ClientHello, then random bytes.
Bytes flight(const Bytes& hello, std::size_t size) {
  Bytes b = hello;
  std::mt19937 rng(static_cast<unsigned>(size));
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(rng()));
  return b;
}

TEST(inspectors, what_each_strategy_gets_past) {
  struct Case {
    std::string strategy;
    bool per_packet, stream, joined;  // gets past that inspector
  };
  // Loopback has no router, so "disorder"'s first piece arrives first.
  const Case cases[] = {
      {"sni-middle", true, false, false}, {"sni-start", true, false, false}, {"fixed", true, false, false},
      {"tls-record", true, true, false},  {"oob", true, true, true},         {"disorder", true, false, false},
      {"auto", true, true, true},
  };
  const Inspection inspections[] = {Inspection::per_packet, Inspection::stream, Inspection::joined_records};
  const auto hello = client_hello(blocked_name).bytes;
  const auto control = client_hello("allowed.test").bytes;
  AnsweringServer server;
  std::vector<std::unique_ptr<InspectingWire>> wires;
  for (auto how : inspections)
    wires.push_back(std::make_unique<InspectingWire>(how, server.port(), std::string(blocked_name)));

  for (const auto& c : cases) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(c.strategy, 30)));
    const bool want[] = {c.per_packet, c.stream, c.joined};
    for (std::size_t i = 0; i < wires.size(); ++i) {
      const auto before = server.received().size();
      EXPECT_EQ(reached(proxy, wires[i]->port(), hello), want[i]) << c.strategy << " inspector " << i;
      EXPECT_TRUE(reached(proxy, wires[i]->port(), control)) << c.strategy << " control, inspector " << i;
      // What got past reached the server as the client wrote it.
      ASSERT_TRUE(eventually([&] { return server.received().size() == before + (want[i] ? 2 : 1); }))
          << c.strategy << " inspector " << i;
      const auto got = server.received();
      // "tls-record" (and "auto" when it gets through with it) adds one record header.
      const bool reframes = c.strategy == "tls-record" || (c.strategy == "auto" && i == 1);
      for (auto k = before; k < got.size(); ++k) {
        const auto b = reframes ? rejoined(got[k]) : got[k];
        EXPECT_TRUE(b == hello || b == control) << c.strategy << " " << i;
      }
    }
    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; })) << c.strategy;
    const auto stats = engine.stats();
    EXPECT_EQ(stats["split"], 6) << c.strategy;  // every connection cut once, however many tries
    if (c.strategy == "fixed" || c.strategy == "sni-middle") {
      EXPECT_EQ(stats["failures"], 2) << c.strategy;
      EXPECT_EQ(stats["lastError"], "blocked.test: reset right after the ClientHello") << c.strategy;
    }
  }
}

// 1 MiB first flights through an inspector they get past, one of them behind
// a 16 KiB ClientHello: the server's hash is the client's.
TEST(inspectors, the_server_receives_the_clients_bytes_exactly) {
  AnsweringServer server;
  InspectingWire wire(Inspection::joined_records, server.port(), "nothing.blocked");
  const Bytes flights[] = {flight(client_hello("www.example.com").bytes, 1 << 20),
                           flight(client_hello("big.example.com", 16389).bytes, 1 << 20)};
  for (std::string strategy : {"sni-middle", "sni-start", "oob", "disorder", "auto"}) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(strategy, 8)));
    for (const auto& f : flights) {
      const auto before = server.received().size();
      ASSERT_TRUE(reached(proxy, wire.port(), f)) << strategy;
      ASSERT_TRUE(eventually([&] { return server.received().size() == before + 1; })) << strategy;
      const auto got = server.received().back();
      EXPECT_EQ(got.size(), f.size()) << strategy;
      EXPECT_EQ(fnv1a(got), fnv1a(f)) << strategy << " " << f.size();
    }
    EXPECT_EQ(engine.stats()["retries"], 0) << strategy;
  }
}

nlohmann::json sites_of(EngineProcess& engine) { return engine.call("bypass_sites")["ok"]; }

std::uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Only "oob" gets past an inspector that joins records (loopback has no
// router for "disorder"): found on the first connection, then one try each
// time, after a restart too, until the site is forgotten.
TEST(auto_strategy, finds_remembers_and_forgets_the_one_way_past) {
  char tmpl[] = "/tmp/halvane-auto-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path state = tmpl;
  const std::vector<std::string> shared_state{"env", "XDG_STATE_HOME=" + state.string()};
  AnsweringServer server;
  InspectingWire wire(Inspection::joined_records, server.port(), std::string(blocked_name));
  const auto hello = client_hello(blocked_name).bytes;
  auto tries = [&] { return wire.verdicts().size(); };

  const auto t0 = unix_ms();
  {
    EngineProcess engine(shared_state);
    const auto proxy = port_of(engine.start(loopback_config("auto", 8)));
    EXPECT_EQ(engine.stats()["autoStrategy"], nullptr);
    ASSERT_TRUE(reached(proxy, wire.port(), hello));
    EXPECT_EQ(tries(), 3u);  // sni-middle, tls-record: dropped; oob: through
    auto stats = engine.stats();
    EXPECT_EQ(stats["retries"], 2);
    EXPECT_EQ(stats["autoSites"], 1);
    EXPECT_EQ(stats["autoStrategy"], "oob");
    EXPECT_EQ(stats["failures"], 0);
    const auto sites = sites_of(engine);
    ASSERT_EQ(sites.size(), 1u) << sites;
    EXPECT_EQ(sites[0]["site"], "blocked.test");
    EXPECT_EQ(sites[0]["strategy"], "oob");
    EXPECT_EQ(sites[0]["blocked"], 0);
    EXPECT_GE(sites[0]["lastSuccess"].get<std::uint64_t>(), t0);
    EXPECT_LE(sites[0]["lastSuccess"].get<std::uint64_t>(), unix_ms());

    ASSERT_TRUE(reached(proxy, wire.port(), hello));
    EXPECT_EQ(tries(), 4u);
    EXPECT_EQ(engine.stats()["retries"], 2);
    EXPECT_EQ(engine.call("bypass_stop"), (nlohmann::json{{"ok", nullptr}}));
  }
  {
    EngineProcess engine(shared_state);
    EXPECT_EQ(sites_of(engine).size(), 1u);  // before any start
    const auto proxy = port_of(engine.start(loopback_config("auto", 8)));
    ASSERT_TRUE(reached(proxy, wire.port(), hello));
    EXPECT_EQ(tries(), 5u);
    EXPECT_EQ(engine.stats()["retries"], 0);
    EXPECT_EQ(engine.stats()["autoSites"], 1);

    EXPECT_EQ(engine.call("bypass_forget_site", {{"site", "Blocked.TEST"}}), (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(sites_of(engine), nlohmann::json::array());
    EXPECT_EQ(engine.stats()["autoSites"], 0);
    ASSERT_TRUE(reached(proxy, wire.port(), hello));
    EXPECT_EQ(tries(), 8u);  // searched again
    EXPECT_EQ(engine.stats()["retries"], 2);
    EXPECT_EQ(engine.call("bypass_forget_site"), (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(sites_of(engine), nlohmann::json::array());

    // A ClientHello longer than one read is searched for whole.
    const auto big = client_hello(blocked_name, 16389).bytes;
    ASSERT_TRUE(reached(proxy, wire.port(), big));
    EXPECT_EQ(tries(), 11u);
    EXPECT_EQ(engine.stats()["retries"], 4);
    EXPECT_EQ(engine.stats()["bytesUp"], 2 * hello.size() + big.size());
    ASSERT_TRUE(eventually([&] { return !server.received().empty() && server.received().back() == big; }));
  }
  std::filesystem::remove_all(state);
}

// An inspector that never says no: the blocked tries only go silent. The
// search does not wait each one out before the next: "oob", third in the
// order, gets through on the first visit, and the two silent tries are closed
// once it answered. The first visit's time is printed as a figure.
TEST(auto_strategy, finds_the_third_way_past_a_silent_inspector_on_the_first_visit) {
  AnsweringServer server;
  InspectingWire wire(Inspection::joined_records, server.port(), std::string(blocked_name), {}, Blocking::silent);
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("auto", 8)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reached(proxy, wire.port(), client_hello(blocked_name).bytes));
  std::cout << "first visit past a silent inspector, third strategy: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  auto stats = engine.stats();
  EXPECT_EQ(stats["autoStrategy"], "oob");
  EXPECT_EQ(stats["retries"], 2);  // one connection each for sni-middle, tls-record and oob
  EXPECT_EQ(stats["failures"], 0);
  const auto verdicts = wire.verdicts();
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(std::ranges::count_if(verdicts, [](const auto& v) { return v.dropped; }), 2);
  EXPECT_EQ(sites_of(engine)[0]["strategy"], "oob");

  // Remembered: one connection, no extra try.
  ASSERT_TRUE(reached(proxy, wire.port(), client_hello(blocked_name).bytes));
  EXPECT_EQ(wire.verdicts().size(), 4u);
  EXPECT_EQ(engine.stats()["retries"], 2);
}

TEST(auto_strategy, blocked_everywhere_then_forgotten) {
  AnsweringServer server;
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("auto", 0)));
  const auto hello = client_hello("Every.Where.test").bytes;
  ASSERT_TRUE(reached(proxy, server.port(), hello));
  EXPECT_EQ(sites_of(engine)[0]["strategy"], "sni-middle");

  // Not a ClientHello that names a server: written as "sni-middle", no search.
  ASSERT_TRUE(reached(proxy, server.port(), bytes("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(engine.stats()["retries"], 0);
  EXPECT_EQ(engine.stats()["split"], 2);

  server.reset_everything(true);
  for (unsigned blocked : {1u, 2u}) {
    EXPECT_FALSE(reached(proxy, server.port(), hello));
    ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == blocked; }));
    const auto stats = engine.stats();
    EXPECT_EQ(stats["lastError"],
              "every.where.test: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, decoy, "
              "decoy-md5, decoy-ttl, sni-start)");
    EXPECT_EQ(stats["retries"], 7 * blocked);
    const auto sites = sites_of(engine);
    if (blocked == 1) {
      ASSERT_EQ(sites.size(), 1u);
      EXPECT_EQ(sites[0]["blocked"], 1);
      EXPECT_EQ(sites[0]["strategy"], "sni-middle");
    } else {
      EXPECT_EQ(sites, nlohmann::json::array());  // blocked twice in a row: forgotten
    }
  }
  server.reset_everything(false);
  ASSERT_TRUE(reached(proxy, server.port(), hello));
  EXPECT_EQ(sites_of(engine)[0]["blocked"], 0);
}

TEST(auto_strategy, forget_site_refuses_what_is_not_a_name) {
  EngineProcess engine;
  for (const auto& args : {nlohmann::json{{"site", 5}}, nlohmann::json{{"site", nlohmann::json::array()}}}) {
    const auto r = engine.call("bypass_forget_site", args);
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("invalid args `site` for command `bypass_forget_site`: ")) << r;
  }
  EXPECT_EQ(engine.call("bypass_forget_site", {{"site", nullptr}}), (nlohmann::json{{"ok", nullptr}}));
}

}  // namespace
