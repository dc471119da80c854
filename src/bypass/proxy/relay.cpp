#include "bypass/proxy/relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <sstream>
#include <vector>

#include "bypass/dns/resolve.hpp"
#include "bypass/hello/hello.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/socks.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto first_flight_wait = std::chrono::milliseconds(400);
// A thousand years: beyond any real pause, and small enough that the timer's
// expiry (now + pause, in nanoseconds) cannot overflow.
constexpr std::uint64_t longest_pause_ms = 1000ull * 365 * 24 * 60 * 60 * 1000;
constexpr auto relaxed = std::memory_order_relaxed;

// Recycled buffers kept per thread; beyond this they go back to the heap.
constexpr std::size_t recycled_per_thread = 4;

struct BufferCache {
  std::vector<std::uint8_t*> free;
  ~BufferCache() {
    for (auto* p : free) delete[] p;
  }
};
thread_local BufferCache buffer_cache;

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

asio::awaitable<result<void>> open_upstream(tcp::socket& up, const ConnectTarget& target,
                                            const tcp::endpoint& ep) {
  auto failed = [&](const boost::system::error_code& ec) {
    return fail("connect to " + target.host + " (" + endpoint_text(ep) + ") failed: " + io_text(ec));
  };
  // Never bound to a local address first: the kernel picks the source port at connect.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return failed({errno, boost::system::system_category()});
  boost::system::error_code ec;
  up.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return failed(ec);
  }
  auto [cec] = co_await up.async_connect(ep, use_tuple);
  if (cec) co_return failed(cec);
  up.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail("nodelay failed: " + io_text(ec));
  up.non_blocking(true, ec);
  co_return success();
}

// One read of at most 8192 bytes, waiting at most 400 ms; 0 when nothing came.
asio::awaitable<result<std::size_t>> read_first_flight(tcp::socket& client, std::uint8_t* buf) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buf, buffer_size), ec);
    if (ec == asio::error::eof) co_return 0;
    if (!ec) co_return n;
    if (ec != asio::error::would_block) co_return fail("read from client failed: " + io_text(ec));
    if (!timer) timer.emplace(co_await asio::this_coro::executor, first_flight_wait);
    auto ready = co_await (client.async_wait(tcp::socket::wait_read, use_tuple) || timer->async_wait(use_tuple));
    if (ready.index() == 1) co_return 0;
    auto [wec] = std::get<0>(ready);
    if (wec) co_return fail("read from client failed: " + io_text(wec));
  }
}

// Writes the first flight, cut in two with a pause between when the strategy
// finds a cut.
asio::awaitable<result<void>> write_first_flight(tcp::socket& up, std::span<const std::uint8_t> data,
                                                 const Run& run) {
  auto& counters = *run.counters;
  const auto cut = hello::split_offset(data, run.config.strategy);
  const std::size_t head = cut ? *cut : data.size();
  if (auto ec = co_await write_all(up, asio::buffer(data.data(), head)))
    co_return fail("write head failed: " + io_text(ec));
  if (cut) {
    if (run.config.splitDelayMs != 0) {
      const auto pause = std::min(run.config.splitDelayMs, longest_pause_ms);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(pause));
      co_await timer.async_wait(use_tuple);
    }
    if (auto ec = co_await write_all(up, asio::buffer(data.data() + head, data.size() - head)))
      co_return fail("write tail failed: " + io_text(ec));
    counters.split.fetch_add(1, relaxed);
  }
  counters.bytesUp.fetch_add(data.size(), relaxed);
  co_return success();
}

