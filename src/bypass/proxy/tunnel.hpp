#pragma once
// The relay after the first flight: both directions of one connection driven
// by readiness callbacks on the two sockets, so an idle connection keeps no
// coroutine frame and no buffer, only its two sockets and two pending waits.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "bypass/proxy/serve.hpp"

namespace halvane::proxy {

// Takes over the connection: copies each direction until end of stream and
// half-closes the other side, stops both on the first error, then closes both
// sockets and ends the connection's accounting (its bytes, or its failure
// "relay failed: {err}", and `active`). Both sockets must be non-blocking and
// share one strand as their executor.
void start_tunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
                  std::shared_ptr<const Run> run);

}  // namespace halvane::proxy
