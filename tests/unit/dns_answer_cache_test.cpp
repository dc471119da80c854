/*
 * Checks a cache of DNS answers that is bounded by entry count and gives each entry an expiry
 * time. The current time is an argument of find, so the tests move the clock without sleeping.
 */
#include <gtest/gtest.h>

#include "bypass/dns/answer_cache.hpp"

namespace halvane::dns {
namespace {

using namespace std::chrono_literals;
using Clock = AnswerCache::Clock;

AnswerCache::Entry entry(const char* ip) {
  auto t = std::make_shared<TypeAnswer>();
  t->kind = TypeAnswer::Kind::addresses;
  t->addresses.push_back(boost::asio::ip::make_address(ip));
  return t;
}

std::string show(const AnswerCache::Entry& e) { return e ? e->addresses.at(0).to_string() : "miss"; }

TEST(dns_answer_cache, expires_with_ttl_and_drops_least_recently_used) {
  const auto t0 = Clock::time_point{} + 1000s;
  AnswerCache cache(2);
  cache.insert("a", entry("10.0.0.1"), t0 + 10s);
  cache.insert("b", entry("10.0.0.2"), t0 + 20s);
  EXPECT_EQ(show(cache.find("a", t0)), "10.0.0.1");  // a is now the most recent
  // The cache is full at two, and the lookup of a left b as the least recently used, so b goes.
  cache.insert("c", entry("10.0.0.3"), t0 + 30s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(show(cache.find("b", t0)), "miss");
  EXPECT_EQ(show(cache.find("c", t0)), "10.0.0.3");

  EXPECT_EQ(show(cache.find("a", t0 + 9s)), "10.0.0.1");
  // The expiry instant itself already counts as expired.
  EXPECT_EQ(show(cache.find("a", t0 + 10s)), "miss");
  EXPECT_EQ(cache.size(), 1u) << "an expired entry is dropped when met";

  cache.insert("c", entry("10.0.0.4"), t0 + 40s);  // replaces, does not grow
  EXPECT_EQ(cache.size(), 1u);
  // 35 s is past the old expiry of 30 s, so the replacement brought its own time as well.
  EXPECT_EQ(show(cache.find("c", t0 + 35s)), "10.0.0.4");
}

TEST(dns_answer_cache, holds_its_capacity) {
  const auto t0 = Clock::time_point{} + 1000s;
  AnswerCache cache(8192);
  for (int i = 0; i < 10000; ++i) cache.insert("n" + std::to_string(i), entry("10.0.0.1"), t0 + 60s);
  EXPECT_EQ(cache.size(), 8192u);
  // 10000 - 8192 = 1808 entries were pushed out, n0 to n1807, so n1808 is the oldest left.
  EXPECT_EQ(show(cache.find("n1807", t0)), "miss");
  EXPECT_EQ(show(cache.find("n1808", t0)), "10.0.0.1");
  EXPECT_EQ(show(cache.find("n9999", t0)), "10.0.0.1");
}

}  // namespace
}  // namespace halvane::dns
