#include "bypass/bypass.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

#include "base/async_mutex.hpp"
#include "bypass/dns/resolve.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/serve.hpp"
#include "bypass/proxy/shutdown.hpp"
#include "bypass/system_proxy/recovery.hpp"
#include "bypass/system_proxy/settings.hpp"
#include "bypass/text_slot.hpp"

namespace halvane::bypass {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The state of a started engine.
struct Running {
  Running(boost::asio::ip::tcp::endpoint e, proxy::ShutdownSender tx) : endpoint(e), shutdown_tx(std::move(tx)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Released in this order: the shutdown sender (the accept loop ends), then
  // the desktop proxy's guard and its recovery task's cancel sender.
  ~Running() {
    shutdown_tx.reset();
    release_desktop_proxy();
  }

  // The guard first: a signal that arrives while it restores still finds the
  // recovery task listening.
  void release_desktop_proxy() {
    guard.reset();
    cancel_tx.reset();
  }

  // Reported as systemProxy.
  bool holds_desktop_proxy() const { return guard.has_value() && desktop_applied; }

  boost::asio::ip::tcp::endpoint endpoint;
  std::shared_ptr<const proxy::Run> run;  // what its connections share; a site test borrows it
  std::optional<proxy::ShutdownSender> shutdown_tx;
  // Present while the run owes a restore: of what it applied, or of the copy
  // a failed apply kept.
  std::optional<system_proxy::ProxyGuard> guard;
  bool desktop_applied = false;
  std::optional<system_proxy::CancelSender> cancel_tx;  // present exactly when guard is
};

// Runs `f` on `pool` and resumes the caller with its result: the desktop
// settings tool never holds an I/O thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool](auto handler, F f) {
        boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
          R r = f();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(
              ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      boost::asio::use_awaitable, std::move(f));
}

// What stats reports of the run, kept apart from the engine lock so that it
// answers while a start or stop waits on the desktop settings tool. A plain
// lock: it is held only to copy these few words.
// Threads: any.
class Status {
 public:
  void store(const Running* run) {
    std::lock_guard lock(mutex_);
    running_ = run != nullptr;
    address_ = run ? std::optional(address_text(run->endpoint)) : std::nullopt;
    system_proxy_ = run && run->holds_desktop_proxy();
  }
  void read_into(BypassStats& out) const {
    std::lock_guard lock(mutex_);
    out.running = running_;
    out.address = address_;
    out.systemProxy = system_proxy_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;  // guarded by mutex_, like the two below
  std::optional<std::string> address_;
  bool system_proxy_ = false;
};

// `active` is left alone: connections of an earlier run may still be open,
// and each lowers it when it ends, so zeroing it would make it wrap.
void reset_counters(ProxyCounters& c) {
  c.connections.store(0, relaxed);
  c.split.store(0, relaxed);
  c.bytesUp.store(0, relaxed);
  c.bytesDown.store(0, relaxed);
  c.failures.store(0, relaxed);
  c.retries.store(0, relaxed);
  c.refused.store(0, relaxed);
}

}  // namespace

struct Bypass::Impl {
  Impl(Runtime& rt, ResolverFactory make, std::optional<std::filesystem::path> sites_file, sites::SaveTiming timing)
      : runtime(rt),
        make_resolver(std::move(make)),
        sites_file(sites_file),
        sites(std::make_shared<sites::SiteMemory>(std::move(sites_file), std::move(timing))) {}

  Runtime& runtime;
  ResolverFactory make_resolver;
  std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>();
  AsyncMutex engine;
  std::unique_ptr<Running> running;  // guarded by engine
  Status status;
  std::shared_ptr<FailureLog> failure_log = std::make_shared<FailureLog>();
  TextSlot proxy_error;
  TextSlot start_error;
  std::optional<std::filesystem::path> sites_file;
  std::shared_ptr<sites::SiteMemory> sites;
  std::shared_ptr<TextSlot> auto_strategy = std::make_shared<TextSlot>();

