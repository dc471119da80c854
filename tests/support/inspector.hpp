#pragma once
// A middlebox between the engine and a server, acting like an inspector that
// reassembles TCP: it collects the client's bytes, whatever the segments,
// until the first TLS record is whole, reads the server name from that
// record's ClientHello with its own parser, and drops the connection when the
// name is the blocked one. Everything else it forwards, relaying both ways.
// It also records the client's first reads with their arrival times.
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/servers.hpp"

namespace halvane::test {

// The host_name of a ClientHello handshake message (type, length, body),
// read only from `msg`; none when it is cut short or holds no name.
inline std::optional<std::string> hello_server_name(const Bytes& msg) {
  const std::size_t end = msg.size();
  std::size_t at = 0;
  bool ok = true;
  auto take = [&](std::size_t n) {
    ok = ok && at + n <= end;
    const std::size_t from = at;
    if (ok) at += n;
    return from;
  };
  auto u8 = [&] {
    const auto p = take(1);
    return ok ? std::size_t{msg[p]} : 0;
  };
  auto u16 = [&] {
    const auto p = take(2);
    return ok ? (std::size_t{msg[p]} << 8) | msg[p + 1] : 0;
  };

  if (u8() != 1) return std::nullopt;  // ClientHello
  take(3 + 2 + 32);                    // length, version, random
  take(u8());                          // session id
  take(u16());                         // cipher suites
  take(u8());                          // compression methods
  const std::size_t extensions_end = at + u16();
  while (ok && at + 4 <= std::min(extensions_end, end)) {
    const std::size_t type = u16(), len = u16();
    if (type != 0) {
      take(len);
      continue;
    }
    u16();  // server name list
    if (u8() != 0) return std::nullopt;
    const std::size_t n = u16();
    const std::size_t p = take(n);
    if (!ok) return std::nullopt;
    return std::string(msg.begin() + static_cast<std::ptrdiff_t>(p), msg.begin() + static_cast<std::ptrdiff_t>(p + n));
  }
  return std::nullopt;
}

inline std::size_t record_end(const Bytes& b, std::size_t at) {
  return at + 5 + ((std::size_t{b[at + 3]} << 8) | b[at + 4]);
}

// The host_name of the ClientHello in the first TLS record of `stream`, read
// only from that record; none when the record is not whole or holds no name.
inline std::optional<std::string> first_record_server_name(const Bytes& stream) {
  if (stream.size() < 5 || stream[0] != 0x16) return std::nullopt;
  const std::size_t end = record_end(stream, 0);
  if (stream.size() < end) return std::nullopt;
  return hello_server_name(Bytes(stream.begin() + 5, stream.begin() + static_cast<std::ptrdiff_t>(end)));
}

// One read of the server's side passed on to the client; its end becomes
// the client's end of stream. False when the client cannot take it.
inline bool pass_down(const Fd& up, const Fd& client, bool& up_open) {
  std::uint8_t buf[65536];
  const ssize_t n = ::recv(up.get(), buf, sizeof buf, 0);
  if (n > 0) return send_all(client, buf, static_cast<std::size_t>(n));
  up_open = false;
  ::shutdown(client.get(), SHUT_WR);
  return true;
}

class Inspector {
 public:
  struct Seen {
    std::vector<StampedRead> reads;   // the client's first reads, up to four
    std::optional<std::string> name;  // what the first record named
    bool dropped = false;
  };

