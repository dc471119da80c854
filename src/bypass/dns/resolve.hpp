#pragma once
// Turning a target host into the one address a connection goes to.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvane::dns {

// A DNS-over-HTTPS client shared by every connection of one engine run.
// Threads: any, concurrently. lookup() returns the addresses in answer order
// (A and AAAA combined), or a short human error text such as
// "request timed out" or "name does not exist".
class DohClient {
 public:
  virtual ~DohClient() = default;
  virtual boost::asio::awaitable<result<std::vector<boost::asio::ip::address>>> lookup(std::string host) = 0;
};

// Builds the product's client over the config's server URLs. Fails only when
// the client cannot be built; the controller reports "DoH resolver: {err}".
result<std::shared_ptr<DohClient>> doh_resolver(boost::asio::any_io_executor ex, const std::vector<std::string>& urls);

// IP literals are used directly; names go through `client` when there is one,
// otherwise through the system resolver on `blocking`. Prefers the first IPv4.
// A system lookup answers within 10 s ("lookup for {host} failed: Temporary
// failure in name resolution" past that), and at most 64 are admitted at once
// (running or waiting for a thread); beyond that one fails at once, alike.
// `timers`: where that deadline runs, a context that never waits on lookups.
boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> resolve(std::string host, std::uint16_t port,
                                                                       std::shared_ptr<DohClient> client,
                                                                       boost::asio::thread_pool& blocking,
                                                                       boost::asio::any_io_executor timers);

}  // namespace halvane::dns
