#pragma once
// Testing a site: the engine's own ClientHello for the host, written with
// each strategy in "auto"'s order on a new connection each, until the server
// answers. Nothing is relayed and the site memory is not changed.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/loop/loop.hpp"
#include "base/result.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/sites/search.hpp"
#include "bypass/sites/sites.hpp"

namespace halvane::proxy {

struct SiteTry {
  std::string strategy;
  bool ok = false;
  std::uint64_t ms = 0;               // connect to answer, or to the block
  std::optional<std::string> reason;  // why it was blocked
};

struct SiteTest {
  std::string host;
  std::uint16_t port = 443;
  std::optional<std::string> winner;  // the first strategy that got an answer
  std::vector<SiteTry> results;
};

nlohmann::ordered_json try_json(const SiteTry& t);
nlohmann::ordered_json site_test_json(const SiteTest& t);

// How long a try waits for the answer: each try but the last, and the last,
// as "auto" waits.
struct SiteTestWaits {
  std::chrono::milliseconds each = sites::try_wait;
  std::chrono::milliseconds last = sites::last_try_wait;
};

// Runs on `loop`, with the run's resolver and pause. Fails with the resolve
// or connect text when not even the first try could be made.
boost::asio::awaitable<result<SiteTest>> test_site(EventLoop& loop, const Run& run, std::string host,
                                                   std::uint16_t port, std::function<void(const SiteTry&)> on_try,
                                                   SiteTestWaits waits = {});

}  // namespace halvane::proxy
