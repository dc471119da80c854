#include "bypass/proxy/shutdown.hpp"

#include <mutex>

namespace halvane::proxy {

namespace detail {
struct ShutdownState {
  std::mutex m;
  bool fired = false;
  std::function<void()> wake;
};
}  // namespace detail

namespace {
void fire(detail::ShutdownState& s) {
  std::function<void()> wake;
  {
    std::lock_guard lk(s.m);
    if (s.fired) return;
    s.fired = true;
    wake = std::move(s.wake);
  }
  if (wake) wake();
}
}  // namespace

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& o) noexcept {
  if (this != &o) {
    send();
    s_ = std::move(o.s_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

void ShutdownSender::send() {
  if (s_) fire(*std::exchange(s_, nullptr));
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!s_) return;
  std::lock_guard lk(s_->m);
  s_->wake = nullptr;
}

bool ShutdownReceiver::fired() const {
  std::lock_guard lk(s_->m);
  return s_->fired;
}

void ShutdownReceiver::on_fire(std::function<void()> wake) {
  {
    std::lock_guard lk(s_->m);
    if (!s_->fired) {
      s_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto s = std::make_shared<detail::ShutdownState>();
  return {ShutdownSender(s), ShutdownReceiver(s)};
}

}  // namespace halvane::proxy
