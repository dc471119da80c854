// The one translation unit with Beast and TLS for name resolution.
#include "bypass/dns/doh_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/tls.hpp"
#include "bypass/dns/answer_cache.hpp"
#include "bypass/dns/message.hpp"

namespace halvane::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_body = 64 * 1024;

// What a server says when the name has no records at all: an answer, so no
// other server of a list is asked.
constexpr std::string_view no_such_name_text = "name does not exist";

// Waits on `timer` with the wait begun under `mu`, so that another thread can
// end it with expires_at() under the same lock: timers are not thread-safe.
asio::awaitable<void> locked_wait(std::mutex& mu, asio::steady_timer& timer) {
  co_await asio::async_initiate<decltype(as_value), void(error_code)>(
      [&](auto handler) {
        std::lock_guard lock(mu);
        timer.async_wait(std::move(handler));
      },
      as_value);
}

// Ends every wait begun on `timer`, and every later one at once. Call under the lock.
void wake(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::min()); }

std::string tls_error(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return std::string("TLS: ") + reason;
  }
  return "TLS: " + ec.message();
}

bool closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool is_dns_message(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  constexpr std::string_view want = "application/dns-message";
  return type.size() == want.size() && std::equal(type.begin(), type.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The TLS context, set up by the first query: with the system's roots it
// costs megabytes and tens of milliseconds, and a run may never resolve a name.
// Queries that arrive meanwhile wait without holding their thread. A failed
// set-up fails the queries that waited for it; the next query tries again.
// Threads: any.
class LazyTls {
 public:
  LazyTls(asio::any_io_executor ex, std::string trusted_pem) : ex_(ex), trusted_pem_(std::move(trusted_pem)) {}

  asio::awaitable<result<void>> ready() {
    std::shared_ptr<Attempt> attempt;
    bool builder = false;
    {
      std::lock_guard lock(mu_);
      if (ctx_) co_return success();
      if (!attempt_) {
        attempt_ = std::make_shared<Attempt>(ex_);
        builder = true;
      }
      attempt = attempt_;
    }
    if (!builder) {
      co_await locked_wait(mu_, attempt->done);
      std::lock_guard lock(mu_);
      if (ctx_) co_return success();
      co_return fail(attempt->error);
    }
    auto ctx = tls_client_context({.ca_pem = trusted_pem_}, "http/1.1");
    std::lock_guard lock(mu_);
    if (ctx) {
      ctx_.emplace(std::move(*ctx));
    } else {
      attempt->error = ctx.error_text();
    }
    attempt_.reset();
    wake(attempt->done);
    if (!ctx_) co_return fail(attempt->error);
    co_return success();
  }

  // Only after ready() succeeded on this thread or one that handed work to it.
  ssl::context& context() { return *ctx_; }

 private:
  struct Attempt {
    explicit Attempt(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::string error;
  };

  asio::any_io_executor ex_;
  const std::string trusted_pem_;
  std::mutex mu_;                     // attempt_, and ctx_ until it is set
  std::shared_ptr<Attempt> attempt_;  // the set-up under way, if any
  std::optional<ssl::context> ctx_;   // never changed once set
};

struct Connection {
  Connection(asio::any_io_executor ex, ssl::context& ctx) : strand(asio::make_strand(ex)), stream(strand, ctx) {}
  asio::strand<asio::any_io_executor> strand;
  Stream stream;
  beast::flat_buffer buffer;
  bool open = false;
};

// What one HTTP exchange with one server came to.
struct Exchange {
  bool reached = false;  // a TCP connection to the server was made
  bool retry = false;    // a reused connection turned out closed: try a fresh one
  bool keep_alive = false;
  std::string error;  // empty on success
  std::string body;
};

// Keep-alive connections to one server: at most `size` exist; a lookup takes an
// idle one, else opens one while below the limit, else waits its turn.
class Pool {
 public:
  Pool(asio::any_io_executor ex, LazyTls& tls, std::size_t size) : ex_(ex), tls_(tls), size_(size) {}

  // Null when the deadline passed first.
  asio::awaitable<std::unique_ptr<Connection>> acquire(Clock::time_point deadline) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        co_return c;
      }
      if (existing_ < size_) {
        ++existing_;
        co_return fresh();
      }
      w = std::make_shared<Waiter>(ex_);
      w->timer.expires_at(deadline);
      waiters_.push_back(w);
    }
    co_await locked_wait(mu_, w->timer);
    std::lock_guard lock(mu_);
    if (!w->granted) std::erase(waiters_, w);
    co_return std::move(w->conn);
  }

  // Hands a connection back: kept for the next lookup when `reusable`, else closed.
  void release(std::unique_ptr<Connection> c, bool reusable) {
    std::lock_guard lock(mu_);
    if (!reusable) c.reset();
    if (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      w->conn = c ? std::move(c) : fresh();
      w->granted = true;
      wake(w->timer);
    } else if (c) {
      idle_.push_back(std::move(c));
    } else {
      --existing_;
    }
  }

  std::unique_ptr<Connection> fresh() { return std::make_unique<Connection>(ex_, tls_.context()); }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::unique_ptr<Connection> conn;
    bool granted = false;
  };

  asio::any_io_executor ex_;
  LazyTls& tls_;
  const std::size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  std::size_t existing_ = 0;                       // idle + in use
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class HttpsDohClient final : public DohClient, public std::enable_shared_from_this<HttpsDohClient> {
 public:
  HttpsDohClient(asio::any_io_executor ex, DohOptions options)
      : ex_(ex), options_(std::move(options)), tls_(ex, options_.trusted_pem), cache_(options_.cache_entries) {
    for (std::size_t i = 0; i < options_.servers.size(); ++i)
      pools_.push_back(std::make_unique<Pool>(ex_, tls_, options_.pool_size));
  }

  asio::awaitable<result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    auto wire = wire_name(host);
    if (!wire) co_return std::move(wire).take_error();
    AnswerCache::Entry v4, v6;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      v4 = cache_.find(key(*wire, RecordType::a), now);
      v6 = cache_.find(key(*wire, RecordType::aaaa), now);
    }
    if (!v4 || !v6)
      std::tie(v4, v6) = co_await (lookup_type(*wire, RecordType::a) && lookup_type(*wire, RecordType::aaaa));
    co_return combine(*v4, *v6);
  }

 private:
  static std::string key(const std::string& wire, RecordType type) {
    return wire + (type == RecordType::a ? '4' : '6');
  }

  static result<std::vector<asio::ip::address>> combine(const TypeAnswer& v4, const TypeAnswer& v6) {
    std::vector<asio::ip::address> out = v4.addresses;
    out.insert(out.end(), v6.addresses.begin(), v6.addresses.end());
    if (!out.empty()) return out;
    if (v4.kind == TypeAnswer::Kind::no_such_name || v6.kind == TypeAnswer::Kind::no_such_name)
      return fail(std::string(no_such_name_text));
    if (v4.kind == TypeAnswer::Kind::failed) return fail(v4.error);
    if (v6.kind == TypeAnswer::Kind::failed) return fail(v6.error);
    return out;
  }

  // One name and type: from the cache, or from the query already in flight for
  // it, or from a new query that later lookups of it will share.
  asio::awaitable<AnswerCache::Entry> lookup_type(std::string wire, RecordType type) {
    const std::string k = key(wire, type);
    std::shared_ptr<Pending> pending;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      if (auto hit = cache_.find(k, Clock::now())) co_return hit;
      auto& slot = inflight_[k];
      if (!slot) {
        slot = std::make_shared<Pending>(ex_);
        leader = true;
      }
      pending = slot;
    }
    if (!leader) {
      co_await locked_wait(mu_, pending->done);
      std::lock_guard lock(mu_);
      co_return pending->outcome ? pending->outcome : failed("lookup cancelled");
    }

    // Shielded from this caller's cancellation: other lookups wait for the answer too.
    auto outcome = co_await asio::co_spawn(
        ex_, query(wire, type), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (outcome->ttl) {
      auto ttl = std::chrono::seconds(*outcome->ttl);
      if (outcome->kind != TypeAnswer::Kind::addresses) ttl = std::min(ttl, options_.negative_ttl_cap);
      if (ttl.count() > 0) cache_.insert(k, outcome, Clock::now() + ttl);
    }
    inflight_.erase(k);
    pending->outcome = outcome;
    wake(pending->done);
    co_return outcome;
  }

  static AnswerCache::Entry failed(std::string error) {
    auto t = std::make_shared<TypeAnswer>();
    t->error = std::move(error);
    return t;
  }

  static AnswerCache::Entry answered(const Answer& a) {
    auto t = std::make_shared<TypeAnswer>();
    t->kind = a.kind == Answer::Kind::addresses ? TypeAnswer::Kind::addresses
              : a.kind == Answer::Kind::no_data ? TypeAnswer::Kind::no_data
                                                : TypeAnswer::Kind::no_such_name;
    for (const auto& bytes : a.addresses) {
      if (a.address_size == 4) {
        t->addresses.emplace_back(
            asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}));
      } else {
        t->addresses.emplace_back(asio::ip::address_v6(bytes));
      }
    }
    t->ttl = a.ttl;
    return t;
  }

  // Up to `attempts` servers, each at most `timeout`; a server that fails hands
  // the first place to the next one.
  asio::awaitable<AnswerCache::Entry> query(std::string wire, RecordType type) {
    if (auto r = co_await tls_.ready(); !r) co_return failed(r.error_text());
    const auto msg = encode_query(0, wire, type);  // ID 0, as RFC 8484 asks
    std::vector<std::size_t> tried;
    std::string error;
    for (int attempt = 0; attempt < options_.attempts; ++attempt) {
      const std::size_t s = pick(tried);
      tried.push_back(s);
      auto x = co_await exchange(s, msg, Clock::now() + options_.timeout);
      if (x.error.empty()) {
        auto answer = decode_answer(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()), 0,
                                    wire, type);
        if (answer) co_return answered(*answer);
        x.error = answer.error_text();
      }
      if (x.reached) error = x.error;
      demote(s);
    }
    co_return failed(error.empty() ? "no name server could be reached" : error);
  }

  std::size_t pick(const std::vector<std::size_t>& tried) const {
    const std::size_t n = options_.servers.size();
    const std::size_t first = preferred_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t s = (first + i) % n;
      if (std::find(tried.begin(), tried.end(), s) == tried.end()) return s;
    }
    return first;
  }

  void demote(std::size_t s) {
    preferred_.compare_exchange_strong(s, (s + 1) % options_.servers.size(), std::memory_order_relaxed);
  }

  asio::awaitable<Exchange> exchange(std::size_t s, const std::vector<std::uint8_t>& msg, Clock::time_point deadline) {
    Pool& pool = *pools_[s];
    auto conn = co_await pool.acquire(deadline);
    if (!conn) {
      Exchange x;
      x.reached = true;
      x.error = "request timed out";
      co_return x;
    }
    auto x = co_await asio::co_spawn(conn->strand, exchange_on(*conn, s, msg, deadline), asio::use_awaitable);
    if (x.retry) {
      // The server closed the pooled connection while it was idle.
      conn = pool.fresh();
      x = co_await asio::co_spawn(conn->strand, exchange_on(*conn, s, msg, deadline), asio::use_awaitable);
    }
    pool.release(std::move(conn), x.error.empty() && x.keep_alive);
    co_return x;
  }

  // Runs on the connection's strand.
  asio::awaitable<Exchange> exchange_on(Connection& c, std::size_t s, const std::vector<std::uint8_t>& msg,
                                        Clock::time_point deadline) {
    Exchange x;
    const bool reused = c.open;
    if (!c.open) {
      x.error = co_await open(c, s, deadline, x.reached);
      if (!x.error.empty()) co_return x;
      c.open = true;
    }
    x.reached = true;

    if (auto ec = co_await send_query(c, msg, deadline)) {
      x.retry = reused && ec != beast::error::timeout;
      x.error = ec == beast::error::timeout ? "request timed out" : "cannot send the query: " + ec.message();
      co_return x;
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    auto [ec, read] = co_await http::async_read(c.stream, c.buffer, parser, as_value);
    (void)read;
    beast::get_lowest_layer(c.stream).expires_never();
    if (ec) {
      x.retry = reused && !parser.got_some() && closed_by_peer(ec);
      x.error = read_error(ec);
      co_return x;
    }
    take_answer(parser.release(), x);
    co_return x;
  }

  // TCP, then TLS; `reached` once the server accepted the TCP connection.
  asio::awaitable<std::string> open(Connection& c, std::size_t s, Clock::time_point deadline, bool& reached) {
    auto& tcp = beast::get_lowest_layer(c.stream);
    tcp.expires_at(deadline);
    auto [ec] = co_await tcp.async_connect(options_.servers[s], as_value);
    if (ec) {
      co_return "cannot connect to " + options_.servers[s].address().to_string() + ": " + ec.message();
    }
    reached = true;
    if (auto r = expect_tls_server(c.stream, options_.host); !r) co_return r.error_text();
    tcp.expires_at(deadline);
    std::tie(ec) = co_await c.stream.async_handshake(ssl::stream_base::client, as_value);
    if (ec) co_return ec == beast::error::timeout ? "request timed out" : tls_error(ec);
    co_return "";
  }

  asio::awaitable<error_code> send_query(Connection& c, const std::vector<std::uint8_t>& msg,
                                         Clock::time_point deadline) {
    http::request<http::vector_body<std::uint8_t>> req{http::verb::post, options_.path, 11};
    req.set(http::field::host, options_.host);
    req.set(http::field::content_type, "application/dns-message");
    req.set(http::field::accept, "application/dns-message");
    req.body() = msg;
    req.prepare_payload();
    beast::get_lowest_layer(c.stream).expires_at(deadline);
    auto [ec, written] = co_await http::async_write(c.stream, req, as_value);
    (void)written;
    co_return ec;
  }

  static std::string read_error(const error_code& ec) {
    if (ec == beast::error::timeout) return "request timed out";
    if (ec == http::error::body_limit) return "answer larger than 64 KiB";
    if (closed_by_peer(ec)) return "the server closed the connection";
    if (ec.category() == asio::error::get_ssl_category()) return tls_error(ec);
    return "malformed HTTP response: " + ec.message();
  }

  // A DNS message in a 200 answer becomes the exchange's body; anything else its error.
  static void take_answer(http::response<http::string_body> res, Exchange& x) {
    x.keep_alive = res.keep_alive();
    if (res.result_int() != 200) {
      x.error = "server answered HTTP " + std::to_string(res.result_int());
    } else if (!is_dns_message(res[http::field::content_type])) {
      x.error = "unexpected content type \"" + std::string(res[http::field::content_type]) + "\"";
    } else {
      x.body = std::move(res.body());
    }
  }

  struct Pending {
    explicit Pending(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    AnswerCache::Entry outcome;
  };

  asio::any_io_executor ex_;
  const DohOptions options_;
  LazyTls tls_;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::atomic<std::size_t> preferred_{0};
  std::mutex mu_;  // cache_ and inflight_, and the waits on Pending::done
  AnswerCache cache_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> inflight_;
};

// A server whose host is a name none of the known providers has: its address
// comes from the system resolver the first time a lookup needs it.
class LookedUpDohClient final : public DohClient {
 public:
  LookedUpDohClient(asio::any_io_executor ex, DohOptions options, std::uint16_t port)
      : ex_(ex), options_(std::move(options)), port_(port) {}

  asio::awaitable<result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    auto inner = current();
    if (!inner) {
      auto made = co_await look_up_server();
      if (!made) co_return std::move(made).take_error();
      inner = *made;
    }
    co_return co_await inner->lookup(std::move(host));
  }

 private:
  std::shared_ptr<DohClient> current() {
    std::lock_guard lock(mu_);
    return inner_;
  }

  // Lookups that start before the first one has its answer each ask the
  // system too; the first client made is kept.
  asio::awaitable<result<std::shared_ptr<DohClient>>> look_up_server() {
    using namespace asio::experimental::awaitable_operators;
    asio::ip::tcp::resolver resolver(ex_);
    asio::steady_timer timer(ex_, options_.timeout);
    auto raced =
        co_await (resolver.async_resolve(options_.host, std::to_string(port_), as_value) || timer.async_wait(as_value));
    if (raced.index() == 1) co_return fail("cannot look up " + options_.host + ": timed out");
    auto [ec, found] = std::get<0>(std::move(raced));
    if (ec) co_return fail("cannot look up " + options_.host + ": " + ec.message());
    DohOptions o = options_;
    o.servers.clear();
    for (const auto& entry : found) o.servers.push_back(entry.endpoint());
    auto client = make_doh_client(ex_, std::move(o));
    if (!client) co_return std::move(client).take_error();
    std::lock_guard lock(mu_);
    if (!inner_) inner_ = std::move(*client);
    co_return inner_;
  }

  asio::any_io_executor ex_;
  const DohOptions options_;
  const std::uint16_t port_;
  std::mutex mu_;
  std::shared_ptr<DohClient> inner_;  // guarded by mu_
};

