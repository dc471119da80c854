#pragma once
// The relay of a connection after its first flight, and the connection's end.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "bypass/proxy/run.hpp"

namespace halvane::proxy {

// Relays both directions until both ended or one failed, then ends the
// connection. Runs on its own, on the sockets' executor (one thread).
// Readies the relay of the context behind `ex` while descriptors are at hand;
// false when the system had none. relay() readies it itself when needed.
bool prepare_relay(const boost::asio::any_io_executor& ex);

// How many connections the context behind `ex` relays now; the count lives
// as long as the context. Threads: any (a relaxed atomic).
const std::atomic<std::size_t>& relayed(const boost::asio::any_io_executor& ex);

void relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream, std::shared_ptr<const Run> run);

}  // namespace halvane::proxy
