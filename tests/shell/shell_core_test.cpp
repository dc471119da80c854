// The shell's pure parts: the embedded table's lookup and fallbacks, its
// decoding, and the bridge's message format and granted operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/assets.hpp"
#include "app/operations.hpp"

namespace halvane::app::test {
AssetTable fixture_assets();  // generated from tests/shell/fixture-dist
}

namespace halvane::app {
namespace {

namespace fs = std::filesystem;
const fs::path fixture_dir = fs::path(HALVANE_SOURCE_DIR) / "tests/shell/fixture-dist";

// Flattens a lookup into one line, the path found and then each warning in order, so one
// comparison checks both the result and the steps that led to it.
std::string describe(const Lookup& l) {
  std::ostringstream os;
  os << (l.asset ? std::string(l.asset->path) : "(none)");
  for (const auto& w : l.warnings) os << " | " << w;
  return os.str();
}

TEST(scheme_lookup, fallbacks) {
  struct Case {
    std::string_view request;
    std::string want;
  };
  // The order tried is the exact path, the path with `.html`, the path with `/index.html`, then
  // `/index.html` at the root, with one warning for each step onward. Names are case-sensitive.
  // `/` loses its slash and becomes empty, so its third try is already the root index.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/static/js/app.js", "/static/js/app.js"},
      {"/static/js/app.js.LICENSE.txt", "/static/js/app.js.LICENSE.txt"},
      {"/static/media/a%20b.txt", "/static/media/a b.txt"},
      {"/about", "/about.html | asset `/about` not found, trying `/about.html`"},
      {"/about/", "/about.html | asset `/about` not found, trying `/about.html`"},
      {"/docs",
       "/docs/index.html | asset `/docs` not found, trying `/docs.html`"
       " | asset `/docs.html` not found, trying `/docs/index.html`"},
      {"/static/js/missing.js",
       "/index.html | asset `/static/js/missing.js` not found, trying `/static/js/missing.js.html`"
       " | asset `/static/js/missing.js.html` not found, trying `/static/js/missing.js/index.html`"
       " | asset `/static/js/missing.js/index.html` not found, trying `/index.html`"},
      {"/",
       "/index.html | asset `` not found, trying `.html`"
       " | asset `.html` not found, trying `/index.html`"},
      // Decoding comes after the trailing slash is removed, so an escaped slash stays.
      {"/about%2F",
       "/index.html | asset `/about/` not found, trying `/about/.html`"
       " | asset `/about/.html` not found, trying `/about//index.html`"
       " | asset `/about//index.html` not found, trying `/index.html`"},
      {"/ABOUT.HTML",
       "/index.html | asset `/ABOUT.HTML` not found, trying `/ABOUT.HTML.html`"
       " | asset `/ABOUT.HTML.html` not found, trying `/ABOUT.HTML/index.html`"
       " | asset `/ABOUT.HTML/index.html` not found, trying `/index.html`"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(resolve(test::fixture_assets(), c.request)), c.want) << c.request;
}

TEST(scheme_lookup, table_without_index_answers_nothing) {
  // The data pointer may be null because a lookup compares paths only and decompresses nothing.
  const Asset only[] = {{"/a.js", nullptr, 0, 0}};
  const auto l = resolve(only, "/b.js");
  EXPECT_EQ(l.asset, nullptr);
  // Four names are tried: `/b.js`, `/b.js.html`, `/b.js/index.html` and `/index.html`. A warning
  // announces the next try, so the last miss adds none and three remain.
  EXPECT_EQ(l.warnings.size(), 3u);
}

TEST(scheme_lookup, percent_decode) {
  // An escape needs two hex digits, in either case; otherwise the percent sign stays and decoding
  // goes on with the next character. In `%%41` the first sign is therefore kept and `%41` becomes
  // `A`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%e2%80%94", "\xe2\x80\x94"},
      {"%2e%2E", ".."},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(scheme_lookup, content_types) {
  // The last extension of the file name decides, so `vue.js.LICENSE.txt` is plain text. Case does
  // not matter, a dot in a folder name does not count, and a name without an extension gets the
  // general binary type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/static/js/index.4f2a.js", "text/javascript"},
      {"/static/css/async/x.css", "text/css"},
      {"/static/js/vue.js.LICENSE.txt", "text/plain"},
      {"/static/media/logo.SVG", "image/svg+xml"},
      {"/static/media/font.woff2", "font/woff2"},
      {"/manifest.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(content_type(path), want) << path;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The generated table holds every file of the build, keyed from "/", sorted,
// and each entry decompresses to exactly the file's bytes.
TEST(embedded_table, holds_the_whole_build) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), fixture_dir).generic_string());

  std::set<std::string> in_table;
  std::string previous;
  for (const auto& asset : test::fixture_assets()) {
    // The strict comparison rejects duplicates as well as wrong order. The first round passes
    // because the empty string sorts before every path.
    EXPECT_LT(previous, asset.path);
    previous = std::string(asset.path);
    in_table.insert(std::string(asset.path));
    auto content = decompress(asset);
    ASSERT_TRUE(content.ok()) << content;
    // The leading slash has to go: joining fixture_dir with an absolute path would discard
    // fixture_dir and read from the file system root.
    EXPECT_EQ(*content, read(fixture_dir / std::string(asset.path).substr(1))) << asset.path;
  }
  // Catches files missing from the table, which the loop over the table cannot notice.
  EXPECT_EQ(in_table, on_disk);
}

TEST(embedded_table, corrupt_entry_is_an_error) {
  const unsigned char junk[] = {0xff, 0x00, 0x12, 0x34};
  const Asset garbage{"/x.js", junk, sizeof junk, 10};
  const Asset index = *resolve(test::fixture_assets(), "/index.html").asset;
  // Real compressed data with an expected size one byte too large: data that decompresses without
  // trouble must still be refused when its length differs from the recorded one.
  const Asset wrong_size{index.path, index.data, index.size, index.original_size + 1};
  for (const auto& asset : {garbage, wrong_size}) {
    auto r = decompress(asset);
    ASSERT_FALSE(r.ok()) << asset.path;
    EXPECT_EQ(r.error_text(), "cannot decompress asset `" + std::string(asset.path) + "`: corrupt brotli data");
  }
}

}  // namespace
}  // namespace halvane::app
