// The connections' event loop and its sockets: work posted from another thread
// wakes a sleeping loop, timers keep due order, a socket's waits follow the
// kernel's edges without losing one, and ending a loop destroys what still
// waits, closing its sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/loop.hpp"
#include "base/loop/socket.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace asio = boost::asio;
using halvane::Alarm;
using halvane::EventLoop;
using halvane::Socket;
using halvane::UniqueFd;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A connected pair: one end on the loop, the other a plain descriptor.
struct Pair {
  explicit Pair(EventLoop& loop) : socket(loop) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_FALSE(socket.assign(fds[0], false, true));
    peer = UniqueFd(fds[1]);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  Socket socket;
  UniqueFd peer;
};

// Runs the loop on a thread of its own until the object ends.
struct Running {
  explicit Running(EventLoop& l) : loop(l), thread([this] { loop.run(); }) {}
  ~Running() {
    loop.stop();
    thread.join();
  }
  EventLoop& loop;
  std::thread thread;
};

TEST(event_loop, work_posted_from_another_thread_wakes_a_sleeping_loop) {
  EventLoop loop;
  Running running(loop);
  // Each post lands at a different point of the loop's way into its wait; a
  // lost wake-up leaves one waiting for ever, with nothing else to wake it.
  for (int i = 0; i < 300; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 500));
    loop.post([&ran] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "post " << i;
  }
}

TEST(event_loop, alarms_ring_in_due_order_never_early_and_a_cancelled_one_is_aborted) {
  struct Case {
    std::string name;
    std::optional<ms> after;  // none: longer than the clock can count
    bool cancelled = false;
  };
  const std::vector<Case> cases = {
      {"set first, due last", 60ms},        {"due first", 10ms}, {"due in between", 30ms},
      {"same time as another", 10ms},       {"now", 0ms},        {"for ever", std::nullopt},
      {"cancelled before due", 20ms, true},
  };
  struct Outcome {
    boost::system::error_code ec;
    ms at{};
    bool done = false;
  };
  EventLoop loop;
  std::vector<std::unique_ptr<Alarm>> alarms;
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::size_t> order;
  const auto start = EventLoop::clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    alarms.push_back(std::make_unique<Alarm>(loop));
    auto wait = [&, i]() -> asio::awaitable<void> {
      const auto d = cases[i].after ? std::chrono::duration_cast<std::chrono::nanoseconds>(*cases[i].after)
                                    : std::chrono::nanoseconds::max();
      auto [ec] = co_await alarms[i]->async_wait_for(d, use_tuple);
      outcomes[i] = {ec, std::chrono::duration_cast<ms>(EventLoop::clock::now() - start), true};
      order.push_back(i);
    };
    // The callable itself goes to co_spawn, which keeps it, and its
    // captures, alive as long as the coroutine.
    asio::co_spawn(loop.get_executor(), wait, asio::detached);
  }
  Alarm stopper(loop);
  asio::co_spawn(
      loop.get_executor(),
      [&]() -> asio::awaitable<void> {
        Alarm a(loop);
        co_await a.async_wait_for(5ms, use_tuple);
        alarms[6]->cancel();
        co_await stopper.async_wait_for(300ms, use_tuple);
        loop.stop();
      },
      asio::detached);
  loop.run();

  std::vector<std::size_t> want_order = {4, 6, 1, 3, 2, 0};
  EXPECT_EQ(order, want_order);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& o = outcomes[i];
    if (!cases[i].after) {
      EXPECT_FALSE(o.done);
      continue;
    }
    ASSERT_TRUE(o.done);
    if (cases[i].cancelled) {
      EXPECT_EQ(o.ec, asio::error::operation_aborted);
      EXPECT_LT(o.at, *cases[i].after);
      continue;
    }
    EXPECT_FALSE(o.ec);
    EXPECT_GE(o.at, *cases[i].after);
    EXPECT_LT(o.at, *cases[i].after + 100ms);
  }
}

