#include "bypass/system_proxy/recovery.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "bypass/system_proxy/settings.hpp"

namespace halvane::system_proxy {

namespace asio = boost::asio;

ProxyGuard::~ProxyGuard() { (void)restore(); }

ProxyGuard::ProxyGuard(ProxyGuard&& other) noexcept
    : saved_(std::move(other.saved_)), claim_(std::move(other.claim_)), armed_(std::exchange(other.armed_, false)) {
  other.claim_.reset();
}

ProxyGuard& ProxyGuard::operator=(ProxyGuard&& other) noexcept {
  if (this != &other) {
    (void)restore();
    saved_ = std::move(other.saved_);
    claim_ = std::move(other.claim_);
    other.claim_.reset();
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

result<void> ProxyGuard::restore() {
  if (!armed_) return success();
  armed_ = false;
  auto r = system_proxy::restore(saved_);
  // Whatever the outcome: a copy the restore kept is the next start's or start-up's.
  claim_.reset();
  return r;
}

RunApply apply_for_run(std::uint16_t port) {
  auto claim = DesktopClaim::take(claim_wait);
  if (!claim) return {std::move(claim).take_error(), std::nullopt};
  if (auto watched = claim->watch(); !watched) return {std::move(watched).take_error(), std::nullopt};
  auto applied = apply(port);
  if (applied) {
    ProxyGuard guard(*applied, std::move(*claim));
    return {std::move(applied), std::move(guard)};
  }
  // A copy on disk means the desktop may still point here: this run owes it.
  if (auto kept = load_state()) return {std::move(applied), ProxyGuard(std::move(*kept), std::move(*claim))};
  return {std::move(applied), std::nullopt};
}

// Closing the channel is the whole message: a closed channel completes every receive.
struct CancelState {
  explicit CancelState(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

CancelSender::~CancelSender() { send(); }

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelSender::send() {
  if (state_) state_->channel.close();
}

asio::awaitable<void> CancelReceiver::wait() {
  // The error is always "closed" (or "aborted" when the wait is raced and loses): both mean done.
  co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::pair<CancelSender, CancelReceiver> cancel_channel(const asio::any_io_executor& ex) {
  auto state = std::make_shared<CancelState>(ex);
  return {CancelSender(state), CancelReceiver(state)};
}

namespace {

asio::awaitable<void> recovery_task(std::unique_ptr<asio::signal_set> signals, SavedProxy saved,
                                    CancelReceiver cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (signals->async_wait(asio::as_tuple(asio::use_awaitable)) || cancel.wait());
  if (first.index() == 0 && !std::get<0>(std::get<0>(first))) {
    (void)restore(saved);
    // Nothing else may run: no destructor, so no guard restores a second time.
    ::_exit(0);
  }
  // The signal_set goes with the frame; the last registration puts each signal back to SIG_DFL.
}

// Asio installs its handler without SA_RESTART, so a signal would fail a blocking
// read elsewhere in the process with EINTR (a caller may take that for end of
// input and stop the engine, restoring a second time while this task restores).
void restart_interrupted_calls(int signo) {
  struct sigaction sa;
  if (::sigaction(signo, nullptr, &sa) != 0) return;
  sa.sa_flags |= SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

void restore_on_signal(const asio::any_io_executor& ex, SavedProxy saved, CancelReceiver cancel) {
  // Registered before returning, so a signal right after apply() is already ours.
  auto signals = std::make_unique<asio::signal_set>(ex);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    boost::system::error_code ec;
    signals->add(signo, ec);
    if (ec) return;
    restart_interrupted_calls(signo);
  }
  asio::co_spawn(ex, recovery_task(std::move(signals), std::move(saved), std::move(cancel)), asio::detached);
}

std::optional<SavedProxy> restore_orphaned() {
  // Nothing is made or locked at a start-up that finds nothing to restore.
  if (!load_state()) return std::nullopt;
  auto claim = DesktopClaim::take(std::chrono::milliseconds(0));
  if (!claim) return std::nullopt;
  auto saved = load_state();
  if (!saved) return std::nullopt;
  (void)restore(*saved);
  return saved;
}

}  // namespace halvane::system_proxy
