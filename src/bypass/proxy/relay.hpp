#pragma once
// After the handshake: resolve, connect, reply, split first write, relay.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bypass/proxy/serve.hpp"
#include "bypass/proxy/target.hpp"
#include "bypass/result.hpp"

namespace halvane::proxy {

boost::asio::awaitable<result<void>> connect_and_relay(boost::asio::ip::tcp::socket& client,
                                                       const ConnectTarget& target, const Run& run);

}  // namespace halvane::proxy
