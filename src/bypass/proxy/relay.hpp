#pragma once
// The relay of a connection after its first flight, and the connection's end.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "bypass/proxy/run.hpp"

namespace halvane::proxy {

// Relays both directions until both ended or one failed, then ends the
// connection. Runs on its own, on the sockets' executor (one thread).
void relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream, std::shared_ptr<const Run> run);

}  // namespace halvane::proxy
