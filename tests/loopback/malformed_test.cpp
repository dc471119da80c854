// Whatever a client sends, its connection ends with its own error text, is
// counted once in `failures`, and nothing else moves. One engine serves the
// whole table, so a case that disturbed it would show in the next.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

// What the client does once its bytes are out. A half-close ends its input while it can still read
// the reply, close drops the socket without reading anything, and wait leaves the sending side
// open, so the proxy has to end the connection on the strength of the bytes alone.
enum class Then { half_close, close, wait };

// One row of the table: the bytes a client sends, how it then behaves, and the exact reply and
// error text expected. Both are compared whole, so a changed word or an extra byte fails the row.
struct Case {
  std::string name;
  Bytes send;
  Then then;
  // Left empty for a client that closes at once, since it never reads.
  Bytes reply;  // what the client reads before the proxy closes
  std::string error;
};

// Joins handshake steps into one buffer, so a greeting and its request go out together without
// waiting for the method reply. Expected replies are joined the same way, because the client reads
// them as one stream.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SOCKS version 5, one method offered, method 0 (no authentication).
const Bytes greeting{5, 1, 0};
const Bytes method_ok{5, 0};
// 0xFF is the SOCKS5 answer for "no acceptable method"; no request can follow it.
const Bytes no_method{5, 0xFF};
// The SOCKS5 failure reply with code `rep`.
Bytes socks_failure(std::uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }
// Reply code 7 means the command is not supported. The table also uses 4 (host unreachable), 5
// (connection refused) and 8 (address type not supported).
const Bytes not_supported = socks_failure(7);
const Bytes refused405 = bytes("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
const Bytes bad400 = bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
const Bytes bad502 = bytes("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");

std::vector<Case> cases(std::uint16_t closed) {
  const std::string p = std::to_string(closed);
  const std::uint8_t hi = closed >> 8, lo = closed & 0xFF;
  const std::string refused = "connect to 127.0.0.1 (127.0.0.1:" + p + ") failed: Connection refused";
  const std::string refused6 = "connect to ::1 ([::1]:" + p + ") failed: Connection refused";
  return {
      {"close at once", {}, Then::close, {}, "client closed during request"},
      {"socks: greeting cut", {5}, Then::half_close, {}, "socks greeting failed: early eof"},
      {"socks: methods cut", {5, 1}, Then::half_close, {}, "socks methods failed: early eof"},
      {"socks: no methods", {5, 0}, Then::wait, no_method, "client offered no supported auth method"},
      {"socks: password only", {5, 1, 2}, Then::wait, no_method, "client offered no supported auth method"},
      {"socks: request cut", cat({greeting, {5, 1}}), Then::half_close, method_ok, "socks request failed: early eof"},
      {"socks: bind", cat({greeting, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}}), Then::wait, cat({method_ok, not_supported}),
       "unsupported socks command 2"},
      {"socks: udp associate", cat({greeting, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}), Then::wait,
       cat({method_ok, not_supported}), "unsupported socks command 3"},
      {"socks: address type 2", cat({greeting, {5, 1, 0, 2}}), Then::wait, cat({method_ok, socks_failure(8)}),
       "unsupported socks address type 2"},
      {"socks: ipv4 cut", cat({greeting, {5, 1, 0, 1, 127, 0}}), Then::half_close, method_ok,
       "socks ipv4 failed: early eof"},
      {"socks: host length missing", cat({greeting, {5, 1, 0, 3}}), Then::half_close, method_ok,
       "socks host len failed: early eof"},
      {"socks: host cut", cat({greeting, {5, 1, 0, 3, 10, 'a', 'b'}}), Then::half_close, method_ok,
       "socks host failed: early eof"},
      {"socks: host not utf-8", cat({greeting, {5, 1, 0, 3, 2, 0xFF, 0xFE, 0, 80}}), Then::wait,
       cat({method_ok, socks_failure(4)}), "socks host is not utf-8"},
      {"socks: host with a NUL is refused before any parsing",
       cat({greeting, {5, 1, 0, 3, 11}, bytes(std::string("127.0.0.1\0x", 11)), {hi, lo}}), Then::wait,
       cat({method_ok, socks_failure(4)}),
       "lookup for " + std::string("127.0.0.1\0x", 11) + " failed: Name or service not known"},
      {"socks: ipv6 cut", cat({greeting, {5, 1, 0, 4, 0, 0, 0}}), Then::half_close, method_ok,
       "socks ipv6 failed: early eof"},
      {"socks: port cut", cat({greeting, {5, 1, 0, 1, 127, 0, 0, 1, 0}}), Then::half_close, method_ok,
       "socks port failed: early eof"},
      {"socks: target refuses", cat({greeting, {5, 1, 0, 1, 127, 0, 0, 1, hi, lo}}), Then::wait,
       cat({method_ok, socks_failure(5)}), refused},
      {"socks4 client goes the HTTP way",
       {4, 1, 0, 80, 127, 0, 0, 1, 0},
       Then::half_close,
       {},
       "client closed during request"},
      {"http: GET of an https URL", bytes("GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"), Then::wait,
       refused405, "only CONNECT is supported, got GET"},
      {"http: GET in origin form", bytes("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"), Then::wait, refused405,
       "only CONNECT is supported, got GET"},
      {"http: plain GET, target refuses", bytes("GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n"),
       Then::wait, bad502, refused},
      {"http: plain GET, folded header", bytes("GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n"),
       Then::wait, bad400, "bad header line 2"},
      {"http: blank request line", bytes(" \r\n\r\n"), Then::wait, refused405, "only CONNECT is supported, got "},
      {"http: empty lines alone never end a head",
       bytes("\r\n\n\r\n"),
       Then::half_close,
       {},
       "client closed during request"},
      {"http: leading empty line, then GET", bytes("\r\nGET / HTTP/1.1\r\n\r\n"), Then::wait, refused405,
       "only CONNECT is supported, got GET"},
      {"http: head cut",
       bytes("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n"),
       Then::half_close,
       {},
       "client closed during request"},
      {"http: bare LF head, target refuses", bytes("CONNECT 127.0.0.1:" + p + " HTTP/1.1\nHost: x\n\n"), Then::wait,
       bad502, refused},
      {"http: 8192 bytes without an end", Bytes(8192, 'a'), Then::wait, {}, "request headers too large"},
      {"http: terminator one byte past the limit",
       cat({Bytes(8189, 'a'), bytes("\r\n\r\n")}),
       Then::wait,
       {},
       "request headers too large"},
      {"http: missing port", bytes("CONNECT example HTTP/1.1\r\n\r\n"), Then::wait, bad400, "missing port in example"},
      {"http: bad port", bytes("CONNECT a:70000 HTTP/1.1\r\n\r\n"), Then::wait, bad400, "bad port in a:70000"},
      {"http: missing host", bytes("CONNECT :443 HTTP/1.1\r\n\r\n"), Then::wait, bad400, "missing host in :443"},
      {"http: unclosed bracket", bytes("CONNECT [::1 HTTP/1.1\r\n\r\n"), Then::wait, bad400,
       "malformed authority [::1"},
      {"http: target refuses", bytes("CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n"), Then::wait, bad502, refused},
      {"http: IPv6 target refuses", bytes("CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n"), Then::wait, bad502, refused6},
      {"socks: IPv6 target refuses",
       cat({greeting, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, hi, lo}}), Then::wait,
       cat({method_ok, socks_failure(5)}), refused6},
  };
}