// The servers of a list, asked in turn; the one that answered last goes first.
class ListDohClient final : public DohClient {
 public:
  struct Server {
    std::string name;  // its host (and port) as in the URL, for the error text
    std::shared_ptr<DohClient> client;
  };

  explicit ListDohClient(std::vector<Server> servers) : servers_(std::move(servers)) {}

  asio::awaitable<result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    // A name no server could ask about is not a server's failure.
    if (auto wire = wire_name(host); !wire) co_return std::move(wire).take_error();
    const std::size_t n = servers_.size();
    const std::size_t start = first_.load(std::memory_order_relaxed);
    std::string errors;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = (start + i) % n;
      auto r = co_await servers_[s].client->lookup(host);
      if (r || r.error_text() == no_such_name_text) {
        first_.store(s, std::memory_order_relaxed);
        co_return r;
      }
      if (n == 1) co_return r;
      errors += (errors.empty() ? "" : "; ") + servers_[s].name + ": " + r.error_text();
    }
    co_return fail("every DNS-over-HTTPS server failed: " + errors);
  }

 private:
  const std::vector<Server> servers_;
  std::atomic<std::size_t> first_{0};
};

}  // namespace

result<DohUrl> parse_doh_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  const auto bad = [&] { return fail("not an https:// URL of a DNS-over-HTTPS server: " + std::string(url)); };
  if (!url.starts_with(scheme)) return bad();
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\')
      return bad();
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  DohUrl out;
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port_text = after.substr(1);
      if (port_text.empty()) return bad();
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad();
    }
  }
  if (out.host.empty()) return bad();
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 6553) return bad();
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return bad();
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

