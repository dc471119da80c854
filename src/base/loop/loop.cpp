#include "base/loop/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <iterator>
#include <system_error>

namespace halvane {

namespace {

// Readiness events taken from the kernel in one go.
constexpr int events_per_wait = 64;

// Sizes in steps of one granule; a thread keeps up to `depth` freed blocks of
// each. A loop's objects are a handler and a few pointers, well under the top.
constexpr std::size_t granule = 64;
constexpr std::size_t size_classes = 8;
constexpr std::size_t depth = 32;

struct BlockCache {
  void* blocks[size_classes][depth];
  std::size_t count[size_classes] = {};
  ~BlockCache();
};

thread_local BlockCache cache;
// Set once the thread's cache is gone: blocks freed later (by destructors of
// other thread-locals) go straight back to the heap.
thread_local bool cache_gone = false;

BlockCache::~BlockCache() {
  for (std::size_t c = 0; c < size_classes; ++c)
    for (std::size_t i = 0; i < count[c]; ++i) ::operator delete(blocks[c][i]);
  cache_gone = true;
}

std::size_t size_class(std::size_t size) noexcept { return (size + granule - 1) / granule - 1; }

}  // namespace

void* block_allocate(std::size_t size) {
  const std::size_t c = size_class(size);
  if (c < size_classes && !cache_gone && cache.count[c] > 0) return cache.blocks[c][--cache.count[c]];
  // A whole granule step, so the block fits any size of its class.
  return ::operator new(c < size_classes ? (c + 1) * granule : size);
}

void block_deallocate(void* p, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (c < size_classes && !cache_gone && cache.count[c] < depth) {
    cache.blocks[c][cache.count[c]++] = p;
    return;
  }
  ::operator delete(p);
}

thread_local EventLoop* EventLoop::current_ = nullptr;

EventLoop::EventLoop() : set_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!set_ || !wake_fd_) throw std::system_error(errno, std::system_category(), "cannot open an event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the one entry without a port: the wake-up
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0)
    throw std::system_error(errno, std::system_category(), "cannot open an event loop");
}

EventLoop::~EventLoop() {
  end();
  for (auto* p : retired_) delete p;
  retired_.clear();
}

void EventLoop::end() noexcept {
  // The services first (the relay ends its connections), while everything
  // they reach still stands; then what still waits here, which may own
  // coroutines whose sockets and limits use the services on their way out.
  shutdown();
  abandon_all();
}

void EventLoop::run() {
  current_ = this;
  std::array<epoll_event, events_per_wait> events;
  while (!stopped_.load(std::memory_order_acquire)) {
    run_queued();
    take_posted();
    Wait wait = Wait::poll;
    clock::duration left{};
    if (queue_.empty()) {
      wait = wait_for(clock::now(), left);
      if (wait != Wait::poll) {
        sleeping_.store(true, std::memory_order_seq_cst);
        if (has_posted_.load(std::memory_order_seq_cst) || stopped_.load(std::memory_order_acquire)) wait = Wait::poll;
      }
    }
    const int n = wait_events(events.data(), events_per_wait, wait, left);
    sleeping_.store(false, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      auto* port = static_cast<Port*>(events[i].data.ptr);
      if (!port) {
        std::uint64_t count;
        (void)!::read(wake_fd_.get(), &count, sizeof count);
        continue;
      }
      if (port->notify) port->notify(*port, events[i].events);
    }
    for (auto* p : retired_) delete p;
    retired_.clear();
    if (!timers_.empty()) fire_due(clock::now());
  }
  current_ = nullptr;
}

void EventLoop::stop() {
  stopped_.store(true, std::memory_order_seq_cst);
  wake();
}

bool EventLoop::add(std::unique_ptr<Port> port) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = port.get();
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, port->fd, &ev) != 0) return false;
  (void)port.release();
  return true;
}

void EventLoop::retire(Port* port) noexcept {
  if (!port) return;
  port->notify = nullptr;
  retired_.push_back(port);
}

