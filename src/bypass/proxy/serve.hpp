#pragma once
// The local proxy: the listening socket, its accept loop and one task per
// accepted connection.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bypass/proxy/run.hpp"
#include "bypass/proxy/shutdown.hpp"

namespace halvane::proxy {

// Binds 127.0.0.1:config.port, starts the detached accept loop and returns the
// listening endpoint (the chosen port when 0 was asked).
// Each accepted connection runs where placement.hpp puts it.
result<boost::asio::ip::tcp::endpoint> serve(Runtime& runtime, std::shared_ptr<const Run> run,
                                             ShutdownReceiver shutdown);

}  // namespace halvane::proxy
