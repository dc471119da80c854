#pragma once
// Runs one awaitable on an executor and waits for its value on this thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

template <class T>
T run_sync(boost::asio::any_io_executor ex, boost::asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future).get();
  } else {
    std::optional<T> out;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); };
    boost::asio::co_spawn(ex, body, boost::asio::use_future).get();
    return std::move(*out);
  }
}
