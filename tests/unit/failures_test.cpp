// Failure texts read as steps and causes, and the log that keeps the latest.
#include "bypass/failures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using halvane::bypass::classify_failure;
using halvane::bypass::FailureLog;

// "step cause site port strategy", "-" for what is absent.
std::string describe(std::string_view text, std::string_view strategy = "sni-middle") {
  const auto f = classify_failure(text, strategy);
  return f.step + " " + f.cause + " " + f.site.value_or("-") + " " + (f.port ? std::to_string(*f.port) : "-") + " " +
         f.strategy.value_or("-");
}

TEST(classify_failure, table) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"DoH lookup for Example.COM failed: no name server could be reached", "resolve dns example.com - -"},
      {"DoH lookup for a.test failed: every DNS-over-HTTPS server failed: x: request timed out; y: TLS: bad",
       "resolve dns a.test - -"},
      {"lookup for b.test failed: Temporary failure in name resolution", "resolve dns b.test - -"},
      {"no address for c.test", "resolve dns c.test - -"},
      {"connect to d.test (10.0.0.1:443) failed: Connection refused", "connect refused d.test 443 -"},
      {"connect to e.test ([2001:db8::1]:8443) failed: Connection timed out", "connect timeout e.test 8443 -"},
      {"connect to f.test (10.0.0.2:80) failed: Network is unreachable", "connect unreachable f.test 80 -"},
      {"connect to g.test (10.0.0.3:80) failed: No route to host", "connect unreachable g.test 80 -"},
      {"connect to h.test (10.0.0.4:80) failed: Too many open files", "connect other h.test 80 -"},
      {"i.test: reset right after the ClientHello", "hello reset i.test - sni-middle"},
      {"j.test: no answer to the ClientHello within 10000 ms", "hello timeout j.test - sni-middle"},
      {"k.test: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, sni-start)",
       "hello blocked k.test - sni-start"},
      {"write tail failed: Broken pipe", "hello reset - - sni-middle"},
      {"relay failed: Connection reset by peer", "relay reset - - sni-middle"},
      {"relay failed: Bad file descriptor", "relay other - - sni-middle"},
      {"handshake timed out", "request timeout - - -"},
      {"only CONNECT is supported, got GET", "request other - - -"},
      {"unsupported socks command 2", "request other - - -"},
      {"cannot register connection: Too many open files", "accept other - - -"},
      // A host that looks like a step's words is still only a host.
      {"DoH lookup for relay failed: x failed: y", "resolve dns relay - -"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.want) << c.text;
}

TEST(classify_failure, auto_tries_in_order) {
  const auto f = classify_failure("k.test: blocked with every strategy (tried oob, sni-middle)", "auto");
  ASSERT_EQ(f.tries.size(), 2u);
  EXPECT_EQ(f.tries[0].strategy, "oob");
  EXPECT_EQ(f.tries[1].strategy, "sni-middle");
  EXPECT_EQ(f.tries[1].outcome, "blocked");
  EXPECT_EQ(nlohmann::json(halvane::bypass::failure_json(f))["tries"][0],
            nlohmann::json({{"strategy", "oob"}, {"outcome", "blocked"}, {"ms", nullptr}}));
}

TEST(FailureLog, keeps_the_latest_hundred_newest_first_and_counts_sites) {
  FailureLog log;
  for (int i = 0; i < 150; ++i) log.add("no address for s" + std::to_string(i % 120) + ".test", "auto", 1000 + i);
  const auto recent = log.recent();
  ASSERT_EQ(recent.size(), FailureLog::capacity);
  EXPECT_EQ(recent.front().time, 1149u);
  EXPECT_EQ(recent.back().time, 1050u);
  EXPECT_EQ(log.latest()->reason, "no address for s29.test");
  EXPECT_EQ(log.failed_sites(), 120u);

  log.reached("S1.test");
  log.reached("s1.test");
  log.reached("s2.test");
  EXPECT_EQ(log.ok_sites(), 2u);

  log.clear();
  EXPECT_TRUE(log.recent().empty());
  EXPECT_FALSE(log.latest());
  EXPECT_EQ(log.ok_sites() + log.failed_sites(), 0u);
}

}  // namespace
