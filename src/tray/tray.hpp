#pragma once
// The tray icon and its menu: a StatusNotifierItem exported over D-Bus with a
// dbusmenu menu. It keeps the app reachable while the window is hidden.
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace halvane::app {
class App;
}

namespace halvane::tray {

class Tray;

// Fails with "default window icon missing" when the context has no icon. A
// missing session bus or watcher is no failure: the app runs without a tray.
result<std::unique_ptr<Tray>> build(app::App& app);

// "open", "hide", "quit"; any other identifier does nothing.
void on_menu_event(app::App& app, std::string_view id);

// Shows, un-minimises and focuses the window "main", if there is one.
void show_main(app::App& app);

struct PointerEvent {
  enum class Kind { click, double_click, enter, move, leave } kind;
  enum class Button { left, middle, right } button;
  enum class State { up, down } state;
};

// A released left click toggles: a visible, focused window is hidden, any
// other window is shown. Everything else is ignored.
void on_pointer_event(app::App& app, const PointerEvent& event);

class Tray {
 public:
  explicit Tray(app::App& app);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::tray
