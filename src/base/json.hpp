#pragma once
// The one way JSON text is read: one value from the whole text, into a DOM
// whose objects keep their members in text order (as the writers keep them).
// Strict where the library is lenient: a key named twice in one object is a
// fault, since two readers could take different members for the same text.
// Otherwise as the library parses: no comments, nothing after the value,
// strings valid UTF-8, a leading byte-order mark skipped.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane {

struct JsonFault {
  enum class Kind { syntax, duplicate_key, number_out_of_range };
  Kind kind = Kind::syntax;
  std::string key;      // duplicate_key: the key named twice
  std::string token;    // number_out_of_range: the number as written
  std::string message;  // syntax and number_out_of_range: the parser's own words
  // "invalid JSON: …", "duplicate key `k`", "number out of range: 1e400"
  std::string text() const;
};

// Keys a format lets appear twice, the later value kept; `depth` 1 is the
// outermost object. Without one, no key may.
using MayRepeat = bool (*)(std::size_t depth, std::string_view key);

// The value that is the whole of `text`. The error is fault.text(); callers
// that word faults their own way pass `fault` to learn which it was.
result<nlohmann::ordered_json> parse_strict(std::string_view text, JsonFault* fault = nullptr,
                                            MayRepeat may_repeat = nullptr);

// parse_strict for a text that must be an object: any other value, and text
// that is not JSON, is "expected a JSON object"; a key twice or a number out
// of range keeps its own text.
result<nlohmann::ordered_json> parse_strict_object(std::string_view text);

}  // namespace halvane
