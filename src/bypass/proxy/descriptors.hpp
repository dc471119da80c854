#pragma once
// The process's descriptor budget: connections may use all of it but a
// reserve, which stays for the engine's own needs (DNS-over-HTTPS
// connections, the gsettings pipes, relay pipes).
#include <cstddef>

namespace halvane::proxy {

// Raises the soft descriptor limit to the hard limit and sizes the reserve
// from the result, with room for the next start's `listeners` besides.
// Safe to call at every start.
void raise_descriptor_limit(std::size_t listeners);

// True when `fd` is numbered inside the reserve. Descriptors are handed out
// lowest first, so this means nearly all of them are taken.
bool in_reserve(int fd);

}  // namespace halvane::proxy
