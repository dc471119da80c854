// The raw text of one member of a JSON object, as the engine tool hands a
// command's argument object to the command table, and the request lines it refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "commands/json_member.hpp"

namespace {

// Checks that the text of one object member comes back exactly as written, or that the object is
// refused. describe folds the three outcomes into one string: the error, "absent", or the member's
// text. The error has to be tested first and then the optional inside the result, before the
// double dereference reaches the text.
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
      {"object kept verbatim", R"({"cmd":"x","args":{"a":1, "b":[1,1]}})", "args", R"({"a":1, "b":[1,1]})"},
      {"absent", R"({"cmd":"x"})", "args", "absent"},
      {"empty object", "{}", "args", "absent"},
      {"nested key of the same name is not a member", R"({"cmd":{"args":1}})", "args", "absent"},
      {"braces and quotes inside strings", R"({"a":"}\"{","args":["]",{"b":"\\"}]})", "args", R"(["]",{"b":"\\"}])"},
      {"escaped key", R"({"\u0061rgs":null})", "args", "null"},
      {"scalars", R"({"args": -1.5e3 , "z":true})", "args", "-1.5e3"},
      {"two of the member", R"({"args":1,"args":2})", "args", "error: duplicate key `args`"},
      {"a duplicate elsewhere", R"({"cmd":"a","cmd":"b","args":{}})", "args", "error: duplicate key `cmd`"},
      {"a duplicate inside the member", R"({"args":{"config":{"port":1,"port":2}}})", "args",
       "error: duplicate key `port`"},
      {"a duplicate deep in an array", R"({"args":[{"a":1},{"b":1,"b":1}]})", "args", "error: duplicate key `b`"},
      {"the same key in sibling objects", R"({"x":{"a":1},"args":{"a":2}})", "args", R"({"a":2})"},
      {"number out of range", R"({"args":{"config":{"port":1e400}}})", "args", "error: number out of range: 1e400"},
      {"white space around", " \n{ \"args\" :\t{ }\n}\r\n", "args", "{ }"},
      {"not JSON", R"({"args":)", "args", "error: expected a JSON object"},
      {"not an object", "[1]", "args", "error: expected a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.object, c.key), c.want) << c.name;
}

}  // namespace
