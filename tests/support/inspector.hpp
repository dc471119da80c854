#pragma once
// A middlebox between the engine and a server, acting like an inspector that
// reassembles TCP: it collects the client's bytes, whatever the segments,
// until the first TLS record is whole, reads the server name from that
// record's ClientHello with its own parser, and drops the connection when the
// name is the blocked one. Everything else it forwards, relaying both ways.
// It also records the client's first reads with their arrival times.
#include <poll.h>

#include <optional>
#include <string>
#include <vector>

#include "support/servers.hpp"

namespace halvane::test {

// The host_name of the ClientHello in the first TLS record of `stream`, read
// only from that record; none when the record is not whole or holds no name.
inline std::optional<std::string> first_record_server_name(const Bytes& stream) {
  if (stream.size() < 5 || stream[0] != 0x16) return std::nullopt;
  const std::size_t end = 5 + ((std::size_t{stream[3]} << 8) | stream[4]);
  if (stream.size() < end) return std::nullopt;
  std::size_t at = 5;
  bool ok = true;
  auto take = [&](std::size_t n) {
    ok = ok && at + n <= end;
    const std::size_t from = at;
    if (ok) at += n;
    return from;
  };
  auto u8 = [&] {
    const auto p = take(1);
    return ok ? std::size_t{stream[p]} : 0;
  };
  auto u16 = [&] {
    const auto p = take(2);
    return ok ? (std::size_t{stream[p]} << 8) | stream[p + 1] : 0;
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
    return std::string(stream.begin() + static_cast<std::ptrdiff_t>(p),
                       stream.begin() + static_cast<std::ptrdiff_t>(p + n));
  }
  return std::nullopt;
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
      if (p[1].revents) {
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(up.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          up_open = false;
          ::shutdown(client.get(), SHUT_WR);
        } else if (!send_all(client, buf, static_cast<std::size_t>(n))) {
          break;
        }
      }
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

}  // namespace halvane::test
