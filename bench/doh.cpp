// DNS-over-HTTPS client figures against the loopback test server: uncached
// lookups (and the TLS handshakes they cost) and cached lookups. Prints only.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "bypass/dns/doh_client.hpp"
#include "support/doh_server.hpp"

namespace asio = boost::asio;
using namespace halvane;
using halvane::testing::DohServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int names = 1000;
constexpr int cached_rounds = 200;  // 200,000 cached lookups

// Both passes build their names here, so the second asks for exactly the names the first resolved:
// name(7) is "h7.bench.test".
std::string name(int i) { return "h" + std::to_string(i) + ".bench.test"; }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const auto pki = testing::TestPki::make("doh.test");
  // Type 1 is an A query; every other type gets the AAAA record.
  DohServer server(pki, 4, [](const DohServer::Request& req) {
    if (req.type == 1) return DohServer::answer(req, {dns::testing::a(req.name, "10.0.0.1")});
    return DohServer::answer(req, {dns::testing::aaaa(req.name, "2001:db8::1")});
  });
  Runtime rt(4, 1);
  dns::DohOptions o;
  o.servers = server.endpoints();
  o.host = "doh.test";
  o.trusted_pem = pki.ca_pem;
  auto made = dns::make_doh_client(rt.executor(), o);
  if (!made) {
    std::fprintf(stderr, "cannot build the client: %s\n", made.error_text().c_str());
    return 1;
  }
  auto client = *made;

  auto t0 = Clock::now();
  // Each name is distinct and the client is new, so no lookup can reuse an earlier answer. All are
  // spawned before the first wait, so they overlap.
  std::vector<std::future<bool>> all;
  for (int i = 0; i < names; ++i)
    all.push_back(asio::co_spawn(
        rt.executor(), [client, i]() -> asio::awaitable<bool> { co_return (co_await client->lookup(name(i))).ok(); },
        asio::use_future));
  int failed = 0;
  // The order matters: get() runs only on a ready future, so a lookup that times out counts as one
  // failure instead of blocking. The 60 s applies to each wait in turn, not to the whole batch.
  for (auto& f : all) failed += f.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !f.get();
  double uncached_ms = ms_since(t0);
  std::printf("uncached: %d concurrent names in %.1f ms (%.0f lookups/s), %d failed\n", names, uncached_ms,
              names / uncached_ms * 1000, failed);
  std::printf("          %zu queries, %zu TLS handshakes (pool size %zu)\n", server.requests(), server.handshakes(),
              o.pool_size);

  auto cached = asio::co_spawn(
      rt.executor(),
      [client]() -> asio::awaitable<double> {
        std::vector<std::string> hosts;
        // Built before the clock starts, so making the strings is not timed.
        for (int i = 0; i < names; ++i) hosts.push_back(name(i));
        auto t = Clock::now();
        int misses = 0;
        // One coroutine awaits the lookups one after another, so the time divided by their number
        // is the cost of a single lookup.
        for (int r = 0; r < cached_rounds; ++r)
          for (const auto& h : hosts) misses += !(co_await client->lookup(h)).ok();
        double ms = ms_since(t);
        // Counts failed lookups, not cache misses; a rise in the server's query count would show
        // those.
        if (misses) std::printf("cached: %d lookups failed\n", misses);
        co_return ms;
      },
      asio::use_future);
  if (cached.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::printf("cached: did not finish within 120 s\n");
    return 1;
  }
  double cached_ms = cached.get();
  const double n = double(names) * cached_rounds;
  // For example, 200,000 lookups in 100 ms give 0.500 us each and 2,000,000 lookups/s.
  std::printf("cached:   %.0f lookups in %.1f ms: %.3f us per lookup (%.0f lookups/s), queries still %zu\n", n,
              cached_ms, cached_ms * 1000 / n, n / cached_ms * 1000, server.requests());
  return 0;
}
