#pragma once
// After the handshake: resolve, connect upstream, the success reply, and the
// first flight written in two when the strategy finds a cut.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>

#include "base/loop/socket.hpp"
#include "base/result.hpp"
#include "bypass/hello/strategy.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

// The upstream, ready for the relay, and what it has answered so far, which
// the relay passes on to the client first.
struct Upstream {
  Socket socket;
  Held answer;
  bool served = false;  // a plain HTTP request, served whole: nothing is left to relay
};

// `ahead`: bytes the client sent behind its request before any reply, read
// with the handshake: the start of its first flight.
boost::asio::awaitable<result<Upstream>> open_tunnel(Socket& client, const ConnectTarget& target, const Run& run,
                                                     Held ahead);

// The pieces a site test shares with the tunnel: the connect to `ep` (errors
// as a tunnel's), and a first flight written as `strategy` (never "auto")
// writes it; true when it was cut.
boost::asio::awaitable<result<void>> connect_upstream(Socket& up, const ConnectTarget& target,
                                                      const boost::asio::ip::tcp::endpoint& ep);
boost::asio::awaitable<result<bool>> write_with(Socket& up, std::span<const std::uint8_t> data,
                                                hello::SplitStrategy strategy, const bypass::BypassConfig& config);

}  // namespace halvane::proxy
