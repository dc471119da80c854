// The SOCKS5 handshake state machine, driven the way the socket code drives it:
// exact reads of need() bytes from what the client sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "bypass/proxy/socks.hpp"

namespace {

using halvane::proxy::ipv6_text;
using halvane::proxy::Socks5Parser;
using Bytes = std::vector<std::uint8_t>;

// Two digits per byte let the expected replies be read as wire bytes: {5, 0xff} gives "05ff".
std::string hex(std::span<const std::uint8_t> b) {
  std::ostringstream os;
  for (auto c : b) os << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return os.str();
}

// Runs the handshake over `sent` (everything the client sent before closing):
// "<target or error> | replies <hex,...> | left <n>", where left counts the
// bytes never read.
std::string drive(const Bytes& sent) {
  Socks5Parser p;
  std::size_t at = 0;
  std::string replies;
  std::string outcome;
  while (!p.done()) {
    const std::size_t need = p.need();
    // The subtraction cannot wrap, because at moves forward only by amounts that passed this
    // check. A short rest is not consumed and so counts as left: two of the four IPv4 bytes give
    // "left 2".
    if (sent.size() - at < need) {
      outcome = "error: " + p.read_error("early eof");
      break;
    }
    auto step = p.feed({sent.data() + at, need});
    at += need;
    // The reply is recorded before the error is looked at, since a refusal brings both in the same
    // step.
    if (!step.reply.empty()) replies += (replies.empty() ? "" : ",") + hex(step.reply);
    if (step.error) {
      outcome = "error: " + *step.error;
      break;
    }
  }
  // Replaces the outcome only on success, so an error text set in the loop survives.
  if (p.succeeded()) {
    std::ostringstream os;
    os << p.target();
    outcome = os.str();
  }
  return outcome + " | replies " + replies + " | left " + std::to_string(sent.size() - at);
}

// The same outcome, driven the way the socket code drives feed_some(): the
// bytes arrive `piece` at a time and each pass feeds what has come so far.
std::string drive_in_pieces(const Bytes& sent, std::size_t piece) {
  // Throughout the loop used <= arrived <= sent.size() holds. The bytes between used and arrived
  // have come in but are not consumed yet. The first pass feeds an empty span, as both start at 0.
  Socks5Parser p;
  std::size_t used = 0;
  std::size_t arrived = 0;
  std::string replies;
  std::string outcome;
  while (!p.done()) {
    auto fed = p.feed_some({sent.data() + used, arrived - used});
    used += fed.used;
    if (!fed.step.reply.empty()) replies += (replies.empty() ? "" : ",") + hex(fed.step.reply);
    if (fed.step.error) {
      outcome = "error: " + *fed.step.error;
      break;
    }
    // Goes round again without new bytes when those at hand already cover the next item. Checking
    // for the end of input first would report an early eof while a complete item was still
    // waiting.
    if (p.done() || p.need() <= arrived - used) continue;
    if (arrived == sent.size()) {
      outcome = "error: " + p.read_error("early eof");
      break;
    }
    // The clamp shortens the last piece. With 10 bytes and pieces of 7, arrived goes 0, 7, 10.
    arrived = std::min(sent.size(), arrived + piece);
  }
  if (p.succeeded()) {
    std::ostringstream os;
    os << p.target();
    outcome = os.str();
  }
  return outcome + " | replies " + replies + " | left " + std::to_string(sent.size() - used);
}

// Joins the byte lists, so each case can name its greeting and its request separately.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The usual greeting: version 5, one method offered, and that method is 0, no authentication. It
// is answered with 0500.
const Bytes hi{5, 1, 0};

TEST(socks5, handshakes) {
  struct Case {
    std::string_view name;
    Bytes sent;
    std::string want;
  };
  // The left count shows how far the parser read before it stopped. A bind request has ten bytes
  // and is refused after its first four, which leaves 6. A bad host is refused before the port is
  // read, which leaves 2. Ports are big-endian: 0x1f 0x90 is 8080 and 1, 0xbb is 443.
  const Case cases[] = {
      {"ipv4", cat({hi, {5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}}), "127.0.0.1:8080 | replies 0500 | left 0"},
      {"ipv4 without leading zeros", cat({hi, {5, 1, 0, 1, 10, 0, 200, 9, 0, 80}}),
       "10.0.200.9:80 | replies 0500 | left 0"},
      {"domain", cat({hi, {5, 1, 0, 3, 11, 'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 0xbb}}),
       "Example.com:443 | replies 0500 | left 0"},
      {"empty domain, port 80", cat({hi, {5, 1, 0, 3, 0, 0, 80}}), ":80 | replies 0500 | left 0"},
      {"utf-8 domain", cat({hi, {5, 1, 0, 3, 6, 0xc3, 0xa9, 't', 0xc3, 0xa9, '.', 0, 1}}),
       "\xc3\xa9t\xc3\xa9.:1 | replies 0500 | left 0"},
      {"ipv6 loopback", cat({hi, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}}),
       "[::1]:22 | replies 0500 | left 0"},
      {"port 0", cat({hi, {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}}), "1.2.3.4:0 | replies 0500 | left 0"},
      {"no-auth offered second", cat({{5, 2, 2, 0}, {5, 1, 0, 1, 1, 1, 1, 1, 0, 1}}),
       "1.1.1.1:1 | replies 0500 | left 0"},
      {"request VER 4 and RSV 7 still served", cat({hi, {4, 1, 7, 1, 1, 1, 1, 1, 0, 1}}),
       "1.1.1.1:1 | replies 0500 | left 0"},
      {"first flight behind the request stays unread",
       cat({hi, {5, 1, 0, 1, 127, 0, 0, 1, 1, 0xbb}, {0x16, 3, 1, 0, 5, 1, 2, 3}}),
       "127.0.0.1:443 | replies 0500 | left 8"},
      {"no methods offered", {5, 0}, "error: client offered no supported auth method | replies 05ff | left 0"},
      {"only username/password",
       {5, 1, 2, 5, 1, 0, 1},
       "error: client offered no supported auth method | replies 05ff | left 4"},
      {"bind", cat({hi, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}}),
       "error: unsupported socks command 2 | replies 0500,05070001000000000000 | left 6"},
      {"udp associate", cat({hi, {5, 3, 0, 1}}),
       "error: unsupported socks command 3 | replies 0500,05070001000000000000 | left 0"},
      {"address type 2", cat({hi, {5, 1, 0, 2, 9, 9}}),
       "error: unsupported socks address type 2 | replies 0500,05080001000000000000 | left 2"},
      {"address type 255", cat({hi, {5, 1, 0, 255}}),
       "error: unsupported socks address type 255 | replies 0500,05080001000000000000 | left 0"},
      {"host not utf-8", cat({hi, {5, 1, 0, 3, 2, 0xc0, 0x80, 0, 80}}),
       "error: socks host is not utf-8 | replies 0500,05040001000000000000 | left 2"},
      {"host with a surrogate", cat({hi, {5, 1, 0, 3, 3, 0xed, 0xa0, 0x80, 0, 80}}),
       "error: socks host is not utf-8 | replies 0500,05040001000000000000 | left 2"},
      {"closed at once", {}, "error: socks greeting failed: early eof | replies  | left 0"},
      {"closed after 05", {5}, "error: socks greeting failed: early eof | replies  | left 1"},
      {"closed after 05 01", {5, 1}, "error: socks methods failed: early eof | replies  | left 0"},
      {"closed in the request", cat({hi, {5, 1, 0}}), "error: socks request failed: early eof | replies 0500 | left 3"},
      {"closed in ipv4", cat({hi, {5, 1, 0, 1, 127, 0}}),
       "error: socks ipv4 failed: early eof | replies 0500 | left 2"},
      {"closed before host len", cat({hi, {5, 1, 0, 3}}),
       "error: socks host len failed: early eof | replies 0500 | left 0"},
      {"closed in host", cat({hi, {5, 1, 0, 3, 4, 'a', 'b'}}),
       "error: socks host failed: early eof | replies 0500 | left 2"},
      {"closed in ipv6", cat({hi, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "error: socks ipv6 failed: early eof | replies 0500 | left 9"},
      {"closed in port", cat({hi, {5, 1, 0, 1, 1, 2, 3, 4, 0}}),
       "error: socks port failed: early eof | replies 0500 | left 1"},
  };
  for (const auto& c : cases) {
    // Both drivers are held to the same expected text, so replies, errors and unread bytes may not
    // depend on how the input was cut into segments.
    EXPECT_EQ(drive(c.sent), c.want) << c.name;
    // One segment, then pieces that end inside every kind of item.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}})
      EXPECT_EQ(drive_in_pieces(c.sent, piece), c.want) << c.name << ", pieces of " << piece;
  }
}

TEST(socks5, method_reply_must_be_written) {
  Socks5Parser p;
  // The greeting is read in two items: version and method count first, then the three methods.
  // Method 0 stands last, so the whole list has to be searched.
  const Bytes greeting{5, 3, 1, 2, 0};
  EXPECT_FALSE(p.feed({greeting.data(), 2}).error);
  auto step = p.feed({greeting.data() + 2, 3});
  EXPECT_EQ(hex(step.reply), "0500");
  // The client waits for this answer before it sends its request, so a failed write ends the
  // handshake, with the text that reply_error builds.
  EXPECT_TRUE(step.reply_must_succeed);
  EXPECT_FALSE(step.error);
  EXPECT_EQ(Socks5Parser::reply_error("Broken pipe"), "socks method reply failed: Broken pipe");

  // The refusals are written on a best-effort basis only.
  Socks5Parser q;
  // With a method count of 0 there is no list to wait for, so the refusal comes from the first two
  // bytes. The parser is then done and asks for no more.
  step = q.feed(Bytes{5, 0});
  EXPECT_EQ(hex(step.reply), "05ff");
  EXPECT_FALSE(step.reply_must_succeed);
  EXPECT_TRUE(q.done());
  EXPECT_EQ(q.need(), 0u);
}

// Has the same ten-byte layout as the failure replies, with 0 for success in the second byte and
// an all-zero address and port.
TEST(socks5, granted_reply_bytes) { EXPECT_EQ(hex(halvane::proxy::socks_reply::granted), "05000001000000000000"); }

TEST(socks5, ipv6_text_is_rfc5952) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    std::string_view want;
  };
  // Leading zeros are dropped within a group, so 0x00EF prints as "ef", and letters are lowercase.
  // In the IPv4-mapped row the last two groups print as dotted decimal: 0xc000 and 0x0201 become
  // 192.0.2.1.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of two equal runs
      {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},       // longest run wins
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0xABCD, 0x00EF, 0, 0, 0, 0, 0x0100, 0x1000}, "abcd:ef::100:1000"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) {
      // Splits each group into network byte order, high byte first: 0x2001 becomes 0x20 and 0x01.
      // The cast on the second byte drops the upper eight bits.
      b[2 * i] = static_cast<std::uint8_t>(c.groups[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(ipv6_text(b), c.want);
  }
}

}  // namespace