  // Serves `count` connections one after another, forwarding to `upstream`.
  Inspector(std::uint16_t upstream, std::string blocked, int count)
      : upstream_(upstream), blocked_(std::move(blocked)) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        Fd conn = accept_one(listener_, 20s);
        if (!conn) return;
        seen_.push_back(serve(conn));
      }
    });
  }
  ~Inspector() { join(); }
  std::uint16_t port() const { return port_; }

  // What each connection looked like, once all of them were served.
  std::vector<Seen> seen() {
    join();
    return seen_;
  }

 private:
  static constexpr std::size_t reads_kept = 4;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  Seen serve(Fd& client) {
    Seen seen;
    stamp_reads(client);
    Bytes stream;
    auto keep = [&](StampedRead r) {
      if (seen.reads.size() < reads_kept) seen.reads.push_back(r);
      stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
    };
    auto record_whole = [&] {
      return stream.size() >= 5 && stream.size() >= 5 + ((std::size_t{stream[3]} << 8) | stream[4]);
    };
    // Reassemble up to the end of the first record (a stream that ends or
    // stalls first is let through as it is).
    bool client_open = true;
    while (!record_whole()) {
      pollfd p{client.get(), POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      auto r = read_stamped(client);
      if (!r) {
        client_open = false;
        break;
      }
      keep(std::move(*r));
    }
    seen.name = first_record_server_name(stream);
    if (seen.name == blocked_) {
      seen.dropped = true;
      return seen;  // closing the client is the drop
    }

    Fd up = connect_loopback(upstream_);
    if (!up || !send_all(up, stream)) return seen;
    if (!client_open) ::shutdown(up.get(), SHUT_WR);
    bool up_open = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((client_open || up_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{client_open ? client.get() : -1, POLLIN, 0}, {up_open ? up.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      if (p[0].revents) {
        auto r = read_stamped(client);
        if (!r) {
          client_open = false;
          ::shutdown(up.get(), SHUT_WR);
        } else {
          if (seen.reads.size() < reads_kept) seen.reads.push_back(*r);
          if (!send_all(up, r->bytes)) break;
        }
      }
      if (p[1].revents && !pass_down(up, client, up_open)) break;
    }
    return seen;
  }

  std::uint16_t upstream_;
  std::string blocked_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Seen> seen_;
};

// How much of the client's stream an inspector looks at before it judges:
//   per_packet      the first segment alone (the name must be whole in it);
//   stream          the TCP stream, reassembled, up to the end of its first record;
//   joined_records  the stream, and the ClientHello joined again from as many
//                   handshake records as it was spread over.
// Like an inspector of raw segments it reads urgent data inline (SO_OOBINLINE),
// and forwards that byte as urgent data again, so the server's stack takes it
// out of the stream as it would have without the wire.
enum class Inspection { per_packet, stream, joined_records };

// The name as an inspector of kind `how` reads it from the client's first
// segment and its stream so far; none while it needs more to judge.
inline std::optional<std::optional<std::string>> inspect(Inspection how, const Bytes& first, const Bytes& stream) {
  if (stream.empty()) return std::nullopt;
  if (how == Inspection::per_packet) {
    if (first.size() < 5 || first[0] != 0x16) return std::optional<std::string>{};
    const std::size_t end = std::min(record_end(first, 0), first.size());
    return hello_server_name(Bytes(first.begin() + 5, first.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  if (stream[0] != 0x16) return std::optional<std::string>{};
  if (stream.size() < 5 || stream.size() < record_end(stream, 0)) return std::nullopt;
  if (how == Inspection::stream) return first_record_server_name(stream);
  // Record bodies joined until the handshake message is whole.
  Bytes msg;
  std::size_t at = 0;
  for (;;) {
    if (at + 5 > stream.size()) return std::nullopt;
    if (stream[at] != 0x16) return hello_server_name(msg);
    const std::size_t end = record_end(stream, at);
    if (end > stream.size()) return std::nullopt;
    msg.insert(msg.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
               stream.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    if (msg.size() >= 4 && msg.size() >= 4 + ((std::size_t{msg[1]} << 16) | (std::size_t{msg[2]} << 8) | msg[3]))
      return hello_server_name(msg);
  }
}

// What an inspector does with a flow it blocks: resets it, or swallows it
// (keeps reading, forwards nothing, answers nothing), so a client learns of
// the block only by waiting.
enum class Blocking { reset, silent };

class InspectingWire {
 public:
  struct Verdict {
    std::optional<std::string> name;  // what it read
    bool dropped = false;             // reset the client instead of forwarding
  };

  // Serves connections, each on its own thread, until destroyed; on
  // 127.0.0.1, or on a listener made elsewhere (another address).
  InspectingWire(Inspection how, std::uint16_t upstream, std::string blocked, Fd listener = {},
                 Blocking blocking = Blocking::reset)
      : how_(how), upstream_(upstream), blocked_(std::move(blocked)), blocking_(blocking) {
    if (!listener) listener = listen_loopback().first;
    listener_ = std::move(listener);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    loop_.start(listener_, [this](Fd& conn) { serve(conn); });
  }
  std::uint16_t port() const { return port_; }

  std::vector<Verdict> verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_;
  }

 private:
  void serve(Fd& client) {
    Bytes first, stream;
    std::optional<std::size_t> urgent_at;  // where the urgent byte sits in `stream`
    bool client_open = true;
    std::optional<std::optional<std::string>> name;
    while (!(name = inspect(how_, first, stream))) {
      pollfd p{client.get(), POLLIN | POLLPRI, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      std::uint8_t buf[65536];
      // At the mark the next byte is the urgent one: read alone, as inline data.
      const bool at_mark = ::sockatmark(client.get()) == 1;
      const ssize_t n = ::recv(client.get(), buf, at_mark ? 1 : sizeof buf, 0);
      if (n <= 0) {
        client_open = false;
        break;
      }
      if (at_mark && !urgent_at) urgent_at = stream.size();
      if (first.empty()) first.assign(buf, buf + n);
      stream.insert(stream.end(), buf, buf + n);
    }
    Verdict v{name.value_or(std::nullopt), false};
    if (v.name == blocked_ && blocking_ == Blocking::silent) {
      {
        std::lock_guard lock(mutex_);
        verdicts_.push_back({v.name, true});
      }
      // Until the client gives up, within a bound beyond any try's wait.
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (client_open && std::chrono::steady_clock::now() < until) {
        pollfd p{client.get(), POLLIN, 0};
        std::uint8_t buf[4096];
        if (::poll(&p, 1, 200) == 1 && ::recv(client.get(), buf, sizeof buf, 0) <= 0) client_open = false;
      }
      return;
    }
    if (v.name == blocked_) {
      v.dropped = true;
      linger reset{1, 0};  // a reset, as inspectors send
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      client.reset();
    }
    {
      std::lock_guard lock(mutex_);
      verdicts_.push_back(v);
    }
    if (v.dropped) return;

    Fd up = connect_loopback(upstream_);
    if (!up) return;
    auto forward = [&](const Bytes& b) {
      if (!urgent_at) return send_all(up, b);
      const auto k = static_cast<std::ptrdiff_t>(*urgent_at);
      return send_all(up, Bytes(b.begin(), b.begin() + k)) && ::send(up.get(), &b[*urgent_at], 1, MSG_OOB) == 1 &&
             send_all(up, Bytes(b.begin() + k + 1, b.end()));
    };
    if (!forward(stream)) return;
    if (!client_open) ::shutdown(up.get(), SHUT_WR);
    bool up_open = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((client_open || up_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{client_open ? client.get() : -1, POLLIN, 0}, {up_open ? up.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      std::uint8_t buf[65536];
      if (p[0].revents) {
        const bool at_mark = ::sockatmark(client.get()) == 1;
        const ssize_t n = ::recv(client.get(), buf, at_mark ? 1 : sizeof buf, 0);
        if (n <= 0) {
          client_open = false;
          ::shutdown(up.get(), SHUT_WR);
        } else if (at_mark ? ::send(up.get(), buf, 1, MSG_OOB) != 1 : !send_all(up, buf, static_cast<std::size_t>(n))) {
          break;
        }
      }
      if (p[1].revents && !pass_down(up, client, up_open)) break;
    }
  }

  Inspection how_;
  std::uint16_t upstream_;
  std::string blocked_;
  Blocking blocking_;
  Fd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Verdict> verdicts_;  // guarded by mutex_
  AcceptLoop loop_;
};

}  // namespace halvane::test
