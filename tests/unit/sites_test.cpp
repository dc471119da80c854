// What "auto" remembers per site and in which order it tries: the rule for a
// site's name, the pure table, how long a slow server is waited for, its file
// codec, the merge of two engines' tables, the file itself in a private
// folder and how often it is written, and the cuts of the strategies it tries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bypass/hello/hello.hpp"
#include "bypass/sites/search.hpp"
#include "bypass/sites/sites.hpp"
#include "support/servers.hpp"

// A failing comparison shows the records.
namespace halvane::sites {
void PrintTo(const Site& s, std::ostream* os) { *os << site_json(s).dump(); }
}  // namespace halvane::sites

namespace {

namespace fs = std::filesystem;
using halvane::hello::SplitStrategy;
using halvane::sites::decode_sites;
using halvane::sites::encode_sites;
using halvane::sites::Site;
using halvane::sites::SiteMemory;
using halvane::sites::SiteTable;
using namespace std::chrono_literals;

constexpr auto quick = 5ms;  // a server that answers at once

// Joins the names with single spaces, so that an order of strategies can be compared as one
// string. The separator is left out while the result is still empty.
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
  EXPECT_EQ(halvane::hello::strategy_names().size(), 10u);
  for (std::string_view bad : {"Auto", "OOB", "oob ", "disorder\n", "", "automatic", "out-of-band"})
    EXPECT_FALSE(halvane::hello::parse_strategy(bad)) << bad;
}

