// Plain HTTP requests to the proxy: which are forwarded, and the head the
// target receives, with "|" where the first write ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bypass/proxy/http_connect.hpp"

namespace {

using namespace halvane::proxy;

// Shows which plain HTTP requests are passed on and the exact head the target gets. describe runs
// parse_head and flattens the verdict into one string: the target or error, the status of a reply
// if there is one, and for a forwarded request the bytes read and the new head. Comparing whole
// strings pins field order, line ends and the place of the cut together.
std::string describe(std::string_view head) {
  const auto v = parse_head({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  std::ostringstream os;
  os << v.target;
  if (!v.reply.empty()) os << " +" << v.reply.substr(9, 3);
  // The target must hold a value before forward can be read from it, since a refused request has
  // an error in its place.
  if (v.target && v.target->forward) {
    const auto& f = *v.target->forward;
    os << " read " << f.read << "\n" << f.head.substr(0, f.cut) << "|" << f.head.substr(f.cut);
  }
  return os.str();
}

TEST(http_forward, requests_rewritten_for_the_target) {
  struct Case {
    std::string_view name;
    // An owning string can carry the case with a NUL. It is built with an explicit length of 38,
    // 29 bytes of request line and 9 after it, because a plain literal would end at the NUL.
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"curl's GET",
       "GET http://127.0.0.1:8080/a/b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
       "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       "127.0.0.1:8080 http forward read 136\n"
       "GET /a/b?q=1 HTTP/1.1\r\nHost: 127.0.0|.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"no port, no path, no Host field", "GET http://example.com HTTP/1.1\r\n\r\n",
       "example.com:80 http forward read 35\nGET / HTTP/1.1\r\nHost: examp|le.com\r\nConnection: close\r\n\r\n"},
      {"query without a path, scheme in capitals", "HEAD HTTP://h.test?x=1 HTTP/1.0\r\n\r\n",
       "h.test:80 http forward read 35\nHEAD /?x=1 HTTP/1.0\r\nHost: h.t|est\r\nConnection: close\r\n\r\n"},
      {"the fragment stays behind", "GET http://h.test/p?q#frag HTTP/1.1\r\n\r\n",
       "h.test:80 http forward read 39\nGET /p?q HTTP/1.1\r\nHost: h.t|est\r\nConnection: close\r\n\r\n"},
      {"IPv6 with a port", "OPTIONS http://[::1]:8080/ HTTP/1.1\r\n\r\n",
       "[::1]:8080 http forward read 39\nOPTIONS / HTTP/1.1\r\nHost: [::1]|:8080\r\nConnection: close\r\n\r\n"},
      {"IPv6 without a port", "DELETE http://[::1]/x HTTP/1.1\r\n\r\n",
       "[::1]:80 http forward read 34\nDELETE /x HTTP/1.1\r\nHost: [:|:1]\r\nConnection: close\r\n\r\n"},
      {"a one-letter host is cut before it", "GET http://h/ HTTP/1.1\r\n\r\n",
       "h:80 http forward read 26\nGET / HTTP/1.1\r\nHost: |h\r\nConnection: close\r\n\r\n"},
      // Connection names Content-Length: a body that lost its framing would
      // pass for a second request.
      {"hop-by-hop fields go, the body's framing stays",
       "POST http://h.test/f HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 5\r\n"
       "Connection: keep-alive, Content-Length, X-Secret\r\nX-Secret: 1\r\nX-Kept: 2\r\nTE: trailers\r\n"
       "Trailer: X\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nProxy-Authorization: Basic eDp4\r\n\r\n",
       "h.test:80 http forward read 233\n"
       "POST /f HTTP/1.1\r\nHost: h.t|est\r\nContent-Length: 5\r\nX-Kept: 2\r\nConnection: close\r\n\r\n"},
      {"names in any case; chunked framing kept",
       "PUT http://h.test/ HTTP/1.1\r\nconnection: X-A,  x-b \r\nX-a: 1\r\nX-B: 2\r\nPROXY-CONNECTION: close\r\n"
       "Transfer-Encoding: chunked\r\nx-c: 3\r\n\r\n",
       "h.test:80 http forward read 132\n"
       "PUT / HTTP/1.1\r\nHost: h.t|est\r\nTransfer-Encoding: chunked\r\nx-c: 3\r\nConnection: close\r\n\r\n"},
      {"bare LF line ends, leading empty line", "\r\nGET http://h.test/ HTTP/1.1\nAccept: */*\n\n",
       "h.test:80 http forward read 43\nGET / HTTP/1.1\r\nHost: h.t|est\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"values and odd bytes go on as sent", "GET http://h.test/ HTTP/1.1\r\nX:  \xff spaced  \r\n\r\n",
       "h.test:80 http forward read 47\nGET / HTTP/1.1\r\nHost: h.t|est\r\nX:  \xff spaced  \r\nConnection: "
       "close\r\n\r\n"},

      {"https goes through CONNECT only", "GET https://h.test/ HTTP/1.1\r\n\r\n",
       "error: only CONNECT is supported, got GET +405"},
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n",
       "error: only CONNECT is supported, got GET +405"},
      {"another scheme", "GET ftp://h.test/ HTTP/1.1\r\n\r\n", "error: only CONNECT is supported, got GET +405"},
      {"HTTP/2 request line", "GET http://h.test/ HTTP/2.0\r\n\r\n", "error: bad request line +400"},
      {"no version", "GET http://h.test/\r\n\r\n", "error: bad request line +400"},
      {"a word too many", "GET http://h.test/ HTTP/1.1 x\r\n\r\n", "error: bad request line +400"},
      {"method not a token", "G@T http://h.test/ HTTP/1.1\r\n\r\n", "error: bad request line +400"},
      {"user and password in the URL", "GET http://u:p@h.test/ HTTP/1.1\r\n\r\n",
       "error: bad request target http://u:p@h.test/ +400"},
      {"non-ASCII in the URL", "GET http://h.test/\xc3\xa9 HTTP/1.1\r\n\r\n",
       "error: bad request target http://h.test/\xc3\xa9 +400"},
      {"bad port", "GET http://h.test:99999/ HTTP/1.1\r\n\r\n", "error: bad port in h.test:99999 +400"},
      {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", "error: missing host in  +400"},
      {"unclosed bracket", "GET http://[::1/ HTTP/1.1\r\n\r\n", "error: malformed authority [::1 +400"},
      {"folded header line", "GET http://h.test/ HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", "error: bad header line 2 +400"},
      {"space before the colon", "GET http://h.test/ HTTP/1.1\r\nHost : x\r\n\r\n", "error: bad header line 1 +400"},
      {"no colon", "GET http://h.test/ HTTP/1.1\r\nA: 1\r\nB: 2\r\nnocolon\r\n\r\n", "error: bad header line 3 +400"},
      {"bare CR inside a line", "GET http://h.test/ HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", "error: bad header line 1 +400"},
      {"NUL inside a line", std::string("GET http://h.test/ HTTP/1.1\r\nA: 1\0\r\n\r\n", 38),
       "error: bad header line 1 +400"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.head), c.want) << c.name;
}

}  // namespace
