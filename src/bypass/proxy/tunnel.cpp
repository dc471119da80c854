#include "bypass/proxy/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "base/loop/deadline.hpp"
#include "bypass/dns/resolve.hpp"
#include "bypass/hello/hello.hpp"
#include "bypass/proxy/decoy.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/http_exchange.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/refusal.hpp"
#include "bypass/proxy/socks.hpp"
#include "bypass/sites/schedule.hpp"
#include "bypass/sites/search.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using sites::Search;

namespace {

constexpr auto first_flight_wait = std::chrono::milliseconds(400);
constexpr auto connect_time_limit = std::chrono::seconds(30);
// A thousand years: beyond any real pause; the alarm's expiry saturates.
constexpr std::uint64_t longest_pause_ms = 1000ull * 365 * 24 * 60 * 60 * 1000;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto fixed_answer_wait = sites::last_try_wait;

std::uint64_t unix_ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

// `why`: the refusal the client gets when this fails. The socket joins the
// loop once its connect has started, so the first edge it brings is the
// outcome: room to write, or an error.
asio::awaitable<result<void>> open_upstream(Socket& up, const ConnectTarget& target, const tcp::endpoint& ep,
                                            Refusal& why) {
  auto failed = [&](const boost::system::error_code& ec) {
    why = refusal(FailedStep::connect, ec.value());
    return fail("connect to " + target.host + " (" + endpoint_text(ep) + ") failed: " + io_text(ec));
  };
  auto os_error = [](int err) { return boost::system::error_code(err, boost::system::system_category()); };
  // Never bound to a local address first: the kernel picks the source port at connect.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && in_reserve(fd)) {
    ::close(fd);
    fd = -1;
    errno = EMFILE;
  }
  if (fd < 0) co_return failed(os_error(errno));
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    why = refusal(FailedStep::local);
    co_return fail("nodelay failed: " + io_text(os_error(err)));
  }
  const bool connected = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  if (!connected && errno != EINPROGRESS && errno != EINTR) {
    const int err = errno;
    ::close(fd);
    co_return failed(os_error(err));
  }
  if (auto ec = up.assign(fd, false, connected)) co_return failed(ec);
  if (connected) co_return success();
  Deadline deadline(up, connect_time_limit, Deadline::OnExpiry::cancel);
  auto [wec] = co_await up.async_wait(Socket::Wait::write, use_tuple);
  if (deadline.expired()) co_return failed(asio::error::timed_out);
  if (wec) co_return failed(wec);
  if (up.failed()) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(up.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return failed(os_error(err));
  }
  co_return success();
}

// One read of at most 8192 bytes, waiting at most 400 ms; 0 when nothing came.
// A client that waits for the reply has sent nothing yet: wait before reading.
// Bytes it sent ahead are the start; what else it sent with them is taken
// without waiting.
asio::awaitable<result<std::size_t>> read_first_flight(Socket& client, std::uint8_t* buf, std::size_t ahead) {
  if (ahead > 0) {
    boost::system::error_code ec;
    const std::size_t n =
        ahead < buffer_size ? client.read_some(asio::buffer(buf + ahead, buffer_size - ahead), ec) : 0;
    if (ec && ec != asio::error::would_block && ec != asio::error::eof)
      co_return fail("read from client failed: " + io_text(ec));
    co_return ahead + (ec ? 0 : n);
  }
  Deadline deadline(client, first_flight_wait, Deadline::OnExpiry::cancel);
  auto [ec, n] = co_await receive_some(client, asio::buffer(buf, buffer_size));
  if (!ec) co_return n;
  if (ec == asio::error::eof || deadline.expired()) co_return 0;
  co_return fail("read from client failed: " + io_text(ec));
}

// A record's header and its part of the body go out in one write.
asio::awaitable<boost::system::error_code> write_record(Socket& s, const std::array<asio::const_buffer, 2>& b) {
  auto [ec, n] = co_await asio::async_write(s, b, use_tuple);
  co_return ec;
}

