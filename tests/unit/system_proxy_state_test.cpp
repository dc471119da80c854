// The saved-settings codec, the state file's location and its three file steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "bypass/system_proxy/child.hpp"
#include "bypass/system_proxy/gvariant_text.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace fs = std::filesystem;
using namespace halvane::system_proxy;

namespace {

// Turns a result into text through its stream operator, so a success and a failure can be compared
// as plain strings and a mismatch prints both.
template <class T>
std::string describe(const halvane::result<T>& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

struct DecodeCase {
  std::string_view name;
  std::string in;
  std::string want;  // the record re-encoded, or "refused"
};

const DecodeCase decode_cases[] = {
    {"written form", R"({"mode":"none","socks_host":"","socks_port":0})",
     R"({"mode":"none","socks_host":"","socks_port":0})"},
    {"any order, extra key", R"({"socks_port":1080,"mode":"manual","socks_host":"h","extra":[1,2]})",
     R"({"mode":"manual","socks_host":"h","socks_port":1080})"},
    {"extra key hiding the names",
     R"({"x":{"mode":5,"socks_port":"p","y":[{"mode":1}]},"mode":"a","socks_host":"b","socks_port":1})",
     R"({"mode":"a","socks_host":"b","socks_port":1})"},
    {"with schemes",
     R"({"mode":"m","socks_host":"","socks_port":0,"ftp_port":3,"ftp_host":"f","http_host":"h","http_port":1,)"
     R"("https_host":"s","https_port":2})",
     R"({"mode":"m","socks_host":"","socks_port":0,"http_host":"h","http_port":1,"https_host":"s","https_port":2,)"
     R"("ftp_host":"f","ftp_port":3})"},
    {"schemes in part", R"({"mode":"m","socks_host":"","socks_port":0,"http_host":"h","http_port":1})", "refused"},
    {"scheme port as string",
     R"({"mode":"m","socks_host":"","socks_port":0,"http_host":"h","http_port":"1","https_host":"s","https_port":2,)"
     R"("ftp_host":"f","ftp_port":3})",
     "refused"},
    {"scheme host a number",
     R"({"mode":"m","socks_host":"","socks_port":0,"http_host":7,"http_port":1,"https_host":"s","https_port":2,)"
     R"("ftp_host":"f","ftp_port":3})",
     "refused"},
    {"kde values alone (an earlier version's), absent ones null",
     R"({"kde":{"socksProxy":null,"ProxyType":" 0\\"},"mode":"","socks_host":"","socks_port":0})",
     R"({"mode":"","socks_host":"","socks_port":0,"kde":{"ProxyType":" 0\\","socksProxy":null},)"
     R"("kde_lines":{"ProxyType":"ProxyType=\\s0\\\\","socksProxy":null}})"},
    {"kde lines win over the values; a [$d] marker has none",
     R"({"mode":"","socks_host":"","socks_port":0,"kde":{"ftpProxy":"stale"},)"
     R"("kde_lines":{"ftpProxy":"ftpProxy[$e]=$FTP","httpProxy":"httpProxy[$d]","ProxyType":"ProxyType=1\nProxyType=2"}})",
     R"({"mode":"","socks_host":"","socks_port":0,"kde":{"ProxyType":"2","ftpProxy":"$FTP","httpProxy":null},)"
     R"("kde_lines":{"ProxyType":"ProxyType=1\nProxyType=2","ftpProxy":"ftpProxy[$e]=$FTP","httpProxy":"httpProxy[$d]"}})"},
    {"kde lines not strings", R"({"mode":"m","socks_host":"","socks_port":0,"kde_lines":{"ProxyType":0}})", "refused"},
    {"kde not an object", R"({"mode":"m","socks_host":"","socks_port":0,"kde":["0"]})", "refused"},
    {"kde value a number", R"({"mode":"m","socks_host":"","socks_port":0,"kde":{"ProxyType":1}})", "refused"},
    {"array", R"(["auto","",0])", R"({"mode":"auto","socks_host":"","socks_port":0})"},
    {"whitespace around tokens", " \t\r\n[ \"m\" ,\n\"h\"\t, -7 ]\r\n ",
     R"({"mode":"m","socks_host":"h","socks_port":-7})"},
    {"escapes", R"({"mode":"a\"b\\c\u00e9\ud83d\ude00","socks_host":"\n","socks_port":2})",
     "{\"mode\":\"a\\\"b\\\\c\xC3\xA9\xF0\x9F\x98\x80\",\"socks_host\":\"\\n\",\"socks_port\":2}"},
    {"negative port", R"({"mode":"m","socks_host":"","socks_port":-1})",
     R"({"mode":"m","socks_host":"","socks_port":-1})"},
    {"int64 max", R"(["m","",9223372036854775807])",
     R"({"mode":"m","socks_host":"","socks_port":9223372036854775807})"},
    {"int64 min", R"(["m","",-9223372036854775808])",
     R"({"mode":"m","socks_host":"","socks_port":-9223372036854775808})"},
    {"above int64", R"(["m","",9223372036854775808])", "refused"},
    {"below int64", R"(["m","",-9223372036854775809])", "refused"},
    {"fraction", R"({"mode":"m","socks_host":"","socks_port":1080.0})", "refused"},
    {"exponent", R"({"mode":"m","socks_host":"","socks_port":1e3})", "refused"},
    {"port as string", R"({"mode":"m","socks_host":"","socks_port":"1080"})", "refused"},
    {"mode not a string", R"({"mode":null,"socks_host":"","socks_port":0})", "refused"},
    {"host an object", R"({"mode":"m","socks_host":{},"socks_port":0})", "refused"},
    {"missing key", R"({"mode":"m","socks_port":0})", "refused"},
    {"repeated key", R"({"mode":"m","socks_host":"","mode":"n","socks_port":0})", "refused"},
    {"repeated port", R"({"mode":"m","socks_host":"","socks_port":0,"socks_port":0})", "refused"},
    {"text after the value", R"({"mode":"m","socks_host":"","socks_port":0}x)", "refused"},
    {"second value", R"({"mode":"m","socks_host":"","socks_port":0}{})", "refused"},
    {"truncated", R"({"mode":"m","socks_host":"","socks_p)", "refused"},
    {"empty", "", "refused"},
    {"whitespace only", " \n", "refused"},
    {"array of two", R"(["m",""])", "refused"},
    {"array of four", R"(["m","",0,0])", "refused"},
    {"array in the wrong order", R"([0,"m",""])", "refused"},
    {"array with a nested element", R"([["m"],"",0])", "refused"},
    {"top-level string", R"("m")", "refused"},
    {"byte-order mark", "\xEF\xBB\xBF[\"m\",\"\",0]", "refused"},
    {"comment", R"(/*c*/["m","",0])", "refused"},
    {"invalid UTF-8 in a string", "[\"\xFF\",\"\",0]", "refused"},
    {"form feed is not whitespace", "[\"m\",\"\",0]\f", "refused"},
};

