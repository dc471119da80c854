#pragma once
// An optional text behind a plain lock, held only to copy it: the
// controller's desktop-proxy error and the run's last connection error.
#include <mutex>
#include <optional>
#include <string>

namespace halvane::bypass {

// Threads: any.
class TextSlot {
 public:
  void store(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    text_ = std::move(value);
  }
  std::optional<std::string> load() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;  // guarded by mutex_
};

}  // namespace halvane::bypass
