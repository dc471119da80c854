// Pins in the site table and its file: what a pin may be, how it is kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "bypass/sites/sites.hpp"

namespace {

using namespace halvane::sites;
using halvane::hello::SplitStrategy;

TEST(parse_pin, table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"direct", "direct"}, {"oob", "oob"}, {"tls-record", "tls-record"}, {"fixed", "fixed"}, {"auto", "none"},
      {"Direct", "none"},   {"", "none"},
  };
  for (const auto& [text, want] : cases) {
    const auto pin = parse_pin(text);
    EXPECT_EQ(pin ? pin_text(*pin) : "none", want) << text;
  }
}

TEST(SiteTable, a_pinned_site_is_never_forgotten_nor_dropped) {
  SiteTable t;
  ASSERT_TRUE(t.pin("kept.test", Pin{false, SplitStrategy::oob}));
  ASSERT_EQ(t.sites().size(), 1u);
  EXPECT_EQ(t.sites()[0].strategy, SplitStrategy::oob);
  EXPECT_FALSE(t.sites()[0].lastSuccessMs) << "pinned, never reached";
  EXPECT_FALSE(t.blocked("kept.test"));
  EXPECT_FALSE(t.blocked("kept.test"));
  ASSERT_EQ(t.sites().size(), 1u);
  // A full table makes room from its unpinned sites.
  for (std::size_t i = 0; i < SiteTable::capacity + 5; ++i)
    t.succeeded("s" + std::to_string(i) + ".test", SplitStrategy::sni_middle, 1000 + i, std::chrono::milliseconds(1));
  EXPECT_EQ(t.sites().size(), SiteTable::capacity);
  ASSERT_TRUE(t.find("kept.test"));
  EXPECT_EQ(t.find("kept.test")->pin, (Pin{false, SplitStrategy::oob}));
  // Cleared, it is an ordinary site again.
  ASSERT_TRUE(t.pin("kept.test", std::nullopt));
  EXPECT_FALSE(t.find("kept.test")->pin);
  EXPECT_FALSE(t.pin("Not A Key", Pin{true}));
}

TEST(site_file, pins_read_back_and_bad_ones_are_refused) {
  std::vector<Site> sites{{"a.test", SplitStrategy::oob, 5, 0},
                          {"b.test", SplitStrategy::sni_middle, std::nullopt, 0, std::nullopt, Pin{true}},
                          {"c.test", SplitStrategy::tls_record, 4, 1, 2000, Pin{false, SplitStrategy::tls_record}}};
  const auto text = encode_sites(sites);
  EXPECT_EQ(text.find("\"pin\":\"direct\"") != std::string::npos, true) << text;
  auto back = decode_sites(text);
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, sites);
  EXPECT_EQ(site_json(sites[1])["pin"], "direct");
  EXPECT_TRUE(site_json(sites[0])["pin"].is_null());
  for (std::string_view pin : {R"("auto")", "1", "null", R"("DIRECT")"}) {
    const std::string bad = R"({"version":1,"sites":[{"site":"a.test","strategy":"oob","lastSuccess":null,)"
                            R"("blocked":0,"pin":)" +
                            std::string(pin) + "}]}";
    EXPECT_EQ(decode_sites(bad).error_text(), "bad pin") << pin;
  }
}

}  // namespace
