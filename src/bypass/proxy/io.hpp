#pragma once
// Socket helpers shared by the handshake drivers and the relay.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/loop/socket.hpp"

namespace halvane::proxy {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The {error} part of a connection's error texts.
inline std::string io_text(const boost::system::error_code& ec) { return ec.message(); }

// Writes every byte: first straight away, then waiting for room.
inline boost::asio::awaitable<boost::system::error_code> write_all(Socket& s, boost::asio::const_buffer b) {
  boost::system::error_code ec;
  if (b.size() == 0) co_return ec;
  std::size_t n = s.write_some(b, ec);
  if (!ec && n == b.size()) co_return ec;
  if (ec && ec != boost::asio::error::would_block) co_return ec;
  b += n;
  auto [wec, written] = co_await boost::asio::async_write(s, b, use_tuple);
  co_return wec;
}

// At least one byte, or end of stream (eof).
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_some(
    Socket& s, boost::asio::mutable_buffer b) {
  auto [ec, n] = co_await s.async_read_some(b, use_tuple);
  co_return std::pair{ec, n};
}

// 8192-byte buffers, taken only while bytes are in flight and recycled per
// thread, so an idle connection holds none.
inline constexpr std::size_t buffer_size = 8192;
// The relay's copy buffer of a direction without a pipe; a connection holds
// at most two, and only while their bytes wait for a peer to take them.
inline constexpr std::size_t relay_copy_buffer_size = std::size_t{64} << 10;
struct BufferRecycler {
  void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferRecycler>;
Buffer take_buffer();

// Bytes read from one side and not yet written to the other, at the front of
// `bytes`.
struct Held {
  Buffer bytes;
  std::size_t size = 0;
};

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
