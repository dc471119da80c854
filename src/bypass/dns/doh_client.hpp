#pragma once
// The DNS-over-HTTPS client: RFC 8484 POST over HTTP/1.1 keep-alive on TLS,
// with server selection, an answer cache and shared queries in flight.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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

// Builds a client; nothing connects until the first lookup needs it, and that
// lookup sets up the TLS context. Fails when the options are unusable or the
// system's root certificates are missing; roots that are present but cannot be
// loaded fail the lookups instead.
result<std::shared_ptr<DohClient>> make_doh_client(boost::asio::any_io_executor ex, DohOptions options);

}  // namespace halvane::dns
