#pragma once
// After the handshake: resolve, connect upstream, the success reply, and the
// first flight written in two when the strategy finds a cut.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

// The upstream, ready for the relay. sent_ahead: the client sent bytes behind
// its request before any reply, so its first flight is there to read at once.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> open_tunnel(boost::asio::ip::tcp::socket& client,
                                                                         const ConnectTarget& target, const Run& run,
                                                                         bool sent_ahead);

}  // namespace halvane::proxy
