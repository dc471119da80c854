#pragma once
// The one controller of the bypass engine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bypass/failures.hpp"
#include "bypass/proxy/site_test.hpp"
#include "bypass/records.hpp"
#include "bypass/sites/sites.hpp"

namespace halvane::dns {
class DohClient;
}

namespace halvane::bypass {

// Threads: any; start, stop and stats take the engine lock, one at a time.
class Bypass {
 public:
  // Builds a run's DNS-over-HTTPS client over the config's server URLs.
  using ResolverFactory = std::function<result<std::shared_ptr<dns::DohClient>>(boost::asio::any_io_executor,
                                                                                const std::vector<std::string>& urls)>;

  // Runs the orphaned desktop-proxy restore synchronously first.
  explicit Bypass(Runtime& runtime);
  // `make_resolver` replaces the product's dns::doh_resolver, so a test can
  // point the engine at a local DNS-over-HTTPS server.
  // `sites_file`: where "auto" keeps what it learns (none: memory only);
  // `timing`: how often it is written while the engine runs.
  Bypass(Runtime& runtime, ResolverFactory make_resolver,
         std::optional<std::filesystem::path> sites_file = sites::default_sites_file(), sites::SaveTiming timing = {});
  // Writes what "auto" learnt since the last save.
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;

  // Success: where the proxy listens (127.0.0.1 and the port).
  boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> start(BypassConfig config);
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<BypassStats> stats();

  // What "auto" remembers, most recently successful first; kept across runs
  // and, in its file, across restarts.
  std::vector<sites::Site> sites() const;
  // One site (its server name, any case), or every site when none is named.
  boost::asio::awaitable<void> forget_site(std::optional<std::string> site);

  // Tries `host` with each strategy of "auto" through the running engine's
  // resolver; fails with "the bypass is not running" when stopped.
  boost::asio::awaitable<result<proxy::SiteTest>> test_site(std::string host, std::uint16_t port,
                                                            std::function<void(const proxy::SiteTry&)> on_try);

  // Sets or clears one site's pin (its server name, any case); on disk when
  // it returns. False when the name cannot be a site.
  boost::asio::awaitable<bool> pin_site(std::string site, std::optional<sites::Pin> pin);

  // The latest failed connections, most recent first; memory only.
  std::vector<Failure> failures() const;
  // The failure list and the whole site memory, its file included.
  boost::asio::awaitable<void> forget_everything();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address as bypass_start answers it and stats report it: "127.0.0.1:18080".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace halvane::bypass
