#pragma once
// Small servers on 127.0.0.1 for the loopback tests, each on its own thread.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/net.hpp"

namespace halvane::test {

// One read with the kernel's arrival time of its bytes (SO_TIMESTAMPNS must be
// on), so that a late wake-up of the reading thread does not blur a pause.
struct StampedRead {
  std::chrono::nanoseconds at;  // since the epoch
  Bytes bytes;
};
inline std::optional<StampedRead> read_stamped(const Fd& conn) {
  std::uint8_t buf[65536];
  alignas(cmsghdr) char control[256];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(conn.get(), &msg, 0);
  if (n <= 0) return std::nullopt;
  std::chrono::nanoseconds at{0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return StampedRead{at, Bytes(buf, buf + n)};
}
inline void stamp_reads(const Fd& conn) {
  int one = 1;
  ::setsockopt(conn.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

// Accepts one connection and records every read until the stream ends, with
// the kernel's arrival time of its bytes (so a late wake-up of this thread
// does not blur the pause); then sends `reply` and closes.
class RecordingServer {
 public:
  using Read = StampedRead;

  explicit RecordingServer(Bytes reply = {}) : reply_(std::move(reply)) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingServer() {
    listener_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // The reads, once the connection ended (waits for it).
  std::vector<Read> reads() {
    if (thread_.joinable()) thread_.join();
    return reads_;
  }
  Bytes received() {
    Bytes all;
    for (auto& r : reads()) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    return all;
  }

 private:
  void run() {
    Fd conn = accept_one(listener_, 20s);
    if (!conn) return;
    stamp_reads(conn);
    while (auto r = read_stamped(conn)) reads_.push_back(std::move(*r));
    send_all(conn, reply_);
  }

  Bytes reply_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Read> reads_;
};

// A ClientHello whose server name starts at `sni_offset`, padded to 517 bytes
// like a browser's, or to `size` (at most 16,389: one whole record).
struct ClientHello {
  Bytes bytes;
  std::size_t sni_offset = 0;
  std::size_t sni_length = 0;
};

inline ClientHello client_hello(std::string_view host, std::size_t size = 517) {
  auto put16 = [](Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  Bytes sni;
  put16(sni, host.size() + 3);  // server name list
  sni.push_back(0);             // host_name
  put16(sni, host.size());
  sni.insert(sni.end(), host.begin(), host.end());

  Bytes body{0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);  // random
  body.push_back(0);                  // no session id
  put16(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // one compression method
  body.push_back(0);
  const std::size_t fixed = 9 + body.size() + 2;  // record + handshake headers, body, extensions length
  const std::size_t sni_offset = 5 + 4 + body.size() + 2 + 4 + 5;
  const std::size_t pad = size - fixed - (4 + sni.size()) - 4;
  Bytes ext;
  put16(ext, 0);
  put16(ext, sni.size());
  ext.insert(ext.end(), sni.begin(), sni.end());
  put16(ext, 21);  // padding
  put16(ext, pad);
  ext.insert(ext.end(), pad, 0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  Bytes out{0x16, 0x03, 0x01};
  put16(out, body.size() + 4);
  out.push_back(0x01);
  out.push_back(0);
  put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return {out, sni_offset, host.size()};
}

}  // namespace halvane::test

namespace halvane::test {

// Accepts one connection and runs `script` on it, on its own thread.
class ScriptedServer {
 public:
  template <class F>
  explicit ScriptedServer(F script) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this, script = std::move(script)]() mutable {
      Fd conn = accept_one(listener_, 20s);
      if (conn) script(conn);
    });
  }
  ~ScriptedServer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Echoes every read back until the stream ends.
inline void echo(Fd& conn) {
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0 || !send_all(conn, buf, static_cast<std::size_t>(n))) return;
  }
}

// Serves each connection `listener` accepts on a thread of its own until
// destroyed, then waits for them all. Declared after everything the serving
// touches, so that it goes first.
class AcceptLoop {
 public:
  ~AcceptLoop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
  }

  // `serve(Fd&)` runs once per connection; `listener` must outlive the loop.
  template <class F>
  void start(const Fd& listener, F serve) {
    thread_ = std::thread([this, &listener, serve = std::move(serve)] {
      while (!stop_) {
        Fd conn = accept_one(listener, 100ms);
        if (!conn) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([serve, c = std::move(conn)]() mutable { serve(c); });
      }
    });
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;  // guarded by mutex_
};

// Answers each connection's first bytes at once (or resets it), then keeps
// reading to the end; what every connection sent is kept. `admit`, when
// given, is asked with the client's port first and resets what it refuses.
class AnsweringServer {
 public:
  using Admit = std::function<bool(std::uint16_t client_port)>;
  static const Bytes& answer() {
    static const Bytes a = bytes("server speaks");
    return a;
  }

  // On 127.0.0.1, or on a listener made elsewhere (another namespace).
  explicit AnsweringServer(Fd listener = {}, Admit admit = {}) : admit_(std::move(admit)) {
    if (!listener) listener = listen_loopback().first;
    listener_ = std::move(listener);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_.start(listener_, [this](Fd& conn) { serve(conn); });
  }
  std::uint16_t port() const { return port_; }
  void reset_everything(bool on) { reset_ = on; }
  std::vector<Bytes> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(Fd& conn) {
    std::uint8_t buf[65536];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (reset_ || (admit_ && !admit_(ntohs(peer.sin_port)))) {
      linger reset{1, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    Bytes all(buf, buf + n);
    send_all(conn, answer());
    while ((n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) all.insert(all.end(), buf, buf + n);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(all));
  }

  Admit admit_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> reset_{false};
  std::mutex mutex_;
  std::vector<Bytes> received_;  // guarded by mutex_
  AcceptLoop loop_;
};

// One connection through the proxy to `target`: sends `flight`, and tells
// whether the answer of an AnsweringServer came back. Half-closes, then reads
// to the end.
inline bool reached(std::uint16_t proxy, std::uint16_t target, const Bytes& flight) {
  Fd c = socks_tunnel(proxy, target);
  if (!c || !send_all(c, flight)) return false;
  const bool answered = recv_exact(c, AnsweringServer::answer().size()) == AnsweringServer::answer();
  ::shutdown(c.get(), SHUT_WR);
  recv_to_eof(c);
  return answered;
}

// The same, timed: milliseconds from sending `hello` to the whole answer, or
// -1 when it did not come.
inline double answer_ms(std::uint16_t proxy, std::uint16_t target, const Bytes& hello) {
  Fd c = socks_tunnel(proxy, target);
  if (!c) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  if (!send_all(c, hello) || recv_exact(c, AnsweringServer::answer().size()) != AnsweringServer::answer()) return -1;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ::shutdown(c.get(), SHUT_WR);
  recv_to_eof(c);
  return ms;
}

}  // namespace halvane::test

namespace halvane::test {

// Accepts connections and keeps them, untouched, for the test to act on: a
// target that never reads, or one the test floods or resets itself.
// `receive_buffer`, when set, is the accepted sockets' receive buffer size.
class Crowd {
 public:
  explicit Crowd(int receive_buffer = 0) {
    auto [fd, port] = listen_loopback(1024);
    if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        set_timeouts(conn.get(), 10s);
        std::lock_guard lock(mutex_);
        conns_.push_back(std::move(conn));
      }
    });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // The first `n` connections, handed over once accepted; none after `timeout`.
  std::vector<Fd> take(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return conns_.size() >= n;
        },
        timeout);
    std::lock_guard lock(mutex_);
    std::vector<Fd> out;
    if (conns_.size() < n) return out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(conns_[i]));
    conns_.erase(conns_.begin(), conns_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Fd> conns_;
};

// Writes into every socket without blocking until each took `cap` bytes or
// none has taken anything for `quiet`: then every path behind them is full.
// What each took.
inline std::vector<std::size_t> fill(const std::vector<Fd>& fds, std::size_t cap,
                                     std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 10s) {
  std::vector<std::size_t> sent(fds.size(), 0);
  static const Bytes chunk(65536, 0x5a);
  const auto end = std::chrono::steady_clock::now() + limit;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - last_progress < quiet) {
    bool any = false, open = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= cap) continue;
      open = true;
      const ssize_t k =
          ::send(fds[i].get(), chunk.data(), std::min(chunk.size(), cap - sent[i]), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        sent[i] += static_cast<std::size_t>(k);
        any = true;
      }
    }
    if (!open) break;
    if (any) {
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return sent;
}

// Reads to end of stream, discarding; the byte count (a receive timeout ends it too).
inline std::size_t drain(const Fd& fd) {
  std::size_t total = 0;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t k = ::recv(fd.get(), buf, sizeof buf, 0);
    if (k <= 0) return total;
    total += static_cast<std::size_t>(k);
  }
}

// Closes with a reset instead of an end of stream.
inline void reset(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

}  // namespace halvane::test
