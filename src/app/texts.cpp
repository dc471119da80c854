#include "app/texts.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/json.hpp"

namespace halvane::app {

namespace {

bool has_catalogue(std::string_view language) {
  return std::find(std::begin(languages), std::end(languages), language) != std::end(languages);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string pick_language(std::span<const std::string> names) {
  for (const auto& name : names) {
    // "zh_TW.UTF-8@variant" → "zh-tw"
    std::string tag = lower(name.substr(0, name.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    const std::string base = tag.substr(0, tag.find('-'));
    if (base.empty()) continue;
    if (base == "zh") {
      const std::string region = tag.size() > 3 ? tag.substr(3) : "";
      if (region.starts_with("hant") || region.starts_with("tw") || region.starts_with("hk") ||
          region.starts_with("mo"))
        continue;
    }
    if (has_catalogue(base)) return base;
    if (base == "c" || base == "posix") return "en";
  }
  return "en";
}

std::string system_language() {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  return pick_language(names);
}

std::string shown_language(const std::optional<std::string>& chosen) {
  if (chosen && has_catalogue(*chosen)) return *chosen;
  return system_language();
}

result<NativeTexts> NativeTexts::parse(std::string_view json) {
  auto parsed = parse_strict(json);
  if (!parsed || !parsed->is_object()) return fail("native texts: not a JSON object");
  auto& doc = *parsed;
  for (const auto& [language, texts] : doc.items()) {
    if (!texts.is_object()) return fail("native texts: " + language + " is not an object");
    for (const auto& [key, text] : texts.items())
      if (!text.is_string()) return fail("native texts: " + language + "." + key + " is not a string");
  }
  NativeTexts out;
  out.doc_ = std::move(doc);
  return out;
}

NativeTexts NativeTexts::from_assets(AssetTable assets) {
  const auto found =
      std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/native-texts.json"; });
  if (found == assets.end()) return {};
  auto text = decompress(*found);
  if (!text) return {};
  auto parsed = parse(*text);
  return parsed ? std::move(*parsed) : NativeTexts{};
}

std::string NativeTexts::get(std::string_view language, std::string_view key,
                             std::initializer_list<std::pair<std::string_view, std::string>> fill) const {
  const auto lookup = [&](std::string_view lang) -> const nlohmann::ordered_json* {
    auto texts = doc_.find(std::string(lang));
    if (texts == doc_.end()) return nullptr;
    auto text = texts->find(std::string(key));
    return text == texts->end() ? nullptr : &*text;
  };
  const nlohmann::ordered_json* found = lookup(language);
  if (!found) found = lookup("en");
  return fill_text(found ? found->get<std::string>() : std::string(key), fill);
}

std::string fill_text(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + std::string(name) + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace halvane::app
