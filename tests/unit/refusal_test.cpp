// Which reply a client gets for each way its tunnel can fail, and the bytes of
// the SOCKS5 failure replies.
#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <string>

#include "bypass/proxy/refusal.hpp"

namespace {

using namespace halvane::proxy;

// Streams a Refusal so that one string comparison checks both the SOCKS code and the HTTP status,
// as in "socks 5 http 502".
std::string describe(const Refusal& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

TEST(refusal, each_failure_gets_the_reply_that_fits) {
  struct Case {
    std::string_view name;
    FailedStep step;
    int err;
    std::string want;
  };
  // The HTTP status is 502 in every row but one: a connect that ends in ETIMEDOUT gives 504. The
  // SOCKS code is finer, and errnos about the proxy's own machine, such as EMFILE, fall to the
  // general code 1.
  const Case cases[] = {
      {"bind or udp associate", FailedStep::command, 0, "socks 7 http 502"},
      {"unknown address type", FailedStep::address_type, 0, "socks 8 http 502"},
      {"name not utf-8", FailedStep::name, 0, "socks 4 http 502"},
      {"lookup failed", FailedStep::resolve, 0, "socks 4 http 502"},
      {"refused", FailedStep::connect, ECONNREFUSED, "socks 5 http 502"},
      {"no route to the network", FailedStep::connect, ENETUNREACH, "socks 3 http 502"},
      {"network down", FailedStep::connect, ENETDOWN, "socks 3 http 502"},
      {"no route to the host", FailedStep::connect, EHOSTUNREACH, "socks 4 http 502"},
      {"host down", FailedStep::connect, EHOSTDOWN, "socks 4 http 502"},
      {"no answer in time", FailedStep::connect, ETIMEDOUT, "socks 6 http 504"},
      {"forbidden by a rule", FailedStep::connect, EACCES, "socks 2 http 502"},
      {"not permitted", FailedStep::connect, EPERM, "socks 2 http 502"},
      {"no IPv6 here", FailedStep::connect, EAFNOSUPPORT, "socks 8 http 502"},
      {"out of descriptors", FailedStep::connect, EMFILE, "socks 1 http 502"},
      {"out of ports", FailedStep::connect, EADDRNOTAVAIL, "socks 1 http 502"},
      {"the proxy's own set-up", FailedStep::local, ENOMEM, "socks 1 http 502"},
      // The step decides before the errno: only a connect reads it.
      {"a timeout outside the connect", FailedStep::local, ETIMEDOUT, "socks 1 http 502"},
      {"a refusal outside the connect", FailedStep::resolve, ECONNREFUSED, "socks 4 http 502"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(refusal(c.step, c.err)), c.want) << c.name;
}

// The int cast matters because a uint8_t would be streamed as a character. setw holds for one
// output only, so it is set again for each byte: 5 becomes "05".
std::string hex(std::span<const std::uint8_t> b) {
  std::ostringstream os;
  for (auto c : b) os << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return os.str();
}

TEST(refusal, wire_forms) {
  for (std::uint8_t rep = 1; rep <= 8; ++rep)
    EXPECT_EQ(hex(socks_failure(rep)), "050" + std::to_string(rep) + "0001000000000000") << int(rep);
  // A code outside the table is never written as success.
  EXPECT_EQ(hex(socks_failure(0)), "05010001000000000000");
  // Code 0 would mean success and 9 lies past the last known code; both come out as 1.
  EXPECT_EQ(hex(socks_failure(9)), "05010001000000000000");

  // The zero Content-Length tells the client that the reply ends at the blank line, so it need not
  // wait for a body.
  EXPECT_EQ(http_failure(refusal(FailedStep::connect, ECONNREFUSED)),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(http_failure(refusal(FailedStep::connect, ETIMEDOUT)),
            "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
