#pragma once
// The shell's own texts (tray, notifications) in the user's language, from the
// page's catalogues: the front-end build carries them as native-texts.json,
// {"en": {"open": "Open Halvane", …}, "ru": {…}, …}. No GTK here.
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/assets.hpp"
#include "base/result.hpp"

namespace halvane::app {

// The languages with a catalogue, English first.
inline constexpr std::string_view languages[] = {"en", "ru", "fa", "tr", "zh"};

// The first locale name ("fa_IR.UTF-8", "ru", "zh_CN") whose language has a
// catalogue, as the page picks it: traditional Chinese is skipped, "C" and
// "POSIX" mean English, and so does a list with none.
std::string pick_language(std::span<const std::string> names);

// The system's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, as GLib reads them.
std::string system_language();

// The language to show: one chosen in Settings when it has a catalogue, else the system's.
std::string shown_language(const std::optional<std::string>& chosen);

// The text with each {name} replaced by its value.
std::string fill_text(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values);

class NativeTexts {
 public:
  NativeTexts() = default;
  // Fails with "native texts: …" on text that is not an object of objects of strings.
  static result<NativeTexts> parse(std::string_view json);
  // From the embedded front end; empty when the build has no native-texts.json.
  static NativeTexts from_assets(AssetTable assets);

  // The text of `key` in `language`, else in English, else the key; each {name} filled.
  std::string get(std::string_view language, std::string_view key,
                  std::initializer_list<std::pair<std::string_view, std::string>> fill = {}) const;

 private:
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
};

}  // namespace halvane::app
