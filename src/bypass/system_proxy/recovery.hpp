#pragma once
// Putting the user's proxy settings back however a run ends: the guard held by
// the running engine, the signal-recovery task, and the start-up restore.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "bypass/system_proxy/guard_process.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

// Owes exactly one restore of `saved`: paid by restore() or else on release.
// Threads: one owner at a time (the controller, under its engine lock).
class ProxyGuard {
 public:
  explicit ProxyGuard(SavedProxy saved) : saved_(std::move(saved)) {}
  // Also holds the claim on the saved copy, given up once the restore is done.
  ProxyGuard(SavedProxy saved, DesktopClaim claim) : saved_(std::move(saved)), claim_(std::move(claim)) {}
  ~ProxyGuard();
  ProxyGuard(const ProxyGuard&) = delete;
  ProxyGuard& operator=(const ProxyGuard&) = delete;
  // Moving hands the duty over; the source owes nothing afterwards.
  ProxyGuard(ProxyGuard&& other) noexcept;
  ProxyGuard& operator=(ProxyGuard&& other) noexcept;

  // Disarms first, so the release cannot restore a second time. Success when already disarmed.
  result<void> restore();
  bool armed() const { return armed_; }
  const SavedProxy& saved() const { return saved_; }

 private:
  SavedProxy saved_;
  std::optional<DesktopClaim> claim_;
  bool armed_ = true;
};

// How long a start waits for another holder of the claim: a guard putting a
// killed run's settings back needs far less.
inline constexpr std::chrono::milliseconds claim_wait{3000};

// apply() as a run does it: under this process's claim on the saved copy,
// watched by a guard process from before the first change.
struct RunApply {
  result<SavedProxy> applied;
  // What the run owes: what apply saved, or the copy that a failed apply
  // could not put back and kept on disk. None when nothing is owed.
  std::optional<ProxyGuard> guard;
};
RunApply apply_for_run(std::uint16_t port);

// One-shot, valueless: the receiver completes once send() is called or the sender is gone.
struct CancelState;

// Threads: send() and release from any thread; the state is locked.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  ~CancelSender();
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  void send();

 private:
  std::shared_ptr<CancelState> state_;
};

// Threads: awaited by the one recovery task.
class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> cancel_channel(const boost::asio::any_io_executor& ex);

// Listens for SIGTERM, SIGINT and SIGHUP until `cancel` completes. On a signal:
// restore `saved` and end the process at once with status 0. The listeners are
// in place when this returns; the task itself is detached.
void restore_on_signal(const boost::asio::any_io_executor& ex, SavedProxy saved, CancelReceiver cancel);

// Restores from a state file left by a run that did not restore; silent on
// every failure. A copy whose claim another process holds is that process's.
std::optional<SavedProxy> restore_orphaned();

}  // namespace halvane::system_proxy
