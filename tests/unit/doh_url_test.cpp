// The URL of a DNS-over-HTTPS server, and the well-known providers' addresses.
#include <gtest/gtest.h>

#include <string>

#include "bypass/dns/doh_client.hpp"
#include "bypass/records.hpp"

namespace {

using halvane::dns::parse_doh_url;

std::string describe(std::string_view url) {
  auto u = parse_doh_url(url);
  if (!u) return "error";
  return u->host + " " + std::to_string(u->port) + " " + u->path;
}

TEST(parse_doh_url, table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://dns.example", "dns.example 443 /dns-query"},
      {"https://dns.example/", "dns.example 443 /"},
      {"https://dns.example:8443/resolve", "dns.example 8443 /resolve"},
      {"https://192.0.2.1/dns-query", "192.0.2.1 443 /dns-query"},
      {"https://[2001:db8::1]:853/q", "2001:db8::1 853 /q"},
      {"http://dns.example/", "error"},
      {"https://", "error"},
      {"https://:443/", "error"},
      {"https://dns.example:/", "error"},
      {"https://dns.example:0/", "error"},
      {"https://dns.example:65536/", "error"},
      {"https://dns.example:44x/", "error"},
      {"https://[2001:db8::1/", "error"},
      {"https://[2001:db8::1]x/", "error"},
      {"https://user@dns.example/", "error"},
      {"https://dns.example/?dns=x", "error"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(describe(url), want) << url;
}

// Every default server is reached without a plain DNS lookup.
TEST(known_addresses, cover_the_default_list) {
  for (const auto& url : halvane::bypass::default_doh_servers()) {
    auto u = parse_doh_url(url);
    ASSERT_TRUE(u) << url;
    const auto found = halvane::dns::known_addresses(u->host, u->port);
    EXPECT_EQ(found.size(), 4u) << url;
    for (const auto& e : found) EXPECT_EQ(e.port(), 443) << url;
  }
  EXPECT_TRUE(halvane::dns::known_addresses("dns.example", 443).empty());
}

}  // namespace