// Re-encoding the decoded record checks two things at once: that the input was accepted and that
// each value landed in the right field. The reason for a refusal is not compared.
TEST(saved_proxy_decode, table) {
  for (const auto& c : decode_cases) {
    auto r = decode_saved(c.in);
    EXPECT_EQ(r ? encode_saved(*r) : "refused", c.want) << c.name;
  }
}

struct EncodeCase {
  std::string_view name;
  SavedProxy in;
  std::string want;
};

// Each record sets only mode, host and port, and the wanted text shows that unset scheme and kde
// values produce no keys at all. In the escapes row the quote, the backslash, the newline and byte
// 0x01 are escaped, while 0x7F, the two bytes of é and the slash pass through raw.
const EncodeCase encode_cases[] = {
    {"nothing configured", {"none", "", 0}, R"({"mode":"none","socks_host":"","socks_port":0})"},
    {"negative port", {"manual", "h", -1}, R"({"mode":"manual","socks_host":"h","socks_port":-1})"},
    {"escapes",
     {"a\"b\\c", "\n\x01\x7F\xC3\xA9/", 9},
     "{\"mode\":\"a\\\"b\\\\c\",\"socks_host\":\"\\n\\u0001\x7F\xC3\xA9/\",\"socks_port\":9}"},
};

