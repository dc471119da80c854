#pragma once
// The one controller of the bypass engine.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "bypass/records.hpp"
#include "bypass/result.hpp"
#include "bypass/runtime.hpp"

namespace halvane::bypass {

class Bypass {
 public:
  // Runs the orphaned desktop-proxy restore synchronously first.
  explicit Bypass(Runtime& runtime);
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