// What a socket's waits see, step by step, against what the peer has sent.
TEST(event_loop, socket_waits_follow_the_kernels_edges) {
  EventLoop loop;
  Running running(loop);
  auto on_loop = [&](auto body) {
    std::promise<std::string> result;
    auto f = result.get_future();
    asio::co_spawn(
        loop.get_executor(), [&]() -> asio::awaitable<void> { result.set_value(co_await body()); }, asio::detached);
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  // Reads with a timeout, so a lost edge shows as "stalled" and not as a hang.
  auto read = [&](Socket& s, std::size_t size) -> asio::awaitable<std::string> {
    Alarm limit(loop);
    std::string got(size, '\0');
    limit.async_wait_for(500ms, [&s](boost::system::error_code ec) {
      if (!ec) s.cancel();
    });
    auto [ec, n] = co_await s.async_read_some(asio::buffer(got), use_tuple);
    limit.cancel();
    if (ec == asio::error::operation_aborted) co_return "stalled";
    if (ec == asio::error::eof) co_return "eof";
    if (ec) co_return ec.message();
    got.resize(n);
    co_return got;
  };

  {
    // Nothing yet, then bytes: the waiting read takes them.
    Pair p(loop);
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);
      p.send("late");
    });
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 16); }), "late");
    later.join();
  }
  {
    // A read that fills its buffer exactly leaves the socket drained: a wait
    // for readability must then wait for the next bytes, not end at once.
    Pair p(loop);
    p.send("abcd");
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 4); }), "abcd");
    std::atomic<bool> sent{false};
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      sent = true;
      p.send("e");
    });
    EXPECT_EQ(on_loop([&]() -> asio::awaitable<std::string> {
                auto [ec] = co_await p.socket.async_wait(Socket::Wait::read, use_tuple);
                co_return ec ? ec.message() : (sent ? "woke after the byte" : "woke early");
              }),
              "woke after the byte");
    later.join();
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 16); }), "e");
  }
  {
    // Bytes and the end together: the short read of the bytes must not make
    // the end wait for an edge that has already come.
    Pair p(loop);
    p.send("last");
    ::shutdown(p.peer.get(), SHUT_WR);
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 1); }), "l");
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 16); }), "ast");
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 16); }), "eof");
    EXPECT_EQ(on_loop([&]() { return read(p.socket, 16); }), "eof");
  }
}

TEST(event_loop, ending_a_loop_destroys_what_waits_and_closes_its_sockets) {
  struct Guard {
    std::atomic<int>& count;
    ~Guard() { ++count; }
  };
  std::atomic<int> destroyed{0};
  std::atomic<int> resumed{0};
  std::vector<UniqueFd> peers;
  {
    EventLoop loop;
    // A read that never gets a byte, an alarm never due, and work never run.
    auto reader = [&](int fd) -> asio::awaitable<void> {
      Guard g{destroyed};
      Socket s(loop);
      EXPECT_FALSE(s.assign(fd, false, true));
      char byte;
      co_await s.async_read_some(asio::buffer(&byte, 1), use_tuple);
      ++resumed;
    };
    auto sleeper = [&]() -> asio::awaitable<void> {
      Guard g{destroyed};
      Alarm a(loop);
      co_await a.async_wait_for(1h, use_tuple);
      ++resumed;
    };
    for (int i = 0; i < 3; ++i) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
      peers.emplace_back(fds[1]);
      asio::co_spawn(loop.get_executor(), reader(fds[0]), asio::detached);
    }
    asio::co_spawn(loop.get_executor(), sleeper(), asio::detached);
    {
      Running running(loop);
      std::promise<void> started;
      loop.post([&] { started.set_value(); });
      started.get_future().wait();
    }
    loop.post([g = std::make_shared<Guard>(destroyed), &resumed] { ++resumed; });
    loop.end();
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(resumed, 0);
  }
  // Each reader's socket closed with its coroutine: the peer reads the end.
  for (auto& p : peers) {
    char byte;
    EXPECT_EQ(::recv(p.get(), &byte, 1, 0), 0);
  }
}

}  // namespace