TEST(saved_proxy_encode, table_and_round_trip) {
  for (const auto& c : encode_cases) {
    EXPECT_EQ(encode_saved(c.in), c.want) << c.name;
    // Reads the encoder's own output back. The expected side is a successful result built from the
    // input, so a refusal by the decoder shows up as a text mismatch.
    EXPECT_EQ(describe(decode_saved(encode_saved(c.in))), describe(halvane::result<SavedProxy>(c.in))) << c.name;
  }
}

struct PortCase {
  std::string_view in;
  std::optional<std::int64_t> want;
};

// The whole text has to be one decimal number with at most one sign: "+5" gives 5, but "+-5", a
// lone sign, surrounding spaces and a type prefix such as "uint32 1080" give nothing. Both int64
// limits are accepted and one above the maximum is refused instead of wrapping. Zero is a value,
// distinct from the empty optional that the empty text gives.
TEST(parse_port, table) {
  const PortCase cases[] = {
      {"1080", 1080},
      {"+5", 5},
      {"-1", -1},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"uint32 1080", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_0", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.in), c.want) << "'" << c.in << "'";
}

// Outer whitespace goes first, then every single quote at either end. So "  ''x''  " becomes x,
// while " ' in ' " keeps the spaces that were inside the quotes, because whitespace is not trimmed
// a second time. A quote in the middle stays: 'a'b' gives a'b.
TEST(strip_printed, table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"'manual'\n", "manual"}, {"''\n", ""},         {"1080\n", "1080"}, {"  ''x''  ", "x"}, {"'''", ""},
      {"'a'b'", "a'b"},         {" ' in ' ", " in "}, {"\t\r\n", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(strip_printed(in), want) << "'" << in << "'";
}

// What `gsettings get` prints for a string is GVariant text: GLib picks the
// double quote when the string holds a single quote, and escapes the quote,
// the backslash and every unprintable character.
TEST(decode_printed, table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"'corp-proxy.lan'\n", "corp-proxy.lan"},
      {"''\n", ""},
      {"'a\\\\b\\tc'\n", "a\\b\tc"},
      {"\"it's\"\n", "it's"},
      {"'say \"hi\"'", "say \"hi\""},
      {"\"both ' and \\\" \"", "both ' and \" "},
      {"'it\\'s'", "it's"},
      {"'line\\none'", "line\none"},
      {"'\\a\\b\\f\\r\\v'", "\a\b\f\r\v"},
      {"'\\u0001\\u00e9\\u20AC'", "\x01\xC3\xA9\xE2\x82\xAC"},
      {"'\\U0001F600'", "\xF0\x9F\x98\x80"},
      {"'h\xC3\xA9'", "h\xC3\xA9"},
      {"'\\q'", "q"},
      // Not one string literal: the trimmed text without surrounding single quotes.
      {"1080\n", "1080"},
      {"auto", "auto"},
      {"'a'b'", "a'b"},
      {"'\\u12'", "\\u12"},
      {"'open", "open"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(decode_printed(in), want) << "'" << in << "'";
}

// Plain text such as ::1 stays bare, and the empty string stays empty instead of becoming a pair
// of quotes. A space, quote, backslash, control character or non-ASCII byte brings single quotes
// around the whole text. Inside them a single quote and a backslash are escaped, but a double
// quote is not.
TEST(gvariant_text, table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"corp-proxy.lan", "corp-proxy.lan"},
      {"", ""},
      {"::1", "::1"},
      {"a\\b\tc", "'a\\\\b\\tc'"},
      {"it's", "'it\\'s'"},
      {"\"q\"", "'\"q\"'"},
      {"two words", "'two words'"},
      {"line\none\r", "'line\\none\\r'"},
      {"\x01\x7F", "'\\u0001\\u007f'"},
      {"h\xC3\xA9", "'h\xC3\xA9'"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(gvariant_text(in), want) << "'" << in << "'";
    // Only quoted results are read back, which ties the escapes written here to those
    // decode_printed understands: a tab becomes \t and returns as a tab.
    if (!want.empty() && want[0] == '\'') {
      EXPECT_EQ(decode_printed(want), in) << "'" << in << "'";
    }
  }
}