TEST(search, order_puts_the_remembered_one_first_once) {
  struct Case {
    std::optional<SplitStrategy> remembered;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "sni-middle tls-record oob disorder decoy decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::sni_middle, "sni-middle tls-record oob disorder decoy decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::oob, "oob sni-middle tls-record disorder decoy decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::sni_start, "sni-start sni-middle tls-record oob disorder decoy decoy-md5 decoy-ttl"},
      {SplitStrategy::disorder, "disorder sni-middle tls-record oob decoy decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::decoy, "decoy sni-middle tls-record oob disorder decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::decoy_md5, "decoy-md5 sni-middle tls-record oob disorder decoy decoy-ttl sni-start"},
      // Never searched, so never tried when a hand-edited file names them.
      {SplitStrategy::fixed, "sni-middle tls-record oob disorder decoy decoy-md5 decoy-ttl sni-start"},
      {SplitStrategy::automatic, "sni-middle tls-record oob disorder decoy decoy-md5 decoy-ttl sni-start"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(halvane::sites::search_order(c.remembered)), c.want)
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
  // The helper returns the offset of the name along with the bytes, so the expected cuts follow
  // the built message and need no fixed positions.
  const auto a = client_hello("a"), mid = client_hello("www.example.com"),
             long_name = client_hello(std::string(200, 'x'));
  // The cut is the name's offset plus half its length, rounded down: 15 letters give 7, 200 give
  // 100, and one letter gives 0, which cuts right before the name. Two bytes get no cut, because
  // one after the second byte would leave nothing behind it.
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
  t.succeeded("a.test", SplitStrategy::oob, 100, quick);
  t.succeeded("b.test", SplitStrategy::sni_middle, 200, quick);
  ASSERT_EQ(t.sites().size(), 2u);
  EXPECT_EQ(t.sites()[0], (Site{"b.test", SplitStrategy::sni_middle, 200, 0}));  // most recent first
  EXPECT_EQ(t.strategy_for("a.test"), SplitStrategy::oob);
  EXPECT_EQ(t.strategy_for("c.test"), std::nullopt);

  // Blocked once: kept, marked; a success in between resets the count.
  EXPECT_FALSE(t.blocked("a.test"));
  EXPECT_EQ(t.sites()[1].blocked, 1u);
  t.succeeded("a.test", SplitStrategy::oob, 300, quick);
  EXPECT_EQ(t.sites()[0], (Site{"a.test", SplitStrategy::oob, 300, 0}));
  EXPECT_FALSE(t.blocked("a.test"));
  EXPECT_TRUE(t.blocked("a.test"));  // twice in a row: forgotten
  EXPECT_EQ(t.strategy_for("a.test"), std::nullopt);
  EXPECT_FALSE(t.blocked("a.test"));  // nothing left to block

  // Another strategy that got through replaces the remembered one.
  t.succeeded("b.test", SplitStrategy::disorder, 400, quick);
  EXPECT_EQ(t.strategy_for("b.test"), SplitStrategy::disorder);
  EXPECT_EQ(t.sites().size(), 1u);
  EXPECT_TRUE(t.forget("b.test"));
  EXPECT_FALSE(t.forget("b.test"));
  EXPECT_TRUE(t.sites().empty());

  // How long the server needed goes on with the record: through a block and
  // a new strategy.
  t.succeeded("slow.test", SplitStrategy::sni_start, 500, 2000ms);
  EXPECT_FALSE(t.blocked("slow.test"));
  t.succeeded("slow.test", SplitStrategy::oob, 600, 1800ms);
  EXPECT_EQ(t.sites()[0], (Site{"slow.test", SplitStrategy::oob, 600, 0, 1800}));
}

TEST(site_table, keeps_the_thousand_most_recently_successful) {
  SiteTable t;
  for (int i = 0; i < 1000; ++i) t.succeeded("s" + std::to_string(i), SplitStrategy::oob, 1000 + i, quick);
  t.succeeded("s0", SplitStrategy::oob, 5000, quick);  // s0 used again: s1 is now the oldest
  t.succeeded("new", SplitStrategy::oob, 6000, quick);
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

// One rule for a site's name: what the table takes, the file keeps and the
// reader accepts.
struct NameCase {
  std::string_view why;
  std::string name;
  std::optional<std::string> key;  // none: never remembered
  std::string text;                // how an error text shows it
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases{
      {"usual", "www.example.com", "www.example.com", "www.example.com"},
      {"letters lowercased, nothing else", "WWW.Ex-1_Z.COM", "www.ex-1_z.com", "www.ex-1_z.com"},
      {"one byte", "a", "a", "a"},
      {"253 bytes", std::string(253, 'n'), std::string(253, 'n'), std::string(253, 'n')},
      {"every visible byte but letters", "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~",
       "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~", "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~"},
      {"empty", "", std::nullopt, ""},
      {"254 bytes", std::string(254, 'N'), std::nullopt, std::string(253, 'n') + "..."},
      {"not UTF-8", "\xff\xfe.example", std::nullopt, "\\xff\\xfe.example"},
      {"UTF-8 beyond ASCII", "caf\xC3\xA9.test", std::nullopt, "caf\\xc3\\xa9.test"},
      {"a space", "a test", std::nullopt, "a\\x20test"},
      {"a control byte", "a\nB\x01", std::nullopt, "a\\x0ab\\x01"},
      {"a NUL", std::string("a\0b", 3), std::nullopt, "a\\x00b"},
      {"DEL", "a\x7f", std::nullopt, "a\\x7f"},
      {"a backslash beside a bad byte", "\\\t", std::nullopt, "\\x5c\\x09"},
  };
  return cases;
}

TEST(site_name, one_rule_for_keys_and_texts) {
  for (const auto& c : name_cases()) {
    EXPECT_EQ(halvane::sites::site_key(c.name), c.key) << c.why;
    EXPECT_EQ(halvane::sites::name_text(c.name), c.text) << c.why;
    if (c.key) {
      EXPECT_TRUE(halvane::sites::is_site_key(*c.key)) << c.why;
    }
  }
}

// Whatever bytes a server name holds, the table keeps only what the file
// reader takes back, so one name can never cost the whole file.
TEST(site_name, the_writer_keeps_only_what_the_reader_takes) {
  for (const auto& c : name_cases()) {
    SiteTable t;
    t.succeeded("good.test", SplitStrategy::oob, 1, quick);
    EXPECT_EQ(t.succeeded(c.key.value_or(c.name), SplitStrategy::oob, 2, quick), c.key.has_value()) << c.why;
    // The raw name too, as a caller that skipped the key would pass it.
    t.succeeded(c.name, SplitStrategy::oob, 3, quick);
    t.blocked(c.name);
    const auto back = decode_sites(encode_sites(t.sites()));
    ASSERT_TRUE(back) << c.why << ": " << back.error_text();
    EXPECT_EQ(*back, t.sites()) << c.why;
    EXPECT_EQ(back->size(), c.key ? 2u : 1u) << c.why;
    // A list with a bad name, as a merge could hand it over, is cleaned.
    std::vector<Site> listed{{c.name, SplitStrategy::oob, 1, 0}};
    EXPECT_EQ(SiteTable::from(listed).sites().size(), halvane::sites::is_site_key(c.name) ? 1u : 0u) << c.why;
  }
}

TEST(answer_wait, a_slow_server_is_waited_for_with_room_to_spare) {
  using halvane::sites::next_answer_ms;
  using halvane::sites::remembered_wait;
  struct Case {
    std::optional<std::uint32_t> kept;
    std::chrono::milliseconds took;
    std::optional<std::uint32_t> want_kept;
    std::chrono::milliseconds want_wait;  // what the next first try waits
  };
  const Case cases[] = {
      {std::nullopt, 5ms, std::nullopt, 1500ms},    // the usual try covers it
      {std::nullopt, 500ms, std::nullopt, 1500ms},  // 2 x 500 + 500 is the usual wait
      {std::nullopt, 501ms, 501, 1502ms},
      {std::nullopt, 2000ms, 2000, 4500ms},   // answers after 2 s: waited 4.5 s
      {std::nullopt, 4800ms, 4800, 10000ms},  // never beyond the last try's wait
      {std::nullopt, 10000ms, 10000, 10000ms},
      {std::nullopt, 30000ms, 10000, 10000ms},  // more than was waited for cannot be
      {2000, 100ms, 1000, 2500ms},              // one quick answer halves it
      {1000, 100ms, std::nullopt, 1500ms},      // a second one drops it
      {2000, 3000ms, 3000, 6500ms},             // a slower one raises it at once
      {std::nullopt, 0ms, std::nullopt, 1500ms},
  };
  for (const auto& c : cases) {
    const auto kept = next_answer_ms(c.kept, c.took);
    EXPECT_EQ(kept, c.want_kept) << c.kept.value_or(0) << " then " << c.took.count();
    EXPECT_EQ(remembered_wait(kept), c.want_wait) << c.kept.value_or(0) << " then " << c.took.count();
    if (kept) {
      EXPECT_GE(remembered_wait(kept), std::min(c.took, halvane::sites::last_try_wait));
    }
  }
}

TEST(site_codec, round_trip) {
  const std::vector<Site> sites{{"a.test", SplitStrategy::oob, 1766300000000, 0},
                                {"b.test", SplitStrategy::sni_start, std::nullopt, 1, 10000},
                                {std::string(253, 'n'), SplitStrategy::tls_record, 18446744073709551615u, 0, 1}};
  const auto text = encode_sites(sites);
  auto back = decode_sites(text);
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, sites);
  EXPECT_EQ(decode_sites(encode_sites({}))->size(), 0u);

  // A full table of the longest records still fits the largest file that is read.
  std::vector<Site> full;
  for (int i = 0; i < 1000; ++i) {
    auto name = std::to_string(i);
    name += std::string(253 - name.size(), 'n');
    full.push_back({name, SplitStrategy::tls_record, 18446744073709551615u, 1, 10000});
  }
  EXPECT_LE(encode_sites(full).size(), halvane::sites::max_file_size);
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
  // A slow server's wait is named only where one is kept, last.
  EXPECT_EQ(
      encode_sites({{"b.test", SplitStrategy::sni_start, 7, 0, 2000}}),
      R"({"version":1,"sites":[{"site":"b.test","strategy":"sni-start","lastSuccess":7,"blocked":0,"answerMs":2000}]})"
      "\n");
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
      entry(R"({"site":"a\u0001b","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"caf\u00e9","strategy":"oob","lastSuccess":5,"blocked":0})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":0})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":10001})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":-1})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":1.5})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":null})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"blocked":0,"answerMs":"9"})"),
      entry(R"({"site":"a.test","strategy":"oob","lastSuccess":5,"answerMs":9})"),
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_sites(c)) << c;
  std::string many;
  for (int i = 0; i <= 1000; ++i) many += (i ? "," : "") + ok_entry;
  EXPECT_FALSE(decode_sites(entry(many)));
}

