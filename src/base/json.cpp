#include "base/json.hpp"

#include <set>
#include <utility>
#include <vector>

namespace halvane {

namespace {

using json = nlohmann::ordered_json;

// Builds the DOM from the parser's events, refusing a repeated key. Each open
// object keeps a set of its keys, so a wide object costs n log n rather than
// the n² of looking each key up in the ordered members.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictBuilder(MayRepeat may_repeat) : may_repeat_(may_repeat) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool b) { return put(b) != nullptr; }
  bool number_integer(number_integer_t n) { return put(n) != nullptr; }
  bool number_unsigned(number_unsigned_t n) { return put(n) != nullptr; }
  bool number_float(number_float_t n, const string_t&) { return put(n) != nullptr; }
  bool string(string_t& s) { return put(std::move(s)) != nullptr; }
  bool binary(binary_t& b) { return put(json::binary(std::move(b))) != nullptr; }

  bool start_object(std::size_t) {
    open_.push_back({put(json::object()), {}});
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put(json::array()), {}});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& top = open_.back();
    auto& members = top.value->get_ref<json::object_t&>();
    if (!top.keys.insert(k).second) {
      if (!may_repeat_ || !may_repeat_(open_.size(), k)) {
        fault_.kind = JsonFault::Kind::duplicate_key;
        fault_.key = k;
        return false;
      }
      member_ = &members.find(k)->second;
      *member_ = nullptr;
      return true;
    }
    // Known to be new: appended without the members' own search.
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) {
    // 406: a number literal beyond a double.
    fault_.kind = ex.id == 406 ? JsonFault::Kind::number_out_of_range : JsonFault::Kind::syntax;
    if (ex.id == 406) fault_.token = token;
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    fault_.message = what;
    return false;
  }

  json take() { return std::move(root_); }
  const JsonFault& fault() const { return fault_; }

 private:
  struct Open {
    json* value;
    std::set<std::string> keys;  // objects only
  };

  // Where a value goes: the root, the next element of the open array, or the
  // member whose key came last. A container's address stays valid while it
  // is open: nothing is added to its parent until it closes.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  MayRepeat may_repeat_;
  json root_;
  std::vector<Open> open_;
  json* member_ = nullptr;
  JsonFault fault_;
};

}  // namespace

std::string JsonFault::text() const {
  switch (kind) {
    case Kind::duplicate_key:
      return "duplicate key `" + key + "`";
    case Kind::number_out_of_range:
      return "number out of range: " + token;
    case Kind::syntax:
      break;
  }
  return "invalid JSON: " + message;
}

result<nlohmann::ordered_json> parse_strict(std::string_view text, JsonFault* fault, MayRepeat may_repeat) {
  StrictBuilder builder(may_repeat);
  if (json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false))
    return builder.take();
  if (fault) *fault = builder.fault();
  return fail(builder.fault().text());
}

result<nlohmann::ordered_json> parse_strict_object(std::string_view text) {
  JsonFault fault;
  auto value = parse_strict(text, &fault);
  if (!value) {
    if (fault.kind == JsonFault::Kind::syntax) return fail("expected a JSON object");
    return value;
  }
  if (!value->is_object()) return fail("expected a JSON object");
  return value;
}

}  // namespace halvane
