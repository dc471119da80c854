#pragma once
// Server side of the SOCKS5 negotiation (no authentication, CONNECT only) as a
// pure state machine. A request it cannot serve gets its failure reply. The socket code drives it:
//
//   Socks5Parser p;
//   while (!p.done()) {
//     read exactly p.need() bytes into buf          (on failure: fail(p.read_error(err)))
//     auto step = p.feed({buf, p.need()});
//     if (!step.reply.empty()) write step.reply;    (on failure and step.reply_must_succeed:
//                                                    fail(p.reply_error(err)); else ignore)
//     if (step.error) fail(*step.error);
//   }
//   target = p.target();
//
// Or from whatever bytes have been read: feed_some() takes the complete items
// there, and the driver keeps the rest for the next call.
//
// It never takes a byte after DST.PORT, so whatever the client sent behind
// the request is left to the driver (the start of the first flight). "early eof" is the {err} of a stream that
// ends before an exact read is complete.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bypass/proxy/refusal.hpp"
#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

namespace socks_reply {
inline constexpr std::array<std::uint8_t, 2> method_accepted{0x05, 0x00};
inline constexpr std::array<std::uint8_t, 2> no_acceptable_method{0x05, 0xFF};
// Written once the outgoing connection is open.
inline constexpr std::array<std::uint8_t, 10> granted{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}  // namespace socks_reply

// What to do after feeding one exact read.
struct SocksStep {
  std::span<const std::uint8_t> reply;  // bytes to write now, completely (empty: none)
  bool reply_must_succeed = false;      // a write error ends the handshake with reply_error()
  std::optional<std::string> error;     // after the reply, the handshake ends with this text
};

// Threads: one connection task; no sockets, no clocks.
class Socks5Parser {
 public:
  enum class Stage { greeting, methods, request, ipv4, host_len, host, ipv6, port, done, failed };

  // Bytes the next exact read must deliver; 0 once done or failed. At most 255.
  std::size_t need() const { return need_; }
  bool done() const { return stage_ == Stage::done || stage_ == Stage::failed; }
  bool succeeded() const { return stage_ == Stage::done; }
  Stage stage() const { return stage_; }

  // Feed exactly need() bytes (fewer or more is a caller bug and fails the handshake).
  SocksStep feed(std::span<const std::uint8_t> bytes);

  // Feeds whole items from the front of `bytes` while they are complete,
  // stopping after a step that replies or fails; `used` bytes were fed, the
  // rest is for the next call, with whatever arrives behind it.
  struct Fed {
    std::size_t used = 0;
    SocksStep step;
  };
  Fed feed_some(std::span<const std::uint8_t> bytes);

  // The error text when the exact read for the current stage failed with `io_error`.
  std::string read_error(std::string_view io_error) const;
  // The error text when writing the method reply (05 00) failed.
  static std::string reply_error(std::string_view io_error);

  // The result; `http` is false. Valid once succeeded().
  const ConnectTarget& target() const { return target_; }

 private:
  SocksStep fail(std::string text);
  // Fails with the reply that tells the client why.
  SocksStep refuse(FailedStep why, std::string text);
  SocksStep feed_methods(std::span<const std::uint8_t> methods);

  Stage stage_ = Stage::greeting;
  std::size_t need_ = 2;
  ConnectTarget target_;
};

// RFC 5952 text of an IPv6 address (lower case, longest zero run compressed,
// dotted tail for IPv4-mapped addresses), without brackets.
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace halvane::proxy
