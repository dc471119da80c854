#pragma once
// Finding one member of a JSON object as raw text, for tools that carry a
// command's argument object inside a larger request: the strict decoders
// still see everything inside it, duplicate keys included.
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace halvane::commands {

// The raw text of the top-level member named `key` of the JSON object in
// `object`, or none when there is no such member. Fails when `object` is not
// one valid JSON object, names a key twice in any object ("duplicate key
// `{key}`") or holds a number out of range ("number out of range: {number}").
result<std::optional<std::string_view>> member_text(std::string_view object, std::string_view key);

}  // namespace halvane::commands
