// What the stack says to the engine, and how it reads the answer.
#include "launcher/netstack/socks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace halvane::launcher;
using packet::Bytes;

TEST(socks, requests_carry_the_name_or_the_address) {
  struct Case {
    std::string name, address;
    std::optional<std::string> host;
    Bytes want;
  };
  const Case cases[] = {
      {"name", "198.18.1.0", "a.test", {5, 1, 0, 5, 1, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0x01, 0xbb}},
      {"IPv4", "10.7.0.1", std::nullopt, {5, 1, 0, 5, 1, 0, 1, 10, 7, 0, 1, 0x01, 0xbb}},
      {"IPv6", "fd00:7::1", std::nullopt, {5, 1, 0, 5, 1, 0, 4, 0xfd, 0, 0, 7,    0,   0,
                                           0, 0, 0, 0, 0, 0, 0, 0,    0, 1, 0x01, 0xbb}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(socks::connect_request(*packet::address_from_string(c.address), c.host, 443), c.want) << c.name;
}

std::string describe(const halvane::result<std::optional<std::size_t>>& r) {
  if (!r) return "error: " + r.error_text();
  return *r ? "reply of " + std::to_string(**r) : "more";
}

TEST(socks, reply_table) {
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"nothing yet", {}, "more"},
      {"method only", {5, 0}, "more"},
      {"half a reply", {5, 0, 5, 0, 0, 1, 127, 0}, "more"},
      {"IPv4 reply", {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "reply of 12"},
      {"first bytes of the tunnel follow", {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 'S', 'M'}, "reply of 12"},
      {"IPv6 reply", {5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "reply of 24"},
      {"name reply", {5, 0, 5, 0, 0, 3, 1, 'x', 0, 0}, "reply of 10"},
      {"refused", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "error: SOCKS connect: connection refused"},
      {"host unreachable", {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}, "error: SOCKS connect: host unreachable"},
      {"unknown code", {5, 0, 5, 42, 0, 1}, "more"},
      {"unknown code, whole", {5, 0, 5, 42, 0, 1, 0}, "error: SOCKS connect: unknown code 42"},
      {"method refused", {5, 0xff}, "error: SOCKS reply: the engine accepts no method without authentication"},
      {"not SOCKS5", {'H', 'T'}, "error: SOCKS reply: version 72"},
      {"odd address type", {5, 0, 5, 0, 0, 9, 0}, "error: SOCKS reply: address type 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(socks::parse_reply(c.in)), c.want) << c.name;
}

}  // namespace
