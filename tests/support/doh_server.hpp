/*
 * Runs a small HTTPS server on one background thread, where each listener has an accept loop and
 * each connection a session coroutine. A session does the TLS handshake, then for each request
 * reads the head and body, parses the DNS question, calls the handler and acts on the Response it
 * returns. Test threads swap the handler and read the counters meanwhile, so the handler and the
 * per-name counts sit behind a mutex and the other counters are atomic. The constructor has all
 * listeners bound before the thread starts, and the destructor stops the io_context and joins the
 * thread before any member goes away.
 */
#pragma once
// A DNS-over-HTTPS server on loopback for tests and benchmarks: several
// listeners on 127.0.0.1 with ports the system picks, TLS with a test CA,
// HTTP/1.1 keep-alive, and replies that a handler crafts per request: DNS
// answers, HTTP errors, stalls, closed connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_builder.hpp"
#include "support/test_pki.hpp"

namespace halvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// The handler runs on the server's only thread, so one that blocks holds up every listener and
// connection; Response::delay waits without blocking the others.
class DohServer {
 public:
  // What the client asked: the question of its DNS message.
  struct Request {
    std::size_t listener = 0;
    std::string method, target, content_type;
    std::string name;  // dotted, as sent
    std::uint16_t type = 0;
    std::uint16_t id = 0;
  };

  // The session applies delay first, then drop, then stall, so a drop or stall can come late and
  // drop wins over stall. With raw set, status, content_type and body are ignored.
  struct Response {
    int status = 200;
    std::string content_type = "application/dns-message";
    dns::testing::Bytes body;
    std::optional<std::string> raw;  // sent as the whole HTTP response instead
    std::chrono::milliseconds delay{0};
    bool stall = false;           // never answer
    bool stall_mid_body = false;  // send the head and half the body, then nothing
    bool drop = false;            // close the connection instead of answering
    bool close_after = false;     // answer as keep-alive, then close the connection
  };

  using Handler = std::function<Response(const Request&)>;

  // A reply to `req` carrying `answers`; rcode 0, ID and question copied.
  static Response answer(const Request& req, std::vector<dns::testing::Rr> answers,
                         std::vector<dns::testing::Rr> authority = {}, std::uint16_t rcode = 0) {
    Response r;
    // A DNS failure travels as the rcode inside the body; the HTTP status stays 200.
    r.body = dns::testing::encode(
        dns::testing::Reply{req.id, rcode, req.name, req.type, std::move(answers), std::move(authority)});
    return r;
  }

