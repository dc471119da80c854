/*
 * Runs a GTK main loop around the web context, the windows, the tray and the updater, and lends
 * them to the bridges and the tray through the host interfaces. run() queues one idle callback
 * that calls create_windows() and then setup(); a failure in either goes through fail() to exit(),
 * which stores the status and quits the loop. Windows live in one list and are found by label on
 * each request, so a lookup before they exist gives nullptr. All of this state belongs to the GTK
 * thread; exit_hook() is the way in from other threads.
 */
#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/bridge.hpp"
#include "app/instance.hpp"
#include "app/operations.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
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

}  // namespace

App::App(Runtime& runtime, bypass::Bypass& bypass, Context context)
    : runtime_(runtime), bypass_(bypass), context_(std::move(context)), automation_(automation_requested()) {
  // The callback keeps a bare `this`, which is why the destructor clears it before it takes
  // anything apart.
  on_instance_activate([this] { show_main(); });
}

// The presence and the bridge go before their window is destroyed, because both work on that
// window or its view. The web context is released after the views made from it.
App::~App() {
  on_instance_activate(nullptr);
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
  for (const auto& config : context_.windows) {
    gobject_ptr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The bridge puts its scripts and message handler into the content manager before the view
    // exists, so the first page loaded already has them.
    auto bridge = std::make_unique<Bridge>(*this, config.label, content.get());
    WebKitWebView* view = make_web_view(web_context_.get(), content.get(), config, automation_);
    keep_on_origin(view, context_.app_origin,
                   [this](const std::string& url) { open_external(url, [](result<void>) {}); });
    if (automation_) {
      // The driver closes its browsing context when the session ends.
      g_signal_connect(view, "close",
                       G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<App*>(self)->exit(0); }), this);
    }
    GtkWindow* window = make_window(config, view, icon);
    // Listed before the load starts: the bridge finds its view through this list and ignores
    // messages while the label is not there.
    windows_.push_back(
        {config.label, window, view, std::move(bridge), std::make_unique<Presence>(window, view, delay)});
    webkit_web_view_load_uri(view, context_.start_url.c_str());
  }
  return success();
}

// updater() dereferences updater_ unchecked, so the updater is made before the tray gets this
// object as its host.
result<void> App::setup() {
  updater_ = std::make_unique<updater::Updater>(runtime_.executor(), context_.update);
  const auto& icon = context_.default_icon;
  auto tray = tray::build(*this, icon ? &*icon : nullptr);
  if (!tray) return std::move(tray).take_error();
  tray_ = std::move(*tray);
  return success();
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