// Another engine's file, this engine's table and what this engine changed
// since they last agreed.
TEST(site_merge, each_site_from_whoever_changed_it_last) {
  using halvane::sites::Changes;
  using halvane::sites::merge;
  const Site a1{"a.test", SplitStrategy::oob, 100, 0}, a2{"a.test", SplitStrategy::disorder, 200, 0},
      a1_blocked{"a.test", SplitStrategy::oob, 100, 1}, b{"b.test", SplitStrategy::oob, 150, 0},
      c{"c.test", SplitStrategy::tls_record, 50, 0}, d{"d.test", SplitStrategy::sni_start, std::nullopt, 1};
  struct Case {
    std::string_view why;
    std::vector<Site> file, mine;
    Changes changes;
    std::vector<Site> want;
  };
  const Case cases[] = {
      {"nothing changed here: the file as it is", {a2, b}, {a1, b}, {}, {a2, b}},
      {"the other engine forgot one", {b}, {a1, b}, {}, {b}},
      {"one learnt here, one there", {b}, {a1}, {{"a.test"}, {}, false}, {b, a1}},
      {"learnt on both: the newer success", {a1}, {a2}, {{"a.test"}, {}, false}, {a2}},
      {"learnt on both: the newer success there", {a2}, {a1}, {{"a.test"}, {}, false}, {a2}},
      {"blocked here, unchanged there: the block", {a1}, {a1_blocked}, {{"a.test"}, {}, false}, {a1_blocked}},
      {"blocked here, got through there since: the success", {a2}, {a1_blocked}, {{"a.test"}, {}, false}, {a2}},
      {"forgotten here stays forgotten", {a2, b}, {b}, {{}, {"a.test"}, false}, {b}},
      {"everything forgotten here, one learnt since", {a2, b, c}, {c}, {{"c.test"}, {}, true}, {c}},
      {"ordered by last success, none last", {d, c}, {a1, d}, {{"a.test"}, {}, false}, {a1, c, d}},
      {"no file sites", {}, {a1, b}, {{"a.test", "b.test"}, {}, false}, {b, a1}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge(c.file, c.mine, c.changes), c.want) << c.why;

  // Within the capacity: the least recently successful go.
  std::vector<Site> file, mine;
  for (int i = 0; i < 1000; ++i) file.push_back({"f" + std::to_string(i), SplitStrategy::oob, 2000u - i, 0});
  Changes mine_changed;
  for (int i = 0; i < 10; ++i) {
    mine.push_back({"m" + std::to_string(i), SplitStrategy::oob, 5000u - i, 0});
    mine_changed.touched.insert("m" + std::to_string(i));
  }
  const auto merged = merge(file, mine, mine_changed);
  ASSERT_EQ(merged.size(), SiteTable::capacity);
  EXPECT_EQ(merged.front().name, "m0");
  EXPECT_EQ(merged.back().name, "f989");
}

// Gives each test a new folder of its own, so the tests can run in any order or side by side
// without seeing each other's files.
class SiteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/halvane-sites-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir / "halvane" / "sites.json";
    // Only the parent folder is made. The file itself is absent at the start of every test.
    fs::create_directories(file.parent_path());
  }
  // Runs after failed tests too. remove_all deletes symlinks themselves and does not follow them.
  void TearDown() override { fs::remove_all(dir); }

  // Names in the folder other than the file itself.
  std::vector<fs::path> set_aside() const {
    // Collects the entries whose names start with the set-aside prefix. What follows the prefix is
    // left open, so the tests check how many there are and what they hold, never their full names.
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
    m.succeeded("a.test", SplitStrategy::oob, 10, quick);
    m.succeeded("b.test", SplitStrategy::disorder, 20, quick);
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
    m.succeeded("b.test", SplitStrategy::oob, 5, quick);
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
  none.succeeded("a.test", SplitStrategy::oob, 1, quick);
  none.save();
  EXPECT_EQ(none.size(), 1u);
}