void EventLoop::schedule(Timer& t, clock::time_point due) noexcept {
  if (t.queued) unschedule(t);
  t.due = due;
  // From the back: most timers of a loop have the same length, so a new one
  // is nearly always the last.
  auto at = timers_.end();
  while (at != timers_.begin() && std::prev(at)->due > due) --at;
  timers_.insert(at, t);
  t.queued = true;
}

void EventLoop::unschedule(Timer& t) noexcept {
  if (!t.queued) return;
  timers_.erase(timers_.iterator_to(t));
  t.queued = false;
}

void EventLoop::hold(Held& h) noexcept { held_.push_front(h); }

void EventLoop::release(Held& h) noexcept { held_.erase(held_.iterator_to(h)); }

void EventLoop::post_work(Work* w) noexcept {
  if (in_own_thread()) {
    append(w);
    return;
  }
  {
    std::lock_guard lock(posted_lock_);
    posted_.push_back(w);
    has_posted_.store(true, std::memory_order_seq_cst);
  }
  if (sleeping_.load(std::memory_order_seq_cst)) wake();
}

void EventLoop::append(Work* w) noexcept { queue_.push_back(*w); }

void EventLoop::wake() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

EventLoop::Wait EventLoop::wait_for(clock::time_point now, clock::duration& left) const noexcept {
  if (timers_.empty()) return Wait::forever;
  const auto due = timers_.front().due;
  if (due <= now) return Wait::poll;
  left = due - now;
  return Wait::until_timer;
}

int EventLoop::wait_events(epoll_event* events, int size, Wait wait, clock::duration left) noexcept {
  if (wait == Wait::until_timer) {
    // To the nanosecond where the kernel can: the split's pause is a few
    // milliseconds, and a timeout in whole milliseconds adds up to one.
    static std::atomic<bool> precise{true};
    if (precise.load(std::memory_order_relaxed)) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec ts{static_cast<time_t>(s.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count())};
      const int n = ::epoll_pwait2(set_.get(), events, size, &ts, nullptr);
      if (n >= 0 || errno == EINTR) return n;
      // Missing from the kernel, or refused by a sandbox's filter, which may
      // not say ENOSYS: the plain wait then, for good.
      precise.store(false, std::memory_order_relaxed);
    }
    // Rounded up: a timer never fires early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ::epoll_wait(set_.get(), events, size, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  }
  return ::epoll_wait(set_.get(), events, size, wait == Wait::poll ? 0 : -1);
}

void EventLoop::fire_due(clock::time_point now) {
  while (!timers_.empty() && timers_.front().due <= now) {
    Timer& t = timers_.front();
    unschedule(t);
    t.fire(t);
  }
}

void EventLoop::run_queued() {
  // Only what is queued now: work it queues waits for the next turn, after
  // the kernel's events.
  Queue now;
  now.swap(queue_);
  while (!now.empty()) {
    Work& w = now.front();
    now.pop_front();
    w.act(&w, true);
  }
}

void EventLoop::take_posted() noexcept {
  if (!has_posted_.load(std::memory_order_acquire)) return;
  std::vector<Work*> taken;
  {
    std::lock_guard lock(posted_lock_);
    taken.swap(posted_);
    has_posted_.store(false, std::memory_order_relaxed);
  }
  for (auto* w : taken) append(w);
}

void EventLoop::abandon_all() noexcept {
  // Destroying one item may queue or end others; round until nothing is left.
  for (;;) {
    bool any = false;
    take_posted();
    while (!queue_.empty()) {
      Work& w = queue_.front();
      queue_.pop_front();
      w.act(&w, false);
      any = true;
    }
    while (!timers_.empty()) {
      Timer& t = timers_.front();
      unschedule(t);
      if (t.abandon) t.abandon(t);
      any = true;
    }
    while (!held_.empty()) {
      Held& h = held_.front();
      release(h);
      h.abandon(&h);
      any = true;
    }
    if (!any) break;
  }
}

}  // namespace halvane