// Both directions of one relayed connection as callbacks on the sockets'
// strand: while idle it holds only itself, two sockets and two readiness
// waits, no buffer and no coroutine frame. Whoever holds the last reference
// ends the connection.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run)
      : client_(std::move(client)), upstream_(std::move(upstream)), run_(std::move(run)) {}

  ~RelaySession() {
    const auto ex = client_.get_executor();
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    if (error_) {
      end_connection(run_, ex, "relay failed: " + io_text(error_));
      return;
    }
    run_->counters->bytesUp.fetch_add(dirs_[0].moved, relaxed);
    run_->counters->bytesDown.fetch_add(dirs_[1].moved, relaxed);
    end_connection(run_, ex, std::nullopt);
  }

  void start() {
    pump(0);
    pump(1);
  }

 private:
  struct Direction {
    std::uint64_t moved = 0;
    Buffer buf;
  };
  tcp::socket& from(int d) { return d == 0 ? client_ : upstream_; }
  tcp::socket& to(int d) { return d == 0 ? upstream_ : client_; }

  // Moves bytes until the source has none, then waits for it; yields to other
  // work after a while so a busy direction cannot hog the thread.
  void pump(int d) {
    auto& dir = dirs_[d];
    for (int round = 0; round < rounds_per_turn; ++round) {
      if (error_) return;
      if (!dir.buf) dir.buf = take_buffer();
      boost::system::error_code ec;
      const std::size_t n = from(d).read_some(asio::buffer(dir.buf.get(), buffer_size), ec);
      if (ec == asio::error::would_block) {
        dir.buf.reset();
        from(d).async_wait(tcp::socket::wait_read, [self = shared_from_this(), d](boost::system::error_code wec) {
          if (wec) return self->fail(wec);
          self->pump(d);
        });
        return;
      }
      if (ec == asio::error::eof) {
        dir.buf.reset();
        to(d).shutdown(tcp::socket::shutdown_send, ec);
        if (ec) fail(ec);
        return;
      }
      if (ec) return fail(ec);
      const std::size_t written = to(d).write_some(asio::buffer(dir.buf.get(), n), ec);
      if (ec && ec != asio::error::would_block) return fail(ec);
      if (ec || written < n) {
        const std::size_t done = ec ? 0 : written;
        asio::async_write(to(d), asio::buffer(dir.buf.get() + done, n - done),
                          [self = shared_from_this(), d, n](boost::system::error_code wec, std::size_t) {
                            if (wec) return self->fail(wec);
                            self->dirs_[d].moved += n;
                            self->pump(d);
                          });
        return;
      }
      dir.moved += n;
    }
    asio::post(client_.get_executor(), [self = shared_from_this(), d] { self->pump(d); });
  }

  // The first error ends both directions at once.
  void fail(const boost::system::error_code& ec) {
    if (error_) return;
    error_ = ec;
    boost::system::error_code ignored;
    client_.cancel(ignored);
    upstream_.cancel(ignored);
  }

  static constexpr int rounds_per_turn = 16;

  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<const Run> run_;
  Direction dirs_[2];
  boost::system::error_code error_;
};

}  // namespace

void BufferRecycler::operator()(std::uint8_t* p) const noexcept {
  auto& cache = buffer_cache.free;
  if (cache.size() < recycled_per_thread) {
    cache.push_back(p);
    return;
  }
  delete[] p;
}

Buffer take_buffer() {
  auto& cache = buffer_cache.free;
  if (cache.empty()) return Buffer(new std::uint8_t[buffer_size]);
  Buffer b(cache.back());
  cache.pop_back();
  return b;
}

asio::awaitable<result<tcp::socket>> open_tunnel(tcp::socket& client, const ConnectTarget& target,
                                               const Run& run) {
  auto address = co_await dns::resolve(target.host, target.port, run.resolver, *run.blocking);
  if (!address) co_return std::move(address).take_error();

  tcp::socket upstream(client.get_executor());
  if (auto r = co_await open_upstream(upstream, target, *address); !r) co_return std::move(r).take_error();

  const auto reply = target.http ? asio::buffer(connect_established.data(), connect_established.size())
                                 : asio::buffer(socks_reply::granted.data(), socks_reply::granted.size());
  if (auto ec = co_await write_all(client, reply))
    co_return fail((target.http ? "connect reply failed: " : "socks reply failed: ") + io_text(ec));

  Buffer first = take_buffer();
  auto n = co_await read_first_flight(client, first.get());
  if (!n) co_return std::move(n).take_error();
  if (*n > 0) {
    auto r = co_await write_first_flight(upstream, {first.get(), *n}, run);
    if (!r) co_return std::move(r).take_error();
  }
  co_return std::move(upstream);
}

void relay(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run) {
  std::make_shared<RelaySession>(std::move(client), std::move(upstream), std::move(run))->start();
}

}  // namespace halvane::proxy
