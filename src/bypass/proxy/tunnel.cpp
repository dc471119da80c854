#include "bypass/proxy/tunnel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

#include "bypass/dns/resolve.hpp"
#include "bypass/hello/hello.hpp"
#include "bypass/proxy/deadline.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/refusal.hpp"
#include "bypass/proxy/socks.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto first_flight_wait = std::chrono::milliseconds(400);
constexpr auto connect_time_limit = std::chrono::seconds(30);
// A thousand years: beyond any real pause, and small enough that the timer's
// expiry (now + pause, in nanoseconds) cannot overflow.
constexpr std::uint64_t longest_pause_ms = 1000ull * 365 * 24 * 60 * 60 * 1000;
constexpr auto relaxed = std::memory_order_relaxed;

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

// The socket's own connect, then a wait for its outcome: Asio's connect asks
// poll() once more before it reads the outcome.
asio::awaitable<boost::system::error_code> connect(tcp::socket& up, const tcp::endpoint& ep) {
  const int fd = up.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return boost::system::error_code{};
  if (errno != EINPROGRESS && errno != EINTR)
    co_return boost::system::error_code(errno, boost::system::system_category());
  auto [wec] = co_await up.async_wait(tcp::socket::wait_write, use_tuple);
  if (wec) co_return wec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return boost::system::error_code(err, boost::system::system_category());
}

// `why`: the refusal the client gets when this fails.
asio::awaitable<result<void>> open_upstream(tcp::socket& up, const ConnectTarget& target, const tcp::endpoint& ep,
                                            Refusal& why) {
  auto failed = [&](const boost::system::error_code& ec) {
    why = refusal(FailedStep::connect, ec.value());
    return fail("connect to " + target.host + " (" + endpoint_text(ep) + ") failed: " + io_text(ec));
  };
  // Never bound to a local address first: the kernel picks the source port at connect.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && in_reserve(fd)) {
    ::close(fd);
    fd = -1;
    errno = EMFILE;
  }
  if (fd < 0) co_return failed({errno, boost::system::system_category()});
  boost::system::error_code ec;
  up.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return failed(ec);
  }
  // Opened non-blocking: Asio need not switch the mode itself.
  mark_non_blocking(up);
  {
    Deadline deadline(up, connect_time_limit, Deadline::OnExpiry::cancel);
    auto cec = co_await connect(up, ep);
    if (deadline.expired()) co_return failed(asio::error::timed_out);
    if (cec) co_return failed(cec);
  }
  up.set_option(tcp::no_delay(true), ec);
  if (ec) {
    why = refusal(FailedStep::local);
    co_return fail("nodelay failed: " + io_text(ec));
  }
  co_return success();
}

// One read of at most 8192 bytes, waiting at most 400 ms; 0 when nothing came.
// A client that waits for the reply has sent nothing yet: wait before reading.
// Bytes it sent ahead are the start; what else it sent with them is taken
// without waiting.
asio::awaitable<result<std::size_t>> read_first_flight(tcp::socket& client, std::uint8_t* buf, std::size_t ahead) {
  if (ahead > 0) {
    boost::system::error_code ec;
    const std::size_t n =
        ahead < buffer_size ? client.read_some(asio::buffer(buf + ahead, buffer_size - ahead), ec) : 0;
    if (ec && ec != asio::error::would_block && ec != asio::error::eof)
      co_return fail("read from client failed: " + io_text(ec));
    co_return ahead + (ec ? 0 : n);
  }
  std::optional<Deadline> timer;
  for (bool read_now = false;; read_now = true) {
    if (read_now) {
      boost::system::error_code ec;
      std::size_t n = client.read_some(asio::buffer(buf, buffer_size), ec);
      if (ec == asio::error::eof) co_return 0;
      if (!ec) co_return n;
      if (ec != asio::error::would_block) co_return fail("read from client failed: " + io_text(ec));
    }
    if (!timer) timer.emplace(client, first_flight_wait, Deadline::OnExpiry::cancel);
    if (timer->expired()) co_return 0;
    auto [wec] = co_await client.async_wait(tcp::socket::wait_read, use_tuple);
    if (wec && timer->expired()) co_return 0;
    if (wec) co_return fail("read from client failed: " + io_text(wec));
  }
}

