#pragma once
// One thread's event loop: one epoll set, in which a descriptor is registered
// once, for as long as it is open; timers in due order; and a queue of work
// that other threads may post to. It is an Asio execution context with an
// executor of its own, so coroutines run on it as on an io_context.
// Why not Asio's reactor: there a speculative read or write costs no extra
// call either, but a wait for readiness (async_wait, a connect's end) re-arms
// its descriptor each time, and the relay, which watches both sockets of a
// connection from one place, had to move them out of Asio's set into one of
// its own. Here a socket stays in one set from open to close: 2 epoll_ctl
// calls per connection instead of 7.87 (figures in bench/README.md). Only
// Asio's public API is used, so any Boost from 1.81 on builds it.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/slist.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/unique_fd.hpp"

struct epoll_event;

namespace halvane {

// The loop's lists link their items in place: queuing allocates nothing, and
// the owner unlinks what it ends, so no hook clears itself.
using ListHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using QueueHook = boost::intrusive::slist_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// Blocks for the loop's small, short-lived objects (waits, queued work),
// kept per thread once freed: a connection makes and frees a few of the same
// sizes at every step, and malloc's own cache is shared with everything else.
void* block_allocate(std::size_t size);
void block_deallocate(void* p, std::size_t size) noexcept;

template <class T, class... A>
T* recycled_new(A&&... a) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* p = block_allocate(sizeof(T));
  try {
    return new (p) T(std::forward<A>(a)...);
  } catch (...) {
    block_deallocate(p, sizeof(T));
    throw;
  }
}
template <class T>
void recycled_delete(T* p) noexcept {
  p->~T();
  block_deallocate(p, sizeof(T));
}

// Threads: built and destroyed on one thread, with run() ended; run() on the
// loop's own thread; get_executor(), post() and stop() from any.
class EventLoop : public boost::asio::execution_context {
 public:
  using clock = std::chrono::steady_clock;

  // A descriptor in the set. `notify` runs on the loop's thread with each
  // event's bits; `owner` and `side` are the owner's to use.
  struct Port {
    virtual ~Port() = default;
    int fd = -1;
    void (*notify)(Port&, std::uint32_t events) = nullptr;
    void* owner = nullptr;
    std::uint8_t side = 0;
  };

  // Work on the loop's queue: run once, or, when the loop ends first,
  // destroyed unrun.
  struct Work : QueueHook {
    void (*act)(Work*, bool run) = nullptr;
  };

  // A time the loop calls `fire` at, on its thread; `abandon`, when set,
  // runs instead if the loop ends first. Owned by whoever schedules it.
  struct Timer : ListHook {
    clock::time_point due{};
    void (*fire)(Timer&) = nullptr;
    void (*abandon)(Timer&) = nullptr;
    void* owner = nullptr;
    bool queued = false;
  };

  class executor_type;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  executor_type get_executor() noexcept;
  bool in_own_thread() const noexcept { return current_ == this; }

  // Runs until stop(), on the calling thread, which then is the loop's own.
  void run();
  void stop();
  // With run() ended: shuts its services down and destroys, unrun, the work
  // and waits it still holds, with whatever coroutines they own. The loop
  // still takes posts and retired ports after that; its destructor ends them
  // too. So loops whose coroutines reach each other's sockets are all ended
  // before any is destroyed.
  void end() noexcept;

  // Registers `port` (its fd set) for reading and writing, edge-triggered;
  // false with errno when the kernel refused. The loop then owns the port:
  // retire() ends it. Threads: any, for a port the loop's thread does not
  // reach yet.
  bool add(std::unique_ptr<Port> port);
  // The port gets no more events and is freed once no event already taken
  // from the kernel can name it. Closing its descriptor, which takes it out
  // of the set, stays with the owner.
  void retire(Port* port) noexcept;

  // Sets `t` for `due`, in place of any time it was set for. Threads: the loop's.
  void schedule(Timer& t, clock::time_point due) noexcept;
  void unschedule(Timer& t) noexcept;

  // Runs `f` on the loop's thread, after what is queued already.
  template <class F>
  void post(F&& f) {
    post_work(make_work(std::forward<F>(f)));
  }
  // Runs `w` on the loop's thread, after what is queued already.
  void post_work(Work* w) noexcept;

  // Items the loop holds for owners that may never come back for them, all
  // destroyed unrun when the loop ends: waits on its descriptors.
  // Threads: the loop's.
  struct Held : ListHook {
    void (*abandon)(Held*) = nullptr;
  };
  void hold(Held& h) noexcept;
  void release(Held& h) noexcept;

 private:
  template <class F>
  struct FunctionWork : Work {
    explicit FunctionWork(F&& fn) : f(std::move(fn)) { act = &FunctionWork::call; }
    static void call(Work* w, bool run) {
      auto* self = static_cast<FunctionWork*>(w);
      F f(std::move(self->f));
      recycled_delete(self);
      if (run) f();
    }
    F f;
  };

