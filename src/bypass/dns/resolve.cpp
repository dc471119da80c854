#include "bypass/dns/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace halvane::dns {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

namespace {

using Addresses = std::vector<address>;

// getaddrinfo blocks: it runs on the blocking pool, never on an I/O thread.
result<Addresses> getaddrinfo_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(std::system_category().message(errno));
    return fail(gai_strerror(rc));
  }
  Addresses out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// A mute name server holds getaddrinfo for the resolver's whole timeout times
// its attempts; the caller is answered at this deadline instead, with the
// text the resolver gives for that case, and its call is left to end alone.
constexpr auto system_lookup_deadline = std::chrono::seconds(10);
// Lookups admitted and not yet ended (running on the pool or waiting for a
// thread, including those already answered by the deadline). Beyond this a
// lookup fails at once: stalled ones must not pile up without end.
constexpr int most_system_lookups = 64;
std::atomic<int> system_lookups{0};

std::string timed_out_text() { return gai_strerror(EAI_AGAIN); }

// One system lookup racing its deadline; whichever comes first answers.
// Threads: answer() and the timer run on `strand`; `answered` is also read
// by the pool thread, to skip a call whose caller has gone.
template <class Handler>
struct SystemLookup {
  SystemLookup(Handler h, asio::any_io_executor ex)
      : handler(std::move(h)), strand(asio::make_strand(std::move(ex))), timer(strand) {}

  void answer(result<Addresses> r) {
    if (answered.exchange(true)) return;
    timer.cancel();
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  Handler handler;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> answered{false};
};

asio::awaitable<result<Addresses>> system_lookup(std::string host, std::uint16_t port, asio::thread_pool& blocking,
                                                 asio::any_io_executor timers) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(result<Addresses>)>(
      [&blocking, port, timers](auto handler, std::string host) {
        using Call = SystemLookup<decltype(handler)>;
        auto call = std::make_shared<Call>(std::move(handler), timers);
        if (system_lookups.fetch_add(1, std::memory_order_relaxed) >= most_system_lookups) {
          system_lookups.fetch_sub(1, std::memory_order_relaxed);
          asio::post(call->strand, [call] { call->answer(fail(timed_out_text())); });
          return;
        }
        // Armed before the pool can answer: nothing else touches the timer yet.
        call->timer.expires_after(system_lookup_deadline);
        call->timer.async_wait([call](boost::system::error_code ec) {
          if (!ec) call->answer(fail(timed_out_text()));
        });
        asio::post(blocking, [call, host = std::move(host), port] {
          auto found =
              call->answered.load() ? result<Addresses>(fail(timed_out_text())) : getaddrinfo_blocking(host, port);
          system_lookups.fetch_sub(1, std::memory_order_relaxed);
          asio::post(call->strand, [call, found = std::move(found)]() mutable { call->answer(std::move(found)); });
        });
      },
      asio::use_awaitable, std::move(host));
}

// The first IPv4 address, else the first IPv6 address.
result<tcp::endpoint> choose(const Addresses& found, const std::string& host, std::uint16_t port) {
  auto v4 = std::find_if(found.begin(), found.end(), [](const address& a) { return a.is_v4(); });
  if (v4 != found.end()) return tcp::endpoint(*v4, port);
  auto v6 = std::find_if(found.begin(), found.end(), [](const address& a) { return a.is_v6(); });
  if (v6 != found.end()) return tcp::endpoint(*v6, port);
  return fail("no address for " + host);
}

}  // namespace

asio::awaitable<result<tcp::endpoint>> resolve(std::string host, std::uint16_t port, std::shared_ptr<DohClient> client,
                                               asio::thread_pool& blocking, asio::any_io_executor timers) {
  // No name holds a NUL, and every parser below would read only the part before it.
  if (host.find('\0') != std::string::npos) {
    if (client) co_return fail("DoH lookup for " + host + " failed: name does not exist");
    co_return fail("lookup for " + host + " failed: " + gai_strerror(EAI_NONAME));
  }
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(literal, port);

  if (client) {
    auto found = co_await client->lookup(host);
    if (!found) co_return fail("DoH lookup for " + host + " failed: " + found.error_text());
    co_return choose(*found, host, port);
  }
  auto found = co_await system_lookup(host, port, blocking, std::move(timers));
  if (!found) co_return fail("lookup for " + host + " failed: " + found.error_text());
  co_return choose(*found, host, port);
}

}  // namespace halvane::dns
