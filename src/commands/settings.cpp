#include "commands/settings.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/xdg.hpp"

namespace halvane::settings {
namespace {

using json = nlohmann::ordered_json;

// Window sizes beyond any screen are someone's mistake, not a size.
constexpr int max_window_side = 16384;
constexpr std::size_t max_language = 35;

std::uint64_t unix_ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string invalid(std::string_view member, std::string_view detail) {
  return std::string(member) + ": " + std::string(detail);
}

result<bool> boolean(const json& v, std::string_view member) {
  if (!v.is_boolean()) return fail(invalid(member, "expected a boolean"));
  return v.get<bool>();
}

result<std::optional<WindowSize>> window_size(const json& v) {
  if (v.is_null()) return std::optional<WindowSize>{};
  const auto side = [](const json& o, const char* key) -> std::optional<int> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<std::int64_t>();
    if (n < 1 || n > max_window_side) return std::nullopt;
    return static_cast<int>(n);
  };
  if (!v.is_object()) return fail(invalid("window", "expected {width, height} or null"));
  const auto w = side(v, "width"), h = side(v, "height");
  if (!w || !h) return fail(invalid("window", "expected {width, height} or null"));
  return std::optional(WindowSize{*w, *h});
}

std::mutex listener_mutex;
std::function<void(const Settings&)> listener;  // guarded by listener_mutex

}  // namespace

nlohmann::ordered_json settings_json(const Settings& s) {
  using oj = nlohmann::ordered_json;
  return {{"bypass", bypass::config_json(s.bypass)},
          {"startBypass", s.startBypass},
          {"mode", s.mode},
          {"rememberWindow", s.rememberWindow},
          {"window", s.window ? oj{{"width", s.window->width}, {"height", s.window->height}} : oj(nullptr)},
          {"language", s.language ? oj(*s.language) : oj(nullptr)}};
}

result<Settings> merge_settings(const json& doc, Settings base, bool with_window) {
  if (!doc.is_object()) return fail("expected a JSON object");
  // The config first, wherever it stands: its refusal is the one reported.
  if (auto it = doc.find("bypass"); it != doc.end()) {
    auto config = bypass::config_from_json(*it);
    if (!config) return fail(invalid("bypass", config.error_text()));
    base.bypass = std::move(*config);
  }
  if (auto it = doc.find("startBypass"); it != doc.end()) {
    auto v = boolean(*it, "startBypass");
    if (!v) return std::move(v).take_error();
    base.startBypass = *v;
  }
  if (auto it = doc.find("mode"); it != doc.end()) {
    if (!it->is_string() || (*it != "bypass" && *it != "tunnel"))
      return fail(invalid("mode", "expected \"bypass\" or \"tunnel\""));
    base.mode = it->get<std::string>();
  }
  if (auto it = doc.find("rememberWindow"); it != doc.end()) {
    auto v = boolean(*it, "rememberWindow");
    if (!v) return std::move(v).take_error();
    base.rememberWindow = *v;
  }
  if (auto it = doc.find("window"); with_window && it != doc.end()) {
    auto v = window_size(*it);
    if (!v) return std::move(v).take_error();
    base.window = *v;
  }
  if (auto it = doc.find("language"); it != doc.end()) {
    if (it->is_null()) {
      base.language.reset();
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
               it->get_ref<const std::string&>().size() > max_language) {
      return fail(invalid("language", "expected a language tag or null"));
    } else {
      base.language = it->get<std::string>();
    }
  }
  // Forgetting the size is part of no longer remembering it.
  if (!base.rememberWindow) base.window.reset();
  return base;
}

std::optional<std::filesystem::path> default_settings_file() {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "halvane" / "settings.json";
}

Settings load(const std::filesystem::path& file) {
  // Missing: the defaults. Anything else that does not give settings is set aside.
  auto text = read_small_file(file, max_file_size);
  if (text && !*text) return Settings{};
  if (text)
    if (auto doc = parse_strict(**text))
      if (auto s = merge_settings(*doc, Settings{}, true)) return std::move(*s);
  // Kept for whoever wants to look at it; the next save starts a new file.
  auto aside = file;
  aside += ".corrupt-" + std::to_string(unix_ms_now());
  ::rename(file.c_str(), aside.c_str());
  return Settings{};
}

result<void> save(const std::filesystem::path& file, const Settings& s) {
  const auto text = settings_json(s).dump(2) + "\n";
  auto failed = replace_file(file, text, 0600);
  // A folder that could not be synced still holds the renamed file.
  if (!failed || failed->step == ReplaceFailure::Step::sync_folder) return success();
  return fail("cannot write the settings `" + file.string() + "`: " + std::string(step_text(failed->step)) + ": " +
              failed->why);
}

result<Settings> update(const std::filesystem::path& file, const std::function<result<Settings>(Settings)>& change) {
  static std::mutex updating;
  std::unique_lock lock(updating);
  auto changed = change(load(file));
  if (!changed) return changed;
  if (auto saved = save(file, *changed); !saved) return std::move(saved).take_error();
  lock.unlock();
  notify_saved(*changed);
  return changed;
}

void on_saved(std::function<void(const Settings&)> l) {
  std::lock_guard lock(listener_mutex);
  listener = std::move(l);
}

void notify_saved(const Settings& s) {
  std::function<void(const Settings&)> l;
  {
    std::lock_guard lock(listener_mutex);
    l = listener;
  }
  if (l) l(s);
}

}  // namespace halvane::settings
