#include "bypass/proxy/tunnel.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "bypass/proxy/io.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// What one direction moves per wake-up before the other connections on its
// thread get their turn.
constexpr std::size_t burst_limit = 128 * buffer_size;

// Empty pipes kept per thread for the next burst; beyond this they are closed.
constexpr std::size_t pipes_per_thread = 4;

error_code os_error(int err) { return {err, boost::system::system_category()}; }
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A pipe of 8192 bytes between the two sockets: splice(2) moves page
// references through it instead of copying bytes in and out of user space.
class Pipe {
 public:
  Pipe() = default;
  Pipe(int r, int w) : r_(r), w_(w) {}
  Pipe(Pipe&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    std::swap(r_, o.r_);
    std::swap(w_, o.w_);
    return *this;
  }
  ~Pipe() { close(); }
  explicit operator bool() const { return r_ >= 0; }
  int read_end() const { return r_; }
  int write_end() const { return w_; }
  void close() {
    if (r_ >= 0) ::close(std::exchange(r_, -1));
    if (w_ >= 0) ::close(std::exchange(w_, -1));
  }

 private:
  int r_ = -1, w_ = -1;
};

struct PipeCache {
  std::vector<Pipe> free;
};
thread_local PipeCache pipe_cache;

// None when the process is out of descriptors: the direction then copies
// through a buffer instead.
Pipe take_pipe() {
  auto& cache = pipe_cache.free;
  if (!cache.empty()) {
    Pipe p = std::move(cache.back());
    cache.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  // Only a smaller kernel allocation: no burst ever puts more than 8192 bytes in.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(buffer_size));
  return {fds[0], fds[1]};
}

// Only an empty pipe can serve another connection.
void give_back(Pipe p, bool empty) {
  auto& cache = pipe_cache.free;
  if (p && empty && cache.size() < pipes_per_thread) cache.push_back(std::move(p));
}

// splice(2) into a socket has no MSG_NOSIGNAL, so a peer that is gone raises
// SIGPIPE at the writing thread. Threads that splice keep SIGPIPE blocked and
// drop the ones they caused.
void block_sigpipe() {
  thread_local const bool blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }();
  (void)blocked;
}

void drop_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) > 0) {
  }
}

