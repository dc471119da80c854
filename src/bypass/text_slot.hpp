#pragma once
// An optional text behind its own asynchronous lock: the controller's
// last-error and desktop-proxy-error slots.
#include <optional>
#include <string>

#include "bypass/async_mutex.hpp"

namespace halvane::bypass {

struct TextSlot {
  AsyncMutex mutex;
  std::optional<std::string> text;  // guarded by mutex

  boost::asio::awaitable<void> store(std::optional<std::string> value) {
    auto lock = co_await mutex.lock();
    text = std::move(value);
  }
};

}  // namespace halvane::bypass
