#pragma once
// The one controller of the bypass engine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bypass/records.hpp"

namespace halvane::dns {
class DohClient;
}

namespace halvane::bypass {

// Threads: any; start, stop and stats take the engine lock, one at a time.
class Bypass {
 public:
  // Builds a run's DNS-over-HTTPS client.
  using ResolverFactory = std::function<result<std::shared_ptr<dns::DohClient>>(boost::asio::any_io_executor)>;

  // Runs the orphaned desktop-proxy restore synchronously first.
  explicit Bypass(Runtime& runtime);
  // Tests only: `make_resolver` replaces the product's dns::doh_resolver, so a
  // test can point the engine at a local DNS-over-HTTPS server.
  Bypass(Runtime& runtime, ResolverFactory make_resolver);
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;

  // Success: where the proxy listens (127.0.0.1 and the port).
  boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> start(BypassConfig config);
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<BypassStats> stats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address as bypass_start answers it and stats report it: "127.0.0.1:18080".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace halvane::bypass
