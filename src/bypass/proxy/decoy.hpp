#pragma once
// "decoy": before the real first flight, a copy that names a harmless server
// goes out in the same sequence range, where an inspector that keeps the first
// copy of each byte reads it and the server never does. It leaves with a short
// hop limit (it dies past the inspector) and a TCP MD5 signature the server
// does not expect (its stack drops it); either is enough. The copy is sent
// from a page of our own that the socket references rather than copies
// (vmsplice, then splice), so once the page holds the real bytes the kernel's
// resend carries them; the last byte, sent plainly afterwards, makes the
// server acknowledge past the gap, which asks for that resend at once.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/loop/socket.hpp"
#include "base/result.hpp"

namespace halvane::proxy {

// Past the inspectors near a user, short of most servers.
inline constexpr int decoy_hop_limit = 8;

// What makes the decoy die before the server: a hop limit (0: the socket's
// own), an MD5 signature, or both.
struct DecoyForm {
  int hops = decoy_hop_limit;
  bool md5 = true;
};

// Writes `data` (a first flight that names a server, at least 2 bytes) after
// its decoy; `cut` splits the decoy's two segments, and the real bytes take
// the page after `pause_ms` (at least 1). An error when the form's tricks
// cannot be set on this socket (both forms: neither can), or when the server
// took the decoy already.
boost::asio::awaitable<result<void>> write_decoy(Socket& up, std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> decoy, std::size_t cut,
                                                 std::uint64_t pause_ms, DecoyForm form = {});

// After the server's answer: whether it took the decoy, i.e. nothing of the
// first flight was ever resent. That connection carries the wrong bytes.
bool decoy_reached_server(const Socket& up);

// Ends the connection with a reset, so a server that took the decoy does not
// wait for more.
void reset_connection(Socket& up);

}  // namespace halvane::proxy