  DohServer(const TestPki& pki, std::size_t listeners, Handler handler)
      : tls_(asio::ssl::context::tls_server), handler_(std::move(handler)), stats_(listeners) {
    tls_.use_certificate_chain(asio::buffer(pki.cert_pem));
    tls_.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
    for (std::size_t i = 0; i < listeners; ++i) {
      acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      endpoints_.push_back(acceptors_.back().local_endpoint());
    }
    // The loops start once acceptors_ has its final size, as growth would move an acceptor with an
    // accept pending on it.
    for (std::size_t i = 0; i < listeners; ++i) asio::co_spawn(io_, accept_loop(i), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~DohServer() {
    // stop() makes run() return even with sessions still suspended; without it join() would wait
    // on the accept loops forever.
    io_.stop();
    thread_.join();
  }

  DohServer(const DohServer&) = delete;
  DohServer& operator=(const DohServer&) = delete;

  const std::vector<tcp::endpoint>& endpoints() const { return endpoints_; }

  void set_handler(Handler h) {
    // The session copies the handler under this lock, so a call already running finishes with the
    // old one.
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::size_t accepts(std::size_t i) const { return stats_[i].accepts; }
  std::size_t handshakes(std::size_t i) const { return stats_[i].handshakes; }
  std::size_t requests(std::size_t i) const { return stats_[i].requests; }
  std::size_t handshakes() const { return sum(&Stats::handshakes); }
  std::size_t requests() const { return sum(&Stats::requests); }
  // Requests that asked about `name` (any type, any listener).
  std::size_t requests_for(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = per_name_.find(name);
    return it == per_name_.end() ? 0 : it->second;
  }

  // A loopback endpoint where nothing listens: connections are refused.
  static tcp::endpoint refusing_endpoint() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The system picks a free port, and the acceptor closes on return, which leaves the port
    // without a listener.
    return a.local_endpoint();
  }

 private:
  struct Stats {
    std::atomic<std::size_t> accepts{0}, handshakes{0}, requests{0};
  };
  using Stream = asio::ssl::stream<tcp::socket>;

  // The counters are read one by one while the server may be adding to them, so the total is not a
  // snapshot of one moment.
  std::size_t sum(std::atomic<std::size_t> Stats::*field) const {
    std::size_t n = 0;
    for (const auto& s : stats_) n += s.*field;
    return n;
  }

  asio::awaitable<void> accept_loop(std::size_t i) {
    for (;;) {
      auto [ec, sock] = co_await acceptors_[i].async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept error arrives as a value and ends this listener's loop; the other listeners go
      // on.
      if (ec) co_return;
      ++stats_[i].accepts;
      asio::co_spawn(io_, session(i, std::make_shared<Stream>(std::move(sock), tls_)), asio::detached);
    }
  }

  static std::optional<Request> parse_question(const std::string& body) {
    if (body.size() < 12) return std::nullopt;
    Request r;
    // char may be signed, so a byte such as 0x80 has to become unsigned before it is shifted or
    // used as a length.
    auto u8 = [&](std::size_t p) { return static_cast<std::uint8_t>(body[p]); };
    r.id = static_cast<std::uint16_t>(u8(0) << 8 | u8(1));
    std::size_t p = 12;
    while (p < body.size() && u8(p) != 0) {
      std::size_t len = u8(p);
      if (p + 1 + len > body.size()) return std::nullopt;
      if (!r.name.empty()) r.name += '.';
      r.name.append(body, p + 1, len);
      p += 1 + len;
    }
    // Five bytes must remain: the zero that ends the name, two of type and two of class. The class
    // is not looked at.
    if (p + 5 > body.size()) return std::nullopt;
    r.type = static_cast<std::uint16_t>(u8(p + 1) << 8 | u8(p + 2));
    return r;
  }

  // `name` must be in lower case, since only the head is lowered for the search. The value comes
  // from the original head and keeps its case.
  static std::string header_value(const std::string& head, const std::string& name) {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower_head.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Skips the CRLF, the name and the colon: 17 characters for "content-length".
    at += name.size() + 3;
    auto end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }

  // Waits until the client goes away.
  static asio::awaitable<void> hang(Stream& s) {
    char byte;
    // A further byte from the client ends the wait too; the callers then return, which closes the
    // connection.
    co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> session(std::size_t i, std::shared_ptr<Stream> s) {
    auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    ++stats_[i].handshakes;
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string head = buf.substr(0, n);
      // The read may run past the blank line, so what stays in buf is the start of the body or of
      // the next request.
      buf.erase(0, n);
      // The leading "0" turns a missing header into length 0 and leaves the value of a present one
      // as it is.
      std::size_t length = std::stoul("0" + header_value(head, "content-length"));
      if (buf.size() < length) {
        auto [rec, m] =
            co_await asio::async_read(*s, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                      asio::as_tuple(asio::use_awaitable));
        (void)m;
        if (rec) co_return;
      }
      const std::string body = buf.substr(0, length);
      buf.erase(0, length);

      ++stats_[i].requests;
      // A body without a readable question still reaches the handler, with an empty name and type
      // and id 0, and is counted under the empty name.
      Request req = parse_question(body).value_or(Request{});
      req.listener = i;
      req.method = head.substr(0, head.find(' '));
      req.target = head.substr(req.method.size() + 1, head.find(' ', req.method.size() + 1) - req.method.size() - 1);
      req.content_type = header_value(head, "content-type");
      Handler h;
      {
        std::lock_guard lock(mu_);
        ++per_name_[req.name];
        h = handler_;
      }
      // Called with the lock released, so a handler may itself call set_handler or requests_for
      // without a deadlock.
      Response r = h(req);

      if (r.delay.count() > 0) {
        asio::steady_timer t(io_, r.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (r.drop) co_return;
      if (r.stall) {
        co_await hang(*s);
        co_return;
      }
      std::string out;
      if (r.raw) {
        out = *r.raw;
      } else {
        out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nContent-Type: " + r.content_type +
              "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        // Content-Length above still states the full size: a body of 45 bytes is announced as 45
        // and cut after 22, so the client keeps waiting.
        std::size_t body_bytes = r.stall_mid_body ? r.body.size() / 2 : r.body.size();
        out.append(r.body.begin(), r.body.begin() + static_cast<std::ptrdiff_t>(body_bytes));
      }
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) co_return;
      if (r.stall_mid_body) {
        co_await hang(*s);
        co_return;
      }
      if (r.close_after || r.raw) {
        boost::system::error_code ignored;
        // Closes the TCP socket under the TLS stream, so the client gets no TLS close notice.
        s->lowest_layer().close(ignored);
        co_return;
      }
    }
  }

  asio::io_context io_;  // first: destroyed last, after the sockets below
  asio::ssl::context tls_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<tcp::endpoint> endpoints_;
  // Guards handler_ and per_name_.
  mutable std::mutex mu_;
  Handler handler_;
  std::map<std::string, std::size_t> per_name_;
  // Sized once in the constructor, because atomics cannot be moved and the vector could not grow.
  std::vector<Stats> stats_;
  std::thread thread_;
};

}  // namespace halvane::testing
