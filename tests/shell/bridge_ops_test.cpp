// What the page may ask for, and the message format of the bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/operations.hpp"
#include "commands/commands.hpp"

namespace halvane::app {
namespace {

// The union of the engine's commands and the shell's own operations. Being a set, it compares
// without regard to table order, and a name in both would count once.
std::set<std::string> granted_names() {
  std::set<std::string> names;
  for (const auto& c : commands::table()) names.emplace(c.name);
  for (const auto& s : shell_operations()) names.emplace(s.name);
  return names;
}

// Every capture of `pattern`'s first group in the source file `path`, from
// the text `from` on up to the next blank line (the whole file when `from` is empty).
std::set<std::string> names_in(const std::string& path, const std::string& pattern, std::string_view from = {}) {
  // A file that cannot be opened leaves the text empty, which the check before the search reports.
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (!from.empty()) {
    const auto start = s.find(from);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_NE(start, std::string::npos) << path << " has no " << from;
    // When no blank line follows, find gives npos; npos minus start is still larger than what
    // remains, so substr takes everything to the end.
    s = start == std::string::npos ? "" : s.substr(start, s.find("\n\n", start) - start);
  }
  EXPECT_FALSE(s.empty()) << path;
  std::set<std::string> names;
  // The iterators refer to both s and re without copying them, so the two must outlive the loop.
  // This is why the expression is a named variable.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(bridge_operations, granted_and_refused) {
  for (const auto& c : commands::table()) EXPECT_EQ(operation_of(c.name), Operation::engine) << c.name;
  const std::pair<std::string_view, Operation> cases[] = {
      {"bypass_start", Operation::engine},
      {"quit", Operation::engine},
      {"app_info", Operation::app_info},
      {"window_state", Operation::window_state},
      {"open_url", Operation::open_url},
      {"update_check", Operation::update_check},
      {"update_install", Operation::update_install},
      {"app_restart", Operation::app_restart},
      {"autostart_get", Operation::autostart_get},
      {"autostart_set", Operation::autostart_set},
      {"view_state_save", Operation::view_state_save},
      {"view_state_load", Operation::view_state_load},
      {"view_ready", Operation::view_ready},
      {"view_painted", Operation::view_painted},
      {"apps_list", Operation::apps_list},
      {"apps_open", Operation::apps_open},
      {"apps_running", Operation::apps_running},
      // The window may be neither hidden, closed, moved nor resized from the page.
      {"window_hide", Operation::refused},
      {"window_close", Operation::refused},
      {"window_set_position", Operation::refused},
      {"window_set_size", Operation::refused},
      {"process_exit", Operation::refused},
      {"Quit", Operation::refused},
      {"", Operation::refused},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(operation_of(name), want) << name;
  EXPECT_EQ(not_allowed("window_hide"), "operation `window_hide` is not allowed");
}

// The contract lists exactly the granted names, and the page's wrapper calls none the shell refuses.
TEST(bridge_operations, contract_and_wrapper_follow_the_table) {
  const auto granted = granted_names();
  // Equality works both ways: a granted name missing from the document fails, and so does a
  // documented name that is not granted. The match stops after the first cell, leaving the next
  // row's newline to be found. A name with a digit would not match.
  EXPECT_EQ(names_in("docs/bridge.md", R"(\n\| `([a-z_]+)` \|)", "| Command |"), granted);
  // Only one direction is checked, since the wrapper need not call every granted operation. The
  // expression finds `invoke<Type>('name'`, but a type containing an opening parenthesis would be
  // passed over.
  for (const auto& name : names_in("ui/src/native/index.ts", R"(invoke<[^(]*\('([a-z_]+)')"))
    EXPECT_TRUE(granted.contains(name)) << name << " is wrapped but not granted";
}

TEST(release_delay, read_from_the_environment_text) {
  using std::chrono::milliseconds;
  // Only plain digits are accepted, up to and including 86400000 ms, which is 24 hours. One
  // millisecond more gives the default and is not clamped to the limit; so do a sign, a unit, a
  // leading space and a number too large for 64 bits.
  const std::pair<const char*, milliseconds> cases[] = {
      {nullptr, default_release_delay},       {"", default_release_delay},
      {"1500", milliseconds(1500)},           {"0", milliseconds(0)},
      {"86400000", milliseconds(86'400'000)}, {"86400001", default_release_delay},
      {"-5", default_release_delay},          {"15s", default_release_delay},
      {" 15", default_release_delay},         {"99999999999999999999", default_release_delay},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(release_delay(text), want) << (text ? text : "(unset)");
}

TEST(bridge_operations, url_opener_schemes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/", true},
      {"http://example.org/a?b=c", true},
      {"mailto:someone@example.org", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"halvane://localhost/index.html", false},
      {"ftp://example.org/", false},
      {"https:", false},
      {"https://", false},
      {"mailto:", false},
      {" https://example.org/", false},
      {"https://example.org/\n--new-window", false},
      {"https://exa mple.org/", false},
      {"httpsx://example.org/", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_allowed(url), want) << url;
  EXPECT_EQ(url_not_allowed("file:///etc/passwd"), "URL `file:///etc/passwd` is not allowed");
}

TEST(bridge_message, parse) {
  struct Case {
    std::string_view message;
    std::string want;  // "id cmd args" (the arguments as parsed, written out) or the error text
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"bypass_stats","args":{}})", "7 bypass_stats {}"},
      {R"({"id":1,"cmd":"bypass_start","args":{"config":{"port":1}}})", R"(1 bypass_start {"config":{"port":1}})"},
      // The arguments reach the command table as parsed here: no second reading of the text.
      {R"({"id":2, "cmd":"x", "args": { "a" : "\u0041" } })", R"(2 x {"a":"A"})"},
      // A key named twice, at any depth: two readers could take different members.
      {R"({"id":2,"cmd":"x","args":{},"args":{"a":1}})", "malformed bridge message: duplicate key `args`"},
      {R"({"id":2,"cmd":"x","cmd":"quit","args":{}})", "malformed bridge message: duplicate key `cmd`"},
      {R"({"id":2,"cmd":"x","args":{"a":1,"a":2}})", "malformed bridge message: duplicate key `a`"},
      {R"({"id":1,"cmd":"bypass_start","args":{"config":{"port":0,"port":1}}})",
       "malformed bridge message: duplicate key `port`"},
      {"[]", "malformed bridge message: expected a JSON object"},
      {"not json", "malformed bridge message: expected a JSON object"},
      {R"({"cmd":"x","args":{}})", "malformed bridge message: `id` must be an unsigned integer"},
      {R"({"id":-1,"cmd":"x","args":{}})", "malformed bridge message: `id` must be an unsigned integer"},
      {R"({"id":1,"cmd":3,"args":{}})", "malformed bridge message: `cmd` must be a string"},
      {R"({"id":1,"cmd":"x"})", "invalid args for command `x`: not a JSON object"},
      {R"({"id":1,"cmd":"x","args":"{}"})", "invalid args for command `x`: not a JSON object"},
      {R"({"id":1,"cmd":"x","args":[1]})", "invalid args for command `x`: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = parse_call(c.message);
    const std::string got = r ? std::to_string(r->id) + " " + r->cmd + " " + r->args.dump() : r.error_text();
    EXPECT_EQ(got, c.want) << c.message;
  }
}

TEST(bridge_message, app_origin) {
  struct Case {
    std::string_view uri, origin;
    bool want;
  };
  const Case cases[] = {
      {"halvane://localhost/index.html", "halvane://localhost", true},
      {"halvane://localhost/", "halvane://localhost", true},
      {"halvane://localhost", "halvane://localhost", false},
      {"halvane://localhost.example/", "halvane://localhost", false},
      {"halvane://localhost:1/", "halvane://localhost", false},
      {"http://127.0.0.1:1420/x", "http://127.0.0.1:1420", true},
      {"http://127.0.0.1:14201/x", "http://127.0.0.1:1420", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:1420", false},
      {"about:blank", "halvane://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_app_origin(c.uri, c.origin), c.want) << c.uri << " on " << c.origin;
}

}  // namespace
}  // namespace halvane::app