// Two engines of one user on one file: each save keeps what the other saved,
// and what one forgot stays forgotten.
TEST_F(SiteFile, two_engines_keep_each_others_sites) {
  SiteMemory first(file), second(file);
  first.succeeded("a.test", SplitStrategy::oob, 10, quick);
  first.save();
  second.succeeded("b.test", SplitStrategy::disorder, 20, quick);
  second.save();
  EXPECT_EQ(SiteMemory(file).sites(),
            (std::vector<Site>{{"b.test", SplitStrategy::disorder, 20, 0}, {"a.test", SplitStrategy::oob, 10, 0}}));
  // The second now knows the first's site too.
  EXPECT_EQ(second.strategy_for("a.test"), SplitStrategy::oob);

  // Both learn about one site: the newer success wins, in the file and in each.
  first.succeeded("b.test", SplitStrategy::sni_start, 30, 2000ms);
  first.forget("a.test");
  first.save();
  second.succeeded("c.test", SplitStrategy::oob, 25, quick);
  second.save();
  const std::vector<Site> want{{"b.test", SplitStrategy::sni_start, 30, 0, 2000},
                               {"c.test", SplitStrategy::oob, 25, 0}};
  EXPECT_EQ(SiteMemory(file).sites(), want);
  EXPECT_EQ(second.sites(), want);  // a.test, forgotten by the first, is gone from the second too

  // Forgetting everything on one forgets what the other had saved.
  second.forget(std::nullopt);
  second.save();
  EXPECT_EQ(SiteMemory(file).size(), 0u);
  first.succeeded("d.test", SplitStrategy::oob, 40, quick);
  first.save();
  EXPECT_EQ(SiteMemory(file).sites(), (std::vector<Site>{{"d.test", SplitStrategy::oob, 40, 0}}));

  // A site only the other engine's save holds can be forgotten here too.
  ASSERT_FALSE(second.strategy_for("d.test"));
  second.forget("D.test");
  second.save();
  EXPECT_EQ(SiteMemory(file).size(), 0u);
  EXPECT_TRUE(set_aside().empty());
}

