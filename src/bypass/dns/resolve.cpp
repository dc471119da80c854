#include "bypass/dns/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace halvane::dns {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

namespace {

using Addresses = std::vector<address>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// getaddrinfo blocks: it runs on a lookup thread, never on an I/O thread.
result<Addresses> getaddrinfo_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(std::system_category().message(errno));
    return fail(gai_strerror(rc));
  }
  Addresses out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

using HostsTable = std::unordered_map<std::string, Addresses>;

// Each name (lowercased) with its addresses in the file's order.
HostsTable hosts_table(std::string_view hosts) {
  HostsTable out;
  std::istringstream lines{std::string(hosts)};
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first, word;
    if (!(words >> first)) continue;
    boost::system::error_code ec;
    const address a = asio::ip::make_address(first, ec);
    if (ec) continue;
    std::vector<std::string> seen;
    while (words >> word) {
      word = lowered(word);
      if (std::find(seen.begin(), seen.end(), word) != seen.end()) continue;
      seen.push_back(word);
      out[word].push_back(a);
    }
  }
  return out;
}

// The hosts file, read again when it changes. Threads: any.
class HostsFile {
 public:
  Addresses lookup(const std::string& name) {
    struct stat st {};
    const bool exists = ::stat(path, &st) == 0;
    std::lock_guard lock(mutex_);
    const auto stamp = exists ? std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
                              : std::tuple(ino_t{0}, off_t{-1}, time_t{0}, long{0});
    if (stamp != stamp_) {
      stamp_ = stamp;
      table_.clear();
      if (exists && st.st_size <= max_size) {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream all;
        all << f.rdbuf();
        table_ = hosts_table(all.str());
      }
    }
    const auto it = table_.find(name);
    return it == table_.end() ? Addresses{} : it->second;
  }

 private:
  static constexpr const char* path = "/etc/hosts";
  // Block lists of a few hundred thousand names fit.
  static constexpr off_t max_size = off_t{64} << 20;
  std::mutex mutex_;
  std::tuple<ino_t, off_t, time_t, long> stamp_{0, -2, 0, 0};  // guarded by mutex_, like table_
  HostsTable table_;
};

HostsFile& hosts_file() {
  static HostsFile* file = new HostsFile;  // never destroyed: lookups may run at exit
  return *file;
}

// A mute name server holds getaddrinfo for the resolver's whole timeout times
// its attempts; the caller is answered at this deadline instead, with the
// text the resolver gives for that case, and its call is left to end alone.
constexpr auto system_lookup_deadline = std::chrono::seconds(10);
// Threads that run lookups at once, and of them those for one domain.
constexpr std::size_t most_lookup_threads = 256;
constexpr std::size_t most_per_domain = 8;
// A lookup thread with nothing to do for this long ends.
constexpr auto idle_thread_life = std::chrono::seconds(30);

std::string timed_out_text() { return gai_strerror(EAI_AGAIN); }

// The system lookups of the process: one call per name however many wait for
// it, run by threads made as they are needed, so a name whose server never
// answers holds its own thread and no other name's. Threads: any.
class Lookups {
 public:
  using Answer = std::function<void(const result<Addresses>&)>;

  // `answer` runs on a lookup thread, once.
  void ask(std::string name, Answer answer) {
    std::unique_lock lock(mutex_);
    auto& call = calls_[name];
    if (call) {
      // Waiting or running already: its answer is this caller's too.
      call->answers.push_back(std::move(answer));
      return;
    }
    call = std::make_shared<Call>();
    call->name = name;
    call->domain = lookup_domain(name);
    call->answers.push_back(std::move(answer));
    waiting_.push_back(call);
    // A thread already looking takes the first call it can and then makes
    // sure the next one is looked for; else one is got for this call. Without
    // a thread the call waits for a running one; its callers' deadlines
    // answer them meanwhile.
    if (looking_ == 0 && has_room(call->domain)) look();
  }

 private:
  struct Call {
    std::string name;
    std::string domain;
    std::vector<Answer> answers;
  };

  // A waiting call whose domain has room. Held: mutex_.
  bool runnable() const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& c) { return has_room(c->domain); });
  }
  bool has_room(const std::string& domain) const {
    const auto it = running_.find(domain);
    return it == running_.end() || it->second < most_per_domain;
  }

  // One more thread looking for a call: an idle one, each woken by a token
  // of its own (a second notify before the first woken thread runs would
  // otherwise be lost), else a new one. Held: mutex_.
  void look() {
    if (idle_ > tokens_) {
      ++tokens_;
      ++looking_;
      ready_.notify_one();
      return;
    }
    if (threads_ >= most_lookup_threads) return;
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      ++looking_;
    } catch (const std::system_error&) {
    }
  }

  // Starts as a looking thread.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& c) { return has_room(c->domain); });
      --looking_;
      if (it == waiting_.end()) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, idle_thread_life, [&] { return tokens_ > 0; });
        --idle_;
        if (!woken) break;
        --tokens_;  // counted as looking by look()
        continue;
      }
      auto call = *it;
      waiting_.erase(it);
      ++running_[call->domain];
      // The next call that can run is looked for by another thread.
      if (looking_ == 0 && runnable()) look();
      lock.unlock();
      auto found = getaddrinfo_blocking(call->name);
      lock.lock();
      if (--running_[call->domain] == 0) running_.erase(call->domain);
      // Callers that came while it ran share its answer; later ones start anew.
      calls_.erase(call->name);
      auto answers = std::move(call->answers);
      // Then this thread looks again, for a call its domain's end may let run.
      ++looking_;
      lock.unlock();
      for (auto& a : answers) a(found);
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // by name, waiting or running; guarded by mutex_
  std::deque<std::shared_ptr<Call>> waiting_;           // in arrival order
  std::map<std::string, std::size_t> running_;          // calls running, by domain
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // threads waiting for a token
  std::size_t tokens_ = 0;   // wake-ups given to idle threads, not yet taken
  std::size_t looking_ = 0;  // threads that will look at the waiting calls before they wait or run one
};

