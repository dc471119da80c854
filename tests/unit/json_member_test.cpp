// The raw text of one member of a JSON object, as the engine tool hands a
// command's argument object to the command table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "commands/json_member.hpp"

namespace {

std::string describe(std::string_view object, std::string_view key) {
  auto r = halvane::commands::member_text(object, key);
  if (!r) return "error: " + r.error_text();
  if (!*r) return "absent";
  return std::string(**r);
}

TEST(member_text, table) {
  struct Case {
    std::string_view name, object, key, want;
  };
  const Case cases[] = {
      {"object kept verbatim, duplicates inside too", R"({"cmd":"x","args":{"a":1, "a":2}})", "args",
       R"({"a":1, "a":2})"},
      {"absent", R"({"cmd":"x"})", "args", "absent"},
      {"empty object", "{}", "args", "absent"},
      {"nested key of the same name is not a member", R"({"cmd":{"args":1}})", "args", "absent"},
      {"braces and quotes inside strings", R"({"a":"}\"{","args":["]",{"b":"\\"}]})", "args",
       R"(["]",{"b":"\\"}])"},
      {"escaped key", R"({"\u0061rgs":null})", "args", "null"},
      {"scalars", R"({"args": -1.5e3 , "z":true})", "args", "-1.5e3"},
      {"last of two", R"({"args":1,"args":2})", "args", "2"},
      {"white space around", " \n{ \"args\" :\t{ }\n}\r\n", "args", "{ }"},
      {"not JSON", R"({"args":)", "args", "error: expected a JSON object"},
      {"not an object", "[1]", "args", "error: expected a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.object, c.key), c.want) << c.name;
}

}  // namespace
