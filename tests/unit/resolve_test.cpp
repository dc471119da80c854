// Which address a target host turns into, with a recording DNS-over-HTTPS
// client standing in for the network. No query leaves the machine.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "bypass/dns/resolve.hpp"
#include "support/run_sync.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using halvane::result;

// Gives the same prepared answer to each lookup and notes the host asked for, so a test can check
// the result and also whether, and how often, the client was used.
class RecordingClient : public halvane::dns::DohClient {
 public:
  explicit RecordingClient(result<std::vector<asio::ip::address>> answer) : answer_(std::move(answer)) {}
  // The host is taken by value so that the coroutine frame owns it while suspended. The body runs
  // only once awaited, so asked grows then and not at the call. The answer is copied out and stays
  // ready for another lookup.
  asio::awaitable<result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    asked.push_back(std::move(host));
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  result<std::vector<asio::ip::address>> answer_;
};

// Puts success and failure into one comparable string. The endpoint's own output sets IPv6
// addresses in brackets, which keeps the port apart from the address.
std::string describe(const result<asio::ip::tcp::endpoint>& r) {
  std::ostringstream os;
  if (r)
    os << *r;
  else
    os << "error: " << r.error_text();
  return os.str();
}

class Resolve : public ::testing::Test {
 protected:
  std::string resolve(std::string host, std::uint16_t port, std::shared_ptr<halvane::dns::DohClient> client) {
    return describe(run_sync(rt.executor(), halvane::dns::resolve(std::move(host), port, client, rt.executor())));
  }
  halvane::Runtime rt{2, 2};
};

TEST_F(Resolve, ip_literals_are_never_looked_up) {
  // The prepared answer is a failure, so a stray lookup would spoil the returned text as well as
  // fill asked.
  auto client = std::make_shared<RecordingClient>(halvane::fail("must not be asked"));
  EXPECT_EQ(resolve("192.0.2.7", 443, client), "192.0.2.7:443");
  EXPECT_EQ(resolve("2001:db8::1", 8443, client), "[2001:db8::1]:8443");
  // An IPv4-mapped address stays IPv6 and is not unwrapped to 10.0.0.1.
  EXPECT_EQ(resolve("::ffff:10.0.0.1", 80, client), "[::ffff:10.0.0.1]:80");
  EXPECT_TRUE(client->asked.empty());
}

// The machine's own names stay on the machine, DNS over HTTPS or not.
TEST_F(Resolve, names_in_the_hosts_file_are_never_looked_up) {
  auto client = std::make_shared<RecordingClient>(halvane::fail("must not be asked"));
  EXPECT_EQ(resolve("localhost", 443, client), "127.0.0.1:443");
  EXPECT_EQ(resolve("LOCALHOST", 80, client), "127.0.0.1:80");
  EXPECT_TRUE(client->asked.empty());
}

TEST_F(Resolve, doh_answers) {
  auto v4a = make_address("192.0.2.1"), v4b = make_address("192.0.2.2");
  auto v6a = make_address("2001:db8::a"), v6b = make_address("2001:db8::b");
  struct Case {
    std::string_view name;
    result<std::vector<asio::ip::address>> answer;
    std::string want;
  };
  const Case cases[] = {
      {"first IPv4 even behind IPv6", std::vector{v6a, v4b, v6b, v4a}, "192.0.2.2:443"},
      {"only IPv6: the first", std::vector{v6b, v6a}, "[2001:db8::b]:443"},
      {"no address", std::vector<asio::ip::address>{}, "error: no address for example.test"},
      {"failure, no fall-back", halvane::fail("request timed out"),
       "error: DoH lookup for example.test failed: request timed out"},
  };
  for (const auto& c : cases) {
    // Each case gets a new client, so the check on asked proves exactly one lookup per resolve,
    // also when that lookup fails or finds no address.
    auto client = std::make_shared<RecordingClient>(c.answer);
    EXPECT_EQ(resolve("example.test", 443, client), c.want) << c.name;
    EXPECT_EQ(client->asked, std::vector<std::string>{"example.test"}) << c.name;
  }
}

// No parser sees a host with a NUL: neither the literal parser (which would
// stop at the NUL and connect to 127.0.0.1), nor a resolver.
TEST_F(Resolve, a_host_with_a_nul_is_refused_as_a_name_that_does_not_exist) {
  // The explicit length keeps the NUL: nine characters of address, the NUL and the x make 11.
  // Built from the bare literal, the string would end at the NUL and be a plain IP address.
  const std::string host("127.0.0.1\0x", 11);
  auto client = std::make_shared<RecordingClient>(std::vector{make_address("192.0.2.1")});
  EXPECT_EQ(resolve(host, 443, client), "error: DoH lookup for " + host + " failed: name does not exist");
  EXPECT_TRUE(client->asked.empty());
  // Without a client the same host is refused in the system resolver's wording. The message
  // carries the whole host, NUL included.
  EXPECT_EQ(resolve(host, 443, nullptr), "error: lookup for " + host + " failed: Name or service not known");
  EXPECT_EQ(resolve(std::string("::1\0", 4), 443, nullptr),
            "error: lookup for " + std::string("::1\0", 4) + " failed: Name or service not known");
}

// The first check needs a machine that maps localhost to 127.0.0.1. The second host has 18 bytes:
// nine for localhost, the NUL and eight for the rest.
TEST_F(Resolve, system_resolver) {
  // From /etc/hosts: no query leaves the machine.
  EXPECT_EQ(resolve("localhost", 8080, nullptr), "127.0.0.1:8080");
  // The C resolver would look up only "localhost" here.
  EXPECT_EQ(resolve(std::string("localhost\0.example", 18), 80, nullptr),
            "error: lookup for " + std::string("localhost\0.example", 18) + " failed: Name or service not known");
}

TEST(hosts_entries, names_and_their_addresses_in_file_order) {
  const std::string hosts =
      "# comment 10.0.0.9 web.lan\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost   # localhost 10.9.9.9\n"
      "10.0.0.1 Web.LAN web\n"
      "not-an-address web.lan\n"
      "10.0.0.2 web.lan\n"
      "fe80::1%lo printer.lan";
  struct Case {
    std::string_view name;
    std::string want;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1 ::1"},
      {"LOCALHOST", "127.0.0.1 ::1"},
      {"web.lan", "10.0.0.1 10.0.0.2"},
      {"web", "10.0.0.1"},
      {"printer.lan", "fe80::1%lo"},
      {"comment", ""},
      {"", ""},
      {"10.9.9.9", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& a : halvane::dns::hosts_entries(hosts, c.name)) got += (got.empty() ? "" : " ") + a.to_string();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(lookup_domain, the_domain_a_name_counts_against) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.b.example.com", "example.com"}, {"Example.COM.", "example.com"},
      {"www.bbc.co.uk", "bbc.co.uk"},     {"co.uk", "co.uk"},
      {"stall-1.test", "stall-1.test"},   {"localhost", "localhost"},
      {"x.abc.com", "x.abc.com"},         {".com", ".com"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(halvane::dns::lookup_domain(name), want) << name;
}

}  // namespace