TEST(decode_lossy_utf8, table) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements matters, not just their presence. E2 82 is a valid start cut short
  // and yields one. In C0 AF the first byte can never start a sequence, so each byte yields its
  // own, and ED A0 80 yields three because A0 may not follow ED. The literal "a\xFF" is split
  // before the b, since b is a hex digit and would otherwise join the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_lossy_utf8(in), want) << in;
}

// Gives each test its own environment for the two variables the location reads.
class StateFileTest : public ::testing::Test {
 protected:
  // Records the variables before overwriting them, then points both into a fresh directory.
  // Neither state nor home is created there, so a save has to make its own parent directories.
  void SetUp() override {
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // Copies the value, because the pointer from getenv may not survive a later setenv. An empty
      // optional marks a variable that was unset, which differs from one set to the empty string.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp writes the final name into its argument, so this must be a modifiable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/halvane-state-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  // Runs after a failed ASSERT in the test body too, so one test's environment does not leak into
  // the next. A variable that was unset is unset again, not set to empty.
  void TearDown() override {
    for (auto& [name, v] : saved_env_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  // Returns nothing for a file that cannot be opened and an empty string for an empty file, so the
  // tests can tell a deleted file from an emptied one. Binary mode keeps the bytes exact.
  static std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Where the state file lies under the XDG_STATE_HOME that SetUp sets. Tests that change the
  // variable spell out their own paths.
  fs::path file() const { return root_ / "state/halvane/system-proxy.json"; }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(StateFileTest, location_from_the_environment) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/tmp/st", "/home/u", "/tmp/st/halvane/system-proxy.json"},
      {"/tmp/st/", nullptr, "/tmp/st/halvane/system-proxy.json"},
      {"", "/home/u", "/home/u/.local/state/halvane/system-proxy.json"},
      {nullptr, "/home/u", "/home/u/.local/state/halvane/system-proxy.json"},
      {"rel", "/home/u", "/home/u/.local/state/halvane/system-proxy.json"},
      {"", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto got = state_file();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST_F(StateFileTest, save_writes_the_exact_form_and_replaces_without_leftovers) {
  ::umask(022);
  ASSERT_TRUE(save_state({"none", "", 0}));
  EXPECT_EQ(slurp(file()), R"({"mode":"none","socks_host":"","socks_port":0})");
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The umask is fixed at 022 above so that this mode is predictable. A temporary made with
  // mkstemp starts at 0600, so a save that went through one would have to widen it to pass.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(save_state({"manual", "h", -1}));
  EXPECT_EQ(slurp(file()), R"({"mode":"manual","socks_host":"h","socks_port":-1})");
  std::vector<std::string> names;
  // Lists the whole directory after the second save, so a leftover temporary under any name would
  // be caught.
  for (auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"system-proxy.json"});
  EXPECT_EQ(load_state(), (SavedProxy{"manual", "h", -1}));

  remove_state();
  EXPECT_FALSE(fs::exists(file()));
  // Removal takes the file only and leaves its directory in place.
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  remove_state();  // a missing file is no failure
  EXPECT_EQ(load_state(), std::nullopt);
}

TEST_F(StateFileTest, falls_back_to_home_when_the_state_variable_is_empty) {
  ::setenv("XDG_STATE_HOME", "", 1);
  ASSERT_TRUE(save_state({"auto", "", 0}));
  EXPECT_EQ(slurp(root_ / "home/.local/state/halvane/system-proxy.json"),
            R"({"mode":"auto","socks_host":"","socks_port":0})");
}

// A save that cannot be made durable says why and leaves nothing behind: the
// caller must not change the desktop without it.
TEST_F(StateFileTest, a_save_that_cannot_be_made_says_so) {
  // Sets up three obstacles: a regular file where a parent directory is needed, a regular file
  // named halvane where the directory should go, and a directory at the state file's own name.
  std::ofstream(root_ / "plainfile") << "x";
  fs::create_directories(root_ / "blocked");
  std::ofstream(root_ / "blocked/halvane") << "x";
  fs::create_directories(root_ / "taken/halvane/system-proxy.json");
  const std::string prefix(save_failed_text);
  // The path in the message tells the failing step. The first two name the directory that could
  // not be made, while the third names the state file, because its directory exists and only the
  // replacement fails.
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "plainfile/sub", " to " + (root_ / "plainfile/sub/halvane").string() + ": Not a directory"},
      {root_ / "blocked", " to " + (root_ / "blocked/halvane").string() + ": Not a directory"},
      // The name is taken by a directory: the final swap is refused.
      {root_ / "taken", " to " + (root_ / "taken/halvane/system-proxy.json").string() + ": Is a directory"},
  };
  for (const auto& [state_home, want] : cases) {
    ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    auto r = save_state({"none", "", 0});
    ASSERT_FALSE(r) << state_home;
    EXPECT_EQ(r.error_text(), prefix + want);
    EXPECT_EQ(load_state(), std::nullopt);
  }
  // The files that stood in the way keep their content: a failed save must not clear a path for
  // itself.
  EXPECT_EQ(slurp(root_ / "plainfile"), "x");
  EXPECT_EQ(slurp(root_ / "blocked/halvane"), "x");
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "taken/halvane"), fs::directory_iterator()), 1);
}