  // Only after the bind, so the desktop never names a port the engine does not
  // hold. A failure never fails the start: it is kept for systemProxyError.
  boost::asio::awaitable<void> apply_desktop_proxy(const BypassConfig& config, std::uint16_t port, Running& run) {
    (void)config;
    auto outcome = co_await on_pool(runtime.local(), [port] { return system_proxy::apply_for_run(port); });
    if (!outcome.applied) proxy_error.store(outcome.applied.error_text());
    if (!outcome.guard) co_return;
    auto [cancel_tx, cancel_rx] = system_proxy::cancel_channel(runtime.executor());
    system_proxy::restore_on_signal(runtime.executor(), outcome.guard->saved(), std::move(cancel_rx));
    run.desktop_applied = outcome.applied.ok();
    run.guard.emplace(std::move(*outcome.guard));
    run.cancel_tx.emplace(std::move(cancel_tx));
  }

  // Before the accept loop ends, so the desktop never names a closed port. A
  // failure never fails the stop: it is kept for systemProxyError.
  boost::asio::awaitable<void> restore_desktop_proxy(Running& run) {
    if (run.guard && run.guard->armed()) {
      auto restored = co_await on_pool(runtime.local(), [&guard = *run.guard] { return guard.restore(); });
      if (!restored) proxy_error.store(restored.error_text());
    }
    if (run.cancel_tx) run.cancel_tx->send();
  }
};

namespace {

// Before anything else, so settings a crashed run left applied come back even
// if the engine is never started. Failures around the state file are ignored.
void restore_orphaned_desktop_proxy() { (void)system_proxy::restore_orphaned(); }

}  // namespace

Bypass::Bypass(Runtime& runtime) : Bypass(runtime, dns::doh_resolver) {}

Bypass::Bypass(Runtime& runtime, ResolverFactory make_resolver, std::optional<std::filesystem::path> sites_file,
               sites::SaveTiming timing) {
  restore_orphaned_desktop_proxy();
  impl_ = std::make_unique<Impl>(runtime, std::move(make_resolver), std::move(sites_file), std::move(timing));
}

// The tray's quit ends the process without a stop: what the run learnt since
// its last save is written here.
Bypass::~Bypass() { impl_->sites->save(); }

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> Bypass::start(BypassConfig config) {
  auto& s = *impl_;
  auto engine = co_await s.engine.lock();
  if (s.running) co_return s.running->endpoint;

  reset_counters(*s.counters);
  s.failure_log->clear();
  s.auto_strategy->store(std::nullopt);

  std::shared_ptr<dns::DohClient> resolver;
  if (config.doh) {
    auto client = s.make_resolver(s.runtime.executor(), config.dohServers);
    if (!client) {
      s.start_error.store("DoH resolver: " + client.error_text());
      co_return fail("DoH resolver: " + client.error_text());
    }
    resolver = std::move(*client);
  }

  proxy::raise_descriptor_limit(s.runtime.connection_contexts());
  auto [shutdown_tx, shutdown_rx] = proxy::shutdown_channel();
  auto run = std::make_shared<const proxy::Run>(proxy::Run{config, s.counters, s.failure_log, std::move(resolver),
                                                           &s.runtime.local(), s.runtime.executor(), s.sites,
                                                           s.auto_strategy});
  auto address = proxy::serve(s.runtime, run, std::move(shutdown_rx));
  if (!address) {
    s.start_error.store(address.error_text());
    co_return address;
  }
  s.start_error.store(std::nullopt);

  auto running = std::make_unique<Running>(*address, std::move(shutdown_tx));
  running->run = std::move(run);
  // The proxy already serves while the desktop is being pointed at it.
  s.status.store(running.get());
  if (config.systemProxy) {
    co_await s.apply_desktop_proxy(config, address->port(), *running);
    s.status.store(running.get());
  }
  s.running = std::move(running);
  co_return *address;
}

boost::asio::awaitable<void> Bypass::stop() {
  auto& s = *impl_;
  auto engine = co_await s.engine.lock();
  auto running = std::move(s.running);
  if (!running) co_return;
  s.status.store(nullptr);
  co_await s.restore_desktop_proxy(*running);
  running->shutdown_tx->send();
  // The port stops accepting before stop returns.
  co_await running->shutdown_tx->closed();
  running.reset();
  // What the run learnt is on disk when stop returns. A plain pointer in the
  // capture: GCC 12 destroys a co_await operand's temporaries twice, which a
  // captured shared_ptr does not survive.
  co_await on_pool(s.runtime.local(), [memory = s.sites.get()] {
    memory->save();
    return true;
  });
}

boost::asio::awaitable<BypassStats> Bypass::stats() {
  auto& s = *impl_;
  BypassStats out;
  s.status.read_into(out);
  out.systemProxyError = s.proxy_error.load();
  const auto& c = *s.counters;
  out.connections = c.connections.load(relaxed);
  out.active = c.active.load(relaxed);
  out.split = c.split.load(relaxed);
  out.bytesUp = c.bytesUp.load(relaxed);
  out.bytesDown = c.bytesDown.load(relaxed);
  out.failures = c.failures.load(relaxed);
  out.retries = c.retries.load(relaxed);
  out.refused = c.refused.load(relaxed);
  out.autoSites = s.sites->size();
  out.autoStrategy = s.auto_strategy->load();
  out.okSites = s.failure_log->ok_sites();
  out.failedSites = s.failure_log->failed_sites();
  out.startError = s.start_error.load();
  // After the counters: a failure is stored before it is counted.
  if (auto latest = s.failure_log->latest()) {
    out.lastError = std::move(latest->reason);
    out.lastErrorAt = latest->time;
    out.lastErrorCause = std::move(latest->cause);
  }
  co_return out;
}

std::vector<sites::Site> Bypass::sites() const { return impl_->sites->sites(); }

namespace {

// Optional, for co_spawn: its result must have a default.
boost::asio::awaitable<std::optional<result<proxy::SiteTest>>> site_test_task(
    EventLoop& loop, std::shared_ptr<const proxy::Run> run, std::string host, std::uint16_t port,
    std::function<void(const proxy::SiteTry&)> on_try) {
  co_return co_await proxy::test_site(loop, *run, std::move(host), port, std::move(on_try));
}

}  // namespace

boost::asio::awaitable<result<proxy::SiteTest>> Bypass::test_site(std::string host, std::uint16_t port,
                                                                  std::function<void(const proxy::SiteTry&)> on_try) {
  auto& s = *impl_;
  std::shared_ptr<const proxy::Run> run;
  {
    auto engine = co_await s.engine.lock();
    if (s.running) run = s.running->run;
  }
  if (!run) co_return fail("the bypass is not running");
  // Its sockets belong to a connection loop, as a connection's do.
  EventLoop& loop = s.runtime.connection_context(0).loop;
  auto task = site_test_task(loop, std::move(run), std::move(host), port, std::move(on_try));
  auto tested = co_await boost::asio::co_spawn(loop.get_executor(), std::move(task), boost::asio::use_awaitable);
  co_return std::move(*tested);
}

boost::asio::awaitable<bool> Bypass::pin_site(std::string site, std::optional<sites::Pin> pin) {
  auto& s = *impl_;
  if (!s.sites->pin(site, pin)) co_return false;
  co_await on_pool(s.runtime.local(), [memory = s.sites.get()] {
    memory->save();
    return true;
  });
  co_return true;
}

std::vector<Failure> Bypass::failures() const { return impl_->failure_log->recent(); }

boost::asio::awaitable<void> Bypass::forget_everything() {
  auto& s = *impl_;
  s.failure_log->clear();
  s.sites->forget(std::nullopt);
  // Plain pointers in the capture: see stop().
  co_await on_pool(s.runtime.local(), [memory = s.sites.get(), file = &s.sites_file] {
    // Saved empty first, so a save still queued finds nothing new to write.
    memory->save();
    if (*file) {
      std::error_code ignored;
      std::filesystem::remove(**file, ignored);
    }
    return true;
  });
}

boost::asio::awaitable<void> Bypass::forget_site(std::optional<std::string> site) {
  auto& s = *impl_;
  s.sites->forget(site);
  co_await on_pool(s.runtime.local(), [memory = s.sites.get()] {
    memory->save();
    return true;
  });
}

}  // namespace halvane::bypass
