#include "bypass/proxy/site_test.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/loop/deadline.hpp"
#include "base/loop/socket.hpp"
#include "bypass/dns/resolve.hpp"
#include "bypass/hello/client_hello.hpp"
#include "bypass/proxy/decoy.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/tunnel.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The server's first bytes within `limit`, as a try of "auto" waits for them;
// none when they came, else the reason, worded as a connection's would be.
asio::awaitable<std::optional<std::string>> answer_within(Socket& up, std::chrono::milliseconds limit) {
  Deadline deadline(up, limit, Deadline::OnExpiry::cancel);
  std::array<std::uint8_t, 512> first;
  auto [ec, n] = co_await receive_some(up, asio::buffer(first));
  if (n > 0) co_return std::nullopt;
  if (deadline.expired()) co_return "no answer to the ClientHello within " + std::to_string(limit.count()) + " ms";
  co_return std::string("reset right after the ClientHello");
}

}  // namespace

nlohmann::ordered_json try_json(const SiteTry& t) {
  using json = nlohmann::ordered_json;
  return {{"strategy", t.strategy}, {"ok", t.ok}, {"ms", t.ms}, {"reason", t.reason ? json(*t.reason) : json(nullptr)}};
}

nlohmann::ordered_json site_test_json(const SiteTest& t) {
  using json = nlohmann::ordered_json;
  json results = json::array();
  for (const auto& r : t.results) results.push_back(try_json(r));
  return {{"host", t.host},
          {"port", t.port},
          {"winner", t.winner ? json(*t.winner) : json(nullptr)},
          {"results", std::move(results)}};
}

asio::awaitable<result<SiteTest>> test_site(EventLoop& loop, const Run& run, std::string host, std::uint16_t port,
                                            std::function<void(const SiteTry&)> on_try, SiteTestWaits waits) {
  auto address = co_await dns::resolve(host, port, run.resolver, run.io);
  if (!address) co_return std::move(address).take_error();
  const auto hello = hello::make_client_hello(host);
  ConnectTarget target;
  target.host = host;
  target.port = port;
  const auto order = sites::search_order(std::nullopt);
  SiteTest out{host, port, std::nullopt, {}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SiteTry t;
    t.strategy = std::string(hello::to_string(order[i]));
    Socket up(loop);
    const auto started = Clock::now();
    if (auto r = co_await connect_upstream(up, target, *address); !r) {
      // The address itself is out of reach: no strategy can tell anything.
      if (i == 0) co_return std::move(r).take_error();
      t.reason = r.error_text();
    } else if (auto cut = co_await write_with(up, hello, order[i], run.config); !cut) {
      t.reason = cut.error_text();
    } else {
      t.reason = co_await answer_within(up, i + 1 == order.size() ? waits.last : waits.each);
      // An answer to the decoy says nothing of the site's own hello.
      if (!t.reason && hello::is_decoy(order[i]) && decoy_reached_server(up))
        t.reason = "the decoy reached the server";
    }
    t.ok = !t.reason;
    t.ms = ms_since(started);
    if (on_try) on_try(t);
    out.results.push_back(t);
    if (t.ok) {
      out.winner = t.strategy;
      break;
    }
  }
  co_return out;
}

}  // namespace halvane::proxy
