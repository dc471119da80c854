// The product's provider, apart from the client, so that a program which
// loads the client as a module can name the provider without linking TLS.
#include <boost/asio/ip/address.hpp>

#include "bypass/dns/doh_client.hpp"

namespace halvane::dns {

std::vector<boost::asio::ip::tcp::endpoint> DohOptions::provider_servers() {
  using boost::asio::ip::make_address;
  return {{make_address("1.1.1.1"), 443},
          {make_address("1.0.0.1"), 443},
          {make_address("2606:4700:4700::1111"), 443},
          {make_address("2606:4700:4700::1001"), 443}};
}

}  // namespace halvane::dns
