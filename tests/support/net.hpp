#pragma once
// Plain blocking sockets on 127.0.0.1 for the tests, every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/eventually.hpp"

namespace halvane::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using Fd = halvane::UniqueFd;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline void set_timeouts(int fd, std::chrono::milliseconds t) {
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. Zero would mean
  // no limit at all.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening socket on 127.0.0.1 at a port the system picks.
inline std::pair<Fd, std::uint16_t> listen_loopback(int backlog = 128) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), backlog);
  // Port 0 left the choice to the kernel, so the real number has to be read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(fd), ntohs(a.sin_port)};
}

// A port on 127.0.0.1 that refuses connections for as long as this lives:
// bound without listening and without SO_REUSEADDR, so no other socket (a
// test running beside, or a connect's own source port) can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto a = loopback(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// A port nothing listens on (bound, then released), for a namespace of the
// test's own where nothing else can take it; elsewhere a ClosedPort.
inline std::uint16_t closed_port() { return listen_loopback().second; }

// The timeout serves twice: as the wait for a client, and then as the limit on each send and
// receive of the accepted socket.
inline Fd accept_one(const Fd& listener, std::chrono::milliseconds timeout = 10s) {
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
  Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  set_timeouts(fd.get(), timeout);
  return fd;
}

inline Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  // Small writes leave at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeouts(fd.get(), timeout);
  return fd;
}

// Loops because send may take only part of the data. On false, some of it may already have gone
// out. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
// end the test process.
inline bool send_all(const Fd& fd, const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = ::send(fd.get(), p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
inline bool send_all(const Fd& fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }
inline bool send_all(const Fd& fd, const Bytes& b) { return send_all(fd, b.data(), b.size()); }

// Exactly n bytes, or fewer if the stream ended or the receive timeout hit.
inline Bytes recv_exact(const Fd& fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd.get(), out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// Everything up to end of stream; `closed` tells whether it really ended.
inline Bytes recv_to_eof(const Fd& fd, bool* closed = nullptr) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t k = ::recv(fd.get(), buf, sizeof buf, 0);
    if (k == 0) {
      if (closed) *closed = true;
      return out;
    }
    if (k < 0) {
      // A reset counts as ended; a timeout does not. The bytes read so far are returned either
      // way.
      if (closed) *closed = errno == ECONNRESET;
      return out;
    }
    out.insert(out.end(), buf, buf + k);
  }
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The SOCKS5 greeting and a CONNECT request for 127.0.0.1:port (IPv4 form).
inline Bytes socks_request_ipv4(std::uint16_t port) {
  // The port goes high byte first: 8080 becomes 31, 144.
  return {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

// A tunnel to 127.0.0.1:target through the proxy, the replies already read.
inline Fd socks_tunnel(std::uint16_t proxy, std::uint16_t target) {
  Fd fd = connect_loopback(proxy);
  if (!fd || !send_all(fd, socks_request_ipv4(target))) return Fd();
  const Bytes want{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (recv_exact(fd, want.size()) != want) return Fd();
  return fd;
}

inline Fd connect_tunnel(std::uint16_t proxy, std::uint16_t target) {
  Fd fd = connect_loopback(proxy);
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!fd || !send_all(fd, head)) return Fd();
  // The status line has 35 characters and the two line ends 4, hence 39; reading more could
  // swallow tunnelled data.
  if (text(recv_exact(fd, 39)) != "HTTP/1.1 200 Connection established\r\n\r\n") return Fd();
  return fd;
}

}  // namespace halvane::test
