#include "app/apps.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "app/desktop_exec.hpp"
#include "app/gobject.hpp"
#include "launcher/run_state.hpp"

namespace halvane::app {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int icon_size = 48;

std::string text_of(const char* s) { return s ? s : ""; }

// The entry's icon at the list's size, as a PNG data URL; null when the theme has none.
json icon_data(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);
  if (!icon) return nullptr;
  gobject_ptr<GtkIconInfo> found(
      gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, icon_size, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!found) return nullptr;
  gobject_ptr<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(found.get(), nullptr));
  if (!pixbuf) return nullptr;
  gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) return nullptr;
  gchar_ptr owned(png);
  gchar_ptr base64(g_base64_encode(reinterpret_cast<const guchar*>(png), size));
  return "data:image/png;base64," + std::string(base64.get());
}

// The entries a desktop's launcher lists, by their desktop id.
std::map<std::string, gobject_ptr<GDesktopAppInfo>> shown_entries() {
  std::map<std::string, gobject_ptr<GDesktopAppInfo>> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info) || !g_app_info_get_id(info)) continue;
    // A terminal program needs the terminal this start does not give it.
    if (g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal")) continue;
    out.emplace(g_app_info_get_id(info), gobject_ptr<GDesktopAppInfo>(G_DESKTOP_APP_INFO(g_object_ref(info))));
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

result<std::vector<std::string>> command_of(GDesktopAppInfo* info) {
  gchar_ptr exec(g_desktop_app_info_get_string(info, "Exec"));
  if (!exec) return fail("the entry has no Exec line");
  return exec_arguments(exec.get());
}

json array_of(const std::vector<std::string>& words) {
  json a = json::array();
  for (const auto& w : words) a.push_back(w);
  return a;
}

std::optional<fs::path> run_folder() { return launcher::run_state_folder(std::getenv("XDG_RUNTIME_DIR")); }

}  // namespace

json installed_apps() {
  // Icons are drawn once per entry and process: the list is asked for each time the screen opens.
  static std::map<std::string, json> icons;
  json apps = json::array();
  for (auto& [id, info] : shown_entries()) {
    auto command = command_of(info.get());
    if (!command) continue;
    auto* app = G_APP_INFO(info.get());
    auto icon = icons.find(id);
    if (icon == icons.end()) icon = icons.emplace(id, icon_data(app)).first;
    apps.push_back(json{{"id", id},
                        {"name", text_of(g_app_info_get_display_name(app))},
                        {"icon", icon->second},
                        {"command", array_of(*command)}});
  }
  std::sort(apps.begin(), apps.end(), [](const json& a, const json& b) {
    gchar_ptr ka(g_utf8_collate_key(a["name"].get<std::string>().c_str(), -1));
    gchar_ptr kb(g_utf8_collate_key(b["name"].get<std::string>().c_str(), -1));
    return std::string_view(ka.get()) < std::string_view(kb.get());
  });
  return apps;
}

namespace {

// One start under way: answered once, when the run is listed, when the
// launcher ends, or when the wait is over.
struct Opening {
  GPid pid = 0;
  std::string name;
  std::vector<std::string> command;
  std::optional<fs::path> listed;  // the run's file
  std::function<void(result<json>)> done;
  int ticks = 0;
  guint timer = 0;

  void answer(result<json> r) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    if (timer) g_source_remove(std::exchange(timer, 0));
    d(std::move(r));
  }
};

constexpr int poll_ms = 100;
constexpr int wait_ticks = 50;  // 5 s: a slow namespace start still answers "opened"

}  // namespace

void open_covered(const std::string& id, const std::optional<std::string>& engine,
                  std::function<void(result<json>)> done) {
  auto entries = shown_entries();
  const auto entry = entries.find(id);
  if (entry == entries.end()) return done(fail("cannot open `" + id + "`: no such application"));
  auto* app = G_APP_INFO(entry->second.get());
  const std::string name = text_of(g_app_info_get_display_name(app));
  auto command = command_of(entry->second.get());
  if (!command) return done(fail("cannot open " + name + ": " + command.error_text()));
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return done(fail("cannot open " + name + ": cannot find the program: " + ec.message()));

  std::vector<std::string> words{self.string(), "run"};
  if (engine) words.insert(words.end(), {"--proxy", *engine});
  words.push_back("--");
  words.insert(words.end(), command->begin(), command->end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  gchar_ptr path(g_desktop_app_info_get_string(entry->second.get(), "Path"));
  const char* home = g_get_home_dir();
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(path && *path ? path.get() : home, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                     nullptr, &pid, &error)) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return done(fail("cannot open " + name + ": " + why));
  }

  auto opening = std::make_shared<Opening>();
  opening->pid = pid;
  opening->name = name;
  opening->command = std::move(*command);
  if (auto folder = run_folder()) opening->listed = *folder / (std::to_string(pid) + ".json");
  opening->done = std::move(done);
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid pid, gint status, gpointer data) {
        auto& o = **static_cast<std::shared_ptr<Opening>*>(data);
        g_spawn_close_pid(pid);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        if (code == 127) return o.answer(fail("cannot open " + o.name + ": command not found: " + o.command[0]));
        if (code == 126) return o.answer(fail("cannot open " + o.name + ": " + o.command[0] + " is not executable"));
        if (code == 125)
          return o.answer(fail("cannot open " + o.name + " through Halvane: the launcher failed; `halvane run -- " +
                               o.command[0] + "` in a terminal tells why"));
        // Any other end is the program's own: one that handed its window to a copy already running ends at once.
        o.answer(json(nullptr));
      },
      new std::shared_ptr<Opening>(opening), [](gpointer p) { delete static_cast<std::shared_ptr<Opening>*>(p); });
  opening->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, poll_ms,
      [](gpointer data) -> gboolean {
        auto& o = **static_cast<std::shared_ptr<Opening>*>(data);
        std::error_code ec;
        const bool listed = o.listed && fs::exists(*o.listed, ec);
        if (listed || ++o.ticks >= wait_ticks) {
          o.timer = 0;  // this source ends by returning REMOVE
          o.answer(json(nullptr));
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<Opening>(opening), [](gpointer p) { delete static_cast<std::shared_ptr<Opening>*>(p); });
}

json running_covered_apps() {
  json out = json::array();
  const auto folder = run_folder();
  if (!folder) return out;
  for (const auto& app : launcher::running_apps(*folder))
    out.push_back(json{{"pid", app.pid},
                       {"command", array_of(app.command)},
                       {"started", app.started_ms},
                       {"connections", app.traffic.connections},
                       {"bytesUp", app.traffic.bytes_up},
                       {"bytesDown", app.traffic.bytes_down}});
  return out;
}

}  // namespace halvane::app