// One byte as TCP urgent data: the receiving stack takes it out of the stream
// unless the reader asked for it inline (SO_OOBINLINE).
asio::awaitable<boost::system::error_code> send_urgent(Socket& s, std::uint8_t byte) {
  for (;;) {
    const ssize_t n = ::send(s.native_handle(), &byte, 1, MSG_OOB | MSG_NOSIGNAL);
    if (n == 1) co_return boost::system::error_code{};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return boost::system::error_code(errno, boost::system::system_category());
    s.exhausted(Socket::Wait::write);
    auto [ec] = co_await s.async_wait(Socket::Wait::write, use_tuple);
    if (ec) co_return ec;
  }
}

// The socket's unicast hop limit (IP_TTL or IPV6_UNICAST_HOPS); -1 reads it.
int hop_limit(Socket& s, int set = -1) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.native_handle(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return -1;
  const bool v6 = local.ss_family == AF_INET6;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
  if (set >= 0) return ::setsockopt(s.native_handle(), level, name, &set, sizeof set);
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(s.native_handle(), level, name, &value, &len) != 0) return -1;
  return value;
}

asio::awaitable<void> pause(EventLoop& loop, std::uint64_t ms) {
  if (ms == 0) co_return;
  Alarm alarm(loop);
  co_await alarm.async_wait_for(std::chrono::milliseconds(std::min(ms, longest_pause_ms)), use_tuple);
}

// How a first flight is written besides its strategy: the pause between its
// pieces, and the decoy's hop limit and name.
struct Writing {
  std::uint64_t delay_ms = 0;
  int decoy_ttl = decoy_hop_limit;
  std::string decoy_name;
};

Writing writing_of(const bypass::BypassConfig& c) { return {c.splitDelayMs, c.decoyTtl, c.decoyName}; }

// Whether `strategy` writes `data` after a decoy: it needs a server name.
bool sends_decoy(std::span<const std::uint8_t> data, hello::SplitStrategy strategy) {
  if (!hello::is_decoy(strategy) || data.size() < 2) return false;
  const auto sni = hello::find_sni(data);
  return sni && sni->length > 0;
}

// One cut: the head, the pause, the tail. Two buffers make a record's header
// and its part of the body one write; one buffer keeps the plain write.
struct Cut {
  std::array<asio::const_buffer, 2> head{};
  std::array<asio::const_buffer, 2> tail{};
  bool records = false;
  bool short_lived = false;                           // the head's first sending has a hop limit of 1
  std::optional<std::uint8_t> urgent = std::nullopt;  // sent as urgent data between the pieces
};

asio::awaitable<result<void>> write_cut(Socket& up, const Cut& cut, std::uint64_t pause_ms) {
  auto write = [&](const std::array<asio::const_buffer, 2>& b) {
    return cut.records ? write_record(up, b) : write_all(up, b[0]);
  };
  int normal_hops = -1;
  if (cut.short_lived) {
    normal_hops = hop_limit(up);
    if (normal_hops < 0 || hop_limit(up, 1) != 0)
      co_return fail("set hop limit failed: " + std::string(std::strerror(errno)));
  }
  auto head_ec = co_await write(cut.head);
  // Back before anything else is written, so only the head's first sending dies.
  if (cut.short_lived && hop_limit(up, normal_hops) != 0)
    co_return fail("restore hop limit failed: " + std::string(std::strerror(errno)));
  if (head_ec) co_return fail("write head failed: " + io_text(head_ec));
  if (cut.urgent) {
    if (auto ec = co_await send_urgent(up, *cut.urgent)) co_return fail("write urgent byte failed: " + io_text(ec));
  }
  co_await pause(up.loop(), pause_ms);
  if (auto ec = co_await write(cut.tail)) co_return fail("write tail failed: " + io_text(ec));
  co_return success();
}

