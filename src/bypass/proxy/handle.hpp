#pragma once
// One accepted connection up to the relay: the handshake (SOCKS5 or HTTP
// CONNECT, within its deadline), then the tunnel.
#include <boost/asio/awaitable.hpp>

#include "base/loop/socket.hpp"
#include "base/result.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/tunnel.hpp"

namespace halvane::proxy {

// The upstream, ready for the relay, or the error text. `client` comes with
// TCP_NODELAY on, inherited from the listener.
boost::asio::awaitable<result<Upstream>> handle(Socket& client, const Run& run);

}  // namespace halvane::proxy