// A file that became unreadable while the engine ran is set aside at the next
// save, which writes what the engine holds.
TEST_F(SiteFile, a_file_spoilt_meanwhile_is_set_aside_at_the_save) {
  SiteMemory m(file);
  m.succeeded("a.test", SplitStrategy::oob, 10, quick);
  m.save();
  std::ofstream(file) << "{\"version\":1,\"sites\":[{\"site\":\"a b\",\"strategy\":\"oob\"}]}";
  m.succeeded("b.test", SplitStrategy::oob, 20, quick);
  m.save();
  EXPECT_EQ(set_aside().size(), 1u);
  EXPECT_EQ(SiteMemory(file).size(), 2u);
}

// Writes while the engine runs: at once the first time, then at most one per
// interval, whatever happens in between; a stop's save at any time.
TEST_F(SiteFile, writes_coalesce_into_one_per_interval) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SiteMemory m(file, {30s, [&] { return now; }});
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  EXPECT_EQ(m.save_wait(), std::nullopt);  // nothing to write
  m.succeeded("a.test", SplitStrategy::oob, 1, quick);
  ASSERT_EQ(m.save_wait(), 0ms);
  EXPECT_EQ(m.save_wait(), std::nullopt);  // one is on its way
  EXPECT_EQ(m.save_due(false), std::nullopt);
  const auto first = inode();
  ASSERT_NE(first, 0u);

  now += 10s;
  m.succeeded("b.test", SplitStrategy::oob, 2, quick);
  EXPECT_EQ(m.save_wait(), 20000ms);  // the rest of the interval
  m.succeeded("c.test", SplitStrategy::oob, 3, quick);
  EXPECT_EQ(m.save_wait(), std::nullopt);  // the wait is set already
  now += 5s;
  EXPECT_EQ(m.save_due(true), 15000ms);  // a wait that ran out early is set again
  EXPECT_EQ(inode(), first);
  now += 15s;
  EXPECT_EQ(m.save_due(true), std::nullopt);
  const auto second = inode();
  EXPECT_NE(second, first);
  EXPECT_EQ(SiteMemory(file).size(), 3u);

  // A wait still set when the interval is over (a clock that moved on) does
  // not hold a change back.
  now += 5s;
  m.succeeded("d.test", SplitStrategy::oob, 4, quick);
  EXPECT_EQ(m.save_wait(), 25000ms);
  now += 30s;
  m.succeeded("e.test", SplitStrategy::oob, 5, quick);
  ASSERT_EQ(m.save_wait(), 0ms);
  EXPECT_EQ(m.save_due(false), std::nullopt);
  const auto third = inode();
  EXPECT_NE(third, second);
  EXPECT_EQ(m.save_due(true), std::nullopt);  // the old wait, when it ends, finds nothing to write
  EXPECT_EQ(inode(), third);

  // A success that only moves lastSuccess asks for no write; a block does.
  now += 60s;
  m.succeeded("a.test", SplitStrategy::oob, 99, quick);
  EXPECT_EQ(m.save_wait(), std::nullopt);
  EXPECT_EQ(m.save_due(true), std::nullopt);
  EXPECT_EQ(inode(), third);
  m.succeeded("a.test", SplitStrategy::disorder, 100, quick);
  EXPECT_EQ(m.save_wait(), 0ms);
  EXPECT_EQ(m.save_due(false), std::nullopt);
  const auto fourth = inode();
  EXPECT_NE(fourth, third);
  now += 60s;
  m.succeeded("b.test", SplitStrategy::oob, 101, quick);
  EXPECT_EQ(m.save_wait(), std::nullopt);

  // A stop writes at once, whatever changed.
  m.save();
  EXPECT_NE(inode(), fourth);
  EXPECT_EQ(SiteMemory(file).sites(), m.sites());
  EXPECT_EQ(m.sites().front(), (Site{"b.test", SplitStrategy::oob, 101, 0}));
}