// Writes the first flight as `strategy` (never "auto") writes it: cut in two
// with the pause between when it finds a cut; "tls-record" makes the pieces
// two TLS records, "oob" sends an urgent copy of the tail's first byte before
// the pause, "disorder" sends the head with a hop limit of 1, "decoy" sends a
// decoy in the same sequence range first. The tricks need a server name;
// without one the cut is written plainly. True when cut.
asio::awaitable<result<bool>> write_pieces(Socket& up, std::span<const std::uint8_t> data,
                                           hello::SplitStrategy strategy, const Writing& w) {
  using hello::SplitStrategy;
  const std::uint64_t delay_ms = w.delay_ms;
  if (hello::is_decoy(strategy)) {
    // The usual form dies by both; the others by one of the two.
    DecoyForm form{w.decoy_ttl, true};
    if (strategy == SplitStrategy::decoy_md5) form.hops = 0;
    if (strategy == SplitStrategy::decoy_ttl) form.md5 = false;
    const bool named = sends_decoy(data, strategy);
    strategy = SplitStrategy::sni_middle;
    if (const auto decoy = named ? hello::make_decoy(data, w.decoy_name) : std::nullopt) {
      const auto cut = hello::split_offset(data, strategy).value_or(1);
      if (auto r = co_await write_decoy(up, data, *decoy, cut, delay_ms, form); !r) co_return std::move(r).take_error();
      co_return true;
    }
  }
  const auto records = strategy == SplitStrategy::tls_record ? hello::split_record(data) : std::nullopt;
  const auto at = records ? std::optional(records->cut) : hello::split_offset(data, strategy);
  if (!at) {
    if (auto ec = co_await write_all(up, asio::buffer(data.data(), data.size())))
      co_return fail("write head failed: " + io_text(ec));
    co_return false;
  }
  const std::size_t k = *at;
  const bool named =
      (strategy == SplitStrategy::oob || strategy == SplitStrategy::disorder) && hello::find_sni(data).has_value();
  Cut cut;
  cut.head = {asio::buffer(data.data(), k)};
  cut.tail = {asio::buffer(data.data() + k, data.size() - k)};
  if (records) {
    constexpr auto h = hello::RecordSplit::header_size;
    cut.head = {asio::buffer(records->head_header), asio::buffer(data.data() + h, k - h)};
    cut.tail = {asio::buffer(records->tail_header), cut.tail[0]};
    cut.records = true;
  }
  cut.short_lived = named && strategy == SplitStrategy::disorder;
  if (named && strategy == SplitStrategy::oob) cut.urgent = data[k];
  if (auto r = co_await write_cut(up, cut, delay_ms); !r) co_return std::move(r).take_error();
  co_return true;
}

// How the upstream took a ClientHello. client: the client spoke or closed
// first, so the relay takes over and the try proves nothing.
enum class Answer { bytes, reset, silent, client };

