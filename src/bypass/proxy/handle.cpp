#include "bypass/proxy/handle.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "bypass/proxy/deadline.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/socks.hpp"
#include "bypass/proxy/tunnel.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t socks_version = 0x05;
constexpr auto handshake_time_limit = std::chrono::seconds(30);

// What the handshake has read from the client: bytes [fed, have) of `buf` are
// not yet taken by the parser. The handshake reads into the buffer the first
// flight goes on in, so whatever the client sent behind its request is already
// in place there and no byte is read twice.
struct Received {
  Buffer buf = take_buffer();
  std::size_t fed = 0;
  std::size_t have = 0;
  bool ended = false;  // the client's stream has ended

  std::span<const std::uint8_t> unfed() const { return {buf.get() + fed, have - fed}; }
  // Keeps the bytes not yet fed at the front, to read more behind them.
  void compact() {
    std::memmove(buf.get(), buf.get() + fed, have - fed);
    have -= fed;
    fed = 0;
  }
  // Reads at least one byte behind what is held.
  asio::awaitable<boost::system::error_code> more(Socket& client) {
    if (ended) co_return asio::error::eof;
    auto [ec, n] = co_await receive_some(client, asio::buffer(buf.get() + have, buffer_size - have));
    have += n;
    ended = ec == asio::error::eof;
    co_return ec;
  }
  // What came behind the request: the start of the first flight.
  Held ahead() && {
    compact();
    if (have == 0) buf.reset();
    return {std::move(buf), have};
  }
};

// Feeds the parser from what was read and reads more only when an item is
// incomplete. Held and still to come always fit: a handshake is far shorter
// than the buffer.
static_assert(buffer_size >= 2 + 255 + 4 + 1 + 255 + 2);
asio::awaitable<result<ConnectTarget>> socks5_handshake(Socket& client, Received& in) {
  Socks5Parser parser;
  std::optional<std::string> failure;
  for (;;) {
    auto [used, step] = parser.feed_some(in.unfed());
    in.fed += used;
    if (!step.reply.empty()) {
      auto wec = co_await write_all(client, asio::buffer(step.reply.data(), step.reply.size()));
      if (wec && step.reply_must_succeed) failure = Socks5Parser::reply_error(io_text(wec));
    }
    if (!failure && step.error) failure = std::move(step.error);
    if (failure || parser.done()) break;
    if (parser.need() <= in.have - in.fed) continue;
    in.compact();
    auto ec = co_await in.more(client);
    if (ec == asio::error::eof) co_return fail(parser.read_error("early eof"));
    if (ec) co_return fail(parser.read_error(io_text(ec)));
  }
  if (failure) co_return fail(std::move(*failure));
  co_return parser.target();
}

// Scans each read for the end of the head; what follows it stays in the
// buffer for the first flight.
asio::awaitable<result<ConnectTarget>> http_connect_handshake(Socket& client, Received& in) {
  HeadReader reader;
  static_assert(buffer_size >= HeadReader::limit);
  for (;;) {
    if (in.have == in.fed) {
      in.fed = in.have = 0;
      auto ec = co_await in.more(client);
      if (ec == asio::error::eof) co_return fail(std::string(client_closed_text));
      if (ec) co_return fail(read_request_error(io_text(ec)));
    }
    const HeadScan scan = reader.scan(in.unfed());
    in.fed += scan.consume;
    if (scan.state == HeadScan::complete) break;
    if (scan.state == HeadScan::too_large) co_return fail(std::string(headers_too_large_text));
    in.fed = in.have;
  }
  auto verdict = parse_head(reader.head());
  if (!verdict.reply.empty())
    (void)co_await write_all(client, asio::buffer(verdict.reply.data(), verdict.reply.size()));
  co_return std::move(verdict.target);
}

// The dispatcher: the first byte of the first read picks the handshake,
// which goes on from all the bytes that read brought.
asio::awaitable<result<ConnectTarget>> read_target(Socket& client, Received& in) {
  auto ec = co_await in.more(client);
  if (ec && ec != asio::error::eof) co_return fail("peek failed: " + io_text(ec));

  // Two statements, not a conditional expression: GCC 12 miscompiles
  // co_await inside ?: (it destroys a temporary it never built).
  // A client that closed without sending takes the HTTP path, which then
  // reports the closed stream.
  result<ConnectTarget> target = fail("");
  if (in.have > 0 && in.buf[0] == socks_version)
    target = co_await socks5_handshake(client, in);
  else
    target = co_await http_connect_handshake(client, in);
  co_return target;
}

}  // namespace

asio::awaitable<result<Upstream>> handle(Socket& client, const Run& run) {
  result<ConnectTarget> target = fail("");
  Received in;
  {
    // One limit over the whole handshake; closing fails whatever step it waits on.
    Deadline deadline(client, handshake_time_limit, Deadline::OnExpiry::close);
    target = co_await read_target(client, in);
    // Also when the last read came back just as the limit closed the socket.
    if (deadline.expired()) target = fail("handshake timed out");
  }
  if (!target) co_return std::move(target).take_error();
  auto tunnel = co_await open_tunnel(client, *target, run, std::move(in).ahead());
  if (tunnel) run.failure_log->reached(target->host);
  co_return tunnel;
}

}  // namespace halvane::proxy
