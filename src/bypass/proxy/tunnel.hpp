#pragma once
// After the handshake: resolve, connect upstream, the success reply, and the
// first flight written in two when the strategy finds a cut.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

// Bytes the client sent behind its request before any reply, read with the
// handshake: the start of its first flight, at the front of `bytes`.
struct SentAhead {
  Buffer bytes;
  std::size_t size = 0;
};

// The upstream, ready for the relay.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> open_tunnel(boost::asio::ip::tcp::socket& client,
                                                                         const ConnectTarget& target, const Run& run,
                                                                         SentAhead ahead);

}  // namespace halvane::proxy
