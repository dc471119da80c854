#pragma once
// The local proxy: the listening socket, its accept loop and one task per
// accepted connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "bypass/dns/resolve.hpp"
#include "bypass/proxy/shutdown.hpp"
#include "bypass/records.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bypass/text_slot.hpp"

namespace halvane::proxy {

// What the accept loop and every connection task of one run share.
// Threads: any; nothing in it changes once the run has started.
struct Run {
  bypass::BypassConfig config;
  std::shared_ptr<bypass::ProxyCounters> counters;
  std::shared_ptr<bypass::TextSlot> last_error;  // the latest connection failure
  std::shared_ptr<dns::DohClient> resolver;      // none: the system resolver
  boost::asio::thread_pool* blocking = nullptr;  // for system lookups
};

// Binds 127.0.0.1:config.port, starts the detached accept loop and returns the
// listening address text ("127.0.0.1:PORT", the chosen port when 0 was asked).
// Each accepted connection runs on the runtime's next connection context.
result<std::string> serve(Runtime& runtime, std::shared_ptr<const Run> run, ShutdownReceiver shutdown);

// One accepted connection up to the relay: the handshake, the upstream
// connection and the first flight. The upstream, or the error text.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> handle(boost::asio::ip::tcp::socket& client,
                                                                    const Run& run);

}  // namespace halvane::proxy
