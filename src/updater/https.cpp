#include "updater/https.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vector>

namespace halvane::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Stream = ssl::stream<beast::tcp_stream>;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string host_header(const HttpsUrl& url) {
  std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == 443 ? h : h + ":" + std::to_string(url.port);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

result<std::unique_ptr<ssl::context>> make_context(const HttpsOptions& options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (options.ca_file) {
    ctx->load_verify_file(options.ca_file->string(), ec);
    if (ec) return fail("cannot load the CA file " + options.ca_file->string() + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system's certificate authorities: " + ec.message());
  }
  return ctx;
}

awaitable<result<tcp::resolver::results_type>> resolve(asio::any_io_executor ex, const HttpsUrl& url,
                                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, timeout);
  auto done = co_await (resolver.async_resolve(url.host, std::to_string(url.port), use_tuple) ||
                        timer.async_wait(use_tuple));
  if (done.index() == 1) co_return fail("cannot resolve " + url.host + ": timed out");
  auto [ec, results] = std::get<0>(std::move(done));
  if (ec) co_return fail("cannot resolve " + url.host + ": " + ec.message());
  co_return results;
}

// One request; the redirect's target when the answer is a redirect.
awaitable<result<std::optional<HttpsUrl>>> get_once(asio::any_io_executor ex, ssl::context& ctx,
                                                    const HttpsUrl& url,
                                                    const HttpsOptions& options,
                                                    HttpsHandlers& handlers) {
  const std::string where = url.authority();
  auto endpoints = co_await resolve(ex, url, options.step_timeout);
  if (!endpoints) co_return std::move(endpoints).take_error();

  Stream stream(ex, ctx);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // SNI carries host names only, never address literals.
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return fail("cannot set the TLS server name " + url.host);
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));

  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple); ec) {
    co_return fail("cannot connect to " + where + ": " + ec.message());
  }
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple); ec) {
    co_return fail("TLS handshake with " + where + " failed: " + ec.message());
  }

  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, host_header(url));
  req.set(http::field::user_agent, options.user_agent);
  req.set(http::field::accept, "*/*");
  req.set(http::field::connection, "close");
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) {
    co_return fail("cannot send the request to " + where + ": " + ec.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  tcp_layer.expires_after(options.step_timeout);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    co_return fail("cannot read the response from " + where + ": " + ec.message());
  }
  auto& res = parser.get();
  unsigned status = res.result_int();
  if (is_redirect(status)) {
    auto location = res.find(http::field::location);
    if (location == res.end()) co_return fail("the redirect from " + url.text() + " has no Location");
    auto next = resolve_location(url, std::string_view(location->value().data(), location->value().size()));
    if (!next) co_return fail("refusing the redirect from " + url.text() + ": " + next.error_text());
    co_return std::optional<HttpsUrl>{std::move(*next)};
  }

  HttpsHead head{status, {}};
  if (auto length = parser.content_length()) head.content_length = *length;
  auto wanted = handlers.on_head(head);
  if (!wanted) co_return std::move(wanted).take_error();
  if (!*wanted) co_return std::optional<HttpsUrl>{};

  std::vector<std::uint8_t> piece(1 << 16);
  while (!parser.is_done()) {
    res.body().data = piece.data();
    res.body().size = piece.size();
    tcp_layer.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail("cannot read the response from " + where + ": " + ec.message());
    std::size_t got = piece.size() - res.body().size;
    if (got > 0) {
      if (auto r = handlers.on_data({piece.data(), got}); !r) co_return std::move(r).take_error();
    }
  }
  co_return std::optional<HttpsUrl>{};
}

}  // namespace

awaitable<result<void>> https_get(asio::any_io_executor ex, HttpsUrl url, HttpsOptions options,
                                  HttpsHandlers handlers) {
  auto ctx = make_context(options);
  if (!ctx) co_return std::move(ctx).take_error();
  for (int hop = 0;; ++hop) {
    auto next = co_await get_once(ex, **ctx, url, options, handlers);
    if (!next) co_return std::move(next).take_error();
    if (!*next) co_return success();
    if (hop == options.max_redirects) co_return fail("too many redirects from " + url.text());
    url = std::move(**next);
  }
}

}  // namespace halvane::updater