TEST_F(StateFileTest, nothing_is_written_without_a_location) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  // Working from an empty directory exposes a path built without a base: it would be relative and
  // leave an entry here. The old directory is restored at the end, before TearDown removes the
  // tree.
  auto cwd = fs::current_path();
  fs::create_directory(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  auto r = save_state({"none", "", 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), std::string(save_failed_text) + ": neither XDG_STATE_HOME nor HOME is set");
  EXPECT_EQ(load_state(), std::nullopt);
  remove_state();
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  fs::current_path(cwd);
}

// Loading must neither delete nor rewrite what it cannot decode. For the empty file slurp has to
// give an empty string, which also proves that the file still exists.
TEST_F(StateFileTest, an_undecodable_file_stays_untouched) {
  for (std::string bad : {"", "{\"mode\":\"m\",\"socks_host\":\"\",\"socks_port\":1080.0}", "\xFF\xFE"}) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bad;
    EXPECT_EQ(load_state(), std::nullopt) << bad;
    EXPECT_EQ(slurp(file()), bad);
  }
}

// A state file that is not a regular file of a sane size (a link included)
// counts as no saved copy and is left where it is; none of them may block or exhaust the reader.
TEST_F(StateFileTest, only_a_regular_file_of_at_most_64_kib_is_read) {
  fs::create_directories(file().parent_path());
  const std::string valid = R"({"mode":"auto","socks_host":"","socks_port":0})";

  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_state(), std::nullopt) << "fifo";
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file())));
  fs::remove(file());

  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(load_state(), std::nullopt) << "symlink to /dev/zero";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  fs::remove(file());

  fs::create_directory(file());
  EXPECT_EQ(load_state(), std::nullopt) << "directory";
  fs::remove(file());

  // Padding is valid JSON whitespace: only the size refuses it.
  const std::string padded = valid + std::string(64 * 1024 - valid.size(), ' ');
  std::ofstream(file(), std::ios::binary) << padded;
  EXPECT_EQ(load_state(), (SavedProxy{"auto", "", 0})) << "exactly 64 KiB";
  std::ofstream(file(), std::ios::binary) << padded << ' ';
  EXPECT_EQ(load_state(), std::nullopt) << "one byte more";
  EXPECT_EQ(fs::file_size(file()), padded.size() + 1);

  // The app only ever writes a regular file there: a link, even to a valid
  // copy, is not followed, and stays.
  fs::remove(file());
  std::ofstream(root_ / "elsewhere.json", std::ios::binary) << valid;
  fs::create_symlink(root_ / "elsewhere.json", file());
  EXPECT_EQ(load_state(), std::nullopt) << "symlink to a valid copy";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

}  // namespace
