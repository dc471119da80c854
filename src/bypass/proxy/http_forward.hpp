#pragma once
// A plain HTTP request sent to the proxy (absolute-form target, RFC 9112
// section 3.2.2), rewritten as the target itself must receive it. Pure.
//
// The request line's target becomes origin-form; the client's Host fields give
// way to one Host field from the target's authority, placed first; the
// hop-by-hop fields (Connection and every field it names, Proxy-Connection,
// Proxy-Authorization, Keep-Alive, TE, Trailer, Upgrade) are dropped, except
// Content-Length and Transfer-Encoding, which frame the body whatever
// Connection says; "Connection: close" makes it the connection's only
// request. Everything else goes on byte for byte.
//
// The body's framing is read from Content-Length and Transfer-Encoding, so
// that exactly the body follows the head and nothing the client sends after
// it reaches this target; framing that two readers could take differently is
// refused (RFC 9112 sections 6.1, 6.3). The target's response head is
// rewritten for the client in turn: the connection ends with that response.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

// Whether `target` is an absolute-form http:// URL (scheme case-insensitive).
bool is_http_url(std::string_view target);

struct ForwardedRequest {
  Authority to;  // port 80 when the URL names none
  ForwardedHead head;
};

// `method`, `target` (an http:// URL) and `version`: the request line's words.
// `fields`: the head after the request line's LF, up to and including the
// empty line; lines end in LF or CR LF. `head.read` is left 0.
result<ForwardedRequest> forward_request(std::string_view method, std::string_view target, std::string_view version,
                                         std::span<const std::uint8_t> fields);

// The end of a chunked body, found as its bytes stream past: chunk sizes in
// hexadecimal, extensions, data, the last chunk, trailer lines, the empty
// line. Lines end in CR LF only, as the target may accept nothing else.
// Threads: one connection task.
class ChunkedBody {
 public:
  // How many of `bytes` belong to the body (all of them until it is done);
  // an error when they cannot be a chunked body.
  result<std::size_t> feed(std::span<const std::uint8_t> bytes);
  bool done() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t {
    size,
    space,
    ext,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer,
    line,
    line_lf,
    end_lf,
    done
  };
  State state_ = State::size;
  std::uint64_t left_ = 0;  // of the current chunk's data, or its size as read so far
  std::uint8_t digits_ = 0;
};

// The response head ends at its first empty line (LF or CR LF); its length
// with that line, or 0 while `bytes` hold no end.
std::size_t response_head_length(std::string_view bytes);

// A response head as the client gets it. An interim (1xx) head goes on as it
// came; the final one loses Connection, the fields it names, Keep-Alive and
// Proxy-Connection, and tells the client "Connection: close": the connection
// ends with this response. Lines end in CR LF.
struct ClientResponse {
  std::string head;
  bool interim = false;
};
result<ClientResponse> response_for_client(std::string_view head);

}  // namespace halvane::proxy
