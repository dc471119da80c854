/*
 * Fetches one URL over TLS, follows redirects and hands the response to the caller's handlers.
 * https_get builds one TLS context and calls get_once per hop, which resolves, connects, sends the
 * GET and reads the head on a fresh connection. A redirect comes back as the next URL without the
 * handlers seeing it; any other status goes to on_head, whose answer decides whether the body is
 * read. An error at any step, a handler's own included, ends the whole call, but a status such as
 * 404 is an error only if on_head makes it one.
 */
#include "updater/https.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vector>

#include "base/tls.hpp"

namespace halvane::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Makes each operation return its error code in a tuple instead of throwing, so failures can be
// turned into texts that name the host.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Stream = ssl::stream<beast::tcp_stream>;

// An IPv6 host needs brackets so its colons are not taken for the port's, and the default port is
// left out: ::1 with port 8443 gives [::1]:8443, while example.com with port 443 gives
// example.com.
std::string host_header(const HttpsUrl& url) {
  std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == 443 ? h : h + ":" + std::to_string(url.port);
}

// Other 3xx answers, such as 304, are not followed and reach on_head like any final response.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

awaitable<result<tcp::resolver::results_type>> resolve(asio::any_io_executor ex, const HttpsUrl& url,
                                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, timeout);
  // The resolver has no deadline of its own, so it races a timer. Errors arrive as tuples, not
  // exceptions, so whichever side finishes first wins, even with a failure, and the other is
  // cancelled. Index 1 is the timer.
  auto done =
      co_await (resolver.async_resolve(url.host, std::to_string(url.port), use_tuple) || timer.async_wait(use_tuple));
  if (done.index() == 1) co_return fail("cannot resolve " + url.host + ": timed out");
  auto [ec, results] = std::get<0>(std::move(done));
  if (ec) co_return fail("cannot resolve " + url.host + ": " + ec.message());
  co_return results;
}

using Parser = http::response_parser<http::buffer_body>;

// TCP, then TLS with the URL's host verified; each step within the step timeout.
awaitable<result<void>> open_stream(Stream& stream, const tcp::resolver::results_type& endpoints, const HttpsUrl& url,
                                    const HttpsOptions& options) {
  const std::string where = url.authority();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Has to come before the handshake, which is when the server's certificate is checked against
  // the expected name.
  if (auto r = expect_tls_server(stream, url.host); !r) co_return std::move(r).take_error();
  // One deadline for the whole connect, however many endpoints are tried in turn.
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple); ec) {
    co_return fail("cannot connect to " + where + ": " + ec.message());
  }
  // The deadline is a fixed point in time and not a per-call length, so it is set anew; otherwise
  // the handshake would get just what the connect left over.
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple); ec) {
    co_return fail("TLS handshake with " + where + " failed: " + ec.message());
  }
  co_return success();
}

// The GET, then the response head into `parser`.
awaitable<result<void>> exchange_head(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const HttpsUrl& url,
                                      const HttpsOptions& options) {
  const std::string where = url.authority();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, host_header(url));
  req.set(http::field::user_agent, options.user_agent);
  req.set(http::field::accept, "*/*");
  // Each connection carries one request, so the server is told not to keep it open.
  req.set(http::field::connection, "close");
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) {
    co_return fail("cannot send the request to " + where + ": " + ec.message());
  }
  // Beast otherwise caps a response body at 8 MiB. The cap is lifted before the head is read,
  // since a larger Content-Length would already be refused there.
  parser.body_limit(boost::none);
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    co_return fail("cannot read the response from " + where + ": " + ec.message());
  }
  co_return success();
}

result<HttpsUrl> redirect_target(const HttpsUrl& url, const http::response<http::buffer_body>& res) {
  auto location = res.find(http::field::location);
  if (location == res.end()) return fail("the redirect from " + url.text() + " has no Location");
  // The URL that sent the redirect goes along as the base, so on a later hop that is the hop's own
  // URL and not the first one.
  auto next = resolve_location(url, std::string_view(location->value().data(), location->value().size()));
  if (!next) return fail("refusing the redirect from " + url.text() + ": " + next.error_text());
  return std::move(*next);
}

