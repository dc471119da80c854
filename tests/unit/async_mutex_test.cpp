// The engine lock: a waiter suspends its coroutine instead of blocking its
// thread, and waiters get the lock in arrival order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"

namespace {

namespace asio = boost::asio;
using halvane::AsyncMutex;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One thread only: a waiter that blocked its thread would stop everything.
TEST(async_mutex, waiter_leaves_its_thread_to_other_tasks) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto spawn = [&](auto f) { asio::co_spawn(io, f, asio::detached); };

  spawn([&]() -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    log.push_back("a locked");
    co_await pause(30ms);
    log.push_back("a releases");
  });
  spawn([&]() -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    log.push_back("b locked");
  });
  spawn([&]() -> asio::awaitable<void> {
    log.push_back("c ran");
    co_return;
  });
  io.run_for(5s);
  auto at = [&](std::string_view what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
  ASSERT_EQ(log.size(), 4u);
  EXPECT_LT(at("a locked"), at("a releases"));
  EXPECT_LT(at("c ran"), at("a releases"));  // ran while b was waiting
  EXPECT_EQ(log.back(), "b locked");
}

TEST(async_mutex, waiters_are_served_in_arrival_order) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        co_await pause(20ms);
      },
      asio::detached);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back(i);
          co_await pause(1ms);  // held across a suspension: nobody may overtake
        },
        asio::detached);
  }
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
