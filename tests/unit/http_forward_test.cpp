// Plain HTTP requests to the proxy: which are forwarded, and the head the
// target receives, with "|" where the first write ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/http_forward.hpp"

namespace {

using namespace halvane::proxy;

std::string describe(std::string_view head) {
  const auto v = parse_head({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  std::ostringstream os;
  os << v.target;
  if (!v.reply.empty()) os << " +" << v.reply.substr(9, 3);
  if (v.target && v.target->forward) {
    const auto& f = *v.target->forward;
    if (f.body.kind == BodyFraming::sized) os << " body " << f.body.length;
    if (f.body.kind == BodyFraming::chunked) os << " body chunked";
    os << " read " << f.read << "\n" << f.head.substr(0, f.cut) << "|" << f.head.substr(f.cut);
  }
  return os.str();
}

TEST(http_forward, requests_rewritten_for_the_target) {
  struct Case {
    std::string_view name;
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
       "h.test:80 http forward body 5 read 233\n"
       "POST /f HTTP/1.1\r\nHost: h.t|est\r\nContent-Length: 5\r\nX-Kept: 2\r\nConnection: close\r\n\r\n"},
      {"names in any case; chunked framing kept",
       "PUT http://h.test/ HTTP/1.1\r\nconnection: X-A,  x-b \r\nX-a: 1\r\nX-B: 2\r\nPROXY-CONNECTION: close\r\n"
       "Transfer-Encoding: chunked\r\nx-c: 3\r\n\r\n",
       "h.test:80 http forward body chunked read 132\n"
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

// Where the body ends must be beyond doubt: a framing that the target could
// read otherwise would let the client's next bytes pass for a request of theirs.
TEST(http_forward, body_framing) {
  struct Case {
    std::string_view name;
    std::string fields;
    std::string want;  // the framing, or the error
  };
  const Case cases[] = {
      {"no body", "Accept: */*\r\n", "none"},
      {"a length", "Content-Length: 12\r\n", "12"},
      {"a zero length is no body", "Content-Length: 0\r\n", "none"},
      {"the same length twice, and as a list", "Content-Length: 7\r\ncontent-length: 7, 7\r\n", "7"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "chunked"},
      {"chunked last, after another coding, over two fields",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", "chunked"},
      {"two lengths", "Content-Length: 7\r\nContent-Length: 8\r\n",
       "error: bad request framing: Content-Length values differ +400"},
      {"a list that disagrees", "Content-Length: 7, 8\r\n",
       "error: bad request framing: Content-Length values differ +400"},
      {"a length that is not a number", "Content-Length: +7\r\n",
       "error: bad request framing: bad Content-Length +7 +400"},
      {"an empty length", "Content-Length: \r\n", "error: bad request framing: Content-Length without a value +400"},
      {"a length and chunked", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n",
       "error: bad request framing: Content-Length together with Transfer-Encoding +400"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n",
       "error: bad request framing: chunked is not the last transfer coding +400"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "error: bad request framing: chunked is not the last transfer coding +400"},
      {"a coding without chunked", "Transfer-Encoding: gzip\r\n",
       "error: bad request framing: chunked is not the last transfer coding +400"},
  };
  for (const auto& c : cases) {
    const std::string head = "POST http://h.test/ HTTP/1.1\r\n" + c.fields + "\r\n";
    const auto v = parse_head({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
    std::ostringstream got;
    if (!v.target) {
      got << "error: " << v.target.error_text() << " +" << v.reply.substr(9, 3);
    } else {
      const auto& b = v.target->forward->body;
      got << (b.kind == BodyFraming::none      ? "none"
              : b.kind == BodyFraming::chunked ? "chunked"
                                               : std::to_string(b.length));
    }
    EXPECT_EQ(got.str(), c.want) << c.name;
  }
  const std::string old = "POST http://h.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(parse_head({reinterpret_cast<const std::uint8_t*>(old.data()), old.size()}).target.error_text(),
            "bad request framing: Transfer-Encoding in an HTTP/1.0 request");
}

// The body is fed in every split of its bytes: the end is found wherever the
// reads happen to cut it, and nothing after the end is taken.
TEST(http_forward, chunked_body_end) {
  struct Case {
    std::string_view name;
    std::string body;  // then "NEXT", which is never part of it
    std::string want;  // "whole" when all of `body` is the body, or the error
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "whole"},
      {"hex sizes, extensions, trailers", "A;name=\"v\" ; x\r\n0123456789\r\n1 ;e\r\nz\r\n0\r\nT: 1\r\nU:2\r\n\r\n",
       "whole"},
      {"a size with leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "whole"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n",
       "error: bad chunked body: chunk data longer than its size"},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", "error: bad chunked body: bad chunk size line"},
      {"bare LF ending the body", "0\r\n\n", "error: bad chunked body: bad trailer line"},
      {"bare LF after the data", "1\r\nz\n0\r\n\r\n", "error: bad chunked body: chunk data longer than its size"},
      {"CR without LF after the size", "1\rz", "error: bad chunked body: a line that does not end in CR LF"},
      {"no size", ";x\r\n", "error: bad chunked body: no chunk size"},
      {"white space without an extension", "5 \r\nhello\r\n0\r\n\r\n", "error: bad chunked body: bad chunk size line"},
      {"a size that could wrap", "10000000000000000\r\n", "error: bad chunked body: chunk size too large"},
      {"a control byte in an extension", "1;\x01\r\n", "error: bad chunked body: bad chunk extension"},
      {"a bare CR in a trailer", "0\r\nT: a\rb\r\n\r\n", "error: bad chunked body: a line that does not end in CR LF"},
      {"a NUL in a trailer", std::string("0\r\nT: a\0b\r\n\r\n", 14), "error: bad chunked body: bad trailer line"},
  };
  for (const auto& c : cases) {
    const std::string all = c.body + "NEXT";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      ChunkedBody body;
      std::string got;
      std::size_t used = 0;
      for (const auto part : {bytes.first(cut), bytes.subspan(cut)}) {
        if (body.done() || !got.empty()) break;
        auto r = body.feed(part);
        if (!r) {
          got = "error: " + r.error_text();
        } else {
          used += *r;
          if (*r < part.size() && !body.done()) got = "stopped short";
        }
      }
      if (got.empty()) got = !body.done() ? "not done" : used == c.body.size() ? "whole" : std::to_string(used);
      EXPECT_EQ(got, c.want) << c.name << ", cut at " << cut;
    }
  }
}

// The client learns that the connection ends with this response; interim
// responses pass as they came.
TEST(http_forward, response_heads_for_the_client) {
  struct Case {
    std::string_view name;
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"keep-alive becomes close",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
       "X-Hop: 1\r\nX-End: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-End: 2\r\nConnection: close\r\n\r\n"},
      {"no Connection field, bare LF, folded line kept with its field",
       "HTTP/1.0 404 Not Found\nTransfer-Encoding: chunked\nX-A: 1\n  more\nProxy-Connection: keep-alive\n  gone\n\n",
       "HTTP/1.0 404 Not Found\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n  more\r\nConnection: close\r\n\r\n"},
      {"framing stays even when named",
       "HTTP/1.1 204 No Content\r\nConnection: Content-Length\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a status without a reason", "HTTP/1.1 200\r\n\r\n", "HTTP/1.1 200\r\nConnection: close\r\n\r\n"},
      {"interim", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\n", "interim HTTP/1.1 100 Continue\r\nX: 1\r\n\r\n"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "error: bad response from the target"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", "error: bad response from the target"},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "error: bad response from the target"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(response_head_length(c.head + "body"), c.head.size()) << c.name;
    const auto r = response_for_client(c.head);
    const std::string got = r ? (r->interim ? "interim " : "") + r->head : "error: " + r.error_text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(response_head_length("HTTP/1.1 200 OK\r\nX: 1\r\n"), 0u);
}

}  // namespace
