// HTTP CONNECT: finding the head in peeked chunks, parsing it, and the
// authority rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bypass/proxy/http_connect.hpp"

namespace {

using namespace halvane::proxy;

// Checks how the head of a proxy request is found and parsed by turning each result into one line
// of text and comparing it with a table. read_head replays arriving chunks through a HeadReader,
// describe prints what parse_head decided, and the result of split_authority is streamed directly.
// Bytes are viewed in place, so the string behind a view must outlive the call that reads it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds a stream that arrives in `chunks` the way the socket code does: peek
// everything not yet consumed, consume what scan() says. Returns
// "<state> head <n> left <unconsumed bytes>".
std::string read_head(const std::vector<std::string>& chunks) {
  HeadReader r;
  std::string pending;
  for (const auto& chunk : chunks) {
    pending += chunk;
    // Bytes left unconsumed are shown again in front of the next chunk, as a socket peek would do.
    // One reader must serve the whole stream, because the part of the head it has consumed is no
    // longer in pending.
    auto scan = r.scan(bytes(pending));
    // Erasing before the state is looked at leaves exactly what follows the head, such as TAIL
    // after the 55 head bytes.
    pending.erase(0, scan.consume);
    if (scan.state == HeadScan::complete)
      return "complete head " + std::to_string(r.head().size()) + " left " + pending;
    if (scan.state == HeadScan::too_large) return "too large head " + std::to_string(r.head().size());
  }
  // Reached when the chunks run out before the head ends. Skipped empty lines still count, so CR
  // LF CR LF and then LF LF give head 6.
  return "more head " + std::to_string(r.head().size()) + " left " + pending;
}

TEST(http_connect, head_reader) {
  const std::string head = "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n";  // 55 bytes
  const std::string lf_head = "CONNECT a.example:443 HTTP/1.1\nHost: a.example:443\n\n";     // 52 bytes
  std::vector<std::string> empty_lines(5000, "\r\n");
  std::vector<std::string> one_by_one;
  // Makes 57 one-byte chunks. read_head returns at the 55th, so the two bytes after the head never
  // enter pending and the expected remainder is empty.
  for (char c : head + "\x16\x03") one_by_one.emplace_back(1, c);

  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::string want;
  };
  // The cuts go by byte count: 53 ends behind the Host line, 52 between its CR and LF. Line ends
  // may be mixed, so "CONNECT a:1" with CR LF (13 bytes) plus a lone LF is a head of 14 bytes, and
  // the CR LF behind it is left over. Skipped empty lines add to the size: 5 + 55 = 60. The limit
  // includes the terminator: 8188 + 4 = 8192 passes, 8189 + 4 = 8193 does not.
  const Case cases[] = {
      {"one chunk, first flight behind it", {head + "\x16\x03\x01"}, "complete head 55 left \x16\x03\x01"},
      {"terminator across chunks", {head.substr(0, 53), "\r\nTAIL"}, "complete head 55 left TAIL"},
      {"terminator in four chunks", {head.substr(0, 52), "\n", "\r", "\nX"}, "complete head 55 left X"},
      {"one byte at a time", one_by_one, "complete head 55 left "},
      {"empty peeks change nothing", {"", head.substr(0, 10), "", head.substr(10)}, "complete head 55 left "},
      {"bare LF line ends", {lf_head + "\x16"}, "complete head 52 left \x16"},
      {"bare LF terminator across chunks", {lf_head.substr(0, 51), "\nX"}, "complete head 52 left X"},
      {"CR LF, then an empty line ending in LF", {"CONNECT a:1\r\n\n\r\n"}, "complete head 14 left \r\n"},
      {"LF, then an empty line ending in CR LF", {"CONNECT a:1\n\r\nX"}, "complete head 14 left X"},
      {"CR CR LF is no empty line", {"CONNECT a:1\r\n\r\r\nH: 1\r\n\r\n"}, "complete head 24 left "},
      {"leading empty lines are skipped", {"\r\n\n\r\n", head + "X"}, "complete head 60 left X"},
      {"empty lines alone never end it", {"\r\n\r\n", "\n\n"}, "more head 6 left "},
      {"empty lines count against the limit", empty_lines, "too large head 8192"},
      {"exactly 8192 with the end", {std::string(8188, 'h') + "\r\n\r\nnext"}, "complete head 8192 left next"},
      {"end at 8193 is too late", {std::string(8189, 'h') + "\r\n\r\n"}, "too large head 8192"},
      {"8192 without the end", {std::string(5000, 'h'), std::string(5000, 'h')}, "too large head 8192"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_head(c.chunks), c.want) << c.name;
}

// The target or error, then "+<status>" of the reply written first, if any.
std::string describe(const HeadVerdict& v) {
  std::ostringstream os;
  os << v.target;
  // "HTTP/1.1 " is nine characters, so the three from index 9 are the status code. An empty reply
  // has to be kept out, since substr throws when it starts past the end.
  if (!v.reply.empty()) os << " +" << v.reply.substr(9, 3);
  return os.str();
}

TEST(http_connect, parse_head) {
  struct Case {
    std::string_view name;
    std::string head;
    std::string want;
  };
  // Words are split at Unicode white space and the method matches in any ASCII case; for CONNECT
  // the header lines play no part. A missing target goes on as an empty authority, hence a 400
  // about the port and not a 405. Bytes that are not UTF-8 come out as U+FFFD: two for FF FE, one
  // for the cut-off E2 82. Two literals are broken after \xa0 and \x80 because the c or d that
  // follows would be read as another hex digit.
  const Case cases[] = {
      {"name and Host header", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "example.com:443 http"},
      {"lower case, bracketed IPv6", "connect [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "[2001:db8::1]:8443 http"},
      {"mixed case", "CoNnEcT a:1 HTTP/1.1\r\n\r\n", "a:1 http"},
      {"runs of white space", " \t CONNECT \t  b:2\tHTTP/1.1  extra words\r\n\r\n", "b:2 http"},
      {"no-break space separates words",
       "CONNECT\xc2\xa0"
       "c:3 HTTP/1.1\r\n\r\n",
       "c:3 http"},
      {"ideographic space separates words",
       "CONNECT\xe3\x80\x80"
       "d:4\r\n\r\n",
       "d:4 http"},
      {"bare LF request line", "CONNECT e:5 HTTP/1.1\nHost: e\r\n\r\n", "e:5 http"},
      {"bare LF throughout", "CONNECT e:5 HTTP/1.1\nHost: e\n\n", "e:5 http"},
      {"leading empty lines", "\r\n\nCONNECT h:8 HTTP/1.1\r\n\r\n", "h:8 http"},
      {"leading empty line before a GET", "\r\nGET / HTTP/1.1\r\n\r\n",
       "error: only CONNECT is supported, got GET +405"},
      {"header lines are not looked at", "CONNECT f:6\r\nCONNECT g:7\r\n\r\n", "f:6 http"},
      {"GET", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "error: only CONNECT is supported, got GET +405"},
      {"blank request line", " \t\r\n\r\n", "error: only CONNECT is supported, got  +405"},
      {"longer than CONNECT", "CONNECTX a:1\r\n\r\n", "error: only CONNECT is supported, got CONNECTX +405"},
      {"invalid UTF-8 in the method", "\xff\xfeGET a:1\r\n\r\n",
       "error: only CONNECT is supported, got \xef\xbf\xbd\xef\xbf\xbdGET +405"},
      {"truncated sequence in the method", "GE\xe2\x82T a:1\r\n\r\n",
       "error: only CONNECT is supported, got GE\xef\xbf\xbdT +405"},
      {"no target", "CONNECT\r\n\r\n", "error: missing port in  +400"},
      {"bad authority", "CONNECT example.com HTTP/1.1\r\n\r\n", "error: missing port in example.com +400"},
      {"bad port", "CONNECT a:x HTTP/1.1\r\n\r\n", "error: bad port in a:x +400"},
      {"CONNECT with a non-ASCII lookalike", "CONNEC\xc5\xa2 a:1\r\n\r\n",
       "error: only CONNECT is supported, got CONNEC\xc5\xa2 +405"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_head(bytes(c.head))), c.want) << c.name;
}

TEST(http_connect, split_authority) {
  struct Case {
    std::string_view authority;
    std::string want;
  };
  // Without brackets the last colon splits host from port. With brackets the first ] ends the host
  // and a colon must follow at once, which is why [a]]:1 lacks a port. The port may have one plus
  // sign and leading zeros and must lie in 0 to 65535. It is judged before the host: ":http" is a
  // bad port, ":80" a missing host. Text inside brackets need not be an IPv6 address.
  const Case cases[] = {
      {"name:443", "host \"name\" port 443"},
      {"name:+443", "host \"name\" port 443"},
      {"name:0443", "host \"name\" port 443"},
      {"name:0000000000443", "host \"name\" port 443"},
      {"name:0", "host \"name\" port 0"},
      {"name:65535", "host \"name\" port 65535"},
      {"name:65536", "error: bad port in name:65536"},
      {"name:70000", "error: bad port in name:70000"},
      {"name:99999999999999999999", "error: bad port in name:99999999999999999999"},
      {"name:", "error: bad port in name:"},
      {"name:+", "error: bad port in name:+"},
      {"name:++1", "error: bad port in name:++1"},
      {"name:-1", "error: bad port in name:-1"},
      {"name:-0", "error: bad port in name:-0"},
      {"name: 80", "error: bad port in name: 80"},
      {"name:8O", "error: bad port in name:8O"},
      {"name:\xd9\xa3", "error: bad port in name:\xd9\xa3"},  // a non-ASCII digit
      {"name", "error: missing port in name"},
      {"", "error: missing port in "},
      {":80", "error: missing host in :80"},
      {":http", "error: bad port in :http"},
      {"2001:db8::1", "host \"2001:db8:\" port 1"},  // unbracketed: split at the last colon
      {"a:b:c:8080", "host \"a:b:c\" port 8080"},
      {"[2001:db8::1]:8443", "host \"2001:db8::1\" port 8443"},
      {"[::1]:+0080", "host \"::1\" port 80"},
      {"[]:80", "host \"\" port 80"},
      {"[not-ipv6]:1", "host \"not-ipv6\" port 1"},
      {"[::1]", "error: missing port in [::1]"},
      {"[::1]x80", "error: missing port in [::1]x80"},
      {"[::1]:", "error: bad port in [::1]:"},
      {"[::1]:80:81", "error: bad port in [::1]:80:81"},
      {"[::1", "error: malformed authority [::1"},
      {"[", "error: malformed authority ["},
      {"[a]]:1", "error: missing port in [a]]:1"},
      {"NAME.Example:1", "host \"NAME.Example\" port 1"},
      {"%61:1", "host \"%61\" port 1"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << split_authority(c.authority);
    EXPECT_EQ(os.str(), c.want) << c.authority;
  }
}

TEST(http_connect, fixed_responses) {
  EXPECT_EQ(method_not_allowed.size(), 54u);
  EXPECT_EQ(connect_established.size(), 39u);
  EXPECT_EQ(read_request_error("Connection reset by peer"), "read request failed: Connection reset by peer");
}

}  // namespace