// While the engine waits for the upstream's answer, a client that speaks or
// closes first ends the wait: its readiness runs `spoke` (which cancels the
// upstream's wait). One callback on the sockets' loop, cheaper than racing two
// awaits; the wait costs no system call.
// Threads: the sockets' loop only.
class ClientWatch {
 public:
  template <class F>
  ClientWatch(Socket& client, F spoke) : client_(client) {
    client.async_wait(Socket::Wait::read, [spoke, state = state_](const boost::system::error_code& ec) {
      // A byte, the end of the stream or a reset: the client has gone first.
      if (ec == asio::error::operation_aborted || state->finished) return;
      state->spoke = true;
      spoke();
    });
  }
  ~ClientWatch() {
    state_->finished = true;
    client_.cancel();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  bool spoke() const { return state_->spoke; }

 private:
  // Shared with the callback: a readiness already queued may run after the owner ended.
  struct State {
    bool finished = false;
    bool spoke = false;
  };
  Socket& client_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits at most `limit` for the upstream's first bytes, or for the client to
// become readable. The bytes are read into `answer`, which the relay passes
// on first, so they are read once. A close before any byte counts as a reset.
asio::awaitable<Answer> await_answer(Socket& up, Socket& client, std::chrono::milliseconds limit, Held& answer) {
  Deadline deadline(up, limit, Deadline::OnExpiry::cancel);
  ClientWatch watch(client, [&up] { up.cancel(); });
  if (!answer.bytes) answer.bytes = take_buffer();
  auto [ec, n] = co_await receive_some(up, asio::buffer(answer.bytes.get(), buffer_size));
  // Bytes read before a cancel came are kept: they are the answer.
  answer.size = n;
  if (n > 0) co_return Answer::bytes;
  if (watch.spoke()) co_return Answer::client;
  if (deadline.expired()) co_return Answer::silent;
  co_return Answer::reset;
}

// The server answered the decoy, not the client: its answer is dropped and
// the connection reset, and the try counts as blocked.
Answer spoiled(Socket& up, Held& answer) {
  reset_connection(up);
  answer.size = 0;
  return Answer::reset;
}

std::string answer_failure(std::string_view site, Answer a, std::chrono::milliseconds limit) {
  if (a == Answer::reset) return std::string(site) + ": reset right after the ClientHello";
  return std::string(site) + ": no answer to the ClientHello within " + std::to_string(limit.count()) + " ms";
}

// What a search's driver and its tries share; each try holds it, so a try
// that lost may end after the driver has returned. Threads: the sockets' loop.
struct SearchState {
  struct Slot {
    explicit Slot(EventLoop& loop) : up(loop) {}
    Socket up;
    Held answer;
    bool cut = false;
  };
  struct Report {
    std::size_t i = 0;
    enum class Kind : std::uint8_t { written, answered, blocked, failed } kind = Kind::blocked;
    Search::time_point at{};
  };
  SearchState(sites::Search s, std::vector<std::uint8_t> bytes, ConnectTarget t, tcp::endpoint e, Writing w)
      : search(std::move(s)), data(std::move(bytes)), target(std::move(t)), ep(std::move(e)), writing(std::move(w)) {}

  void report(std::size_t i, Report::Kind kind) {
    reports.push_back({i, kind, Search::clock::now()});
    if (wake) wake->cancel();
  }

  sites::Search search;
  const std::vector<std::uint8_t> data;
  const ConnectTarget target;
  const tcp::endpoint ep;
  const Writing writing;
  std::vector<std::unique_ptr<Slot>> slots;  // one per try started, in order
  std::vector<Report> reports;               // not yet taken by the driver
  Alarm* wake = nullptr;                     // the driver's, while it runs
  bool over = false;                         // the driver has kept one try or given up
  std::optional<std::string> connect_error;
};

// One try: its connection (the first try's is open already), the first
// flight as its strategy writes it, and the wait for the first answer, which
// the driver ends (by cancelling) when it gives the try up or keeps another.
asio::awaitable<void> run_try(std::shared_ptr<SearchState> st, std::size_t i) {
  using Kind = SearchState::Report::Kind;
  auto& slot = *st->slots[i];
  const auto strategy = st->search.tries()[i].strategy;
  // Given up or beaten: its connection closes at once, so at most three stay open.
  auto lost = [&] { return st->over || st->search.tries()[i].outcome != sites::Search::Outcome::open; };
  auto end = [&](Kind kind) {
    slot.up.close();
    st->report(i, kind);
  };
  if (i > 0) {
    // The client has had its success reply already: a failed reconnect has no reply of its own.
    Refusal unused;
    auto r = co_await open_upstream(slot.up, st->target, st->ep, unused);
    if (lost()) co_return slot.up.close();
    if (!r) {
      if (!st->connect_error) st->connect_error = r.error_text();
      co_return end(Kind::failed);
    }
  }
  auto cut = co_await write_pieces(slot.up, st->data, strategy, st->writing);
  if (lost()) co_return slot.up.close();
  // A write the upstream refused is a block like a reset after it.
  if (!cut) co_return end(Kind::blocked);
  slot.cut = *cut;
  st->report(i, Kind::written);
  if (!slot.answer.bytes) slot.answer.bytes = take_buffer();
  auto [ec, n] = co_await receive_some(slot.up, asio::buffer(slot.answer.bytes.get(), buffer_size));
  // The one kept for the client has been taken from the slot before this runs.
  if (lost()) co_return slot.up.close();
  slot.answer.size = n;
  if (n > 0 && sends_decoy(st->data, strategy) && decoy_reached_server(slot.up)) {
    spoiled(slot.up, slot.answer);
    n = 0;
  }
  if (n == 0) co_return end(Kind::blocked);
  st->report(i, Kind::answered);
}

// Writes the kept first flight with each strategy in auto's order, each on a
// connection of its own to the same address, staggered as the search says,
// until the upstream answers. The answer's first bytes go to the relay with
// the socket; the site's memory learns the outcome and how long the server
// took. A server name that cannot be a site is searched for all the same,
// and never remembered.
asio::awaitable<result<Upstream>> find_a_way(Socket& client, Socket up, const ConnectTarget& target,
                                             const tcp::endpoint& ep, std::span<const std::uint8_t> data,
                                             std::string_view server_name, const Run& run) {
  using Kind = SearchState::Report::Kind;
  using Outcome = sites::Search::Outcome;
  const auto site = sites::site_key(server_name);
  const auto known = site ? run.sites->find(*site) : std::nullopt;
  sites::Search search(sites::search_order(known ? std::optional(known->strategy) : std::nullopt), known.has_value(),
                       known ? known->answerMs : std::nullopt);
  auto st = std::make_shared<SearchState>(std::move(search), std::vector<std::uint8_t>(data.begin(), data.end()),
                                          target, ep, writing_of(run.config));
  auto& loop = client.loop();
  Alarm alarm(loop);
  st->wake = &alarm;
  bool client_spoke = false;
  ClientWatch watch(client, [&client_spoke, &alarm] {
    client_spoke = true;
    alarm.cancel();
  });
  std::optional<std::size_t> kept;
  for (;;) {
    for (const auto& r : std::exchange(st->reports, {})) {
      if (r.kind == Kind::written) st->search.written(r.i, r.at);
      if (r.kind == Kind::answered) st->search.answered(r.i, r.at);
      if (r.kind == Kind::blocked) st->search.ended(r.i, Outcome::reset);
      if (r.kind == Kind::failed) st->search.ended(r.i, Outcome::failed);
    }
    kept = st->search.winner();
    if (!kept && client_spoke) {
      // The newest try whose first flight is out takes the client's bytes.
      const auto& tries = st->search.tries();
      for (std::size_t i = tries.size(); i-- > 0;)
        if (tries[i].outcome == Outcome::open && tries[i].written) {
          kept = i;
          break;
        }
      if (kept) st->search.handed_over(*kept);
    }
    if (kept) break;
    const auto now = Search::clock::now();
    while (const auto i = st->search.give_up(now)) st->slots[*i]->up.cancel();
    while (const auto i = st->search.start(now)) {
      st->slots.push_back(std::make_unique<SearchState::Slot>(loop));
      if (*i == 0) {
        st->slots[0]->up = std::move(up);
      } else {
        run.counters->retries.fetch_add(1, relaxed);
      }
      asio::co_spawn(loop.get_executor(), run_try(st, *i), asio::detached);
    }
    if (st->search.over()) break;
    // A try may have reported while it was started.
    if (!st->reports.empty()) continue;
    co_await alarm.async_wait_until(st->search.next_check(), use_tuple);
  }
  st->over = true;
  st->wake = nullptr;
  // The others end on their own once their waits are cancelled.
  for (std::size_t i = 0; i < st->slots.size(); ++i)
    if (!kept || i != *kept) st->slots[i]->up.cancel();
  sites::learn(st->search, server_name, run.sites, unix_ms_now(), run.io, *run.local);
  if (kept) {
    auto& slot = *st->slots[*kept];
    if (slot.cut) run.counters->split.fetch_add(1, relaxed);
    if (st->search.winner())
      run.auto_strategy->store(std::string(hello::to_string(st->search.tries()[*kept].strategy)));
    // Cancelled, so its try leaves the socket alone; the bytes it read are the answer.
    slot.up.cancel();
    co_return Upstream{std::move(slot.up), std::move(slot.answer)};
  }
  if (st->connect_error) co_return fail(std::move(*st->connect_error));
  co_return fail(sites::name_text(server_name) + ": blocked with every strategy (tried " + st->search.tried() + ")");
}

// The user's pin for the site the first flight names, if any.
std::optional<sites::Pin> pin_of(std::span<const std::uint8_t> data, const Run& run) {
  const auto sni = hello::find_sni(data);
  if (!sni) return std::nullopt;
  const auto key = sites::site_key({reinterpret_cast<const char*>(data.data() + sni->offset), sni->length});
  return key ? run.sites->pin_for(*key) : std::nullopt;
}

// A fixed strategy, or a pinned site's (a "direct" one written whole, with
// no pause): the first flight as it says, then, for a ClientHello that
// names a server, the wait for the first answer, so that a reset or a stall
// there is reported as what it is.
asio::awaitable<result<void>> write_first_flight(Socket& client, Socket& up, std::span<const std::uint8_t> data,
                                                 const Run& run, const std::optional<sites::Pin>& pin, Held& answer) {
  if (pin && pin->direct) {
    if (auto ec = co_await write_all(up, asio::buffer(data.data(), data.size())))
      co_return fail("write head failed: " + io_text(ec));
  } else {
    auto cut = co_await write_pieces(up, data, pin ? pin->strategy : run.config.strategy, writing_of(run.config));
    if (!cut) co_return std::move(cut).take_error();
    if (*cut) run.counters->split.fetch_add(1, relaxed);
  }
  const auto sni = hello::find_sni(data);
  if (!sni) co_return success();
  const auto outcome = co_await await_answer(up, client, fixed_answer_wait, answer);
  const std::string_view name(reinterpret_cast<const char*>(data.data() + sni->offset), sni->length);
  // The strategy the first flight was written with: a pin's, or the run's.
  const bool decoyed = !(pin && pin->direct) && sends_decoy(data, pin ? pin->strategy : run.config.strategy);
  if (outcome == Answer::bytes && decoyed && decoy_reached_server(up)) {
    spoiled(up, answer);
    co_return fail(sites::name_text(name) + ": the decoy reached the server");
  }
  if (outcome == Answer::bytes || outcome == Answer::client) co_return success();
  co_return fail(answer_failure(sites::name_text(name), outcome, fixed_answer_wait));
}

// A server answers a ClientHello only once it is whole, so "auto" keeps the
// whole first record (at most 16 KiB and a header) before its first try: the
// rest of a record longer than one read is read within the first-flight wait.
asio::awaitable<result<void>> read_whole_record(Socket& client, std::vector<std::uint8_t>& kept) {
  const auto end = hello::first_record_end(kept);
  if (!end) co_return success();
  Deadline deadline(client, first_flight_wait, Deadline::OnExpiry::cancel);
  while (kept.size() < *end) {
    const std::size_t at = kept.size();
    kept.resize(*end);
    auto [ec, got] = co_await client.async_read_some(asio::buffer(kept.data() + at, *end - at), use_tuple);
    kept.resize(at + got);
    // What came so far is tried as it is.
    if (deadline.expired() || ec == asio::error::eof) break;
    if (ec) co_return fail("read from client failed: " + io_text(ec));
  }
  co_return success();
}

// A plain HTTP request goes to the target in place of a success reply; the
// exchange then carries its body and the response.
asio::awaitable<result<void>> forward_head(Socket& up, const ForwardedHead& f, const Run& run) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(f.head.data()), f.head.size());
  Cut cut;
  cut.head = {asio::buffer(bytes.data(), f.cut)};
  cut.tail = {asio::buffer(bytes.data() + f.cut, bytes.size() - f.cut)};
  if (auto r = co_await write_cut(up, cut, run.config.splitDelayMs); !r) co_return r;
  run.counters->split.fetch_add(1, relaxed);
  run.counters->bytesUp.fetch_add(f.read, relaxed);
  co_return success();
}

