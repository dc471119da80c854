#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/bridge.hpp"
#include "app/instance.hpp"
#include "app/operations.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
#include "base/file.hpp"
#include "bypass/bypass.hpp"

#include "updater/updater.hpp"

namespace halvane::app {
namespace {

// The driver gets the existing "main" view as its browsing context, not a new one; without such a
// window the result is null.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<App*>(self)->web_view("main");
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
}

namespace asio = boost::asio;

// Where the shell keeps that it told the user about the tray once.
std::optional<std::filesystem::path> told_file() {
  auto file = settings::default_settings_file();
  if (!file) return std::nullopt;
  return file->parent_path() / "hidden-once";
}

// The engine's status, handed to `then` on the GTK thread while the app lives.
asio::awaitable<void> read_stats(bypass::Bypass& bypass, std::shared_ptr<bool> alive,
                                 std::function<void(const bypass::BypassStats&)> then) {
  auto stats = co_await bypass.stats();
  on_gtk_thread([alive = std::move(alive), then = std::move(then), stats] {
    if (*alive) then(stats);
  });
}

asio::awaitable<void> toggle_engine(bypass::Bypass& bypass, std::shared_ptr<bool> alive, std::function<void()> done) {
  if ((co_await bypass.stats()).running) {
    co_await bypass.stop();
  } else {
    // The page's latest choice, as the file has it now. A failed start is
    // reported by the status (startError).
    const auto file = settings::default_settings_file();
    const auto config = (file ? settings::load(*file) : settings::Settings{}).bypass;
    (void)co_await bypass.start(config);
  }
  on_gtk_thread([alive = std::move(alive), done = std::move(done)] {
    if (*alive) done();
  });
}

asio::awaitable<void> stop_then_exit(bypass::Bypass& bypass, commands::ExitHook exit) {
  co_await bypass.stop();
  exit(0);
}

}  // namespace

App::App(Runtime& runtime, bypass::Bypass& bypass, Context context, settings::Settings settings)
    : runtime_(runtime),
      bypass_(bypass),
      context_(std::move(context)),
      automation_(automation_requested()),
      settings_(std::move(settings)) {
  on_instance_activate([this] { show_main(); });
  if (settings_.rememberWindow && settings_.window) {
    for (auto& w : context_.windows) {
      if (w.label != "main") continue;
      w.width = std::max(settings_.window->width, w.min_width);
      w.height = std::max(settings_.window->height, w.min_height);
    }
  }
  // The page's choices reach the tray at once (the mode's wording).
  settings::on_saved([alive = alive_, this](const settings::Settings& saved) {
    on_gtk_thread([alive, this, saved] {
      if (!*alive) return;
      settings_ = saved;
      refresh_tray();
    });
  });
}

App::~App() {
  settings::on_saved(nullptr);
  *alive_ = false;
  if (tray_timer_) g_source_remove(tray_timer_);
  on_instance_activate(nullptr);
  colour_scheme_.reset();
  tray_.reset();
  for (auto& w : windows_) {
    w.presence.reset();
    w.bridge.reset();
    gtk_widget_destroy(GTK_WIDGET(w.window));
  }
  windows_.clear();
  web_context_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

result<void> App::create_windows() {
  auto web = make_web_context(context_, automation_);
  if (!web) return std::move(web).take_error();
  web_context_ = std::move(*web);
  if (automation_) g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(automation_started), this);

  const Icon* icon = context_.default_icon ? &*context_.default_icon : nullptr;
  const auto delay = release_delay(std::getenv("HALVANE_RELEASE_DELAY_MS"));
  const bool dark = desktop_prefers_dark();
  for (auto& config : context_.windows) {
    config.dark = dark;
    gobject_ptr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto bridge = std::make_unique<Bridge>(*this, config.label, content.get());
    WebKitWebView* view = make_web_view(web_context_.get(), content.get(), config, automation_);
    keep_on_origin(view, context_.app_origin,
                   [this](const std::string& url) { open_external(url, [](result<void>) {}); });
    if (automation_) {
      // The driver closes its browsing context when the session ends.
      g_signal_connect(view, "close",
                       G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<App*>(self)->exit(0); }), this);
    }
    GtkWindow* window =
        make_window(config, view, icon, {.close = [this] { close_main(); }, .quit = [this] { quit(); }});
    if (config.label == "main") {
      g_signal_connect(window, "hide",
                       G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<App*>(self)->on_main_hidden(); }), this);
      // Read while shown: a hidden window reports the size it would open at.
      g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         auto& app = *static_cast<App*>(self);
                         gtk_window_get_size(GTK_WINDOW(w), &app.shown_size_.width, &app.shown_size_.height);
                         return FALSE;
                       }),
                       this);
    }
    windows_.push_back(
        {config.label, window, view, std::move(bridge), std::make_unique<Presence>(window, view, delay)});
    webkit_web_view_load_uri(view, context_.start_url.c_str());
  }
  colour_scheme_ = watch_colour_scheme([this](bool dark) {
    for (auto& config : context_.windows) {
      config.dark = dark;
      if (GtkWindow* w = window(config.label)) apply_theme(w, web_view(config.label), config);
    }
  });
  return success();
}

result<void> App::setup() {
  updater_ = std::make_unique<updater::Updater>(runtime_.executor(), context_.update);
  const auto& icon = context_.default_icon;
  auto tray = tray::build(*this, icon ? &*icon : nullptr);
  if (!tray) return std::move(tray).take_error();
  tray_ = std::move(*tray);
  refresh_tray();
  tray_timer_ = g_timeout_add_seconds(2, on_tray_tick, this);
  return success();
}

