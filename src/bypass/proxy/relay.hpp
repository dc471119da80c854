#pragma once
// The stages of a connection after its handshake, and its accounting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "bypass/proxy/serve.hpp"
#include "bypass/proxy/target.hpp"
#include "base/result.hpp"

namespace halvane::proxy {

// Resolve, connect, success reply, first flight (split when asked): the
// upstream, ready for the relay.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> open_tunnel(boost::asio::ip::tcp::socket& client,
                                                                         const ConnectTarget& target,
                                                                         const Run& run);

// Relays both directions until both ended or one failed, then ends the
// connection. Runs on its own, on the sockets' executor (one thread).
void relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
           std::shared_ptr<const Run> run);

// The end of every connection: a failure's text goes to the last error and is
// counted, then the connection stops counting as active.
void end_connection(const std::shared_ptr<const Run>& run, const boost::asio::any_io_executor& ex,
                    std::optional<std::string> failure);

}  // namespace halvane::proxy
