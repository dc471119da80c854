#pragma once
// Socket helpers shared by the handshake drivers and the relay.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvane::proxy {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The {error} part of a connection's error texts.
inline std::string io_text(const boost::system::error_code& ec) { return ec.message(); }

// Tells Asio that a socket the kernel opened non-blocking (SOCK_NONBLOCK) is
// so, in both of its senses, without asking the kernel again: non_blocking()
// and the first asynchronous operation would each set it once more (FIONBIO).
// Asio keeps these flags in the socket's implementation, which is reachable
// only from a class derived from the socket.
inline void mark_non_blocking(boost::asio::ip::tcp::socket& s) {
  struct Access : boost::asio::ip::tcp::socket {
    static auto& state(boost::asio::ip::tcp::socket& of) { return (of.*(&Access::impl_)).get_implementation().state_; }
  };
  namespace ops = boost::asio::detail::socket_ops;
  Access::state(s) |= ops::user_set_non_blocking | ops::internal_non_blocking;
}

// Writes every byte: first straight away, then waiting for room.
inline boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& s,
                                                                   boost::asio::const_buffer b) {
  boost::system::error_code ec;
  if (b.size() == 0) co_return ec;
  std::size_t n = s.write_some(b, ec);
  if (!ec && n == b.size()) co_return ec;
  if (ec && ec != boost::asio::error::would_block) co_return ec;
  b += n;
  auto [wec, written] = co_await boost::asio::async_write(s, b, use_tuple);
  co_return wec;
}

// Reads here try the socket first and wait for readiness only when it has
// nothing: Asio's own speculative reads stop trying after a read saw the end
// of the stream and then wait for an edge that never comes.

// At least one byte, or end of stream (eof). wait_first: the peer is known to
// be waiting for us, so a first try would only find nothing.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_some(
    boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, bool wait_first = false) {
  for (;;) {
    if (!wait_first) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(b, ec);
      if (ec != boost::asio::error::would_block) co_return std::pair{ec, n};
    }
    wait_first = false;
    auto [wec] = co_await s.async_wait(boost::asio::socket_base::wait_read, use_tuple);
    if (wec) co_return std::pair{wec, std::size_t{0}};
  }
}

// Exactly b.size() bytes; eof when the stream ends first.
inline boost::asio::awaitable<boost::system::error_code> read_exact(boost::asio::ip::tcp::socket& s,
                                                                    boost::asio::mutable_buffer b) {
  while (b.size() > 0) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(b, ec);
    if (!ec) {
      b += n;
      continue;
    }
    if (ec != boost::asio::error::would_block) co_return ec;
    auto [wec] = co_await s.async_wait(boost::asio::socket_base::wait_read, use_tuple);
    if (wec) co_return wec;
  }
  co_return boost::system::error_code{};
}

// 8192-byte buffers, taken only while bytes are in flight and recycled per
// thread, so an idle connection holds none.
inline constexpr std::size_t buffer_size = 8192;
struct BufferRecycler {
  void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferRecycler>;
Buffer take_buffer();

// Buffers of one size kept for reuse; beyond a few they go back to the heap.
// Threads: one; each thread keeps its own (thread_local).
template <std::size_t Size>
class BufferCache {
 public:
  static constexpr std::size_t kept = 4;
  BufferCache() = default;
  BufferCache(const BufferCache&) = delete;
  BufferCache& operator=(const BufferCache&) = delete;
  ~BufferCache() {
    for (auto* p : free_) delete[] p;
  }
  std::uint8_t* take() {
    if (free_.empty()) return new std::uint8_t[Size];
    auto* p = free_.back();
    free_.pop_back();
    return p;
  }
  void give(std::uint8_t* p) {
    if (free_.size() < kept) {
      free_.push_back(p);
      return;
    }
    delete[] p;
  }

 private:
  std::vector<std::uint8_t*> free_;
};

}  // namespace halvane::proxy
