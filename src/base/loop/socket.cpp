#include "base/loop/socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace halvane {

namespace {

boost::system::error_code os_error(int err) { return {err, boost::system::system_category()}; }

bool drained(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

ssize_t read_into(int fd, const IoBuffers& io) {
  if (io.count == 1) return ::recv(fd, io.v[0].iov_base, io.v[0].iov_len, 0);
  return ::readv(fd, io.v, io.count);
}

ssize_t write_from(int fd, const IoBuffers& io) {
  if (io.count == 1) return ::send(fd, io.v[0].iov_base, io.v[0].iov_len, MSG_NOSIGNAL);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(io.v);
  msg.msg_iovlen = static_cast<std::size_t>(io.count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// One read: at least a byte, the end of the stream (eof) or an error; false
// when the socket is drained. A short read drains it too, unless the peer
// has ended, when the end still waits to be read.
bool try_read(SocketPort& port, const IoBuffers& io, boost::system::error_code& ec, std::size_t& n) {
  if (!port.readable) return false;
  for (;;) {
    const ssize_t r = read_into(port.fd, io);
    if (r > 0) {
      n = static_cast<std::size_t>(r);
      if (n < io.total && !port.peer_done) port.readable = false;
      return true;
    }
    if (r == 0) {
      ec = boost::asio::error::eof;
      return true;
    }
    if (errno == EINTR) continue;
    if (drained(errno)) {
      port.readable = false;
      return false;
    }
    ec = os_error(errno);
    return true;
  }
}

bool try_write(SocketPort& port, const IoBuffers& io, boost::system::error_code& ec, std::size_t& n) {
  if (!port.writable) return false;
  for (;;) {
    const ssize_t r = write_from(port.fd, io);
    if (r >= 0) {
      n = static_cast<std::size_t>(r);
      if (n < io.total) port.writable = false;
      return true;
    }
    if (errno == EINTR) continue;
    if (drained(errno)) {
      port.writable = false;
      return false;
    }
    ec = os_error(errno);
    return true;
  }
}

// Whether a read would find something. The flag alone may be stale: a read
// that filled its buffer leaves it set on a socket it may have drained. So
// once the flag says there may be something, this asks the kernel.
bool try_peek(SocketPort& port) {
  if (!port.readable) return false;
  if (port.peer_done || port.listening) return true;
  std::uint8_t byte;
  for (;;) {
    if (::recv(port.fd, &byte, 1, MSG_PEEK) >= 0) return true;
    if (errno == EINTR) continue;
    if (!drained(errno)) return true;
    port.readable = false;
    return false;
  }
}

// Completes the op waiting in `slot` when the socket now allows it.
void resume(SocketPort& port, SocketOp*& slot, EventLoop& loop) {
  if (!slot || !attempt(*slot, port)) return;
  SocketOp* op = std::exchange(slot, nullptr);
  op->slot = nullptr;
  loop.release(*op);
  op->act(op, true);
}

void on_event(EventLoop::Port& base, std::uint32_t events) {
  auto& port = static_cast<SocketPort&>(base);
  auto& loop = *static_cast<EventLoop*>(port.owner);
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) port.peer_done = true;
  if (events & EPOLLERR) port.failed = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) port.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) port.writable = true;
  resume(port, port.reader, loop);
  // The reader's coroutine may have closed the socket: its writer is then on
  // the queue, aborted, and the slot empty.
  resume(port, port.writer, loop);
}

}  // namespace

bool attempt(SocketOp& op, SocketPort& port) noexcept {
  switch (op.kind) {
    case SocketOp::Kind::read:
      if (op.io.total == 0) return true;
      return try_read(port, op.io, op.ec, op.n);
    case SocketOp::Kind::write:
      if (op.io.total == 0) return true;
      return try_write(port, op.io, op.ec, op.n);
    case SocketOp::Kind::wait_read:
      return try_peek(port);
    case SocketOp::Kind::wait_write:
      return port.writable;
  }
  return true;
}

boost::system::error_code Socket::assign(int fd, bool readable, bool writable) noexcept {
  close();
  std::unique_ptr<SocketPort> port;
  try {
    port = std::make_unique<SocketPort>();
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return boost::asio::error::no_memory;
  }
  port->fd = fd;
  port->notify = &on_event;
  port->owner = loop_;
  port->readable = readable;
  port->writable = writable;
  SocketPort* raw = port.get();
  if (!loop_->add(std::move(port))) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  port_ = raw;
  return {};
}

boost::system::error_code Socket::assign_listener(int fd) noexcept {
  auto ec = assign(fd, true, false);
  if (!ec) port_->listening = true;
  return ec;
}

void Socket::exhausted(Wait w) noexcept {
  if (!port_) return;
  (w == Wait::read ? port_->readable : port_->writable) = false;
}

void Socket::cancel() noexcept {
  if (!port_) return;
  for (SocketOp** slot : {&port_->reader, &port_->writer}) {
    if (SocketOp* op = std::exchange(*slot, nullptr)) {
      op->slot = nullptr;
      loop_->release(*op);
      op->ec = boost::asio::error::operation_aborted;
      loop_->post_work(op);
    }
  }
}

void Socket::close() noexcept {
  if (!port_) return;
  cancel();
  // Closing takes the descriptor out of the loop's set.
  ::close(port_->fd);
  port_->fd = -1;
  loop_->retire(std::exchange(port_, nullptr));
}

SocketPort* Socket::release() noexcept {
  cancel();
  return std::exchange(port_, nullptr);
}

std::size_t Socket::read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) noexcept {
  return at_once(true, io_buffers(b), ec);
}

std::size_t Socket::write_some(boost::asio::const_buffer b, boost::system::error_code& ec) noexcept {
  return at_once(false, io_buffers(b), ec);
}

std::size_t Socket::at_once(bool reading, const IoBuffers& io, boost::system::error_code& ec) noexcept {
  ec = {};
  if (!port_) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  if (io.total == 0) return 0;
  std::size_t n = 0;
  // The owner's own call does not wait for an edge: it asks the socket itself.
  (reading ? port_->readable : port_->writable) = true;
  if (!(reading ? try_read(*port_, io, ec, n) : try_write(*port_, io, ec, n))) ec = boost::asio::error::would_block;
  return n;
}

void Socket::begin(SocketOp& op) noexcept {
  if (!port_) {
    op.ec = boost::asio::error::bad_descriptor;
    loop_->post_work(&op);
    return;
  }
  const bool reading = op.kind == SocketOp::Kind::read || op.kind == SocketOp::Kind::wait_read;
  SocketOp*& slot = reading ? port_->reader : port_->writer;
  if (slot) {
    // One wait per direction: the engine never starts a second.
    op.ec = boost::asio::error::in_progress;
    loop_->post_work(&op);
    return;
  }
  if (attempt(op, *port_)) {
    loop_->post_work(&op);
    return;
  }
  slot = &op;
  op.slot = &slot;
  loop_->hold(op);
}

}  // namespace halvane
