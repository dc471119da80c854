// The shell's texts: which language a locale picks, and reading the page's catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/texts.hpp"

namespace halvane::app {
namespace {

TEST(PickLanguage, FirstLocaleWithACatalogue) {
  struct Case {
    std::vector<std::string> names;
    std::string language;
  };
  const Case cases[] = {
      {{"fa_IR.UTF-8", "fa_IR", "fa", "C"}, "fa"},
      {{"ru_RU.UTF-8"}, "ru"},
      {{"de_DE.UTF-8", "de", "tr_TR"}, "tr"},
      {{"zh_CN.UTF-8", "zh"}, "zh"},
      {{"zh_TW.UTF-8", "zh_TW", "en_US"}, "en"},  // traditional Chinese has no catalogue
      {{"sr_RS@latin", "ru"}, "ru"},
      {{"C.UTF-8", "ru"}, "en"},
      {{"TR_tr"}, "tr"},
      {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_language(c.names), c.language) << testing::PrintToString(c.names);
}

TEST(ShownLanguage, AChoiceWinsOnlyWhenItHasACatalogue) {
  // GLib reads the locale variables once per process, so the system side is whatever this run has.
  const std::string system = system_language();
  EXPECT_EQ(shown_language(std::string("tr")), "tr");
  EXPECT_EQ(shown_language(std::nullopt), system);
  EXPECT_EQ(shown_language(std::string("de")), system);
}

constexpr const char* catalogue = R"({
  "en": {"open": "Open Halvane", "bypassOn": "Bypass on · ↑ {up} ↓ {down} · {n} open", "quit": "Quit"},
  "ru": {"open": "Открыть Halvane", "bypassOn": "Обход включён · ↑ {up} ↓ {down} · открыто: {n}"}
})";

TEST(NativeTexts, LanguageThenEnglishThenTheKey) {
  auto texts = NativeTexts::parse(catalogue);
  ASSERT_TRUE(texts) << texts.error_text();
  EXPECT_EQ(texts->get("ru", "open"), "Открыть Halvane");
  EXPECT_EQ(texts->get("ru", "quit"), "Quit");          // not translated: the English text
  EXPECT_EQ(texts->get("fa", "open"), "Open Halvane");  // no catalogue at all
  EXPECT_EQ(texts->get("ru", "nowhere"), "nowhere");
  EXPECT_EQ(texts->get("ru", "bypassOn", {{"up", "1.2 KB/s"}, {"down", "30 KB/s"}, {"n", "3"}}),
            "Обход включён · ↑ 1.2 KB/s ↓ 30 KB/s · открыто: 3");
}

TEST(NativeTexts, FillReplacesEveryMarkAndNotWhatItInserted) {
  EXPECT_EQ(fill_text("{a} and {a}", {{"a", "{a}{a}"}}), "{a}{a} and {a}{a}");
  EXPECT_EQ(fill_text("no marks", {{"a", "x"}}), "no marks");
}

TEST(NativeTexts, RefusesWhatIsNotACatalogue) {
  for (const char* bad : {"", "[]", R"({"en": "Open"})", R"({"en": {"open": 3}})", R"({"en": {"open": "x")"}) {
    auto texts = NativeTexts::parse(bad);
    ASSERT_FALSE(texts) << bad;
    EXPECT_TRUE(texts.error_text().starts_with("native texts: ")) << texts.error_text();
  }
}

}  // namespace
}  // namespace halvane::app
