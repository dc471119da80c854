#include "bypass/proxy/relay.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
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
// The copy buffer of a direction that has no pipe. A direction copies until
// one read fills it, then splices: a connection's short messages take one
// read and one write each, and a short read from TCP leaves its queue empty,
// so no read is spent on finding nothing (a splice may stop short with bytes
// left, once the pipe's slots are used up).
constexpr std::size_t copy_buffer_size = relay_copy_buffer_size;
// A read at least this large suggests more is waiting behind it.
constexpr std::size_t large_read = std::size_t{64} << 10;
// Reads and writes one direction makes before the other connections of its
// thread get their turn.
constexpr int rounds_per_turn = 16;
// A client that has ended its stream waits for nothing but the target to take
// the rest of its upload; a target that takes none of it for this long never
// will, and the connection ends. Looked at every few seconds, only while such
// connections exist.
constexpr auto stuck_upload_limit = std::chrono::seconds(60);
constexpr auto stuck_upload_check = std::chrono::seconds(5);
// What a client may still send a target that ended its stream and then
// refused more, without a loss: a TLS close_notify, mostly, which clients
// send on their way out once the server has closed. More is lost upload.
constexpr std::size_t closing_words = 256;

thread_local BufferCache<copy_buffer_size> copy_buffers;

struct CopyRecycler {
  void operator()(std::uint8_t* p) const noexcept { copy_buffers.give(p); }
};
using CopyBuffer = std::unique_ptr<std::uint8_t[], CopyRecycler>;

// The pipe size a busy direction asks for: the largest the system allows, up
// to 1 MiB. Against 64 and 256 KiB it took the fewest splice calls and the
// least CPU per byte.
std::size_t large_pipe_size() {
  static const std::size_t size = [] {
    long max = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (std::fscanf(f, "%ld", &max) != 1) max = 0;
      std::fclose(f);
    }
    return static_cast<std::size_t>(std::clamp(max, 0L, 1L << 20));
  }();
  return size;
}

// The pipe size all relays of the process may hold at once. A pipe's size
// counts against its user's pipe allowance whether or not it holds bytes, and
// a stalled reader keeps its pipe full; past the allowance every other program
// of the user gets 8 KiB pipes it cannot enlarge. So the relays take at most an
// eighth of the allowance (which does not bind root), and never more than a
// fixed total.
constexpr std::size_t fixed_pipe_budget = std::size_t{32} << 20;
std::size_t pipe_budget() {
  static const std::size_t budget = [] {
    std::size_t b = fixed_pipe_budget;
    long pages = 0;
    if (::geteuid() != 0) {
      if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-user-pages-soft", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
    }
    if (pages > 0) b = std::min(b, static_cast<std::size_t>(pages) * static_cast<std::size_t>(::getpagesize()) / 8);
    return b;
  }();
  return budget;
}

// The size of every relay pipe open now, recycled ones included. Threads: any.
std::atomic<std::size_t> pipe_bytes{0};

// Counts `bytes` more if the total then stays within `limit`.
bool take_pipe_bytes(std::size_t bytes, std::size_t limit) {
  std::size_t now = pipe_bytes.load(relaxed);
  do {
    if (now + bytes > limit) return false;
  } while (!pipe_bytes.compare_exchange_weak(now, now + bytes, relaxed));
  return true;
}

