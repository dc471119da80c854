#include "bypass/proxy/decoy.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/loop/loop.hpp"
#include "base/unique_fd.hpp"
#include "bypass/proxy/io.hpp"

namespace halvane::proxy {

namespace {

std::string os_text(int err) { return std::strerror(err); }

// Anonymous pages of our own: the socket keeps references to them, so they
// must not be a buffer that is reused for other bytes while they are in flight.
class Pages {
 public:
  explicit Pages(std::size_t n) : size_(round_up(n)) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // The kernel holds its own references to what it still needs.
  ~Pages() {
    if (data_) ::munmap(data_, size_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  std::uint8_t* data() const { return data_; }

 private:
  static std::size_t round_up(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

bool peer_of(int fd, sockaddr_storage& peer) {
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// A key for the peer: every segment to it carries an MD5 signature option
// until the key is removed (length 0). Random for each decoy: a key written
// here would let an inspector check the signature and know the decoy.
int md5_key(int fd, const sockaddr_storage& peer, bool on) {
  tcp_md5sig sig{};
  std::memcpy(&sig.tcpm_addr, &peer, sizeof peer);
  if (on) {
    sig.tcpm_keylen = 16;
    if (::getrandom(sig.tcpm_key, sig.tcpm_keylen, 0) != sig.tcpm_keylen) return -1;
  }
  return ::setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &sig, sizeof sig);
}

int hops(int fd, int family, int value) {
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = family == AF_INET6 ? IPV6_UNICAST_HOPS : IP_TTL;
  if (value >= 0) return ::setsockopt(fd, level, name, &value, sizeof value);
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

bool tcp_info_of(int fd, tcp_info& info) {
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// Half of what leaves at once on a new connection, with room for the
// signature option in each segment: the other half carries the real bytes
// that follow, whose acknowledgement asks for the resend.
std::size_t decoy_window(int fd) {
  tcp_info info{};
  if (!tcp_info_of(fd, info) || info.tcpi_snd_cwnd < 2 || info.tcpi_snd_mss <= 64) return 1200;
  return static_cast<std::size_t>(info.tcpi_snd_cwnd / 2) * (info.tcpi_snd_mss - 40);
}

// Bytes written and not yet acknowledged (sent or not); -1 when unknown.
int unacked_bytes(int fd) {
  int v = -1;
  return ::ioctl(fd, SIOCOUTQ, &v) == 0 ? v : -1;
}

// Moves up to `n` bytes from the pipe into the socket without waiting.
ssize_t splice_some(int pipe_out, int sock, std::size_t n) {
  for (;;) {
    const ssize_t m = ::splice(pipe_out, nullptr, sock, nullptr, n, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (m >= 0 || errno != EINTR) return m;
  }
}

}  // namespace

boost::asio::awaitable<result<void>> write_decoy(Socket& up, std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> decoy, std::size_t cut,
                                                 std::uint64_t pause_ms, DecoyForm form) {
  const int fd = up.native_handle();
  const std::size_t n = data.size() - 1;  // the last byte goes out plainly
  sockaddr_storage peer{};
  if (!peer_of(fd, peer)) co_return fail("decoy failed: cannot read the peer address: " + os_text(errno));
  Pages pages(n);
  if (!pages.data()) co_return fail("decoy failed: cannot map a page: " + os_text(errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) co_return fail("decoy failed: cannot open a pipe: " + os_text(errno));
  UniqueFd pipe_out(p[0]), pipe_in(p[1]);

  const int normal_hops = form.hops > 0 ? hops(fd, peer.ss_family, -1) : 0;
  const bool signed_ok = form.md5 && md5_key(fd, peer, true) == 0;
  const int md5_err = errno;
  const bool short_ok = normal_hops > 0 && hops(fd, peer.ss_family, form.hops) == 0;
  const int hops_err = errno;
  if (!signed_ok && !short_ok) {
    if (form.md5 && form.hops > 0)
      co_return fail("decoy failed: neither an MD5 signature nor a hop limit can be set: " + os_text(md5_err));
    co_return fail(form.md5 ? "decoy failed: an MD5 signature cannot be set: " + os_text(md5_err)
                            : "decoy failed: a hop limit cannot be set: " + os_text(hops_err));
  }
  auto restore = [&]() -> result<void> {
    if (signed_ok && md5_key(fd, peer, false) != 0)
      return fail("decoy failed: cannot remove the MD5 signature: " + os_text(errno));
    if (short_ok && hops(fd, peer.ss_family, normal_hops) != 0)
      return fail("restore hop limit failed: " + os_text(errno));
    return success();
  };

  std::memcpy(pages.data(), decoy.data(), n);
  const iovec iov{pages.data(), n};
  const ssize_t queued = ::vmsplice(pipe_in.get(), &iov, 1, 0);
  if (queued != static_cast<ssize_t>(n)) {
    const int err = queued < 0 ? errno : EAGAIN;
    (void)restore();
    co_return fail("decoy failed: cannot reference the page: " + os_text(err));
  }
  // Two segments, cut where "sni-middle" cuts; what the socket cannot take at
  // once stays in the pipe and, read after the rewrite, is the real bytes.
  // Only what the congestion window lets out at once is the decoy: bytes
  // queued behind it would wait for acknowledgements that never come.
  const std::size_t span = std::min(n, decoy_window(fd));
  cut = std::clamp<std::size_t>(cut, 1, span);
  std::size_t sent = 0;
  for (const std::size_t want : {cut, span - cut}) {
    if (want == 0 || (want != cut && sent < cut)) break;
    const ssize_t m = splice_some(pipe_out.get(), fd, want);
    if (m < 0 && errno != EAGAIN) {
      const int err = errno;
      (void)restore();
      co_return fail("write head failed: " + os_text(err));
    }
    sent += m > 0 ? static_cast<std::size_t>(m) : 0;
  }
  // Out now, before the page changes: a small write behind one still queued
  // may be held back (autocorking), and setting TCP_NODELAY pushes it.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Any byte of the decoy acknowledged means the server has it: that
  // connection can only carry the wrong bytes.
  auto taken = [&] {
    const int left = unacked_bytes(fd);
    return left >= 0 && static_cast<std::size_t>(left) < sent;
  };
  if (taken()) {
    (void)restore();
    co_return fail("decoy failed: the server took the decoy");
  }
  // The packets reference the page until they are sent: a device reads it
  // when it transmits, a host's own links when they pass the packet on. The
  // pause lets the decoy's copy leave before the page becomes the real bytes;
  // a resend in the meantime still carries the decoy's marks.
  {
    Alarm alarm(up.loop());
    co_await alarm.async_wait_for(std::chrono::milliseconds(std::clamp<std::uint64_t>(pause_ms, 1, 1000)), use_tuple);
  }
  if (taken()) {
    (void)restore();
    co_return fail("decoy failed: the server took the decoy");
  }
  std::memcpy(pages.data(), data.data(), n);
  if (auto r = restore(); !r) co_return r;

  while (sent < n) {
    const ssize_t m = splice_some(pipe_out.get(), fd, n - sent);
    if (m > 0) {
      sent += static_cast<std::size_t>(m);
      continue;
    }
    if (m < 0 && errno != EAGAIN) co_return fail("write tail failed: " + os_text(errno));
    up.exhausted(Socket::Wait::write);
    auto [ec] = co_await up.async_wait(Socket::Wait::write, use_tuple);
    if (ec) co_return fail("write tail failed: " + io_text(ec));
  }
  if (auto ec = co_await write_all(up, boost::asio::buffer(data.data() + n, 1)))
    co_return fail("write tail failed: " + io_text(ec));
  co_return success();
}

bool decoy_reached_server(const Socket& up) {
  tcp_info info{};
  return tcp_info_of(up.native_handle(), info) && info.tcpi_total_retrans == 0;
}

void reset_connection(Socket& up) {
  const linger now{1, 0};
  (void)::setsockopt(up.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace halvane::proxy