// A record's header and its part of the body go out in one write.
asio::awaitable<boost::system::error_code> write_record(tcp::socket& s, const std::array<asio::const_buffer, 2>& b) {
  auto [ec, n] = co_await asio::async_write(s, b, use_tuple);
  co_return ec;
}

// Writes the first flight, cut in two with a pause between when the strategy
// finds a cut; "tls-record" makes the two pieces two TLS records.
asio::awaitable<result<void>> write_first_flight(tcp::socket& up, std::span<const std::uint8_t> data, const Run& run) {
  auto& counters = *run.counters;
  const auto strategy = run.config.strategy;
  const auto records = strategy == hello::SplitStrategy::tls_record ? hello::split_record(data) : std::nullopt;
  const auto cut = records ? std::optional(records->cut) : hello::split_offset(data, strategy);
  const std::size_t k = cut.value_or(data.size());
  std::array<asio::const_buffer, 2> head{asio::buffer(data.data(), k)};
  std::array<asio::const_buffer, 2> tail{asio::buffer(data.data() + k, data.size() - k)};
  if (records) {
    constexpr auto h = hello::RecordSplit::header_size;
    head = {asio::buffer(records->head_header), asio::buffer(data.data() + h, k - h)};
    tail = {asio::buffer(records->tail_header), tail[0]};
  }
  // Only records carry a second buffer: the plain cuts keep the one-buffer write.
  auto write = [&](const std::array<asio::const_buffer, 2>& b) {
    return records ? write_record(up, b) : write_all(up, b[0]);
  };
  if (auto ec = co_await write(head)) co_return fail("write head failed: " + io_text(ec));
  if (cut) {
    if (run.config.splitDelayMs != 0) {
      const auto pause = std::min(run.config.splitDelayMs, longest_pause_ms);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(pause));
      co_await timer.async_wait(use_tuple);
    }
    if (auto ec = co_await write(tail)) co_return fail("write tail failed: " + io_text(ec));
    counters.split.fetch_add(1, relaxed);
  }
  counters.bytesUp.fetch_add(data.size(), relaxed);
  co_return success();
}

// The failure reply, written only if the socket takes it at once: the close
// that follows tells the client the rest.
void refuse(tcp::socket& client, const ConnectTarget& target, const Refusal& why) {
  const auto http = http_failure(why);
  const auto socks = socks_failure(why.socks);
  const auto reply = target.http ? asio::buffer(http.data(), http.size()) : asio::buffer(socks.data(), socks.size());
  boost::system::error_code ignored;
  (void)client.write_some(reply, ignored);
}

}  // namespace

asio::awaitable<result<tcp::socket>> open_tunnel(tcp::socket& client, const ConnectTarget& target, const Run& run,
                                                 SentAhead ahead) {
  auto address = co_await dns::resolve(target.host, target.port, run.resolver, *run.blocking);
  if (!address) {
    refuse(client, target, refusal(FailedStep::resolve));
    co_return std::move(address).take_error();
  }

  tcp::socket upstream(client.get_executor());
  Refusal why;
  if (auto r = co_await open_upstream(upstream, target, *address, why); !r) {
    refuse(client, target, why);
    co_return std::move(r).take_error();
  }

  const auto reply = target.http ? asio::buffer(connect_established.data(), connect_established.size())
                                 : asio::buffer(socks_reply::granted.data(), socks_reply::granted.size());
  if (auto ec = co_await write_all(client, reply))
    co_return fail((target.http ? "connect reply failed: " : "socks reply failed: ") + io_text(ec));

  Buffer first = ahead.bytes ? std::move(ahead.bytes) : take_buffer();
  auto n = co_await read_first_flight(client, first.get(), ahead.size);
  if (!n) co_return std::move(n).take_error();
  if (*n > 0) {
    auto r = co_await write_first_flight(upstream, {first.get(), *n}, run);
    if (!r) co_return std::move(r).take_error();
  }
  co_return std::move(upstream);
}

}  // namespace halvane::proxy
