#pragma once
// After the handshake: resolve, connect, reply, split first write, then the
// hand-over to the tunnel.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bypass/proxy/serve.hpp"
#include "bypass/proxy/target.hpp"
#include "bypass/result.hpp"

namespace halvane::proxy {

// On success the tunnel owns both sockets (`client` is left closed) and ends
// the connection.
boost::asio::awaitable<result<void>> connect_and_relay(boost::asio::ip::tcp::socket& client,
                                                       const ConnectTarget& target,
                                                       const std::shared_ptr<const Run>& run);

}  // namespace halvane::proxy
