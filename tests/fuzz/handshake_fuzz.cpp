// The SOCKS5 and CONNECT parsers and the config decoder over arbitrary client
// bytes. The first byte picks the parser; the checks are the contracts the
// socket code relies on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bypass/proxy/http_connect.hpp"
#include "bypass/proxy/socks.hpp"
#include "bypass/records.hpp"

namespace {

using namespace halvane::proxy;

// Fed from what has arrived so far, in pieces whose sizes come from the input:
// the bytes taken and the outcome must be those of the exact reads.
void socks_in_pieces(std::span<const std::uint8_t> in, std::size_t want_at, const Socks5Parser& want) {
  Socks5Parser p;
  std::size_t at = 0, arrived = 0, piece = 1 + (in.size() > 1 ? in[1] % 16 : 0);
  while (!p.done()) {
    const auto fed = p.feed_some(in.subspan(at, arrived - at));
    if (fed.used > arrived - at) std::abort();
    at += fed.used;
    if (fed.step.error) break;
    if (p.done() || p.need() <= arrived - at) continue;
    if (arrived == in.size()) break;
    arrived = std::min(in.size(), arrived + piece);
    piece = piece % 13 + 1;
  }
  if (at != want_at || p.stage() != want.stage()) std::abort();
  if (p.succeeded() && (p.target().host != want.target().host || p.target().port != want.target().port)) std::abort();
}

void socks(std::span<const std::uint8_t> in) {
  Socks5Parser p;
  std::size_t at = 0;
  bool ended = false;
  while (!p.done()) {
    const std::size_t need = p.need();
    if (need == 0 || need > 255) std::abort();
    if (in.size() - at < need) {
      if (p.read_error("early eof").empty()) std::abort();
      ended = true;
      break;
    }
    const auto step = p.feed(in.subspan(at, need));
    at += need;
    if (step.error) {
      ended = true;
      break;
    }
  }
  if (!ended && (!p.succeeded() || p.target().http)) std::abort();
  socks_in_pieces(in, at, p);
}

void http(std::span<const std::uint8_t> in) {
  // Chunk sizes come from the input itself so the terminator falls anywhere.
  HeadReader r;
  std::size_t at = 0, step = 1 + (in.empty() ? 0 : in[0] % 64);
  while (at < in.size()) {
    const auto peeked = in.subspan(at, std::min(step, in.size() - at));
    const auto scan = r.scan(peeked);
    if (scan.consume > peeked.size()) std::abort();
    at += scan.consume;
    if (r.head().size() > HeadReader::limit || r.head().size() != at) std::abort();
    if (scan.state == HeadScan::too_large) return;
    if (scan.state == HeadScan::complete) {
      const auto head = r.head();
      // The head ends in an empty line: LF LF or LF CR LF.
      const auto n = head.size();
      const bool lf_lf = n >= 2 && head[n - 2] == '\n' && head[n - 1] == '\n';
      const bool lf_crlf = n >= 3 && head[n - 3] == '\n' && head[n - 2] == '\r' && head[n - 1] == '\n';
      if (!lf_lf && !lf_crlf) std::abort();
      (void)parse_head(head);
      return;
    }
    step = step % 97 + 7;
  }
}

void config(std::span<const std::uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const auto decoded = halvane::bypass::decode_config(text);
  // Whatever the strict decoder accepts is valid JSON.
  if (decoded.ok() && !nlohmann::json::accept(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const std::uint8_t> in(copy.get(), size);

  if (size && data[0] == 0x05) {
    socks(in);
  } else if (size && (data[0] == '{' || data[0] == '[')) {
    config(in);
    http(in);
  } else {
    http(in);
    if (size > 1) (void)split_authority({reinterpret_cast<const char*>(copy.get()) + 1, size - 1});
  }
  return 0;
}
