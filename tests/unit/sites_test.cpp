// What "auto" remembers per site and in which order it tries: the pure table,
// its file codec, the file itself in a private folder, and the cuts of the
// strategies it tries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bypass/hello/hello.hpp"
#include "bypass/sites/sites.hpp"
#include "support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::hello::SplitStrategy;
using halvane::sites::decode_sites;
using halvane::sites::encode_sites;
using halvane::sites::Site;
using halvane::sites::SiteMemory;
using halvane::sites::SiteTable;

std::string names(const std::vector<SplitStrategy>& order) {
  std::string out;
  for (auto s : order) out += (out.empty() ? "" : " ") + std::string(halvane::hello::to_string(s));
  return out;
}

TEST(strategy, every_text_reads_back_and_nothing_else_is_taken) {
  for (auto name : halvane::hello::strategy_names()) {
    const auto s = halvane::hello::parse_strategy(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(halvane::hello::to_string(*s), name);
  }
  EXPECT_EQ(halvane::hello::strategy_names().size(), 8u);
  for (std::string_view bad : {"Auto", "OOB", "oob ", "disorder\n", "", "automatic", "out-of-band"})
    EXPECT_FALSE(halvane::hello::parse_strategy(bad)) << bad;
}

TEST(strategy, auto_order_puts_the_remembered_one_first_once) {
  struct Case {
    std::optional<SplitStrategy> remembered;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "sni-middle tls-record oob disorder decoy sni-start"},
      {SplitStrategy::sni_middle, "sni-middle tls-record oob disorder decoy sni-start"},
      {SplitStrategy::oob, "oob sni-middle tls-record disorder decoy sni-start"},
      {SplitStrategy::sni_start, "sni-start sni-middle tls-record oob disorder decoy"},
      {SplitStrategy::disorder, "disorder sni-middle tls-record oob decoy sni-start"},
      {SplitStrategy::decoy, "decoy sni-middle tls-record oob disorder sni-start"},
      // Never searched, so never tried when a hand-edited file names them.
      {SplitStrategy::fixed, "sni-middle tls-record oob disorder decoy sni-start"},
      {SplitStrategy::automatic, "sni-middle tls-record oob disorder decoy sni-start"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(halvane::hello::auto_order(c.remembered)), c.want)
        << (c.remembered ? halvane::hello::to_string(*c.remembered) : "none");
}

// "oob" and "disorder" cut where "sni-middle" does; without a name, after 2.
TEST(strategy, the_new_strategies_cut_where_sni_middle_cuts) {
  using halvane::test::client_hello;
  struct Case {
    std::string_view name;
    halvane::test::Bytes data;
    std::optional<std::size_t> want;
  };
  const auto a = client_hello("a"), mid = client_hello("www.example.com"),
             long_name = client_hello(std::string(200, 'x'));
  const Case cases[] = {
      {"one-letter name", a.bytes, a.sni_offset},
      {"usual name", mid.bytes, mid.sni_offset + 7},
      {"200-letter name", long_name.bytes, long_name.sni_offset + 100},
      {"plain data", halvane::test::bytes("GET / HTTP/1.1\r\n"), 2},
      {"two bytes", {0x16, 0x03}, std::nullopt},
  };
  for (auto s : {SplitStrategy::oob, SplitStrategy::disorder, SplitStrategy::automatic})
    for (const auto& c : cases)
      EXPECT_EQ(halvane::hello::split_offset(c.data, s), c.want) << halvane::hello::to_string(s) << ": " << c.name;
}

TEST(site_table, success_block_and_forget) {
  SiteTable t;
  t.succeeded("a.test", SplitStrategy::oob, 100);
  t.succeeded("b.test", SplitStrategy::sni_middle, 200);
  ASSERT_EQ(t.sites().size(), 2u);
  EXPECT_EQ(t.sites()[0], (Site{"b.test", SplitStrategy::sni_middle, 200, 0}));  // most recent first
  EXPECT_EQ(t.strategy_for("a.test"), SplitStrategy::oob);
  EXPECT_EQ(t.strategy_for("c.test"), std::nullopt);

  // Blocked once: kept, marked; a success in between resets the count.
  EXPECT_FALSE(t.blocked("a.test"));
  EXPECT_EQ(t.sites()[1].blocked, 1u);
  t.succeeded("a.test", SplitStrategy::oob, 300);
  EXPECT_EQ(t.sites()[0], (Site{"a.test", SplitStrategy::oob, 300, 0}));
  EXPECT_FALSE(t.blocked("a.test"));
  EXPECT_TRUE(t.blocked("a.test"));  // twice in a row: forgotten
  EXPECT_EQ(t.strategy_for("a.test"), std::nullopt);
  EXPECT_FALSE(t.blocked("a.test"));  // nothing left to block

  // Another strategy that got through replaces the remembered one.
  t.succeeded("b.test", SplitStrategy::disorder, 400);
  EXPECT_EQ(t.strategy_for("b.test"), SplitStrategy::disorder);
  EXPECT_EQ(t.sites().size(), 1u);
  EXPECT_TRUE(t.forget("b.test"));
  EXPECT_FALSE(t.forget("b.test"));
  EXPECT_TRUE(t.sites().empty());
}

TEST(site_table, keeps_the_thousand_most_recently_successful) {
  SiteTable t;
  for (int i = 0; i < 1000; ++i) t.succeeded("s" + std::to_string(i), SplitStrategy::oob, 1000 + i);
  t.succeeded("s0", SplitStrategy::oob, 5000);  // s0 used again: s1 is now the oldest
  t.succeeded("new", SplitStrategy::oob, 6000);
  EXPECT_EQ(t.sites().size(), SiteTable::capacity);
  EXPECT_TRUE(t.strategy_for("s0"));
  EXPECT_FALSE(t.strategy_for("s1"));
  EXPECT_TRUE(t.strategy_for("s2"));
  EXPECT_EQ(t.sites().front().name, "new");

  // A list read from a file is held to the same rules.
  std::vector<Site> read{{"x", SplitStrategy::oob, 1, 0}, {"x", SplitStrategy::disorder, 2, 0}};
  for (int i = 0; i < 1200; ++i) read.push_back({"r" + std::to_string(i), SplitStrategy::oob, 3, 0});
  const auto from = SiteTable::from(read);
  EXPECT_EQ(from.sites().size(), SiteTable::capacity);
  EXPECT_EQ(from.strategy_for("x"), SplitStrategy::oob);
}

TEST(site_key, lowercases_ascii_letters_only) {
  EXPECT_EQ(halvane::sites::site_key("WWW.Example.COM"), "www.example.com");
  EXPECT_EQ(halvane::sites::site_key("a-1_Z.\xC3\x89"), "a-1_z.\xC3\x89");
}

TEST(site_codec, round_trip) {
  const std::vector<Site> sites{{"a.test", SplitStrategy::oob, 1766300000000, 0},
                                {"b.test", SplitStrategy::sni_start, std::nullopt, 1},
                                {std::string(253, 'n'), SplitStrategy::tls_record, 18446744073709551615u, 0}};
  const auto text = encode_sites(sites);
  auto back = decode_sites(text);
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, sites);
  EXPECT_EQ(decode_sites(encode_sites({}))->size(), 0u);
}

