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

namespace halvane::proxy {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The {error} part of a connection's error texts.
inline std::string io_text(const boost::system::error_code& ec) { return ec.message(); }

// Writes every byte: first straight away, then waiting for room.
inline boost::asio::awaitable<boost::system::error_code> write_all(
    boost::asio::ip::tcp::socket& s, boost::asio::const_buffer b) {
  boost::system::error_code ec;
  if (b.size() == 0) co_return ec;
  std::size_t n = s.write_some(b, ec);
  if (!ec && n == b.size()) co_return ec;
  if (ec && ec != boost::asio::error::would_block) co_return ec;
  b += n;
  auto [wec, written] = co_await boost::asio::async_write(s, b, use_tuple);
  co_return wec;
}

// 8192-byte buffers, taken only while bytes are in flight and recycled per
// thread, so an idle connection holds none.
inline constexpr std::size_t buffer_size = 8192;
struct BufferRecycler {
  void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferRecycler>;
Buffer take_buffer();

}  // namespace halvane::proxy
