// Apart from the controller, so that a program naming its own resolver links
// no TLS: the headless engine loads the DNS-over-HTTPS client as a module.
#include "bypass/bypass.hpp"
#include "bypass/dns/resolve.hpp"

namespace halvane::bypass {

Bypass::Bypass(Runtime& runtime) : Bypass(runtime, dns::doh_resolver) {}

}  // namespace halvane::bypass
