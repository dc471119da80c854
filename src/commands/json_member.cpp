/*
 * Finds one member's value in a JSON object and returns it as a view into the caller's own text,
 * which must therefore outlive the result. member_text makes two passes: StrictSax first checks
 * the whole document for syntax, repeated keys and oversized numbers, then Scanner walks the top
 * level and cuts out tokens. The order matters, as Scanner does few bounds checks of its own and
 * relies on the first pass having accepted the text.
 */
#include "commands/json_member.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace halvane::commands {

namespace {

// A scanner over text already known to be valid JSON: it only has to find
// where each token ends.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void skip_space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  // NUL stands for the end of the text; valid JSON has no bare NUL, so the two cannot be confused.
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  void advance() { ++p_; }
  std::size_t pos() const { return p_; }

  std::string_view string_token() {
    const std::size_t start = p_++;
    while (t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
    ++p_;
    return t_.substr(start, p_ - start);
  }

  std::string_view value_token() {
    const std::size_t start = p_;
    const char c = peek();
    if (c == '"') return string_token();
    if (c == '{' || c == '[') {
      // Both kinds of bracket share one counter, which is enough for valid JSON: for [1,{"a":"]"}]
      // depth goes 1, 2, 1, 0, and the bracket inside the string is skipped with its token.
      int depth = 0;
      do {
        const char d = peek();
        if (d == '"') {
          string_token();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++p_;
      } while (depth > 0);
    } else {
      while (p_ < t_.size() && !is_end_of_literal(t_[p_])) ++p_;
    }
    return t_.substr(start, p_ - start);
  }

 private:
  static bool is_end_of_literal(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Checks a whole document without building it: refuses a key repeated in
// any one object and a number beyond the range of a double.
class StrictSax {
 public:
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(json::string_t& k) {
    if (keys_.back().insert(k).second) return true;
    error = "duplicate key `" + k + "`";
    return false;
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) {
    // 406: a number literal that does not fit.
    error = ex.id == 406 ? "number out of range: " + token : "expected a JSON object";
    return false;
  }

  std::string error;

 private:
  // One set per open object, innermost last, so {"a":{"a":1}} passes while a repeat within one
  // object is refused.
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

result<std::optional<std::string_view>> member_text(std::string_view object, std::string_view key) {
  StrictSax strict;
  if (!nlohmann::json::sax_parse(object.begin(), object.end(), &strict))
    return fail(strict.error.empty() ? "expected a JSON object" : strict.error);
  Scanner s(object);
  s.skip_space();
  if (s.peek() != '{') return fail("expected a JSON object");
  s.advance();
  std::optional<std::string_view> found;
  for (;;) {
    s.skip_space();
    if (s.peek() == '}') break;
    // Keys may be written with escapes; compare the decoded text.
    const auto name = nlohmann::json::parse(s.string_token()).get<std::string>();
    s.skip_space();
    s.advance();  // ':'
    s.skip_space();
    const auto value = s.value_token();
    // The value keeps its raw form, quotes and escapes included. There is no second match to
    // overwrite it, as the first pass refuses repeated keys.
    if (name == key) found = value;
    s.skip_space();
    if (s.peek() == ',') s.advance();
  }
  return found;
}

}  // namespace halvane::commands