// The written form keeps the documented key order; files written earlier,
// with the keys sorted, still read.
TEST(site_codec, written_form_and_an_earlier_one) {
  EXPECT_EQ(encode_sites({{"b.test", SplitStrategy::sni_start, std::nullopt, 1}}),
            R"({"version":1,"sites":[{"site":"b.test","strategy":"sni-start","lastSuccess":null,"blocked":1}]})"
            "\n");
  auto back =
      decode_sites(R"({"sites":[{"blocked":1,"lastSuccess":null,"site":"b.test","strategy":"sni-start"}],"version":1})"
                   "\n");
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, (std::vector<Site>{{"b.test", SplitStrategy::sni_start, std::nullopt, 1}}));
}

TEST(site_codec, refuses_what_it_did_not_write) {
  auto entry = [](std::string inner) { return R"({"version":1,"sites":[)" + inner + "]}"; };
  const std::string ok_entry = R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0})";
  ASSERT_TRUE(decode_sites(entry(ok_entry)));
  const std::string cases[] = {
      "",
      "not json",
      R"({"version":1,"sites":[)",
      R"([])",
      R"({"version":2,"sites":[]})",
      R"({"version":"1","sites":[]})",
      R"({"version":1})",
      R"({"version":1,"sites":{}})",
      R"({"version":1,"sites":[],"more":0})",
      entry("1"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"x":1})"),
      entry(R"({"site":"A.test","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"a test","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":")" + std::string(254, 'n') + R"(","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"auto","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"OOB","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":-5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5.5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":2})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":false})"),
      entry(R"({"site":7,"strategy":"oob","lastSuccess":5,"blocked":0})"),
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_sites(c)) << c;
  std::string many;
  for (int i = 0; i <= 1000; ++i) many += (i ? "," : "") + ok_entry;
  EXPECT_FALSE(decode_sites(entry(many)));
}

class SiteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-sites-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir / "halvane" / "sites.json";
    fs::create_directories(file.parent_path());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Names in the folder other than the file itself.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("sites.json.corrupt-")) out.push_back(e.path());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir, file;
};

TEST_F(SiteFile, what_is_saved_is_read_by_the_next_process) {
  {
    SiteMemory m(file);
    EXPECT_EQ(m.size(), 0u);
    m.succeeded("a.test", SplitStrategy::oob, 10);
    m.succeeded("b.test", SplitStrategy::disorder, 20);
    EXPECT_FALSE(m.blocked("a.test"));
    m.save();
  }
  EXPECT_TRUE(set_aside().empty());
  SiteMemory again(file);
  EXPECT_EQ(again.sites(),
            (std::vector<Site>{{"b.test", SplitStrategy::disorder, 20, 0}, {"a.test", SplitStrategy::oob, 10, 1}}));
  again.forget("B.TEST");
  again.save();
  EXPECT_EQ(SiteMemory(file).sites(), (std::vector<Site>{{"a.test", SplitStrategy::oob, 10, 1}}));
  again.forget(std::nullopt);
  again.save();
  EXPECT_EQ(SiteMemory(file).size(), 0u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(SiteFile, an_unusable_file_counts_as_empty_and_is_set_aside) {
  struct Case {
    std::string_view name;
    std::function<void()> make;
    bool kept_as_file;  // its bytes are still there to read
  };
  const std::string garbage = "{\"version\":1,\"sites\":[{\"site\":";
  const Case cases[] = {
      {"truncated", [&] { std::ofstream(file) << garbage; }, true},
      {"too large", [&] { std::ofstream(file) << std::string(halvane::sites::max_file_size + 1, ' '); }, true},
      {"a directory", [&] { fs::create_directory(file); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
      {"a symlink to a good file",
       [&] {
         std::ofstream(dir / "elsewhere") << encode_sites({{"a.test", SplitStrategy::oob, 1, 0}});
         fs::create_symlink(dir / "elsewhere", file);
       },
       false},
  };
  for (const auto& c : cases) {
    c.make();
    SiteMemory m(file);
    EXPECT_EQ(m.size(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << c.name;
    if (c.name == "truncated") {
      EXPECT_EQ(read(aside[0]), garbage);
    }
    if (c.kept_as_file) {
      EXPECT_TRUE(fs::is_regular_file(aside[0])) << c.name;
    }
    m.succeeded("b.test", SplitStrategy::oob, 5);
    m.save();
    EXPECT_EQ(SiteMemory(file).size(), 1u) << c.name;
    fs::remove_all(aside[0]);
    fs::remove(file);
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));  // what the link named is untouched
}

TEST_F(SiteFile, no_file_is_an_empty_memory_and_nothing_is_set_aside) {
  SiteMemory m(file);
  EXPECT_EQ(m.size(), 0u);
  m.save();  // nothing changed: nothing written
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(set_aside().empty());
  SiteMemory none(std::nullopt);
  none.succeeded("a.test", SplitStrategy::oob, 1);
  none.save();
  EXPECT_EQ(none.size(), 1u);
}

}  // namespace
