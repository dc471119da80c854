#pragma once
// The relay of a connection after its first flight, and the connection's end.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "bypass/proxy/io.hpp"
#include "bypass/proxy/placement.hpp"
#include "bypass/proxy/run.hpp"

namespace halvane::proxy {

// Readies the relay of the context behind `ex` while descriptors are at hand;
// false when the system had none. relay() readies it itself when needed.
bool prepare_relay(const boost::asio::any_io_executor& ex);

// Relays both directions until both ended or one failed, then ends the
// connection. Runs on its own, on the sockets' executor (one thread); the
// connection counts as relayed in its context's load while it does.
// `answer`: what the upstream has sent already, passed on to the client first.
void relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream, std::shared_ptr<const Run> run,
           Held answer, LoadTicket load);

}  // namespace halvane::proxy