std::vector<boost::asio::ip::tcp::endpoint> known_addresses(std::string_view host, std::uint16_t port) {
  struct Provider {
    std::string_view host;
    std::array<std::string_view, 4> addresses;
  };
  static constexpr std::array<Provider, 4> providers{{
      {"cloudflare-dns.com", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {"dns.quad9.net", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
      {"dns.google", {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
      {"dns.adguard-dns.com", {"94.140.14.14", "94.140.15.15", "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff"}},
  }};
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const auto& p : providers) {
    if (p.host != host) continue;
    for (auto a : p.addresses) out.emplace_back(boost::asio::ip::make_address(a), port);
  }
  return out;
}

result<std::shared_ptr<DohClient>> make_doh_list_client(boost::asio::any_io_executor ex,
                                                        const std::vector<std::string>& urls, DohListOptions options) {
  if (urls.empty()) return fail("no DNS-over-HTTPS server is set");
  std::vector<ListDohClient::Server> servers;
  for (const auto& text : urls) {
    auto url = parse_doh_url(text);
    if (!url) return std::move(url).take_error();
    // How the error texts name it: the host, and the port when it is not 443.
    const std::string name = url->host + (url->port == 443 ? "" : ":" + std::to_string(url->port));
    DohOptions o = options.base;
    o.host = url->host;
    o.path = url->path;
    o.servers = options.addresses(url->host, url->port);
    boost::system::error_code not_ip;
    const auto literal = boost::asio::ip::make_address(url->host, not_ip);
    if (o.servers.empty() && !not_ip) o.servers.emplace_back(literal, url->port);
    if (o.servers.empty()) {
      if (o.attempts < 1 || o.pool_size < 1) return fail("bad client options");
      servers.push_back({name, std::make_shared<LookedUpDohClient>(ex, std::move(o), url->port)});
      continue;
    }
    auto client = make_doh_client(ex, std::move(o));
    if (!client) return std::move(client).take_error();
    servers.push_back({name, std::move(*client)});
  }
  return std::shared_ptr<DohClient>(std::make_shared<ListDohClient>(std::move(servers)));
}

std::vector<boost::asio::ip::tcp::endpoint> DohOptions::provider_servers() {
  using boost::asio::ip::make_address;
  return {{make_address("1.1.1.1"), 443},
          {make_address("1.0.0.1"), 443},
          {make_address("2606:4700:4700::1111"), 443},
          {make_address("2606:4700:4700::1001"), 443}};
}

result<std::shared_ptr<DohClient>> make_doh_client(boost::asio::any_io_executor ex, DohOptions options) {
  if (options.servers.empty()) return fail("no name servers configured");
  if (options.attempts < 1 || options.pool_size < 1) return fail("bad client options");
  if (options.trusted_pem.empty()) {
    if (auto r = system_roots_present(); !r) return std::move(r).take_error();
  }
  return std::shared_ptr<DohClient>(std::make_shared<HttpsDohClient>(ex, std::move(options)));
}

result<std::shared_ptr<DohClient>> doh_resolver(boost::asio::any_io_executor ex, const std::vector<std::string>& urls) {
  return make_doh_list_client(ex, urls);
}

}  // namespace halvane::dns
