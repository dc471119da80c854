// The one JSON reader: what it refuses that the library alone accepts, the
// faults it names, and the value it hands on.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

using halvane::JsonFault;

std::string kind_name(JsonFault::Kind k) {
  switch (k) {
    case JsonFault::Kind::duplicate_key:
      return "duplicate";
    case JsonFault::Kind::number_out_of_range:
      return "number";
    case JsonFault::Kind::syntax:
      break;
  }
  return "syntax";
}

// "ok VALUE" written back, or "KIND: TEXT"; a syntax fault's text is the
// library's own wording after "invalid JSON: ", so only the kind is shown.
std::string describe(std::string_view text, halvane::MayRepeat may_repeat = nullptr) {
  JsonFault fault;
  auto r = halvane::parse_strict(text, &fault, may_repeat);
  if (r) return "ok " + r->dump();
  EXPECT_EQ(r.error_text(), fault.text());
  if (fault.kind == JsonFault::Kind::syntax) {
    EXPECT_TRUE(fault.text().starts_with("invalid JSON: parse error")) << fault.text();
    return "syntax";
  }
  return kind_name(fault.kind) + ": " + fault.text();
}

TEST(parse_strict, table) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"members stay in text order", R"({"b":1,"a":[true,null,"x"],"c":{}})",
       R"(ok {"b":1,"a":[true,null,"x"],"c":{}})"},
      {"white space around", " \n{ \"a\" :\t[ ] }\r\n", R"(ok {"a":[]})"},
      {"a scalar is a value", "5", "ok 5"},
      {"integers kept exactly", "[18446744073709551615,-9223372036854775808,-0]",
       "ok [18446744073709551615,-9223372036854775808,0]"},
      {"the same key in sibling objects", R"({"x":{"a":1},"y":{"a":2}})", R"(ok {"x":{"a":1},"y":{"a":2}})"},
      {"a byte-order mark is skipped", "\xEF\xBB\xBF{}", "ok {}"},

      {"a key twice", R"({"a":1,"a":2})", "duplicate: duplicate key `a`"},
      {"a key twice after other keys", R"({"a":1,"b":2,"c":3,"b":4})", "duplicate: duplicate key `b`"},
      {"the same key, once escaped", R"({"a":1,"\u0061":2})", "duplicate: duplicate key `a`"},
      {"a key twice deep in an array", R"({"args":[{"a":1},{"b":1,"b":1}]})", "duplicate: duplicate key `b`"},
      {"a key twice after a nested object", R"({"x":{"k":1},"x":2})", "duplicate: duplicate key `x`"},

      {"number beyond a double", R"({"n":1e400})", "number: number out of range: 1e400"},
      {"negative number beyond a double", "[-1e400]", "number: number out of range: -1e400"},

      {"empty", "", "syntax"},
      {"text after the value", "{} x", "syntax"},
      {"a second value", "{}{}", "syntax"},
      {"cut short", R"({"a":[1,)", "syntax"},
      {"a comment", "/*c*/{}", "syntax"},
      {"a trailing comma", R"({"a":1,})", "syntax"},
      {"invalid UTF-8 in a string", "[\"\xFF\"]", "syntax"},
      {"invalid UTF-8 in a key", "{\"\xC3\x28\":1}", "syntax"},
      {"a lone surrogate", R"(["\ud800"])", "syntax"},
      {"a control byte in a string", "[\"a\x01\"]", "syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.want) << c.name;
}

// A format may let some keys repeat; the later value is the one kept, and
// every other key is still refused twice.
TEST(parse_strict, keys_a_format_lets_repeat) {
  const halvane::MayRepeat below_the_top = [](std::size_t depth, std::string_view) { return depth > 1; };
  EXPECT_EQ(describe(R"({"a":{"k":1,"j":0,"k":[2]}})", below_the_top), R"(ok {"a":{"k":[2],"j":0}})");
  EXPECT_EQ(describe(R"({"k":1,"k":2})", below_the_top), "duplicate: duplicate key `k`");
  const halvane::MayRepeat only_x = [](std::size_t, std::string_view key) { return key == "x"; };
  EXPECT_EQ(describe(R"({"x":1,"y":2,"x":{"y":3}})", only_x), R"(ok {"x":{"y":3},"y":2})");
  EXPECT_EQ(describe(R"({"x":1,"y":2,"y":3})", only_x), "duplicate: duplicate key `y`");
}

TEST(parse_strict_object, table) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"an object", R"({"a":1})", R"({"a":1})"},
      {"an array", "[1]", "error: expected a JSON object"},
      {"a string", R"("{}")", "error: expected a JSON object"},
      {"not JSON", R"({"args":)", "error: expected a JSON object"},
      {"a key twice keeps its text", R"({"a":{"b":1,"b":1}})", "error: duplicate key `b`"},
      {"a number out of range keeps its text", R"({"a":1e400})", "error: number out of range: 1e400"},
  };
  for (const auto& c : cases) {
    auto r = halvane::parse_strict_object(c.text);
    EXPECT_EQ(r ? r->dump() : "error: " + r.error_text(), c.want) << c.name;
  }
}

}  // namespace
