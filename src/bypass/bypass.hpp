#pragma once
// The one controller of the bypass engine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "bypass/records.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace halvane::dns {
class DohClient;
}

namespace halvane::bypass {

// Threads: any; start, stop and stats take the engine lock, one at a time.
class Bypass {
 public:
  // Builds a run's DNS-over-HTTPS client.
  using ResolverFactory =
      std::function<result<std::shared_ptr<dns::DohClient>>(boost::asio::any_io_executor)>;

  // Runs the orphaned desktop-proxy restore synchronously first.
  explicit Bypass(Runtime& runtime);
  // Tests only: `make_resolver` replaces the product's dns::doh_resolver, so a
  // test can point the engine at a local DNS-over-HTTPS server.
  Bypass(Runtime& runtime, ResolverFactory make_resolver);
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;

  // Success: the listening address text, e.g. "127.0.0.1:18080".
  boost::asio::awaitable<result<std::string>> start(BypassConfig config);
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<BypassStats> stats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::bypass
