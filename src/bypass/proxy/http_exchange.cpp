#include "bypass/proxy/http_exchange.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/http_forward.hpp"
#include "bypass/proxy/refusal.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// Response heads beyond this are refused with 502; a few times the largest
// that sites send, and far below what a connection may cost.
constexpr std::size_t response_head_limit = std::size_t{32} << 10;
// How long the client's last bytes are waited for once its response has
// gone: a client told "Connection: close" closes at once.
constexpr auto linger = std::chrono::seconds(2);
// Longer than any exchange: the wait for the upload that the cancels just ended.
constexpr auto until_woken = std::chrono::hours(24);

// What the two directions of one exchange tell each other.
// Threads: the sockets' loop only.
struct Exchange {
  bool response_done = false;  // the download has ended, one way or another
  bool upload_done = false;
  bool client_gone = false;              // the client reset or stopped taking bytes: the end, not a failure
  std::optional<std::string> malformed;  // the upload's body could not be framed
};

// The client's stream to the target: the body as `body` frames it, then
// nothing, though the client's bytes are read on to its end. A target that
// stops taking the body ends the forwarding, not the reading.
asio::awaitable<void> upload(Socket& client, Socket& up, BodyFraming body, Held ahead, const Run& run, Exchange& x) {
  ChunkedBody chunked;
  std::uint64_t left = body.length;
  bool done = body.kind == BodyFraming::none;
  bool target_gone = false;
  Buffer buf = ahead.bytes ? std::move(ahead.bytes) : take_buffer();
  std::size_t n = ahead.size;
  for (;;) {
    if (n > 0 && !done && !target_gone) {
      std::size_t take = n;
      if (body.kind == BodyFraming::sized) {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        left -= take;
        done = left == 0;
      } else {
        auto fed = chunked.feed({buf.get(), n});
        if (!fed) {
          x.malformed = fed.error_text();
          up.cancel();
          co_return;
        }
        take = *fed;
        done = chunked.done();
      }
      if (auto ec = co_await write_all(up, asio::buffer(buf.get(), take)))
        target_gone = true;  // the download tells what that means
      else
        run.counters->bytesUp.fetch_add(take, relaxed);
    }
    auto [ec, got] = co_await receive_some(client, asio::buffer(buf.get(), buffer_size));
    if (ec == asio::error::eof) {
      // A client that ends its stream before the response is done: the target sees that end too.
      if (!x.response_done && !target_gone) ::shutdown(up.native_handle(), SHUT_WR);
      co_return;
    }
    if (ec) {
      // Cancelled once the exchange is over; otherwise the client reset.
      if (ec != asio::error::operation_aborted) {
        x.client_gone = true;
        up.cancel();
      }
      co_return;
    }
    n = got;
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> exchange(Socket& client, Socket& up, BodyFraming body, Held ahead,
                                                     const Run& run) {
  Exchange x;
  Alarm wake(client.loop());
  asio::co_spawn(client.get_executor(), upload(client, up, body, std::move(ahead), run, x),
                 [&x, &wake](std::exception_ptr) {
                   x.upload_done = true;
                   wake.cancel();
                 });

  std::optional<std::string> failure;
  std::string head;  // of the response, until the final one has gone
  bool final_sent = false;
  std::size_t sent = 0;
  Buffer buf = take_buffer();
  auto to_client = [&](const void* data, std::size_t size) -> asio::awaitable<bool> {
    if (auto ec = co_await write_all(client, asio::buffer(data, size))) {
      x.client_gone = true;
      co_return false;
    }
    sent += size;
    run.counters->bytesDown.fetch_add(size, relaxed);
    co_return true;
  };
  for (;;) {
    auto [ec, n] = co_await receive_some(up, asio::buffer(buf.get(), buffer_size));
    if (x.malformed || x.client_gone) break;
    if (ec == asio::error::eof) {
      if (!final_sent) failure = "bad response from the target: it closed before a whole response head";
      break;
    }
    if (ec) {
      failure = "relay failed: " + io_text(ec);
      break;
    }
    if (final_sent) {
      const bool passed = co_await to_client(buf.get(), n);
      if (!passed) break;
      continue;
    }
    head.append(reinterpret_cast<const char*>(buf.get()), n);
    while (!final_sent && !failure && !x.client_gone) {
      const std::size_t len = response_head_length(head);
      if (len == 0) {
        if (head.size() >= response_head_limit) failure = "bad response from the target: its head is too large";
        break;
      }
      auto response = response_for_client(std::string_view(head).substr(0, len));
      if (!response) {
        failure = response.error_text();
        break;
      }
      const bool passed = co_await to_client(response->head.data(), response->head.size());
      if (!passed) break;
      final_sent = !response->interim;
      head.erase(0, len);
    }
    if (failure || x.client_gone) break;
    if (final_sent && !head.empty()) {
      const bool passed = co_await to_client(head.data(), head.size());
      if (!passed) break;
      head = std::string();
    }
  }
  // Written only if the socket takes it at once, as the other failure replies.
  const std::string_view reply = x.malformed ? bad_request : bad_gateway;
  if (x.malformed) failure = std::move(x.malformed);
  if (failure && sent == 0) {
    boost::system::error_code ignored;
    (void)client.write_some(asio::buffer(reply.data(), reply.size()), ignored);
  }

  x.response_done = true;
  ::shutdown(client.native_handle(), SHUT_WR);
  if (!x.upload_done) co_await wake.async_wait_for(linger, use_tuple);
  if (!x.upload_done) {
    client.cancel();
    up.cancel();
  }
  while (!x.upload_done) co_await wake.async_wait_for(until_woken, use_tuple);
  co_return failure;
}

}  // namespace halvane::proxy
