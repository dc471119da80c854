#pragma once
// The DNS-over-HTTPS client: RFC 8484 POST over HTTP/1.1 keep-alive on TLS,
// with server selection, an answer cache and shared queries in flight.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bypass/dns/resolve.hpp"

namespace halvane::dns {

// How a client reaches its provider. The defaults are the product's: Cloudflare
// at its published addresses, trusted through the system's root certificates.
// Only tests change them.
struct DohOptions {
  std::vector<boost::asio::ip::tcp::endpoint> servers = provider_servers();
  std::string host = "cloudflare-dns.com";  // TLS server name, checked name, HTTP Host
  std::string path = "/dns-query";
  std::string trusted_pem;                  // tests only; empty: the system's roots
  std::chrono::milliseconds timeout{5000};  // per attempt
  int attempts = 2;
  std::size_t pool_size = 4;  // keep-alive connections per server
  std::size_t cache_entries = 8192;
  std::chrono::seconds negative_ttl_cap{300};

  static std::vector<boost::asio::ip::tcp::endpoint> provider_servers();
};

// One server of a list, from its URL https://HOST[:PORT][/PATH]: HOST as
// written (brackets dropped from an IPv6 address), PORT 443 and PATH
// "/dns-query" when absent.
struct DohUrl {
  std::string host;
  std::uint16_t port = 443;
  std::string path = "/dns-query";
  bool operator==(const DohUrl&) const = default;
};
result<DohUrl> parse_doh_url(std::string_view url);

// The published addresses of the well-known providers' hosts (Cloudflare,
// Quad9, Google, AdGuard), at `port`; none for any other host.
std::vector<boost::asio::ip::tcp::endpoint> known_addresses(std::string_view host, std::uint16_t port);

// How the product's resolver reaches the servers of a list: `base` gives the
// timeouts and roots, the URL the host and path of each. Tests replace the
// addresses and the roots.
struct DohListOptions {
  DohOptions base;
  std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string_view host, std::uint16_t port)> addresses =
      known_addresses;
};

// A client over `urls`, asked in order: a server that cannot be reached (no
// connection, TLS, HTTP or answer errors, timeouts) hands the lookup to the
// next; an answer, "name does not exist" included, ends it. The server that
// answered last is asked first next time. A host that is neither an address
// nor known is looked up with the system resolver when first needed.
// With one URL the errors are that server's own; with more, one text names
// each server tried: "every DNS-over-HTTPS server failed: HOST: ERR; …".
result<std::shared_ptr<DohClient>> make_doh_list_client(boost::asio::any_io_executor ex,
                                                        const std::vector<std::string>& urls,
                                                        DohListOptions options = {});

// Builds a client; nothing connects until the first lookup needs it, and that
// lookup sets up the TLS context. Fails when the options are unusable or the
// system's root certificates are missing; roots that are present but cannot be
// loaded fail the lookups instead.
result<std::shared_ptr<DohClient>> make_doh_client(boost::asio::any_io_executor ex, DohOptions options);

}  // namespace halvane::dns