// Everything runs on the sockets' strand, so the state needs no lock. Each
// direction always has exactly one continuation pending (a readiness wait or
// a posted turn) until it stops; those continuations own the tunnel.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run)
      : client_(std::move(client)), upstream_(std::move(upstream)), run_(std::move(run)) {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  void start() {
    pump(up_);
    pump(down_);
  }

 private:
  // One direction. The bytes in flight sit in its pipe (pending bytes) or,
  // without a pipe, in buf[begin, end).
  struct Direction {
    tcp::socket& from;
    tcp::socket& to;
    Pipe pipe{};
    Buffer buf{};
    std::size_t begin = 0, end = 0;
    bool more = false;    // the bytes in flight filled a whole read: more are likely queued
    bool corked = false;  // `to` holds bytes sent with MSG_MORE that are not pushed yet
    bool open = true;
    std::uint64_t moved = 0;

    std::size_t pending() const { return end - begin; }
    void release() {
      give_back(std::move(pipe), pending() == 0);
      buf.reset();
    }
  };

  // Moves bytes until `d` must wait, has used its turn, or stops.
  void pump(Direction& d) {
    std::size_t budget = burst_limit;
    for (;;) {
      if (error_) return stop(d);
      if (d.pending() > 0) {
        const ssize_t n = write_out(d);
        if (n < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          if (would_block(err)) return wait(d, d.to, tcp::socket::wait_write);
          fail(os_error(err));
          continue;
        }
        d.corked = d.more;
        d.begin += static_cast<std::size_t>(n);
        d.moved += static_cast<std::uint64_t>(n);
        continue;
      }
      if (budget == 0) return take_turn(d);
      const ssize_t n = read_in(d);
      if (n > 0) {
        d.begin = 0;
        d.end = static_cast<std::size_t>(n);
        d.more = d.end == buffer_size;
        budget -= std::min(budget, d.end);
        continue;
      }
      if (n == 0) return half_close(d);
      const int err = errno;
      if (err == EINTR) continue;
      d.release();
      if (would_block(err)) return wait(d, d.from, tcp::socket::wait_read);
      fail(os_error(err));
    }
  }

  // Up to 8192 bytes from `from`, into the pipe when one can be had.
  static ssize_t read_in(Direction& d) {
    if (!d.pipe && !d.buf) {
      d.pipe = take_pipe();
      if (!d.pipe) d.buf = take_buffer();
    }
    if (d.pipe)
      return ::splice(d.from.native_handle(), nullptr, d.pipe.write_end(), nullptr, buffer_size,
                      SPLICE_F_NONBLOCK);
    return ::recv(d.from.native_handle(), d.buf.get(), buffer_size, 0);
  }

  // MSG_MORE lets the kernel pack the 8192-byte pieces of a burst into full
  // segments; push() sends the rest before the direction sleeps.
  static ssize_t write_out(Direction& d) {
    if (!d.pipe) {
      const int flags = MSG_NOSIGNAL | (d.more ? MSG_MORE : 0);
      return ::send(d.to.native_handle(), d.buf.get() + d.begin, d.pending(), flags);
    }
    block_sigpipe();
    const ssize_t n = ::splice(d.pipe.read_end(), nullptr, d.to.native_handle(), nullptr, d.pending(),
                               SPLICE_F_NONBLOCK | (d.more ? SPLICE_F_MORE : 0));
    if (n < 0 && errno == EPIPE) {
      drop_sigpipe();
      errno = EPIPE;
    }
    return n;
  }

  void wait(Direction& d, tcp::socket& s, tcp::socket::wait_type what) {
    push(d);
    if (error_) return stop(d);
    s.async_wait(what, [self = shared_from_this(), &d](const error_code& ec) {
      // A cancelled wait means the tunnel failed already.
      if (ec && !self->error_) self->fail(ec);
      self->pump(d);
    });
  }

  void take_turn(Direction& d) {
    d.release();
    push(d);
    asio::post(d.from.get_executor(), [self = shared_from_this(), &d] { self->pump(d); });
  }

  // Sends what MSG_MORE held back: setting TCP_NODELAY pushes pending segments.
  void push(Direction& d) {
    if (!d.corked) return;
    d.corked = false;
    error_code ec;
    d.to.set_option(tcp::no_delay(true), ec);
    if (ec) fail(ec);
  }

  // End of stream from `from`: pass it on, keep the other direction going.
  void half_close(Direction& d) {
    d.release();
    error_code ec;
    d.to.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) fail(ec);
    stop(d);
  }

  void stop(Direction& d) {
    if (!d.open) return;
    d.open = false;
    d.release();
    if (!up_.open && !down_.open) finish();
  }

  // The first error ends both directions: cancelling wakes a waiting one.
  void fail(const error_code& ec) {
    if (error_) return;
    error_ = ec;
    error_code ignored;
    client_.cancel(ignored);
    upstream_.cancel(ignored);
  }

  void finish() {
    auto ex = client_.get_executor();
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    if (error_) {
      asio::co_spawn(ex, end_connection(run_, "relay failed: " + io_text(error_)), asio::detached);
      return;
    }
    auto& counters = *run_->counters;
    counters.bytesUp.fetch_add(up_.moved, relaxed);
    counters.bytesDown.fetch_add(down_.moved, relaxed);
    counters.active.fetch_sub(1, relaxed);
  }

  tcp::socket client_, upstream_;
  std::shared_ptr<const Run> run_;
  Direction up_{client_, upstream_}, down_{upstream_, client_};
  error_code error_;
};

}  // namespace

void start_tunnel(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run) {
  std::make_shared<Tunnel>(std::move(client), std::move(upstream), std::move(run))->start();
}

}  // namespace halvane::proxy
