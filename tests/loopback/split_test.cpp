// The first flight as the target receives it: the cut position, the pause
// between the two pieces, and when no cut is made. Observed from a server
// that records each read; the engine runs as its own process.
#include <gtest/gtest.h>

#include <functional>

#include "bypass/hello/hello.hpp"
#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view host = "www.example.com";
constexpr std::string_view connect_established_text = "HTTP/1.1 200 Connection established\r\n\r\n";

struct Observed {
  std::vector<RecordingServer::Read> reads;
  nlohmann::json stats;
};

// Sends `first` through a SOCKS5 tunnel, waits, then `later`, and closes.
Observed send_through(const nlohmann::json& config, const Bytes& first, const Bytes& later = {},
                      milliseconds gap = 0ms) {
  EngineProcess engine;
  RecordingServer server;
  const auto proxy = port_of(engine.start(config));
  {
    Fd c = socks_tunnel(proxy, server.port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(send_all(c, first));
    if (gap > 0ms) std::this_thread::sleep_for(gap);
    if (!later.empty()) {
      EXPECT_TRUE(send_all(c, later));
    }
  }
  Observed o{server.reads(), {}};
  eventually([&] { return engine.stats()["active"] == 0; });
  o.stats = engine.stats();
  return o;
}

TEST(split, clienthello_cut_where_the_strategy_says_with_the_pause_between) {
  const auto hello = client_hello(host);
  ASSERT_EQ(halvane::hello::find_sni(hello.bytes), (halvane::hello::SniSpan{hello.sni_offset, hello.sni_length}));
  struct Case {
    std::string strategy;
    std::size_t cut;
  };
  const Case cases[] = {
      {"sni-middle", hello.sni_offset + host.size() / 2},
      {"sni-start", hello.sni_offset},
      {"fixed", 2},
  };
  constexpr std::uint64_t delay = 80;
  for (const auto& c : cases) {
    auto o = send_through(loopback_config(c.strategy, delay), hello.bytes);
    ASSERT_EQ(o.reads.size(), 2u) << c.strategy;
    EXPECT_EQ(o.reads[0].bytes, Bytes(hello.bytes.begin(), hello.bytes.begin() + c.cut)) << c.strategy;
    EXPECT_EQ(o.reads[1].bytes, Bytes(hello.bytes.begin() + c.cut, hello.bytes.end())) << c.strategy;
    EXPECT_GE(o.reads[1].at - o.reads[0].at, milliseconds(delay)) << c.strategy;
    EXPECT_EQ(o.stats["split"], 1) << c.strategy;
    EXPECT_EQ(o.stats["bytesUp"], hello.bytes.size()) << c.strategy;
    EXPECT_EQ(o.stats["failures"], 0) << c.strategy;
  }
}

// "tls-record": the target receives two records, each with its own header,
// the pause between them, and after the second one whatever followed the
// original record in the same read, unchanged. bytesUp counts what the client
// sent, not the five header bytes added.
TEST(split, tls_record_writes_two_records_with_the_pause_between) {
  const auto hello = client_hello(host);
  const std::size_t cut = hello.sni_offset + host.size() / 2;
  const Bytes after{0x14, 0x03, 0x03, 0x00, 0x01, 0x01};  // a second record in the same read
  auto header = [](const Bytes& of, std::size_t len) {
    return Bytes{of[0], of[1], of[2], static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::size_t body = hello.bytes.size() - 5;
  const Bytes head = join(header(hello.bytes, cut - 5), Bytes(hello.bytes.begin() + 5, hello.bytes.begin() + cut));
  const Bytes tail = join(header(hello.bytes, body - (cut - 5)), Bytes(hello.bytes.begin() + cut, hello.bytes.end()));

  struct Case {
    std::string_view name;
    Bytes first;
    Bytes want_tail;
  };
  const Case cases[] = {
      {"one record", hello.bytes, tail},
      {"a second record behind it", join(hello.bytes, after), join(tail, after)},
  };
  constexpr std::uint64_t delay = 80;
  for (const auto& c : cases) {
    auto o = send_through(loopback_config("tls-record", delay), c.first);
    ASSERT_EQ(o.reads.size(), 2u) << c.name;
    EXPECT_EQ(o.reads[0].bytes, head) << c.name;
    EXPECT_EQ(o.reads[1].bytes, c.want_tail) << c.name;
    EXPECT_GE(o.reads[1].at - o.reads[0].at, milliseconds(delay)) << c.name;
    EXPECT_EQ(o.stats["split"], 1) << c.name;
    EXPECT_EQ(o.stats["bytesUp"], c.first.size()) << c.name;
    EXPECT_EQ(o.stats["failures"], 0) << c.name;
  }

  // No whole record to re-frame: the "sni-middle" cut, or 2 for plain data.
  const Bytes short_read(hello.bytes.begin(), hello.bytes.end() - 1);
  auto o = send_through(loopback_config("tls-record", 40), short_read);
  ASSERT_EQ(o.reads.size(), 2u);
  EXPECT_EQ(o.reads[0].bytes, Bytes(short_read.begin(), short_read.begin() + cut));
  o = send_through(loopback_config("tls-record", 40), bytes("plain protocol"));
  ASSERT_EQ(o.reads.size(), 2u);
  EXPECT_EQ(text(o.reads[0].bytes), "pl");
  EXPECT_EQ(o.stats["split"], 1);
}

TEST(split, no_pause_still_cuts) {
  const auto hello = client_hello(host);
  auto o = send_through(loopback_config("sni-middle", 0), hello.bytes);
  Bytes all;
  for (auto& r : o.reads) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
  EXPECT_EQ(all, hello.bytes);
  EXPECT_EQ(o.stats["split"], 1);
  EXPECT_EQ(o.stats["bytesUp"], hello.bytes.size());
}

TEST(split, first_flights_without_a_cut_or_with_the_fallback) {
  struct Case {
    std::string_view name;
    Bytes first;
    std::size_t first_read;  // bytes of the target's first read
    int split;
  };
  const Case cases[] = {
      {"one byte: whole", {0x16}, 1, 0},
      {"two bytes: whole", {0x16, 0x03}, 2, 0},
      {"plain text: cut after two bytes", bytes("hello, plain protocol"), 2, 1},
      {"a ServerHello is not searched: cut after two bytes", {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0, 0, 0}, 2, 1},
  };
  for (const auto& c : cases) {
    auto o = send_through(loopback_config("sni-middle", 60), c.first);
    ASSERT_FALSE(o.reads.empty()) << c.name;
    EXPECT_EQ(o.reads[0].bytes.size(), c.first_read) << c.name;
    EXPECT_EQ(o.stats["split"], c.split) << c.name;
    EXPECT_EQ(o.stats["bytesUp"], c.first.size()) << c.name;
  }
}

// However the client paces its handshake, the first flight behind it is read
// whole and cut in the same place: a handshake that read a byte past its own
// end, or waited in the wrong place, shows in the target's reads.
TEST(split, the_cut_does_not_depend_on_how_the_handshake_arrives) {
  const auto hello = client_hello(host);
  const std::size_t cut = hello.sni_offset + host.size() / 2;
  using Send = std::function<bool(const Fd&, std::uint16_t)>;
  const Bytes replies{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with_hello = [&](Bytes b) {
    b.insert(b.end(), hello.bytes.begin(), hello.bytes.end());
    return b;
  };
  struct Case {
    std::string_view name;
    Send send;
  };
  const Case cases[] = {
      {"socks, waiting for each reply",
       [&](const Fd& c, std::uint16_t port) {
         const Bytes request = socks_request_ipv4(port);
         return send_all(c, Bytes(request.begin(), request.begin() + 3)) && recv_exact(c, 2) == Bytes{5, 0} &&
                send_all(c, Bytes(request.begin() + 3, request.end())) &&
                recv_exact(c, 10) == Bytes(replies.begin() + 2, replies.end()) && send_all(c, hello.bytes);
       }},
      {"socks, greeting, request and first flight in one write",
       [&](const Fd& c, std::uint16_t port) {
         return send_all(c, with_hello(socks_request_ipv4(port))) && recv_exact(c, 12) == replies;
       }},
      {"socks, handshake a byte at a time, then the first flight",
       [&](const Fd& c, std::uint16_t port) {
         for (auto b : socks_request_ipv4(port)) {
           if (!send_all(c, &b, 1)) return false;
           std::this_thread::sleep_for(3ms);
         }
         return recv_exact(c, 12) == replies && send_all(c, hello.bytes);
       }},
      {"socks, greeting with every method, request and first flight in one write",
       [&](const Fd& c, std::uint16_t port) {
         Bytes greeting{5, 255};
         for (int m = 255; m > 0; --m) greeting.push_back(static_cast<std::uint8_t>(m - 1));
         const Bytes request = socks_request_ipv4(port);
         greeting.insert(greeting.end(), request.begin() + 3, request.end());
         return send_all(c, with_hello(greeting)) && recv_exact(c, 12) == replies;
       }},
      {"http, a head of 3000 bytes and first flight in one write",
       [&](const Fd& c, std::uint16_t port) {
         const auto head = bytes("CONNECT 127.0.0.1:" + std::to_string(port) +
                                 " HTTP/1.1\r\nX-Pad: " + std::string(2950, 'p') + "\r\n\r\n");
         return send_all(c, with_hello(head)) && text(recv_exact(c, 39)) == connect_established_text;
       }},
      {"http, head and first flight in one write",
       [&](const Fd& c, std::uint16_t port) {
         const auto head = bytes("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: t\r\n\r\n");
         return send_all(c, with_hello(head)) && text(recv_exact(c, 39)) == connect_established_text;
       }},
  };
  for (const auto& c : cases) {
    EngineProcess engine;
    RecordingServer server;
    const auto proxy = port_of(engine.start(loopback_config("sni-middle", 40)));
    {
      Fd client = connect_loopback(proxy);
      ASSERT_TRUE(c.send(client, server.port())) << c.name;
    }
    const auto reads = server.reads();
    ASSERT_EQ(reads.size(), 2u) << c.name;
    EXPECT_EQ(reads[0].bytes, Bytes(hello.bytes.begin(), hello.bytes.begin() + cut)) << c.name;
    EXPECT_EQ(reads[1].bytes, Bytes(hello.bytes.begin() + cut, hello.bytes.end())) << c.name;
    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; })) << c.name;
    const auto stats = engine.stats();
    EXPECT_EQ(stats["split"], 1) << c.name;
    EXPECT_EQ(stats["bytesUp"], hello.bytes.size()) << c.name;
    EXPECT_EQ(stats["failures"], 0) << c.name;
  }
}

// The client says nothing for longer than the first-flight wait: no cut, and
// what it sends afterwards goes through as relayed bytes.
TEST(split, server_speaks_first) {
  const auto hello = client_hello(host);
  auto o = send_through(loopback_config("fixed", 60), {}, hello.bytes, 700ms);
  ASSERT_FALSE(o.reads.empty());
  EXPECT_EQ(o.reads[0].bytes, hello.bytes);
  EXPECT_EQ(o.stats["split"], 0);
  EXPECT_EQ(o.stats["bytesUp"], hello.bytes.size());
  EXPECT_EQ(o.stats["failures"], 0);
}

// A pause holds up no other connection: while more first flights than the
// engine has threads wait out a long pause, another connection is handled to
// the end.
TEST(split, pause_holds_up_no_other_connection) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 1500)));
  const auto paused_count = 2 * std::max(2u, std::thread::hardware_concurrency());
  auto [sink, sink_port] = listen_loopback(1024);
  std::vector<Fd> paused;
  for (unsigned i = 0; i < paused_count; ++i) {
    paused.push_back(socks_tunnel(proxy, sink_port));
    ASSERT_TRUE(send_all(paused.back(), bytes("paused")));
  }
  const auto t0 = std::chrono::steady_clock::now();
  RecordingServer quick;
  {
    Fd b = socks_tunnel(proxy, quick.port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(send_all(b, bytes("x")));  // one byte: no cut, no pause
  }
  EXPECT_EQ(text(quick.received()), "x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

}  // namespace
