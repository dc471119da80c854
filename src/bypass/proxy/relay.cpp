#include "bypass/proxy/relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/unique_fd.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/io.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Fewer pipes: an empty one holds no pages, but its size counts against the
// user's pipe allowance.
constexpr std::size_t recycled_pipes_per_thread = 2;

// What one splice asks of the source: all the socket holds, as far as the
// pipe takes it.
constexpr std::size_t splice_request = std::size_t{1} << 20;
// The copy buffer of a direction that has no pipe.
constexpr std::size_t copy_buffer_size = std::size_t{64} << 10;
// A read at least this large suggests more is waiting behind it.
constexpr std::size_t large_read = std::size_t{64} << 10;

thread_local BufferCache<copy_buffer_size> copy_buffers;

struct CopyRecycler {
  void operator()(std::uint8_t* p) const noexcept { copy_buffers.give(p); }
};
using CopyBuffer = std::unique_ptr<std::uint8_t[], CopyRecycler>;

// The pipe size asked for: the largest the system allows, up to 1 MiB. Against
// 64 and 256 KiB it took the fewest splice calls and the least CPU per byte.
int wanted_pipe_size() {
  static const int size = [] {
    int max = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (std::fscanf(f, "%d", &max) != 1) max = 0;
      std::fclose(f);
    }
    return std::min(max, 1 << 20);
  }();
  return size;
}

// A pipe: the relay buffer of one direction while bytes are in flight.
// splice(2) moves the bytes through it without copying them into this
// process, so no peer can see its size. Pipes are recycled per thread and
// only when empty.
class Pipe {
 public:
  // An open pipe, or none with `ec` saying why.
  static Pipe open(boost::system::error_code& ec) {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      ec = {errno, boost::system::system_category()};
      return p;
    }
    p.r_ = UniqueFd(fds[0]);
    p.w_ = UniqueFd(fds[1]);
    if (in_reserve(p.w_.get())) {
      ec = {EMFILE, boost::system::system_category()};
      p.reset();
      return p;
    }
    // Refused past the user's pipe allowance: the default size still works.
    if (wanted_pipe_size() > 0) (void)::fcntl(p.w_.get(), F_SETPIPE_SZ, wanted_pipe_size());
    return p;
  }
  explicit operator bool() const { return static_cast<bool>(r_); }
  int read_end() const { return r_.get(); }
  int write_end() const { return w_.get(); }
  void reset() {
    r_.reset();
    w_.reset();
  }

 private:
  UniqueFd r_;
  UniqueFd w_;
};

struct PipeCache {
  std::vector<Pipe> free;
};
thread_local PipeCache pipe_cache;

Pipe take_pipe(boost::system::error_code& ec) {
  auto& cache = pipe_cache.free;
  if (cache.empty()) return Pipe::open(ec);
  Pipe p = std::move(cache.back());
  cache.pop_back();
  return p;
}

// Only an empty pipe may be reused; one that still holds bytes is closed.
void give_back(Pipe& p, bool empty) {
  if (!p) return;
  if (empty && pipe_cache.free.size() < recycled_pipes_per_thread) {
    pipe_cache.free.push_back(std::move(p));
    return;
  }
  p.reset();
}

constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Sends what an earlier "more is coming" write left queued: setting
// TCP_NODELAY (already on) pushes pending data out.
void push(tcp::socket& s) {
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

// Both directions of one relayed connection as callbacks on the sockets'
// thread: while idle it holds only itself, two sockets and two readiness
// waits, no pipe and no coroutine frame. Whoever holds the last reference
// ends the connection.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run)
      : client_(std::move(client)), upstream_(std::move(upstream)), run_(std::move(run)) {}

  ~RelaySession() {
    for (auto& dir : dirs_) dir.release();
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    // What moved before an error was relayed all the same.
    run_->counters->bytesUp.fetch_add(dirs_[0].moved, relaxed);
    run_->counters->bytesDown.fetch_add(dirs_[1].moved, relaxed);
    end_connection(*run_, error_ ? std::optional("relay failed: " + io_text(error_)) : std::nullopt);
  }

  void start() {
    pump(0);
    pump(1);
  }

 private:
  struct Direction {
    std::uint64_t moved = 0;
    Pipe pipe;
    CopyBuffer buf;           // instead of the pipe when no descriptor was left for one
    std::size_t in_pipe = 0;  // bytes read from the source, not yet written
    std::size_t at = 0;       // where those bytes start in `buf`
    bool more = false;        // the source had more bytes when the pipe was filled

    void release() {
      give_back(pipe, in_pipe == 0);
      buf.reset();
    }
  };
  tcp::socket& from(int d) { return d == 0 ? client_ : upstream_; }
  tcp::socket& to(int d) { return d == 0 ? upstream_ : client_; }

  // What the source holds, as far as the pipe takes it. Out of descriptors,
  // the direction copies through a buffer instead: a relay that needs a pipe
  // must not fail where one without would have worked.
  ssize_t read_in(int d) {
    auto& dir = dirs_[d];
    if (!dir.pipe && !dir.buf) {
      boost::system::error_code no_pipe;  // whatever the reason, the buffer serves
      dir.pipe = take_pipe(no_pipe);
      if (!dir.pipe) dir.buf = CopyBuffer(copy_buffers.take());
    }
    dir.at = 0;
    if (dir.buf) return ::recv(from(d).native_handle(), dir.buf.get(), copy_buffer_size, 0);
    return ::splice(from(d).native_handle(), nullptr, dir.pipe.write_end(), nullptr, splice_request, splice_flags);
  }

  ssize_t write_out(int d) {
    auto& dir = dirs_[d];
    if (dir.buf)
      return ::send(to(d).native_handle(), dir.buf.get() + dir.at, dir.in_pipe,
                    MSG_NOSIGNAL | (dir.more ? MSG_MORE : 0));
    return ::splice(dir.pipe.read_end(), nullptr, to(d).native_handle(), nullptr, dir.in_pipe,
                    splice_flags | (dir.more ? SPLICE_F_MORE : 0));
  }

  // Moves bytes until the source has none, then waits for it; yields to other
  // work after a while so a busy direction cannot hog the thread.
  void pump(int d) {
    auto& dir = dirs_[d];
    for (int round = 0; round < rounds_per_turn; ++round) {
      if (error_) return;
      if (dir.in_pipe == 0) {
        const ssize_t n = read_in(d);
        if (n < 0 && errno == EAGAIN) {
          dir.release();
          if (dir.more) push(to(d));
          dir.more = false;
          return wait(d, tcp::socket::wait_read, from(d));
        }
        if (n < 0) return fail(last_os_error());
        if (n == 0) {
          dir.release();
          boost::system::error_code ec;
          to(d).shutdown(tcp::socket::shutdown_send, ec);
          if (ec) fail(ec);
          return;
        }
        dir.in_pipe = static_cast<std::size_t>(n);
        // A large piece: more is likely waiting, so let TCP merge this piece
        // with the next instead of sending a segment per piece. When the
        // source then turns out to be empty, push() sends what is held; end
        // of stream sends it with the FIN.
        dir.more = dir.in_pipe >= large_read;
      }
      while (dir.in_pipe > 0) {
        const ssize_t m = write_out(d);
        if (m < 0 && errno == EAGAIN) return wait(d, tcp::socket::wait_write, to(d));
        if (m <= 0) return fail(m < 0 ? last_os_error() : asio::error::make_error_code(asio::error::eof));
        dir.in_pipe -= static_cast<std::size_t>(m);
        dir.at += static_cast<std::size_t>(m);
        dir.moved += static_cast<std::uint64_t>(m);
      }
    }
    // Deferred: it goes behind work already queued on this thread, without
    // waking another thread for it.
    asio::defer(client_.get_executor(), [self = shared_from_this(), d] { self->pump(d); });
  }

  void wait(int d, tcp::socket::wait_type what, tcp::socket& s) {
    s.async_wait(what, [self = shared_from_this(), d](boost::system::error_code ec) {
      if (ec) return self->fail(ec);
      self->pump(d);
    });
  }

  // The first error ends both directions at once.
  void fail(const boost::system::error_code& ec) {
    if (error_) return;
    error_ = ec;
    boost::system::error_code ignored;
    client_.cancel(ignored);
    upstream_.cancel(ignored);
  }

  static constexpr int rounds_per_turn = 64;

  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<const Run> run_;
  Direction dirs_[2];
  boost::system::error_code error_;
};

}  // namespace

void relay(tcp::socket client, tcp::socket upstream, std::shared_ptr<const Run> run) {
  std::make_shared<RelaySession>(std::move(client), std::move(upstream), std::move(run))->start();
}

}  // namespace halvane::proxy