// A write that fails is tried again an interval later, without a new change.
TEST_F(SiteFile, a_failed_write_is_tried_again_an_interval_on) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto blocked = dir / "not-a-folder";
  std::ofstream(blocked) << "x";
  SiteMemory m(blocked / "sites.json", {30s, [&] { return now; }});
  m.succeeded("a.test", SplitStrategy::oob, 1, quick);
  ASSERT_EQ(m.save_wait(), 0ms);
  EXPECT_EQ(m.save_due(false), 30000ms);
  EXPECT_EQ(m.save_wait(), std::nullopt);  // the retry's wait is set
  fs::remove(blocked);
  now += 30s;
  EXPECT_EQ(m.save_due(true), std::nullopt);
  EXPECT_EQ(SiteMemory(blocked / "sites.json").size(), 1u);
}

}  // namespace

namespace {

using halvane::sites::Search;
using Outcome = Search::Outcome;

// Drives a search as the proxy does, on a clock of its own: every try due by
// `now` starts and is written at once; every give-up due by then is taken.
struct SearchRun {
  Search search;
  Search::time_point t0{Search::time_point{} + std::chrono::hours(1)};
  std::string log{};  // "start 0 @0", "give-up 1 @1800", …

  void at(std::chrono::milliseconds ms) {
    const auto now = t0 + ms;
    while (const auto i = search.give_up(now))
      log += "give-up " + std::to_string(*i) + " @" + std::to_string(ms.count()) + "; ";
    while (const auto i = search.start(now)) {
      search.written(*i, now);
      log += "start " + std::to_string(*i) + " @" + std::to_string(ms.count()) + "; ";
    }
  }
  // Every check the search asks for, up to `until`.
  void run_until(std::chrono::milliseconds until) {
    at(0ms);
    for (auto next = search.next_check(); next != Search::time_point::max() && next <= t0 + until;
         next = search.next_check())
      at(std::chrono::duration_cast<std::chrono::milliseconds>(next - t0));
  }
};

const auto whole_order = halvane::sites::search_order(std::nullopt);

}  // namespace

