#include "bypass/proxy/socks.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "bypass/proxy/refusal.hpp"

namespace halvane::proxy {
namespace {

constexpr std::uint8_t cmd_connect = 0x01;
constexpr std::uint8_t atyp_ipv4 = 0x01;
constexpr std::uint8_t atyp_domain = 0x03;
constexpr std::uint8_t atyp_ipv6 = 0x04;
constexpr std::uint8_t method_no_auth = 0x00;

std::string with_detail(std::string_view step, std::string_view detail) {
  std::string s(step);
  s += ": ";
  s += detail;
  return s;
}

}  // namespace

SocksStep Socks5Parser::fail(std::string text) {
  stage_ = Stage::failed;
  need_ = 0;
  SocksStep step;
  step.error = std::move(text);
  return step;
}

SocksStep Socks5Parser::refuse(FailedStep why, std::string text) {
  auto step = fail(std::move(text));
  step.reply = socks_failure(refusal(why).socks);
  return step;
}

SocksStep Socks5Parser::feed(std::span<const std::uint8_t> b) {
  if (done()) return fail("socks handshake already ended");
  if (b.size() != need_) return fail("socks read of the wrong size");

  switch (stage_) {
    case Stage::greeting:
      if (b[1] != 0) {
        stage_ = Stage::methods;
        need_ = b[1];
        return {};
      }
      // No method offered: decide on the empty list.
      return feed_methods({});
    case Stage::methods:
      return feed_methods(b);
    case Stage::request:
      if (b[1] != cmd_connect) return refuse(FailedStep::command, "unsupported socks command " + std::to_string(b[1]));
      switch (b[3]) {
        case atyp_ipv4:
          stage_ = Stage::ipv4;
          need_ = 4;
          return {};
        case atyp_domain:
          stage_ = Stage::host_len;
          need_ = 1;
          return {};
        case atyp_ipv6:
          stage_ = Stage::ipv6;
          need_ = 16;
          return {};
        default:
          return refuse(FailedStep::address_type, "unsupported socks address type " + std::to_string(b[3]));
      }
    case Stage::ipv4:
      target_.host =
          std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
      break;
    case Stage::host_len:
      if (b[0] != 0) {
        stage_ = Stage::host;
        need_ = b[0];
        return {};
      }
      target_.host.clear();
      break;
    case Stage::host:
      if (!utf8::valid(b)) return refuse(FailedStep::name, "socks host is not utf-8");
      target_.host.assign(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    case Stage::ipv6:
      target_.host = ipv6_text(b.first<16>());
      break;
    case Stage::port:
      target_.port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      target_.http = false;
      stage_ = Stage::done;
      need_ = 0;
      return {};
    case Stage::done:
    case Stage::failed:
      break;
  }
  // After the address: the port.
  stage_ = Stage::port;
  need_ = 2;
  return {};
}

Socks5Parser::Fed Socks5Parser::feed_some(std::span<const std::uint8_t> bytes) {
  Fed out;
  while (!done() && need_ <= bytes.size() - out.used) {
    const std::size_t n = need_;
    out.step = feed(bytes.subspan(out.used, n));
    out.used += n;
    if (!out.step.reply.empty() || out.step.error) break;
  }
  return out;
}

SocksStep Socks5Parser::feed_methods(std::span<const std::uint8_t> methods) {
  if (std::find(methods.begin(), methods.end(), method_no_auth) == methods.end()) {
    auto step = fail("client offered no supported auth method");
    step.reply = socks_reply::no_acceptable_method;
    return step;
  }
  stage_ = Stage::request;
  need_ = 4;
  SocksStep step;
  step.reply = socks_reply::method_accepted;
  step.reply_must_succeed = true;
  return step;
}

std::string Socks5Parser::read_error(std::string_view io_error) const {
  switch (stage_) {
    case Stage::greeting:
      return with_detail("socks greeting failed", io_error);
    case Stage::methods:
      return with_detail("socks methods failed", io_error);
    case Stage::request:
      return with_detail("socks request failed", io_error);
    case Stage::ipv4:
      return with_detail("socks ipv4 failed", io_error);
    case Stage::host_len:
      return with_detail("socks host len failed", io_error);
    case Stage::host:
      return with_detail("socks host failed", io_error);
    case Stage::ipv6:
      return with_detail("socks ipv6 failed", io_error);
    case Stage::port:
      return with_detail("socks port failed", io_error);
    case Stage::done:
    case Stage::failed:
      break;
  }
  return with_detail("socks read after the handshake ended", io_error);
}

std::string Socks5Parser::reply_error(std::string_view io_error) {
  return with_detail("socks method reply failed", io_error);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first on a tie) as "::", IPv4-mapped with a dotted tail.
std::string ipv6_text(std::span<const std::uint8_t, 16> b) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);

  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    return "::ffff:" + std::to_string(b[12]) + '.' + std::to_string(b[13]) + '.' + std::to_string(b[14]) + '.' +
           std::to_string(b[15]);
  }

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (g[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += hex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace halvane::proxy