  template <class F>
  static Work* make_work(F&& f) {
    return recycled_new<FunctionWork<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(f)));
  }

  void append(Work* w) noexcept;
  void wake() noexcept;
  enum class Wait : std::uint8_t { poll, until_timer, forever };
  Wait wait_for(clock::time_point now, clock::duration& left) const noexcept;
  int wait_events(epoll_event* events, int size, Wait wait, clock::duration left) noexcept;
  void fire_due(clock::time_point now);
  void run_queued();
  void take_posted() noexcept;
  void abandon_all() noexcept;

  static thread_local EventLoop* current_;

  UniqueFd set_;
  UniqueFd wake_fd_;
  template <class T>
  using List = boost::intrusive::list<T, boost::intrusive::constant_time_size<false>>;
  using Queue = boost::intrusive::slist<Work, boost::intrusive::constant_time_size<false>,
                                        boost::intrusive::linear<true>, boost::intrusive::cache_last<true>>;

  // Work of this thread, in order.
  Queue queue_;
  // Work posted from other threads, taken over before each wait.
  std::mutex posted_lock_;
  std::vector<Work*> posted_;
  std::atomic<bool> has_posted_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopped_{false};
  List<Timer> timers_;  // in due order
  List<Held> held_;
  std::vector<Port*> retired_;  // freed after the current batch of events
};

// An Asio executor that runs work on one EventLoop: at once when asked from
// the loop's own thread and blocking is allowed, else queued.
class EventLoop::executor_type {
 public:
  explicit executor_type(EventLoop& loop, bool never = false) noexcept : loop_(&loop), never_(never) {}

  EventLoop& query(boost::asio::execution::context_t) const noexcept { return *loop_; }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return executor_type(*loop_, true);
  }
  executor_type require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return executor_type(*loop_, false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_ && loop_->in_own_thread()) {
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    loop_->post(std::forward<F>(f));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.loop_ == b.loop_ && a.never_ == b.never_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  EventLoop* loop_;
  bool never_;
};

inline EventLoop::executor_type EventLoop::get_executor() noexcept { return executor_type(*this); }

// Calls a completion handler of work the loop has finished: directly when it
// belongs to this loop (a coroutine of it, mostly), else on its own executor.
template <class Handler, class... Args>
void complete_on(EventLoop& loop, Handler& handler, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler, loop.get_executor());
  bool here = false;
  if constexpr (std::is_same_v<decltype(ex), EventLoop::executor_type>) {
    here = &boost::asio::query(ex, boost::asio::execution::context) == &loop;
  } else if constexpr (requires { ex.template target<EventLoop::executor_type>(); }) {
    const auto* own = ex.template target<EventLoop::executor_type>();
    here = own && &boost::asio::query(*own, boost::asio::execution::context) == &loop;
  }
  if (here && loop.in_own_thread()) {
    std::move(handler)(std::forward<Args>(args)...);
    return;
  }
  boost::asio::dispatch(
      ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}

// A wait for a point in time that its owner may cancel; one wait at a time.
// Threads: the loop's.
class Alarm {
 public:
  explicit Alarm(EventLoop& loop) noexcept : loop_(loop) {
    timer_.owner = this;
    timer_.fire = &Alarm::ring;
    timer_.abandon = &Alarm::drop;
  }
  ~Alarm() {
    loop_.unschedule(timer_);
    if (auto* w = std::exchange(waiter_, nullptr)) w->act(w, false);
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Completes with no error at `due`, or with operation_aborted once cancelled.
  template <class Token>
  auto async_wait_until(EventLoop::clock::time_point due, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, due](auto handler) {
          using W = Waiter<decltype(handler)>;
          if (waiter_) cancel();
          waiter_ = recycled_new<W>(std::move(handler), loop_);
          loop_.schedule(timer_, due);
        },
        token);
  }
  // A wait longer than the clock can count waits for ever.
  template <class Rep, class Period, class Token>
  auto async_wait_for(std::chrono::duration<Rep, Period> d, Token&& token) {
    using clock = EventLoop::clock;
    const auto now = clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(clock::time_point::max() - now);
    const auto due = d >= room ? clock::time_point::max() : now + std::chrono::duration_cast<clock::duration>(d);
    return async_wait_until(due, std::forward<Token>(token));
  }
  void cancel() noexcept {
    loop_.unschedule(timer_);
    if (auto* w = std::exchange(waiter_, nullptr)) {
      w->ec = boost::asio::error::operation_aborted;
      loop_.post_work(w);
    }
  }

 private:
  struct Pending : EventLoop::Work {
    boost::system::error_code ec;
  };
  template <class Handler>
  struct Waiter : Pending {
    Waiter(Handler&& h, EventLoop& l) : handler(std::move(h)), loop(&l) { act = &Waiter::call; }
    static void call(EventLoop::Work* w, bool run) {
      auto* self = static_cast<Waiter*>(w);
      Handler h(std::move(self->handler));
      const auto ec = self->ec;
      EventLoop& l = *self->loop;
      recycled_delete(self);
      if (run) complete_on(l, h, ec);
    }
    Handler handler;
    EventLoop* loop;
  };

  static void ring(EventLoop::Timer& t) {
    if (auto* w = std::exchange(static_cast<Alarm*>(t.owner)->waiter_, nullptr)) w->act(w, true);
  }
  static void drop(EventLoop::Timer& t) {
    if (auto* w = std::exchange(static_cast<Alarm*>(t.owner)->waiter_, nullptr)) w->act(w, false);
  }

  EventLoop& loop_;
  EventLoop::Timer timer_;
  Pending* waiter_ = nullptr;
};

}  // namespace halvane
