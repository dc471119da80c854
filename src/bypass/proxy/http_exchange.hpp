#pragma once
// One plain HTTP request through the port, after its head went to the target:
// the body, as its framing says, to the target, and nothing after it; the
// target's response to the client, the final head rewritten to say the
// connection ends; then the end of both, the client's last bytes read first
// so that the close does not reset it.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/loop/socket.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

// `ahead`: what the client sent behind its head, read with it. The failure,
// when there was one; a client that goes away is the end, not a failure.
boost::asio::awaitable<std::optional<std::string>> exchange(Socket& client, Socket& upstream, BodyFraming body,
                                                            Held ahead, const Run& run);

}  // namespace halvane::proxy
