// Until the DNS-over-HTTPS client is part of the build, a start with doh on
// fails with a clear reason instead of falling back to the system resolver.
#include "bypass/dns/resolve.hpp"

namespace halvane::dns {

result<std::shared_ptr<DohClient>> doh_resolver(boost::asio::any_io_executor) {
  return fail("DNS-over-HTTPS client is not available in this build");
}

}  // namespace halvane::dns