// The body, piece by piece to on_data; no piece waits longer than the idle timeout.
awaitable<result<void>> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const HttpsUrl& url,
                                  const HttpsOptions& options, HttpsHandlers& handlers) {
  auto& res = parser.get();
  std::vector<std::uint8_t> piece(1 << 16);
  // A response without a body is done as soon as its head is read, so on_data is then not called
  // at all.
  while (!parser.is_done()) {
    // The parser writes into this memory and lowers size as it goes, so both fields are set again
    // for each round.
    res.body().data = piece.data();
    res.body().size = piece.size();
    beast::get_lowest_layer(stream).expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // Means the piece is full while more body is waiting: the normal end of a round in a large
    // download. Other errors stay, including a connection closed before the declared length
    // arrived, so a short body is not taken for a whole one.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail("cannot read the response from " + url.authority() + ": " + ec.message());
    // size now holds the room left over: with 60000 of 65536 bytes still free, 5536 arrived.
    std::size_t got = piece.size() - res.body().size;
    if (got > 0) {
      if (auto r = handlers.on_data({piece.data(), got}); !r) co_return std::move(r).take_error();
    }
  }
  co_return success();
}

// One request; the redirect's target when the answer is a redirect.
awaitable<result<std::optional<HttpsUrl>>> get_once(asio::any_io_executor ex, ssl::context& ctx, const HttpsUrl& url,
                                                    const HttpsOptions& options, HttpsHandlers& handlers) {
  auto endpoints = co_await resolve(ex, url, options.step_timeout);
  if (!endpoints) co_return std::move(endpoints).take_error();
  Stream stream(ex, ctx);
  if (auto r = co_await open_stream(stream, *endpoints, url, options); !r) co_return std::move(r).take_error();
  // Shared by the head and the body: reading the head may already pull in the first body bytes,
  // which wait in the buffer for read_body. A new buffer there would lose them.
  beast::flat_buffer buffer;
  Parser parser;
  if (auto r = co_await exchange_head(stream, buffer, parser, url, options); !r) {
    co_return std::move(r).take_error();
  }

  const auto& res = parser.get();
  if (is_redirect(res.result_int())) {
    auto next = redirect_target(url, res);
    if (!next) co_return std::move(next).take_error();
    co_return std::optional<HttpsUrl>{std::move(*next)};
  }
  HttpsHead head{res.result_int(), {}};
  // Left empty when the server gives no length, as with a chunked body, so on_head cannot count on
  // it.
  if (auto length = parser.content_length()) head.content_length = *length;
  auto wanted = handlers.on_head(head);
  if (!wanted) co_return std::move(wanted).take_error();
  if (*wanted) {
    if (auto r = co_await read_body(stream, buffer, parser, url, options, handlers); !r) {
      co_return std::move(r).take_error();
    }
  }
  // An empty optional tells https_get that this was the final response, whether or not its body
  // was wanted.
  co_return std::optional<HttpsUrl>{};
}

}  // namespace

awaitable<result<void>> https_get(asio::any_io_executor ex, HttpsUrl url, HttpsOptions options,
                                  HttpsHandlers handlers) {
  // An unset ca_file is passed on as an empty path.
  auto ctx = tls_client_context({.ca_file = options.ca_file.value_or(std::filesystem::path())});
  if (!ctx) co_return std::move(ctx).take_error();
  for (int hop = 0;; ++hop) {
    auto next = co_await get_once(ex, *ctx, url, options, handlers);
    if (!next) co_return std::move(next).take_error();
    if (!*next) co_return success();
    // Checked after the request, so max_redirects counts the redirects followed: with 5, hops 0 to
    // 4 may redirect and a redirect at hop 5, the sixth request, fails. With 0 the first redirect
    // fails.
    if (hop == options.max_redirects) co_return fail("too many redirects from " + url.text());
    url = std::move(**next);
  }
}

}  // namespace halvane::updater
