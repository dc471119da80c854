#pragma once
// The running application: the compiled context, the one controller, the
// web engine and the windows. Lives on the GTK thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "app/context.hpp"
#include "app/gobject.hpp"
#include "app/presence.hpp"
#include "app/tray.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "commands/settings.hpp"

namespace halvane::bypass {
class Bypass;
}
namespace halvane::updater {
class Updater;
}

namespace halvane::app {

// Threads: the GTK thread, but for exit_hook().
class App final : public tray::Host, public BridgeHost {
 public:
  // `settings`: the settings file as the launch read it.
  App(Runtime& runtime, bypass::Bypass& bypass, Context context, settings::Settings settings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The windows of the context, created when the event loop is ready.
  result<void> create_windows();
  // Update facility, then the tray; the first failure ends the step.
  result<void> setup();

  // The event loop; returns the exit status once exit() or fail() ran.
  int run();
  // GTK thread only.
  void exit(int status) override;
  // A fatal error inside the loop: the message goes to stderr, status 1.
  void fail(std::string_view text);
  // For the quit command: exit from any thread.
  commands::ExitHook exit_hook() override;

  // Looked up by label every time; nullptr when there is none.
  GtkWindow* window(std::string_view label) const override;
  WebKitWebView* web_view(std::string_view label) const override;
  GtkWindow* main_window() const override { return window("main"); }
  void show_main() override;
  void toggle_bypass() override;
  Presence* presence(std::string_view label) override;

  // As the quit command does: the engine stops (the desktop proxy is put
  // back), then the loop ends with status 0.
  void quit();

  const Context& context() const override { return context_; }
  Runtime& runtime() override { return runtime_; }
  bypass::Bypass& bypass() override { return bypass_; }
  updater::Updater& updater() override { return *updater_; }

  // Hands a URL to the desktop's default handler; done is called on the GTK thread.
  void open_external(const std::string& url, std::function<void(result<void>)> done) override;

 private:
  struct Window {
    std::string label;
    GtkWindow* window;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<Presence> presence;
  };

  Runtime& runtime_;
  bypass::Bypass& bypass_;
  Context context_;
  bool automation_;
  gobject_ptr<WebKitWebContext> web_context_;
  std::vector<Window> windows_;
  std::unique_ptr<tray::Tray> tray_;
  std::unique_ptr<updater::Updater> updater_;
  GMainLoop* loop_ = nullptr;
  int status_ = 0;

  // The close button: to the tray when a host shows the tray, else quit.
  void close_main();
  // The window went out of sight: its size is kept, and the first time the
  // user is told where the app went.
  void on_main_hidden();
  void remember_window_size();
  void tell_once_about_the_tray();
  // The tray follows the engine: polled every 2 s, and after a toggle.
  void refresh_tray();
  static gboolean on_tray_tick(gpointer self);

  settings::Settings settings_;      // what the shell reads of the file; GTK thread
  gobject_ptr<GSettings> colour_scheme_;  // while it lives, the windows follow the desktop
  settings::WindowSize shown_size_;  // the main window's size when last configured
  bool quitting_ = false;
  guint tray_timer_ = 0;
  struct Counts {
    std::uint64_t up = 0, down = 0;
    gint64 at_us = 0;
  } last_counts_;
  // Tasks on the runtime check this before they touch the app on the GTK thread.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane::app