// The failure reply, written only if the socket takes it at once: the close
// that follows tells the client the rest.
void refuse(Socket& client, const ConnectTarget& target, const Refusal& why) {
  const auto http = http_failure(why);
  const auto socks = socks_failure(why.socks);
  const auto reply = target.http ? asio::buffer(http.data(), http.size()) : asio::buffer(socks.data(), socks.size());
  boost::system::error_code ignored;
  (void)client.write_some(reply, ignored);
}

}  // namespace

asio::awaitable<result<Upstream>> open_tunnel(Socket& client, const ConnectTarget& target, const Run& run, Held ahead) {
  auto address = co_await dns::resolve(target.host, target.port, run.resolver, run.io);
  if (!address) {
    refuse(client, target, refusal(FailedStep::resolve));
    co_return std::move(address).take_error();
  }

  Socket upstream(client.loop());
  Refusal why;
  if (auto r = co_await open_upstream(upstream, target, *address, why); !r) {
    refuse(client, target, why);
    co_return std::move(r).take_error();
  }
  if (target.forward) {
    if (auto r = co_await forward_head(upstream, *target.forward, run); !r) co_return std::move(r).take_error();
    // The body's first bytes may have come in with the head.
    auto failure = co_await exchange(client, upstream, target.forward->body, std::move(ahead), run);
    if (failure) co_return fail(std::move(*failure));
    co_return Upstream{Socket(client.loop()), {}, true};
  }

  const auto reply = target.http ? asio::buffer(connect_established.data(), connect_established.size())
                                 : asio::buffer(socks_reply::granted.data(), socks_reply::granted.size());
  if (auto ec = co_await write_all(client, reply))
    co_return fail((target.http ? "connect reply failed: " : "socks reply failed: ") + io_text(ec));

  Buffer first = ahead.bytes ? std::move(ahead.bytes) : take_buffer();
  auto n = co_await read_first_flight(client, first.get(), ahead.size);
  if (!n) co_return std::move(n).take_error();
  if (*n > 0) {
    const std::span<const std::uint8_t> data(first.get(), *n);
    // A pin goes before every strategy, "auto"'s search too.
    const auto pin = pin_of(data, run);
    if (!pin && run.config.strategy == hello::SplitStrategy::automatic) {
      if (const auto sni = hello::find_sni(data)) {
        const std::string name(reinterpret_cast<const char*>(data.data() + sni->offset), sni->length);
        std::vector<std::uint8_t> kept(data.begin(), data.end());
        if (auto r = co_await read_whole_record(client, kept); !r) co_return std::move(r).take_error();
        // Counted once, as read from the client, however many tries it takes.
        run.counters->bytesUp.fetch_add(kept.size(), relaxed);
        co_return co_await find_a_way(client, std::move(upstream), target, *address, kept, name, run);
      }
    }
    run.counters->bytesUp.fetch_add(data.size(), relaxed);
    Held answer;
    auto r = co_await write_first_flight(client, upstream, data, run, pin, answer);
    if (!r) co_return std::move(r).take_error();
    co_return Upstream{std::move(upstream), std::move(answer)};
  }
  co_return Upstream{std::move(upstream), {}};
}

asio::awaitable<result<void>> connect_upstream(Socket& up, const ConnectTarget& target, const tcp::endpoint& ep) {
  Refusal unused;
  co_return co_await open_upstream(up, target, ep, unused);
}

asio::awaitable<result<bool>> write_with(Socket& up, std::span<const std::uint8_t> data, hello::SplitStrategy strategy,
                                         const bypass::BypassConfig& config) {
  co_return co_await write_pieces(up, data, strategy, writing_of(config));
}

}  // namespace halvane::proxy