// A pipe: the relay buffer of one direction while bytes are in flight.
// splice(2) moves the bytes through it without copying them into this
// process, so no peer can see its size. Pipes are recycled per thread and
// only when empty.
class Pipe {
 public:
  // An open pipe, or none when the system has no descriptor or memory for
  // one, or the budget has no room left even for a small one. Large pipes go
  // to the first quarter of the budget: a few connections move bulk at full
  // speed, and a hundred stalled ones still average well under 256 KiB.
  static Pipe open() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return p;
    p.r_ = UniqueFd(fds[0]);
    p.w_ = UniqueFd(fds[1]);
    const int size = ::fcntl(p.w_.get(), F_GETPIPE_SZ);
    if (in_reserve(p.w_.get()) || size <= 0 || !take_pipe_bytes(static_cast<std::size_t>(size), pipe_budget())) {
      p.reset();
      return p;
    }
    p.size_ = static_cast<std::size_t>(size);
    const std::size_t large = large_pipe_size();
    if (large > p.size_ && take_pipe_bytes(large - p.size_, pipe_budget() / 4)) {
      // Refused past the user's pipe allowance: the small size still works.
      const int got = ::fcntl(p.w_.get(), F_SETPIPE_SZ, static_cast<int>(large));
      const std::size_t now = got > 0 ? static_cast<std::size_t>(got) : p.size_;
      pipe_bytes.fetch_add(now, relaxed);
      pipe_bytes.fetch_sub(large, relaxed);
      p.size_ = now;
    }
    return p;
  }

  Pipe() = default;
  Pipe(Pipe&& other) noexcept
      : r_(std::move(other.r_)), w_(std::move(other.w_)), size_(std::exchange(other.size_, 0)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    if (this != &other) {
      reset();
      r_ = std::move(other.r_);
      w_ = std::move(other.w_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Pipe() { reset(); }

  explicit operator bool() const { return static_cast<bool>(r_); }
  int read_end() const { return r_.get(); }
  int write_end() const { return w_.get(); }
  void reset() {
    r_.reset();
    w_.reset();
    pipe_bytes.fetch_sub(std::exchange(size_, 0), relaxed);
  }

 private:
  UniqueFd r_;
  UniqueFd w_;
  std::size_t size_ = 0;  // as counted in pipe_bytes
};

thread_local std::vector<Pipe> free_pipes;

Pipe take_pipe() {
  if (free_pipes.empty()) return Pipe::open();
  Pipe p = std::move(free_pipes.back());
  free_pipes.pop_back();
  return p;
}

// Only an empty pipe may be reused; one that still holds bytes is closed.
void give_back(Pipe& p, bool empty) {
  if (!p) return;
  if (empty && free_pipes.size() < recycled_pipes_per_thread) {
    free_pipes.push_back(std::move(p));
    return;
  }
  p.reset();
}

constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Sends what an earlier "more is coming" write left queued: setting
// TCP_NODELAY (already on) pushes pending data out.
void push(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

// The error a socket reported with EPOLLERR; a reset when it was already taken.
boost::system::error_code pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
  return {err, boost::system::system_category()};
}

// The peer has closed its socket: a write to it fails, or it reset.
bool peer_closed(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EPIPE || ec.value() == ECONNRESET || ec.value() == ENOTCONN);
}

// Bytes a socket holds in one of its queues (SIOCINQ, SIOCOUTQ); 0 when it cannot tell.
std::uint64_t queued(int fd, unsigned long which) {
  int n = 0;
  return ::ioctl(fd, which, &n) == 0 && n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

class RelayLoop;
EventLoop& loop_of(RelayLoop& r);

// One relayed connection: its two sockets, as registered in the loop since
// they were opened, and, while bytes are in flight, a pipe per direction.
// While idle it holds nothing else: no pending operation, no timer, no
// coroutine frame.
struct Session : ListHook {
  enum class Wait : std::uint8_t { none, read, write, again, ended };
  struct Direction {
    Pipe pipe;
    CopyBuffer buf;             // instead of the pipe when no descriptor was left for one
    std::uint32_t in_pipe = 0;  // bytes read from the source, not yet written
    std::uint32_t at = 0;       // where those bytes start in `buf`
    bool more = false;          // the source had more bytes when the pipe was filled
    bool bulk = false;          // a read filled the copy buffer: splice from now on
    bool hup = false;           // the source's peer has ended or failed: read on to the end
    Wait wait = Wait::none;

    void release() {
      give_back(pipe, in_pipe == 0);
      buf.reset();
    }
  };

  Session(RelayLoop& r, SocketPort* client, SocketPort* upstream, std::shared_ptr<const Run> what, LoadTicket t,
          ConnectionSlot place)
      : relay(&r), ports{client, upstream}, run(std::move(what)), load(std::move(t)), slot(std::move(place)) {
    load.relayed();
  }

  ~Session() {
    close();
    for (auto& dir : dirs) dir.release();
    std::optional<std::string> failure;
    if (stuck)
      failure = "relay failed: the target took none of the upload for 60 s after the client had finished";
    else if (error)
      failure = "relay failed: " + io_text(error);
    end_connection(*run, std::move(failure));
  }

  // Closing takes both out of the loop's set; an event of theirs already
  // taken from the kernel then finds no owner.
  void close() {
    for (auto*& p : ports) {
      if (!p) continue;
      ::close(p->fd);
      p->fd = -1;
      loop_of(*relay).retire(std::exchange(p, nullptr));
    }
  }

  int from(int d) const { return ports[d]->fd; }
  int to(int d) const { return ports[1 - d]->fd; }
  bool over() const { return error || (dirs[0].wait == Wait::ended && dirs[1].wait == Wait::ended); }

  // What the source holds, as far as the pipe takes it. Out of descriptors,
  // the direction copies through a buffer instead: a relay that needs a pipe
  // must not fail where one without would have worked.
  ssize_t read_in(int d) {
    auto& dir = dirs[d];
    if (dir.bulk && !dir.pipe) {
      dir.pipe = take_pipe();
      if (dir.pipe) dir.buf.reset();
    }
    if (!dir.pipe && !dir.buf) dir.buf = CopyBuffer(copy_buffers.take());
    dir.at = 0;
    if (dir.buf) return ::recv(from(d), dir.buf.get(), copy_buffer_size, 0);
    return ::splice(from(d), nullptr, dir.pipe.write_end(), nullptr, splice_request, splice_flags);
  }

  ssize_t write_out(int d) {
    auto& dir = dirs[d];
    if (dir.buf) return ::send(to(d), dir.buf.get() + dir.at, dir.in_pipe, MSG_NOSIGNAL | (dir.more ? MSG_MORE : 0));
    return ::splice(dir.pipe.read_end(), nullptr, to(d), nullptr, dir.in_pipe,
                    splice_flags | (dir.more ? SPLICE_F_MORE : 0));
  }

  // Moves bytes until the source has none or the turn is used up; leaves in
  // `wait` what the direction needs next.
  void pump(int d) {
    auto& dir = dirs[d];
    // Counted as it goes, once per turn rather than per write: the figures
    // stay live while the connection is open, at one atomic add per turn.
    std::uint64_t moved = 0;
    struct Count {
      std::atomic<std::uint64_t>& to;
      const std::uint64_t& moved;
      ~Count() {
        if (moved != 0) to.fetch_add(moved, relaxed);
      }
    } count{d == 0 ? run->counters->bytesUp : run->counters->bytesDown, moved};
    for (int round = 0; round < rounds_per_turn; ++round) {
      if (error) return;
      if (dir.in_pipe == 0) {
        const ssize_t n = read_in(d);
        if (n < 0 && errno == EAGAIN) {
          dir.release();
          if (dir.more) push(to(d));
          dir.more = false;
          dir.wait = Wait::read;
          return;
        }
        if (n < 0) return fail(last_os_error(), d);
        if (n == 0) {
          dir.release();
          dir.wait = Wait::ended;
          if (gone[1 - d] != 0 && !closing_records(d, true)) error = {gone[1 - d], boost::system::system_category()};
          // With the other direction over too, both sockets close now, and
          // the close sends the end of stream.
          if (dirs[1 - d].wait != Wait::ended && ::shutdown(to(d), SHUT_WR) != 0) fail(last_os_error(), 1 - d);
          return;
        }
        dir.in_pipe = static_cast<std::uint32_t>(n);
        // The other side is gone: what this one still says is dropped, and
        // is a loss once it is more than closing words.
        if (gone[1 - d] != 0) {
          if (!drop_closing_words(d)) return;
          continue;
        }
        if (dir.buf && dir.in_pipe == copy_buffer_size) dir.bulk = true;
        // A large piece: more is likely waiting, so let TCP merge this piece
        // with the next instead of sending a segment per piece. When the
        // source then turns out to be empty, push() sends what is held; end
        // of stream sends it with the FIN.
        dir.more = dir.in_pipe >= large_read;
      }
      while (dir.in_pipe > 0) {
        const ssize_t m = write_out(d);
        if (m < 0 && errno == EAGAIN) {
          dir.wait = Wait::write;
          return;
        }
        if (m <= 0) {
          const auto ec = m < 0 ? last_os_error() : asio::error::make_error_code(asio::error::eof);
          // A target that refuses the client's bytes may have ended its
          // stream just before: its rest and its end are read first, so
          // that the refusal is judged as coming after them.
          auto& back = dirs[1 - d];
          if (peer_closed(ec) && (back.wait == Wait::read || back.wait == Wait::again)) {
            back.hup = true;
            pump(1 - d);
          }
          return fail(ec, 1 - d);
        }
        dir.in_pipe -= static_cast<std::uint32_t>(m);
        dir.at += static_cast<std::uint32_t>(m);
        moved += static_cast<std::uint64_t>(m);
      }
      // A short copy emptied the source, unless its end is already there
      // to be read: the next bytes bring a new readiness event.
      if (dir.buf && !dir.bulk && !dir.hup) {
        dir.release();
        dir.wait = Wait::read;
        return;
      }
    }
    dir.wait = Wait::again;
  }

  // The first error ends both directions at once, with one exception: a
  // side that has ended its stream (all of it passed on, with its end) and
  // then refuses bytes has closed the connection, which is over once the
  // other side ends its stream too. What that one sends after it is dropped;
  // past its closing words it is lost, and makes it a failure. `side`: the
  // socket the error concerns.
  void fail(const boost::system::error_code& ec, int side) {
    if (error) return;
    if (dirs[side].wait == Wait::ended && peer_closed(ec)) {
      if (gone[side] == 0) gone[side] = ec.value();
      const int d = 1 - side;
      if (!drop_closing_words(d)) return;
      // Read on to that side's end, which the kernel may have signalled already.
      if (dirs[d].wait != Wait::ended) dirs[d].wait = Wait::again;
      return;
    }
    error = ec;
  }

  // Drops what direction `d` read for the side that is gone; false, with the
  // error set, once that is more than closing words: whole TLS alert or (TLS
  // 1.3, where the alert is sealed) application records, a few hundred bytes
  // at most, which either end sends on its way out once the other has closed.
  // Anything else was meant for that side and is lost.
  bool drop_closing_words(int d) {
    auto& dir = dirs[d];
    auto& words = closing[d];
    const std::size_t n = dir.in_pipe;
    bool kept = words.dropped + n <= closing_words;
    if (kept && n > 0) {
      if (!words.bytes) words.bytes = std::make_unique<std::uint8_t[]>(closing_words);
      std::uint8_t* at = words.bytes.get() + words.dropped;
      if (dir.buf)
        std::memcpy(at, dir.buf.get() + dir.at, n);
      else
        kept = ::read(dir.pipe.read_end(), at, n) == static_cast<ssize_t>(n);
    }
    words.dropped += n;
    dir.release();  // a pipe still holding bytes is closed, not reused
    dir.in_pipe = 0;
    dir.more = false;
    if (kept && closing_records(d, false)) return true;
    error = {gone[1 - d], boost::system::system_category()};
    return false;
  }

  // Whether what direction `d` dropped is TLS records of the kinds a peer
  // closes with; `whole`: and none of them cut short.
  bool closing_records(int d, bool whole) const {
    const auto& words = closing[d];
    std::size_t at = 0;
    while (at < words.dropped) {
      const std::uint8_t* r = words.bytes.get() + at;
      if ((r[0] != 0x15 && r[0] != 0x17) || (at + 1 < words.dropped && r[1] != 3)) return false;
      if (at + 5 > words.dropped) break;  // a header still coming
      at += 5 + ((std::size_t{r[3]} << 8) | r[4]);
    }
    return at <= closing_words && (!whole || at == words.dropped);
  }

  // What the client has sent that the target has not taken yet.
  std::uint64_t upload_left() const {
    return dirs[0].in_pipe + queued(ports[0]->fd, SIOCINQ) + queued(ports[1]->fd, SIOCOUTQ);
  }

  RelayLoop* relay;
  SocketPort* ports[2];  // the client's, the target's
  std::shared_ptr<const Run> run;
  LoadTicket load;
  ConnectionSlot slot;
  Direction dirs[2];
  boost::system::error_code error;
  // A side that refused bytes after its stream had ended: its errno, and what
  // the other side said after that.
  int gone[2] = {0, 0};
  struct Dropped {
    std::size_t dropped = 0;
    std::unique_ptr<std::uint8_t[]> bytes;  // the first of them, made when needed
  } closing[2];
  bool watched = false;  // the client has ended: its loop watches the rest of the upload
  bool stuck = false;    // the target took none of it in time
};

// Every relayed connection of one loop. Their sockets stay in the loop's
// set as they were registered when opened, for reading and writing,
// edge-triggered: no call to hand them over, none to re-arm per wait, and
// nothing allocated per wait. Threads: the loop's one thread.
class RelayLoop : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // The load is made first, so it outlives the sessions that count in it.
  explicit RelayLoop(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), loop_(static_cast<EventLoop&>(ctx)) {
    (void)load_of(ctx);
    check_.owner = this;
    check_.fire = [](EventLoop::Timer& t) { static_cast<RelayLoop*>(t.owner)->check_uploads(); };
  }
  ~RelayLoop() override { end_all(); }

  void add(SocketPort* client, SocketPort* upstream, std::shared_ptr<const Run> run, const Held& answer,
           LoadTicket load, ConnectionSlot slot) {
    auto* s = new Session(*this, client, upstream, std::move(run), std::move(load), std::move(slot));
    link(s);
    for (int side = 0; side < 2; ++side) {
      SocketPort& p = *s->ports[side];
      p.notify = &RelayLoop::on_event;
      p.owner = s;
      p.side = static_cast<std::uint8_t>(side);
      s->dirs[side].hup = p.peer_done;
    }
    s->dirs[0].wait = s->dirs[1].wait = Session::Wait::read;
    if (answer.size > 0) {
      auto& down = s->dirs[1];
      down.buf = CopyBuffer(copy_buffers.take());
      std::memcpy(down.buf.get(), answer.bytes.get(), answer.size);
      down.in_pipe = static_cast<std::uint32_t>(answer.size);
      s->pump(1);
    }
    // An error reported before the hand-off ends both directions, as one
    // reported after it would: after the answer, which came before it.
    for (int side = 0; side < 2; ++side)
      if (s->ports[side]->failed) s->fail(pending_error(s->ports[side]->fd), side);
    // What the sockets' earlier edges reported and nobody has read yet: the
    // client, mostly, waits for the target's answer, which the handshake has
    // read already, so there is usually nothing.
    for (int side = 0; side < 2 && !s->over(); ++side)
      if (s->ports[side]->readable && s->dirs[side].wait == Session::Wait::read) s->pump(side);
    settle(s);
  }

 private:
  void shutdown() override { end_all(); }
  friend EventLoop& loop_of(RelayLoop& r);

  void link(Session* s) { sessions_.push_front(*s); }

  void unlink(Session* s) { sessions_.erase(sessions_.iterator_to(*s)); }

  void end_all() {
    loop_.unschedule(check_);
    watched_.clear();
    while (!sessions_.empty()) {
      Session* s = &sessions_.front();
      unlink(s);
      delete s;
    }
    for (auto* s : ended_) delete s;
    ended_.clear();
    again_.clear();
  }

  // After a pump: an ended connection closes at once, and is freed at once
  // or, inside a turn, at its end; one with bytes left comes back next turn.
  void settle(Session* s) {
    if (s->over()) {
      if (s->watched) std::erase_if(watched_, [s](const auto& w) { return w.s == s; });
      s->close();
      unlink(s);
      if (in_turn_) {
        ended_.push_back(s);
        return;
      }
      std::erase_if(again_, [s](const auto& e) { return e.first == s; });
      delete s;
      return;
    }
    if (!s->watched && s->dirs[0].hup) watch(s);
    bool queued = false;
    for (int d = 0; d < 2; ++d)
      if (s->dirs[d].wait == Session::Wait::again) {
        again_.push_back({s, d});
        queued = true;
      }
    if (queued && !turn_queued_) {
      turn_queued_ = true;
      // Behind work already queued on this thread and the kernel's next
      // events: a busy connection cannot hold up the others.
      loop_.post([this] { turn(); });
    }
  }

  static void on_event(EventLoop::Port& port, std::uint32_t what) {
    auto& p = static_cast<SocketPort&>(port);
    auto* s = static_cast<Session*>(p.owner);
    const int side = p.side;
    auto& self = *s->relay;
    if (s->over()) return;
    // An error (a reset, mostly) ends both directions now, whatever each
    // waits for: one blocked writing into a stalled peer would otherwise
    // never look at this side again.
    if (what & EPOLLERR) {
      // What this side sent before its error still goes on, and its end of
      // stream may be among it.
      if (s->dirs[side].wait == Session::Wait::read) {
        s->dirs[side].hup = true;
        s->pump(side);
      }
      if (!s->over()) s->fail(pending_error(p.fd), side);
      self.settle(s);
      return;
    }
    // A hang-up without an error comes only after this side's writing
    // direction has ended, so what is left is to read the rest.
    const bool broken = what & EPOLLHUP;
    if (broken || (what & EPOLLRDHUP)) s->dirs[side].hup = true;
    // This side readable: the direction that reads it; writable: the one
    // that writes to it.
    if ((what & (EPOLLIN | EPOLLRDHUP)) || broken)
      if (s->dirs[side].wait == Session::Wait::read) s->pump(side);
    if ((what & EPOLLOUT) || broken)
      if (s->dirs[1 - side].wait == Session::Wait::write) s->pump(1 - side);
    self.settle(s);
  }

  // The directions that used up their turn, in order; ended connections are
  // freed once no entry of the turn can name them.
  void turn() {
    turn_queued_ = false;
    turn_.swap(again_);
    in_turn_ = true;
    for (auto [s, d] : turn_) {
      if (s->over() || s->dirs[d].wait != Session::Wait::again) continue;
      s->pump(d);
      settle(s);
    }
    in_turn_ = false;
    turn_.clear();
    if (!ended_.empty()) {
      std::erase_if(again_, [](const auto& e) { return e.first->over(); });
      for (auto* s : ended_) delete s;
      ended_.clear();
    }
  }

  struct Watch {
    Session* s;
    std::uint64_t left;  // of the upload when it last moved
    EventLoop::clock::time_point since;
  };

  void watch(Session* s) {
    s->watched = true;
    watched_.push_back({s, s->upload_left(), EventLoop::clock::now()});
    if (!check_.queued) loop_.schedule(check_, EventLoop::clock::now() + stuck_upload_check);
  }

  // Ends the connections whose upload has not moved for the limit; forgets
  // those whose upload is all taken, since their clients send no more.
  void check_uploads() {
    const auto now = EventLoop::clock::now();
    std::vector<Session*> stuck;
    std::erase_if(watched_, [&](Watch& w) {
      const std::uint64_t left = w.s->upload_left();
      if (left < w.left) {
        w.left = left;
        w.since = now;
      }
      const bool done = left == 0 || now - w.since >= stuck_upload_limit;
      if (done && left > 0) stuck.push_back(w.s);
      return done;
    });
    for (auto* s : stuck) {
      s->stuck = true;
      s->fail(asio::error::timed_out, 1);
      settle(s);
    }
    if (!watched_.empty()) loop_.schedule(check_, now + stuck_upload_check);
  }

  EventLoop& loop_;
  std::vector<Watch> watched_;
  EventLoop::Timer check_;
  boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>> sessions_;
  std::vector<Session*> ended_;
  std::vector<std::pair<Session*, int>> again_;
  std::vector<std::pair<Session*, int>> turn_;
  bool in_turn_ = false;
  bool turn_queued_ = false;
};

EventLoop& loop_of(RelayLoop& r) { return r.loop_; }

}  // namespace

void prepare_relay(EventLoop& loop) { (void)asio::use_service<RelayLoop>(loop); }

void relay(Socket client, Socket upstream, std::shared_ptr<const Run> run, Held answer, LoadTicket load,
           ConnectionSlot slot) {
  // A limit may have closed one just as its last step succeeded.
  if (!client.is_open() || !upstream.is_open()) {
    end_connection(*run, "relay failed: " + io_text(asio::error::bad_descriptor));
    return;
  }
  auto& loop = client.loop();
  auto* c = client.release();
  auto* u = upstream.release();
  asio::use_service<RelayLoop>(loop).add(c, u, std::move(run), answer, std::move(load), std::move(slot));
}

}  // namespace halvane::proxy
