#pragma once
// Server side of an HTTP/1.1 CONNECT tunnel request, and of a plain http://
// request to forward (http_forward.hpp), as pure functions.
// The socket code finds the head and keeps every byte behind it:
//
//   HeadReader r;
//   for (;;) {
//     read up to HeadReader::limit bytes         (0 bytes / eof: fail(client_closed_text);
//                                                 error: fail(read_request_error(err)))
//     auto scan = r.scan(chunk);
//     the first scan.consume bytes are the head's; the rest, once complete, is the first flight's
//     if (scan.state == HeadScan::complete) break;
//     if (scan.state == HeadScan::too_large) fail(headers_too_large_text);
//   }
//   auto verdict = parse_head(r.head());
//   write verdict.reply (if any), ignoring errors;
//   verdict.target is the ConnectTarget or the error text.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

inline constexpr std::string_view method_not_allowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// Written once the outgoing connection is open.
inline constexpr std::string_view connect_established = "HTTP/1.1 200 Connection established\r\n\r\n";

inline constexpr std::string_view client_closed_text = "client closed during request";
inline constexpr std::string_view headers_too_large_text = "request headers too large";
std::string read_request_error(std::string_view io_error);

struct HeadScan {
  enum State { more, complete, too_large };
  std::size_t consume = 0;  // bytes of the chunk that belong to the head
  State state = more;
};

// Accumulates the request head up to the empty line that ends it. Lines end
// in LF or CR LF; empty lines before the request line belong to the head but
// do not end it. Threads: one connection task.
class HeadReader {
 public:
  static constexpr std::size_t limit = 8192;

  // `peeked`: the next bytes of the stream (read or peeked). A head
  // that ends exactly at byte 8192 is complete; 8192 bytes without the end are
  // too large, skipped empty lines included. A peeked chunk of 0 bytes yields
  // `more` with nothing to consume.
  HeadScan scan(std::span<const std::uint8_t> peeked);

  std::span<const std::uint8_t> head() const { return head_; }

 private:
  std::vector<std::uint8_t> head_;
  HeadScan::State state_ = HeadScan::more;
  std::size_t line_ = 0;   // bytes of the current line before its LF
  std::uint8_t last_ = 0;  // the byte before the next one
  bool started_ = false;   // a line that is not empty has been seen
};

// What the complete head asks for.
struct HeadVerdict {
  result<ConnectTarget> target;  // `http` true on success; `forward` set for a plain http:// request
  std::string_view reply;        // written first, when not empty: 405 for any method but CONNECT, 400 for a bad target
};
// CONNECT gives a tunnel target; any other method with an http:// URL a
// request to forward; anything else the 405.
HeadVerdict parse_head(std::span<const std::uint8_t> head);

struct Authority {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Authority&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Authority& a);

// host:port or [host]:port, taken unchanged (no trimming, no decoding).
result<Authority> split_authority(std::string_view authority);

}  // namespace halvane::proxy
