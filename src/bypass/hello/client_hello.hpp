#pragma once
// A ClientHello of our own, for testing a site: what a browser's first flight
// looks like to an inspector and a server (TLS 1.3 offered, a server name, an
// X25519 key share). The keys are random; the handshake is never finished,
// only the server's first answer is waited for.
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvane::hello {

// One TLS record holding one ClientHello naming `server_name` (1 to 253
// bytes). Random fields come from the system's random source.
std::vector<std::uint8_t> make_client_hello(std::string_view server_name);

}  // namespace halvane::hello
