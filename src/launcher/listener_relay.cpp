/*
 * Copies bytes both ways between each connection taken from an already listening socket and a new
 * connection to the engine, counting as it goes. start() fills the shared State, and the
 * constructor queues accept_loop before it starts the one thread that runs the io_context. Each
 * accepted client gets a relay coroutine of its own, which runs two pipes. The coroutines share
 * that thread and need no locks; the counters and the stopped flag are atomic because other
 * threads use them.
 */
#include "launcher/listener_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace halvane::launcher {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values rather than exceptions, so a broken connection ends its coroutine by
// an ordinary return.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct ListenerRelay::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::endpoint engine;
  std::atomic<std::uint64_t> connections{0}, bytes_up{0}, bytes_down{0};
  std::atomic<bool> stopped{false};
};

namespace {

// One direction. The end of the stream is passed on as a half-close; any
// failure closes both sockets, which ends the other direction too.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to, std::atomic<std::uint64_t>& count) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buf), as_result);
    if (read_error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) break;
    // All n bytes are written before the next read, so a slow receiver holds the sender back.
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), as_result);
    if (write_error) break;
    count.fetch_add(written, std::memory_order_relaxed);
  }
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

asio::awaitable<void> relay(ListenerRelay::State& state, tcp::socket client) {
  tcp::socket engine(state.io);
  auto [error] = co_await engine.async_connect(state.engine, as_result);
  if (error) co_return;  // the client is closed as the frame ends
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  engine.set_option(tcp::no_delay(true), ignored);
  // Waits for both directions, as the pipes refer to sockets in this frame; a client that has
  // finished sending still gets the rest of its reply.
  co_await (pipe(client, engine, state.bytes_up) && pipe(engine, client, state.bytes_down));
}

asio::awaitable<void> accept_loop(ListenerRelay::State& state) {
  for (;;) {
    auto [error, client] = co_await state.acceptor.async_accept(as_result);
    if (state.stopped || error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
    if (error) continue;  // the client went away before it was accepted, or no descriptor was free
    // Counted before the engine is reached, so a connection the engine refuses counts too.
    state.connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(state.io, relay(state, std::move(client)), asio::detached);
  }
}

}  // namespace

ListenerRelay::ListenerRelay(std::unique_ptr<State> state) : state_(std::move(state)) {
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  thread_ = std::thread([s = state_.get()] { s->io.run(); });
}

result<std::unique_ptr<ListenerRelay>> ListenerRelay::start(UniqueFd listener, const ProxyAddress& engine) {
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(engine.host, ec);
  if (ec) return fail("bad engine address " + engine.host + ": " + ec.message());
  state->engine = tcp::endpoint(address, engine.port);
  state->acceptor.assign(tcp::v4(), listener.release(), ec);
  if (ec) return fail("cannot take the inside listener: " + ec.message());
  return std::unique_ptr<ListenerRelay>(new ListenerRelay(std::move(state)));
}

ListenerRelay::~ListenerRelay() { stop(); }

Traffic ListenerRelay::traffic() const {
  return {state_->connections.load(std::memory_order_relaxed), state_->bytes_up.load(std::memory_order_relaxed),
          state_->bytes_down.load(std::memory_order_relaxed)};
}

void ListenerRelay::stop() {
  // Only the first call goes on, so the destructor may follow an explicit stop(). The join keeps
  // State alive until the thread has left run().
  if (state_->stopped.exchange(true)) return;
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvane::launcher
