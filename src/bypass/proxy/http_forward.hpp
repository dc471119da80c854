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

}  // namespace halvane::proxy