Lookups& lookups() {
  static Lookups* all = new Lookups;  // never destroyed: detached threads use it to the end
  return *all;
}

// Whether the context of the callers' timers still stands: a lookup thread
// posts an answer only while it does. Its shutdown, the first step of its
// end, waits for a post under way and stops those to come.
struct Liveness {
  std::mutex mutex;
  bool alive = true;  // guarded by mutex
};
class LivenessService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LivenessService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<Liveness> state = std::make_shared<Liveness>();

 private:
  void shutdown() override {
    std::lock_guard lock(state->mutex);
    state->alive = false;
  }
};

// What a lookup thread cannot give back once the context has ended: its
// timer and strand belong to that context, so they are never destroyed.
// Kept where a leak checker sees them.
void park(std::shared_ptr<void> orphan) {
  static std::mutex mutex;
  static auto* parked = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mutex);
  parked->push_back(std::move(orphan));
}

// One caller's wait: the call's answer or its deadline, whichever comes first.
// Threads: answer() and the timer run on `strand`.
template <class Handler>
struct Waiter {
  Waiter(Handler h, asio::any_io_executor ex)
      : handler(std::move(h)), strand(asio::make_strand(std::move(ex))), timer(strand) {}

  void answer(result<Addresses> r) {
    if (answered) return;
    answered = true;
    timer.cancel();
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  Handler handler;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool answered = false;  // on `strand` only
};

asio::awaitable<result<Addresses>> system_lookup(std::string host, asio::any_io_executor timers) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(result<Addresses>)>(
      [timers](auto handler, std::string host) {
        using W = Waiter<decltype(handler)>;
        auto waiter = std::make_shared<W>(std::move(handler), timers);
        // Armed before the call can answer: nothing else touches the timer yet.
        waiter->timer.expires_after(system_lookup_deadline);
        waiter->timer.async_wait([waiter](boost::system::error_code ec) {
          if (!ec) waiter->answer(fail(timed_out_text()));
        });
        auto live = asio::use_service<LivenessService>(asio::query(timers, asio::execution::context)).state;
        // The last reference to the waiter goes to its strand, or is parked.
        lookups().ask(std::move(host), [waiter, live](const result<Addresses>& found) mutable {
          std::lock_guard lock(live->mutex);
          if (!live->alive) return park(std::move(waiter));
          auto& strand = waiter->strand;
          asio::post(strand, [waiter = std::move(waiter), found]() mutable { waiter->answer(std::move(found)); });
        });
      },
      asio::use_awaitable, std::move(host));
}

// The first IPv4 address, else the first IPv6 address.
result<tcp::endpoint> choose(const Addresses& found, const std::string& host, std::uint16_t port) {
  auto v4 = std::find_if(found.begin(), found.end(), [](const address& a) { return a.is_v4(); });
  if (v4 != found.end()) return tcp::endpoint(*v4, port);
  auto v6 = std::find_if(found.begin(), found.end(), [](const address& a) { return a.is_v6(); });
  if (v6 != found.end()) return tcp::endpoint(*v6, port);
  return fail("no address for " + host);
}

}  // namespace

std::vector<address> hosts_entries(std::string_view hosts, std::string_view name) {
  const auto table = hosts_table(hosts);
  const auto it = table.find(lowered(name));
  return it == table.end() ? Addresses{} : it->second;
}

std::string lookup_domain(std::string_view name) {
  std::string n = lowered(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  const auto last = n.rfind('.');
  if (last == std::string::npos || last == 0) return n;
  const auto second = n.rfind('.', last - 1);
  if (second == std::string::npos) return n;
  // example.co.uk, not co.uk: a short second-level label is a registry's.
  if (last - second - 1 <= 3) {
    const auto third = n.rfind('.', second - 1);
    return second == 0 || third == std::string::npos ? n : n.substr(third + 1);
  }
  return n.substr(second + 1);
}

asio::awaitable<result<tcp::endpoint>> resolve(std::string host, std::uint16_t port, std::shared_ptr<DohClient> client,
                                               asio::any_io_executor timers) {
  // No name holds a NUL, and every parser below would read only the part before it.
  if (host.find('\0') != std::string::npos) {
    if (client) co_return fail("DoH lookup for " + host + " failed: name does not exist");
    co_return fail("lookup for " + host + " failed: " + gai_strerror(EAI_NONAME));
  }
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(literal, port);

  // The machine's own names, whatever answers the others: a local file,
  // nothing leaves the machine, and no stalled lookup stands in the way.
  if (const auto local = hosts_file().lookup(lowered(host)); !local.empty()) co_return choose(local, host, port);

  if (client) {
    auto found = co_await client->lookup(host);
    if (!found) co_return fail("DoH lookup for " + host + " failed: " + found.error_text());
    co_return choose(*found, host, port);
  }
  auto found = co_await system_lookup(lowered(host), std::move(timers));
  if (!found) co_return fail("lookup for " + host + " failed: " + found.error_text());
  co_return choose(*found, host, port);
}

}  // namespace halvane::dns
