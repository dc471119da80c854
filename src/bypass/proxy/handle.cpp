#include "bypass/proxy/handle.hpp"

#include <boost/asio/steady_timer.hpp>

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
using asio::ip::tcp;

namespace {

constexpr std::uint8_t socks_version = 0x05;
constexpr auto handshake_time_limit = std::chrono::seconds(30);
// The longest SOCKS5 handshake: 255 methods, then a request for a 255-byte name.
constexpr std::size_t socks_handshake_limit = 2 + 255 + 4 + 1 + 255 + 2;
using HandshakeBytes = std::array<std::uint8_t, socks_handshake_limit>;

// Consumes bytes already peeked, so this read never waits.
asio::awaitable<boost::system::error_code> consume(tcp::socket& client, std::uint8_t* at, std::size_t n) {
  if (n == 0) co_return boost::system::error_code{};
  co_return co_await read_exact(client, asio::buffer(at, n));
}

// Feeds the parser from bytes peeked at the front of the stream and consumes,
// with one read, exactly those it took, so no byte behind DST.PORT is read.
// Before waiting for more, everything peeked is consumed (all of it is still
// handshake) and the piece of an unfinished item kept: bytes left unread would
// make every wait return at once.
asio::awaitable<result<ConnectTarget>> socks5_handshake(tcp::socket& client, HandshakeBytes& bytes, std::size_t peeked,
                                                        bool& sent_ahead) {
  std::uint8_t* const buf = bytes.data();
  Socks5Parser parser;
  std::size_t held = 0;       // buf[0, held): consumed, not yet fed
  std::size_t fed = 0;        // buf[0, fed): fed to the parser
  std::size_t have = peeked;  // buf[held, have): peeked, still in the socket
  std::optional<std::string> failure;
  for (;;) {
    auto [used, step] = parser.feed_some({buf + fed, have - fed});
    fed += used;
    bool replied = false;
    if (!step.reply.empty()) {
      auto wec = co_await write_all(client, asio::buffer(step.reply.data(), step.reply.size()));
      if (wec && step.reply_must_succeed) failure = Socks5Parser::reply_error(io_text(wec));
      replied = true;
    }
    if (!failure && step.error) failure = std::move(step.error);
    if (failure || parser.done()) break;
    if (parser.need() <= have - fed) continue;

    // A client that has sent all it had and got a reply is waiting for it to arrive.
    const bool wait_first = replied && fed == have;
    if (auto ec = co_await consume(client, buf + held, have - held)) co_return fail(parser.read_error(io_text(ec)));
    std::memmove(buf, buf + fed, have - fed);
    held = have = have - fed;
    fed = 0;
    // Never full here: what is held and what is still to come fit in one handshake.
    auto [ec, n] = co_await peek_some(client, asio::buffer(buf + have, bytes.size() - have), wait_first);
    if (ec == asio::error::eof) co_return fail(parser.read_error("early eof"));
    if (ec) co_return fail(parser.read_error(io_text(ec)));
    have += n;
  }
  // What was fed leaves the socket either way: a close with unread bytes would reset the connection.
  auto ec = co_await consume(client, buf + held, fed > held ? fed - held : 0);
  if (failure) co_return fail(std::move(*failure));
  if (ec) co_return fail(parser.read_error(io_text(ec)));
  sent_ahead = have > fed;
  co_return parser.target();
}

// Scans what was peeked and consumes only the bytes of the head, so whatever
// follows the blank line stays in the socket for the first flight.
// The first scan is of the dispatcher's peek; a head longer than that is
// peeked on in a buffer as long as the longest head, taken only then.
asio::awaitable<result<ConnectTarget>> http_connect_handshake(tcp::socket& client, HandshakeBytes& first,
                                                              std::size_t peeked, bool& sent_ahead) {
  HeadReader reader;
  static_assert(buffer_size >= HeadReader::limit);
  Buffer chunk;
  std::uint8_t* at = first.data();
  std::size_t n = peeked;
  for (;;) {
    if (n == 0) {
      if (!chunk) chunk = take_buffer();
      at = chunk.get();
      auto [ec, got] = co_await peek_some(client, asio::buffer(chunk.get(), HeadReader::limit));
      if (ec == asio::error::eof) co_return fail(std::string(client_closed_text));
      if (ec) co_return fail(read_request_error(io_text(ec)));
      n = got;
    }
    const HeadScan scan = reader.scan({at, n});
    if (scan.consume > 0) {
      // Over the peeked copy of the same bytes.
      auto rec = co_await read_exact(client, asio::buffer(at, scan.consume));
      if (rec == asio::error::eof) co_return fail(std::string(client_closed_text));
      if (rec) co_return fail(read_request_error(io_text(rec)));
    }
    if (scan.state == HeadScan::complete) {
      sent_ahead = n > scan.consume;
      break;
    }
    if (scan.state == HeadScan::too_large) co_return fail(std::string(headers_too_large_text));
    n = 0;
  }
  auto verdict = parse_head(reader.head());
  if (!verdict.reply.empty())
    (void)co_await write_all(client, asio::buffer(verdict.reply.data(), verdict.reply.size()));
  co_return std::move(verdict.target);
}

// The dispatcher: the first byte picks the handshake, which goes on from all
// the bytes this one peek saw.
asio::awaitable<result<ConnectTarget>> read_target(tcp::socket& client, bool& sent_ahead) {
  HandshakeBytes buf;
  auto [ec, n] = co_await peek_some(client, asio::buffer(buf));
  if (ec && ec != asio::error::eof) co_return fail("peek failed: " + io_text(ec));

  // Two statements, not a conditional expression: GCC 12 miscompiles
  // co_await inside ?: (it destroys a temporary it never built).
  // A client that closed without sending takes the HTTP path, which then
  // reports the closed stream.
  result<ConnectTarget> target = fail("");
  if (n > 0 && buf[0] == socks_version)
    target = co_await socks5_handshake(client, buf, n, sent_ahead);
  else
    target = co_await http_connect_handshake(client, buf, n, sent_ahead);
  co_return target;
}

}  // namespace

asio::awaitable<result<tcp::socket>> handle(tcp::socket& client, const Run& run) {
  result<ConnectTarget> target = fail("");
  // Whether the client sent bytes behind its request before any reply.
  bool sent_ahead = false;
  {
    // One limit over the whole handshake; closing fails whatever step it waits on.
    Deadline deadline(client, handshake_time_limit, Deadline::OnExpiry::close);
    target = co_await read_target(client, sent_ahead);
    if (!target && deadline.expired()) target = fail("handshake timed out");
  }
  if (!target) co_return std::move(target).take_error();
  co_return co_await open_tunnel(client, *target, run, sent_ahead);
}

}  // namespace halvane::proxy
