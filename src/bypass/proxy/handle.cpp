#include "bypass/proxy/handle.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>

#include "bypass/proxy/deadline.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/socks.hpp"
#include "bypass/proxy/tunnel.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint8_t socks_version = 0x05;
constexpr auto handshake_time_limit = std::chrono::seconds(30);

asio::awaitable<result<ConnectTarget>> socks5_handshake(tcp::socket& client) {
  Socks5Parser parser;
  std::array<std::uint8_t, 255> buf{};
  while (!parser.done()) {
    const std::size_t need = parser.need();
    auto ec = co_await read_exact(client, asio::buffer(buf.data(), need));
    if (ec) co_return fail(parser.read_error(ec == asio::error::eof ? "early eof" : io_text(ec)));
    auto step = parser.feed({buf.data(), need});
    if (!step.reply.empty()) {
      auto wec = co_await write_all(client, asio::buffer(step.reply.data(), step.reply.size()));
      if (wec && step.reply_must_succeed) co_return fail(Socks5Parser::reply_error(io_text(wec)));
    }
    if (step.error) co_return fail(std::move(*step.error));
  }
  co_return parser.target();
}

// Peeks at what the client sent and consumes only the bytes of the head, so
// whatever follows the blank line stays in the socket for the first flight.
asio::awaitable<result<ConnectTarget>> http_connect_handshake(tcp::socket& client) {
  HeadReader reader;
  Buffer chunk = take_buffer();
  static_assert(buffer_size >= HeadReader::limit);
  for (;;) {
    auto [ec, n] = co_await peek_some(client, asio::buffer(chunk.get(), HeadReader::limit));
    if (ec == asio::error::eof) co_return fail(std::string(client_closed_text));
    if (ec) co_return fail(read_request_error(io_text(ec)));
    const HeadScan scan = reader.scan({chunk.get(), n});
    if (scan.consume > 0) {
      auto rec = co_await read_exact(client, asio::buffer(chunk.get(), scan.consume));
      if (rec == asio::error::eof) co_return fail(std::string(client_closed_text));
      if (rec) co_return fail(read_request_error(io_text(rec)));
    }
    if (scan.state == HeadScan::complete) break;
    if (scan.state == HeadScan::too_large) co_return fail(std::string(headers_too_large_text));
  }
  chunk.reset();
  auto verdict = parse_head(reader.head());
  if (verdict.respond_405)
    (void)co_await write_all(client, asio::buffer(method_not_allowed.data(), method_not_allowed.size()));
  co_return std::move(verdict.target);
}

// The dispatcher: the first byte picks the handshake.
asio::awaitable<result<ConnectTarget>> read_target(tcp::socket& client) {
  // A client that closed without sending leaves the byte at 0: the HTTP path
  // then reports the closed stream.
  std::uint8_t first = 0;
  auto [ec, n] = co_await peek_some(client, asio::buffer(&first, 1));
  if (ec && ec != asio::error::eof) co_return fail("peek failed: " + io_text(ec));

  // Two statements, not a conditional expression: GCC 12 miscompiles
  // co_await inside ?: (it destroys a temporary it never built).
  result<ConnectTarget> target = fail("");
  if (first == socks_version)
    target = co_await socks5_handshake(client);
  else
    target = co_await http_connect_handshake(client);
  co_return target;
}

}  // namespace

asio::awaitable<result<tcp::socket>> handle(tcp::socket& client, const Run& run) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  result<ConnectTarget> target = fail("");
  {
    // One limit over the whole handshake; closing fails whatever step it waits on.
    Deadline deadline(client, handshake_time_limit, Deadline::OnExpiry::close);
    target = co_await read_target(client);
    if (!target && deadline.expired()) target = fail("handshake timed out");
  }
  if (!target) co_return std::move(target).take_error();
  co_return co_await open_tunnel(client, *target, run);
}

}  // namespace halvane::proxy