TEST(malformed, each_ends_in_one_failure_and_nothing_else) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  const ClosedPort closed;
  for (const auto& c : cases(closed.port())) {
    const auto before = engine.stats();
    {
      Fd fd = connect_loopback(proxy);
      ASSERT_TRUE(fd) << c.name;
      send_all(fd, c.send);
      if (c.then == Then::half_close) ::shutdown(fd.get(), SHUT_WR);
      if (c.then != Then::close) {
        bool closed = false;
        EXPECT_EQ(recv_to_eof(fd, &closed), c.reply) << c.name;
        EXPECT_TRUE(closed) << c.name << ": the proxy kept the connection open";
      }
    }
    ASSERT_TRUE(eventually([&] {
      auto s = engine.stats();
      return s["failures"] == before["failures"].get<int>() + 1 && s["active"] == 0;
    })) << c.name
        << ": " << engine.stats().dump();
    const auto after = engine.stats();
    EXPECT_EQ(after["lastError"], c.error) << c.name;
    EXPECT_EQ(after["connections"], before["connections"].get<int>() + 1) << c.name;
    for (auto key : {"split", "bytesUp", "bytesDown"}) EXPECT_EQ(after[key], before[key]) << c.name << " " << key;
    EXPECT_EQ(after["running"], true) << c.name;
  }
  // A well-formed connection still works after all that.
  ScriptedServer server(echo);
  Fd ok = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(send_all(ok, "fine"));
  EXPECT_EQ(text(recv_exact(ok, 4)), "fine");
}