gboolean App::on_tray_tick(gpointer self) {
  static_cast<App*>(self)->refresh_tray();
  return G_SOURCE_CONTINUE;
}

void App::refresh_tray() {
  if (!tray_) return;
  asio::co_spawn(
      runtime_.executor(),
      read_stats(bypass_, alive_,
                 [this](const bypass::BypassStats& stats) {
                   if (!tray_) return;
                   const gint64 now = g_get_monotonic_time();
                   // Counters start again at each start: no negative speed.
                   const auto delta = [](std::uint64_t now, std::uint64_t before) {
                     return now >= before ? now - before : now;
                   };
                   const double seconds = last_counts_.at_us ? static_cast<double>(now - last_counts_.at_us) / 1e6 : 0;
                   tray::State state;
                   state.running = stats.running;
                   state.tunnel_mode = settings_.mode == "tunnel";
                   state.tooltip = tray::tooltip_text(state, delta(stats.bytesUp, last_counts_.up),
                                                      delta(stats.bytesDown, last_counts_.down), seconds, stats.active);
                   last_counts_ = {stats.bytesUp, stats.bytesDown, now};
                   tray_->show(state);
                 }),
      asio::detached);
}

void App::toggle_bypass() {
  asio::co_spawn(runtime_.executor(), toggle_engine(bypass_, alive_, [this] { refresh_tray(); }), asio::detached);
}

void App::quit() {
  if (quitting_) return;
  remember_window_size();
  quitting_ = true;
  if (GtkWindow* main = main_window()) gtk_widget_hide(GTK_WIDGET(main));
  asio::co_spawn(runtime_.executor(), stop_then_exit(bypass_, exit_hook()), asio::detached);
}

void App::close_main() {
  // Without a host nobody could bring the window back: quitting is the only honest close.
  if (tray_ && tray_->host_present()) {
    if (GtkWindow* main = main_window()) gtk_widget_hide(GTK_WIDGET(main));
  } else {
    quit();
  }
}

void App::on_main_hidden() {
  if (quitting_) return;
  remember_window_size();
  tell_once_about_the_tray();
}

void App::remember_window_size() {
  if (quitting_ || !settings_.rememberWindow || shown_size_.width <= 0 || shown_size_.height <= 0) return;
  const settings::WindowSize size = shown_size_;
  if (settings_.window == size) return;
  settings_.window = size;
  const auto file = settings::default_settings_file();
  if (!file) return;
  // A size that cannot be kept is no failure of the app: the next launch opens at the default.
  (void)settings::update(*file, [size](settings::Settings s) -> result<settings::Settings> {
    if (s.rememberWindow) s.window = size;
    return s;
  });
}

void App::tell_once_about_the_tray() {
  const auto told = told_file();
  if (!told) return;
  std::error_code ec;
  if (std::filesystem::exists(*told, ec)) return;
  // Told once: when the mark cannot be kept, better silent than every time.
  if (auto failed = replace_file(*told, "", 0600); failed && failed->step != ReplaceFailure::Step::sync_folder) return;
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return;
  const char* body = settings_.mode == "tunnel"
                         ? "It keeps running in the tray. Open it or quit from the tray icon's menu."
                         : "The bypass keeps working in the tray. Open Halvane or quit from the tray icon's menu.";
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Fire and forget: a desktop without a notification server just shows nothing.
  g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", context_.identity.name.c_str(), 0u, "halvane",
                                       "Halvane is still running", body, &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

int App::run() {
  // The loop object has to exist before the callback can fail, since exit() quits through loop_.
  // Quitting a loop that is not running yet would have no effect, as g_main_loop_run() marks it
  // running again.
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The windows and the setup step wait until the loop runs.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer self) -> gboolean {
        auto& app = *static_cast<App*>(self);
        if (auto r = app.create_windows(); !r) {
          app.fail("cannot create the window: " + r.error_text());
        } else if (auto s = app.setup(); !s) {
          app.fail("setup failed: " + s.error_text());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  return status_;
}

// The last status stored is the one run() returns. Without a loop only the status changes.
void App::exit(int status) {
  status_ = status;
  if (loop_) g_main_loop_quit(loop_);
}

void App::fail(std::string_view text) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "halvane: %.*s\n", static_cast<int>(text.size()), text.data());
  exit(1);
}

commands::ExitHook App::exit_hook() {
  // The hook touches neither status_ nor loop_ on the caller's thread; both wait for the posted
  // closure.
  return [this](int status) { on_gtk_thread([this, status] { exit(status); }); };
}

GtkWindow* App::window(std::string_view label) const {
  for (const auto& w : windows_)
    if (w.label == label) return w.window;
  return nullptr;
}

WebKitWebView* App::web_view(std::string_view label) const {
  for (const auto& w : windows_)
    if (w.label == label) return w.view;
  return nullptr;
}

void App::show_main() {
  // An activation may come before the windows are created; it then does nothing.
  if (Presence* p = presence("main")) p->show();
}

Presence* App::presence(std::string_view label) {
  for (auto& w : windows_)
    if (w.label == label) return w.presence.get();
  return nullptr;
}

void App::open_external(const std::string& url, std::function<void(result<void>)> done) {
  struct Pending {
    std::string url;
    std::function<void(result<void>)> done;
  };
  // Pending carries the URL and the callback through the C API's data pointer. The completion
  // callback takes ownership at once, so it is freed on success and on failure, after done has
  // run.
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* raw = nullptr;
        if (g_app_info_launch_default_for_uri_finish(res, &raw)) return pending->done(success());
        gerror_ptr error(raw);
        pending->done(halvane::fail("cannot open URL `" + pending->url + "`: " + error->message));
      },
      new Pending{url, std::move(done)});
}

}  // namespace halvane::app
