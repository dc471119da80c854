#pragma once
// A TCP socket of one EventLoop. It is registered in the loop's set once, when
// it is opened, and stays there until it closes or the relay takes it over,
// so waiting costs no system call. A read or write tries the socket first
// unless the last one found it drained or full; it then waits for the
// kernel's next edge. Threads: the loop's only.
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/loop/loop.hpp"

namespace halvane {

struct SocketOp;

// A socket's entry in the loop: its waits and what the kernel has said.
struct SocketPort : EventLoop::Port {
  SocketOp* reader = nullptr;
  SocketOp* writer = nullptr;
  bool readable = false;   // an edge came since a read last found the socket drained
  bool listening = false;  // a listener: readable means a connection to accept
  bool writable = false;   // likewise for room to write
  bool peer_done = false;  // the peer's stream has ended or the connection has failed: read on to the end
  bool failed = false;     // the kernel reported an error
};

// Up to this many buffers go to the kernel in one call; the rest wait for the next.
inline constexpr std::size_t most_buffers = 8;
struct IoBuffers {
  iovec v[most_buffers];
  int count = 0;
  std::size_t total = 0;
};

template <class Buffers>
IoBuffers io_buffers(const Buffers& buffers) {
  IoBuffers io;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && io.count < static_cast<int>(most_buffers); ++it) {
    const auto b = boost::asio::buffer(*it);
    if (b.size() == 0) continue;
    io.v[io.count++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    io.total += b.size();
  }
  return io;
}

// One wait of a socket: it holds its place in the port until its attempt
// succeeds, then completes.
struct SocketOp : EventLoop::Work, EventLoop::Held {
  enum class Kind : std::uint8_t { read, write, wait_read, wait_write };
  Kind kind = Kind::read;
  SocketOp** slot = nullptr;  // where the port holds it while it waits
  IoBuffers io;
  boost::system::error_code ec;
  std::size_t n = 0;
};

// Tries `op` on the socket: true once it has an outcome in op.ec and op.n.
bool attempt(SocketOp& op, SocketPort& port) noexcept;

class Socket {
 public:
  using executor_type = boost::asio::any_io_executor;
  enum class Wait : std::uint8_t { read, write };

  explicit Socket(EventLoop& loop) noexcept : loop_(&loop) {}
  Socket(Socket&& other) noexcept : loop_(other.loop_), port_(std::exchange(other.port_, nullptr)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      loop_ = other.loop_;
      port_ = std::exchange(other.port_, nullptr);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  // Takes over `fd`, open and non-blocking, and registers it; the descriptor
  // is closed when that fails. `readable`: bytes may be waiting already (an
  // accepted connection); `writable`: it takes bytes at once.
  boost::system::error_code assign(int fd, bool readable, bool writable) noexcept;
  // Takes over a listening socket: its waits for reading are for connections.
  boost::system::error_code assign_listener(int fd) noexcept;

  executor_type get_executor() const noexcept { return loop_->get_executor(); }
  EventLoop& loop() const noexcept { return *loop_; }
  bool is_open() const noexcept { return port_ != nullptr; }
  int native_handle() const noexcept { return port_ ? port_->fd : -1; }
  // The kernel has reported an error on it (SO_ERROR tells which).
  bool failed() const noexcept { return port_ && port_->failed; }
  // A call of the owner's own found the socket drained (read) or full (write):
  // the next wait is for the next edge.
  void exhausted(Wait w) noexcept;

  // Ends the waits now pending, which complete with operation_aborted.
  void cancel() noexcept;
  void close() noexcept;
  // Hands the registered socket over, with what is known of its readiness;
  // it is then the caller's to close and retire. Waits still pending end first.
  SocketPort* release() noexcept;

  // Without waiting: would_block when the socket has nothing or no room.
  std::size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) noexcept;
  std::size_t write_some(boost::asio::const_buffer b, boost::system::error_code& ec) noexcept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<void(boost::system::error_code, std::size_t)>(SocketOp::Kind::read, io_buffers(buffers),
                                                               std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<void(boost::system::error_code, std::size_t)>(SocketOp::Kind::write, io_buffers(buffers),
                                                               std::forward<Token>(token));
  }
  template <class Token>
  auto async_wait(Wait w, Token&& token) {
    return start<void(boost::system::error_code)>(
        w == Wait::read ? SocketOp::Kind::wait_read : SocketOp::Kind::wait_write, IoBuffers{},
        std::forward<Token>(token));
  }

 private:
  template <class Signature, class Handler>
  struct Op : SocketOp {
    Op(Handler&& h, EventLoop& l) : handler(std::move(h)), loop(&l) {
      act = &Op::call;
      abandon = &Op::drop;
    }
    static void call(EventLoop::Work* w, bool run) {
      auto* self = static_cast<Op*>(static_cast<SocketOp*>(w));
      Handler h(std::move(self->handler));
      const auto ec = self->ec;
      const auto n = self->n;
      EventLoop& l = *self->loop;
      recycled_delete(self);
      if (!run) return;
      if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>)
        complete_on(l, h, ec);
      else
        complete_on(l, h, ec, n);
    }
    static void drop(EventLoop::Held* held) {
      auto* self = static_cast<Op*>(static_cast<SocketOp*>(held));
      if (self->slot) *self->slot = nullptr;
      call(self, false);
    }
    Handler handler;
    EventLoop* loop;
  };

  template <class Signature, class Token>
  auto start(SocketOp::Kind kind, IoBuffers io, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this, kind, io](auto handler) {
          auto* op = recycled_new<Op<Signature, decltype(handler)>>(std::move(handler), *loop_);
          op->kind = kind;
          op->io = io;
          begin(*op);
        },
        token);
  }

  // Completes the op at once when it can, else leaves it waiting in the port.
  void begin(SocketOp& op) noexcept;
  std::size_t at_once(bool reading, const IoBuffers& io, boost::system::error_code& ec) noexcept;

  EventLoop* loop_;
  SocketPort* port_ = nullptr;
};

}  // namespace halvane