// A client that says nothing is left alone until it closes; then its close is
// noticed although the proxy was already waiting when it came.
TEST(malformed, silent_client_then_close) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  Fd fd = connect_loopback(proxy);
  // Long enough to show that silence alone neither ends the connection nor counts as a failure.
  std::this_thread::sleep_for(600ms);
  auto s = engine.stats();
  EXPECT_EQ(s["connections"], 1);
  EXPECT_EQ(s["active"], 1);
  EXPECT_EQ(s["failures"], 0);
  fd.reset();
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }, 5s));
  s = engine.stats();
  EXPECT_EQ(s["active"], 0);
  EXPECT_EQ(s["lastError"], "client closed during request");
}

// The last error is the latest connection failure, and a start clears it.
TEST(malformed, last_error_cleared_at_start) {
  EngineProcess engine;
  auto proxy = port_of(engine.start(loopback_config()));
  {
    Fd fd = connect_loopback(proxy);
    send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    recv_to_eof(fd);
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
  EXPECT_EQ(engine.stats()["lastError"], "only CONNECT is supported, got GET");
  engine.call("bypass_stop");
  // Stopping keeps the error readable; only the start below clears it.
  EXPECT_EQ(engine.stats()["lastError"], "only CONNECT is supported, got GET");
  EXPECT_NE(engine.start(loopback_config()), "");
  EXPECT_TRUE(engine.stats()["lastError"].is_null());
}

// A client that resets the connection in the middle of the relay: what the
// relay moved until then is counted all the same.
TEST(malformed, reset_during_relay) {
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  const std::size_t mib = 1 << 20;
  // Atomic because the server's handler sets it on another thread, and declared before the server
  // because the handler holds a reference to it.
  std::atomic<bool> got_all{false};
  // The handler answers only after reading everything sent to it, so a client holding the full
  // answer knows that its own bytes have crossed the relay too. Reading to the end afterwards
  // keeps this side open until the relay drops it.
  ScriptedServer server([&](Fd& conn) {
    got_all = recv_exact(conn, 2 + mib).size() == 2 + mib;
    send_all(conn, Bytes(mib, 'd'));
    recv_to_eof(conn);
  });
  Fd c = socks_tunnel(proxy, server.port());
  ASSERT_TRUE(send_all(c, "hi"));
  std::this_thread::sleep_for(50ms);  // "hi" alone is the first flight
  ASSERT_TRUE(send_all(c, Bytes(mib, 'u')));
  // Drains the whole answer before the reset. Bytes still in flight could be lost with the
  // connection, and the exact totals below would then depend on timing.
  EXPECT_EQ(recv_exact(c, mib).size(), mib);
  // Linger switched on with a zero timeout makes close send a reset; an ordinary close would look
  // to the relay like a normal end of input.
  linger hard{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  c.reset();
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
  auto s = engine.stats();
  EXPECT_EQ(s["lastError"], "relay failed: Connection reset by peer");
  // The first flight counts as well: 2 + 1048576 = 1048578 bytes.
  EXPECT_EQ(s["bytesUp"], 2 + mib);
  EXPECT_EQ(s["bytesDown"], mib);
  EXPECT_EQ(s["active"], 0);
  server.join();
  EXPECT_TRUE(got_all);
}

}  // namespace