// The next try starts after 300 ms of silence, never a fourth while three are
// open; the first answer wins and closes the rest, and its time is counted
// from its own first flight.
TEST(search, staggers_tries_and_keeps_the_first_answer) {
  SearchRun r{Search(whole_order)};
  r.run_until(1000ms);
  EXPECT_EQ(r.log, "start 0 @0; start 1 @300; start 2 @600; ");
  EXPECT_EQ(r.search.open(), 3u);
  r.search.answered(2, r.t0 + 700ms);
  ASSERT_EQ(r.search.winner(), 2u);
  EXPECT_EQ(r.search.answer_time(), 100ms);
  EXPECT_TRUE(r.search.over());
  EXPECT_EQ(r.search.tries()[0].outcome, Outcome::closed);
  EXPECT_EQ(r.search.tries()[1].outcome, Outcome::closed);
  EXPECT_EQ(r.search.start(r.t0 + 5000ms), std::nullopt);
  r.search.answered(0, r.t0 + 800ms);  // a late second answer changes nothing
  EXPECT_EQ(r.search.winner(), 2u);
}

// On a silent path: a try gives its place up after a usual try's wait only
// while a strategy is left to start; the last three wait the last try's wait.
TEST(search, silence_everywhere_gives_places_up_then_waits_the_longest) {
  SearchRun r{Search(whole_order)};
  r.run_until(30000ms);
  EXPECT_EQ(r.log,
            "start 0 @0; start 1 @300; start 2 @600; give-up 0 @1500; start 3 @1500; give-up 1 @1800; start 4 @1800; "
            "give-up 2 @2100; start 5 @2100; give-up 3 @3000; start 6 @3000; give-up 4 @3300; start 7 @3300; "
            "give-up 5 @12100; give-up 6 @13000; give-up 7 @13300; ");
  EXPECT_TRUE(r.search.over());
  EXPECT_EQ(r.search.winner(), std::nullopt);
  EXPECT_EQ(r.search.tried(), "sni-middle, tls-record, oob, disorder, decoy, decoy-md5, decoy-ttl, sni-start");
}

// A reset makes way at once; a connection that cannot be opened ends the
// starts, and the search is over once the open ones end.
TEST(search, resets_make_way_at_once_and_a_failed_connect_stops_the_starts) {
  SearchRun r{Search(whole_order)};
  r.at(0ms);
  r.search.ended(0, Outcome::reset);
  r.at(10ms);
  r.search.ended(1, Outcome::reset);
  r.at(20ms);
  EXPECT_EQ(r.log, "start 0 @0; start 1 @10; start 2 @20; ");
  r.search.ended(2, Outcome::failed);
  r.at(5000ms);
  EXPECT_EQ(r.search.tries().size(), 3u);
  EXPECT_TRUE(r.search.over());
}

// A remembered slow server: its try has the time its server needed before a
// second one joins, and its remembered wait before it gives its place up.
TEST(search, a_remembered_slow_server_gets_its_time) {
  SearchRun r{Search(halvane::sites::search_order(SplitStrategy::disorder), true, 1700)};
  r.run_until(2100ms);
  EXPECT_EQ(r.log, "start 0 @0; start 1 @2000; ");
  r.search.answered(0, r.t0 + 2400ms);
  EXPECT_EQ(r.search.winner(), 0u);
  EXPECT_EQ(r.search.tries()[0].strategy, SplitStrategy::disorder);

  SearchRun quick{Search(halvane::sites::search_order(SplitStrategy::oob), true)};
  quick.run_until(400ms);
  EXPECT_EQ(quick.log, "start 0 @0; start 1 @300; ");
}
