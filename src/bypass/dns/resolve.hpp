#pragma once
// Turning a target host into the one address a connection goes to.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// IP literals are used directly; a name the hosts file (/etc/hosts) lists
// takes its addresses from there, with no lookup; other names go through
// `client` when there is one, otherwise through the system resolver.
// Prefers the first IPv4.
//
// System lookups run on threads of their own, so a name server that never answers holds only the lookups it was asked.
// A caller is answered within 10 s ("lookup for {host} failed: Temporary failure in name resolution" past that), while
// its call may run on until the resolver gives up. Callers of one name share one call. At most 256 calls run at once,
// at most 8 of them for names of one domain (the last two labels, three when the second-last is at most three letters,
// as in example.co.uk), so one domain's stalled names hold 8 threads at most; the others wait in arrival order.
// `timers`: where the deadlines run, a context that never waits on lookups.
boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> resolve(std::string host, std::uint16_t port,
                                                                       std::shared_ptr<DohClient> client,
                                                                       boost::asio::any_io_executor timers);

// The addresses the hosts-file text gives `name` (compared without regard to
// ASCII case), in the file's order. Pure.
std::vector<boost::asio::ip::address> hosts_entries(std::string_view hosts, std::string_view name);

// The domain a name's lookups are counted against (above). Pure.
std::string lookup_domain(std::string_view name);

}  // namespace halvane::dns
