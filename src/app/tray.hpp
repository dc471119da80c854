#pragma once
// The tray icon and its menu: a StatusNotifierItem exported over D-Bus with a
// dbusmenu menu. It keeps the app reachable while the window is hidden.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "app/icon.hpp"
#include "base/result.hpp"

namespace halvane::tray {

// What the tray asks of the application it belongs to.
// Threads: the GTK thread.
class Host {
 public:
  virtual GtkWindow* main_window() const = 0;  // nullptr when there is none
  // Shows, un-minimises and focuses the window "main" once its page is current.
  virtual void show_main() = 0;
  virtual void exit(int status) = 0;

 protected:
  ~Host() = default;
};

using app::Icon;

class Tray;

// Fails with "default window icon missing" without an icon. A missing session
// bus or watcher is no failure: the app runs without a tray.
result<std::unique_ptr<Tray>> build(Host& host, const Icon* icon);

// "open", "hide", "quit"; any other identifier does nothing.
void on_menu_event(Host& host, std::string_view id);

struct PointerEvent {
  enum class Kind { click, double_click, enter, move, leave } kind;
  enum class Button { left, middle, right } button;
  enum class State { up, down } state;
};

// A released left click toggles: a visible, focused window is hidden, any
// other window is shown. Everything else is ignored.
void on_pointer_event(Host& host, const PointerEvent& event);

// Threads: the GTK thread, like its host.
class Tray {
 public:
  Tray(Host& host, const Icon& icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::tray
