// 2,000 connections through the proxy at the same time, half SOCKS5 and half
// HTTP CONNECT, each pipelining its first flight behind the handshake; every
// byte is checked and every counter adds up afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace halvane::test;

constexpr int connections = 2000;
constexpr std::size_t rest_size = 24 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

Bytes payload_for(int i) {
  Bytes b = client_hello("host" + std::to_string(i) + ".example").bytes;
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(i);
  for (std::size_t k = 0; k < rest_size; ++k) {
    x = x * 16777619u + 1;
    b.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  return b;
}

asio::awaitable<void> echo_session(tcp::socket s) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

struct Load {
  std::uint16_t proxy = 0;
  std::uint16_t target = 0;
  int ready = 0;                           // handshakes answered
  int intact = 0;                          // echoes that came back complete and equal
  int finished = 0;                        // clients done, either way
  std::optional<asio::steady_timer> gate;  // opened once every client is ready
};

asio::awaitable<void> client(tcp::socket s, int i, Load& load) {
  const Bytes payload = payload_for(i);
  const std::size_t first = 517;
  // The handshake and the first flight in one write: the first flight is
  // already waiting when the proxy reads it.
  Bytes out;
  std::size_t reply_size;
  if (i % 2 == 0) {
    out = socks_request_ipv4(load.target);
    reply_size = 2 + 10;
  } else {
    out = bytes("CONNECT 127.0.0.1:" + std::to_string(load.target) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    reply_size = 39;
  }
  out.insert(out.end(), payload.begin(), payload.begin() + first);
  Bytes reply(reply_size);
  auto [w1, n1] = co_await asio::async_write(s, asio::buffer(out), tuple);
  auto [r1, n2] = co_await asio::async_read(s, asio::buffer(reply), tuple);
  if (!w1 && !r1) {
    if (++load.ready == connections)
      load.gate->cancel();
    else
      co_await load.gate->async_wait(tuple);  // until the last one is ready
    auto [w2, n3] = co_await asio::async_write(s, asio::buffer(payload.data() + first, payload.size() - first), tuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    Bytes back(payload.size() + 1);
    auto [r2, got] = co_await asio::async_read(s, asio::buffer(back), tuple);
    back.resize(got);
    if (!w2 && r2 == asio::error::eof && back == payload) ++load.intact;
  }
  ++load.finished;
}

// Connects one after another, keeping at most `in_flight` handshakes
// unanswered: the listen queue holds 128, and a connect beyond it waits out a
// SYN retransmission of a second.
asio::awaitable<void> connect_all(Load& load) {
  constexpr int in_flight = 64;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  for (int i = 0; i < connections; ++i) {
    while (i - load.ready - (load.finished - load.intact) >= in_flight) {
      pace.expires_after(std::chrono::milliseconds(1));
      co_await pace.async_wait(tuple);
    }
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), load.proxy}, tuple);
    if (ec) {
      ++load.finished;
      continue;
    }
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(ex, client(std::move(s), i, load), asio::detached);
  }
}

TEST(load, two_thousand_concurrent_connections) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // the engine inherits it
  if (lim.rlim_cur < 4 * connections + 100) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  EngineProcess engine;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  acceptor.listen(4096);
  Load load;
  load.proxy = port_of(engine.start(loopback_config("sni-middle", 8)));
  load.target = acceptor.local_endpoint().port();
  load.gate.emplace(io, asio::steady_timer::time_point::max());

  asio::co_spawn(io, echo_server(acceptor), asio::detached);
  asio::co_spawn(io, connect_all(load), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (load.finished < connections && std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(100));
  acceptor.close();
  io.run_for(std::chrono::milliseconds(100));

  EXPECT_EQ(load.finished, connections);
  EXPECT_EQ(load.ready, connections);
  EXPECT_EQ(load.intact, connections);

  const std::uint64_t per = payload_for(0).size();
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["connections"], connections);
  EXPECT_EQ(s["active"], 0);
  EXPECT_EQ(s["failures"], 0) << s["lastError"].dump();
  EXPECT_EQ(s["split"], connections);
  EXPECT_EQ(s["bytesUp"], connections * per);
  EXPECT_EQ(s["bytesDown"], connections * per);
}

}  // namespace
