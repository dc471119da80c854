#pragma once
// The tray icon and its menu: a StatusNotifierItem exported over D-Bus with a
// dbusmenu menu. It keeps the app reachable while the window is hidden.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // Starts the engine with the saved settings, or stops it.
  virtual void toggle_bypass() = 0;

 protected:
  ~Host() = default;
};

using app::Icon;

class Tray;

// Fails with "default window icon missing" without an icon. A missing session
// bus or watcher is no failure: the app runs without a tray.
result<std::unique_ptr<Tray>> build(Host& host, const Icon* icon);

// "open", "hide", "bypass", "quit"; any other identifier does nothing.
void on_menu_event(Host& host, std::string_view id);

// What the tray shows of the app.
struct State {
  bool running = false;
  bool tunnel_mode = false;  // the page's tunnel preview: quitting "drops the tunnel"
  std::string tooltip = "Halvane";
  bool operator==(const State&) const = default;
};

// "Halvane — Bypass on · ↑ 1.2 KB/s ↓ 30 KB/s · 3 open" and its kin, from the
// engine's state and its byte counters' change over `seconds`.
std::string tooltip_text(const State& state, std::uint64_t up_bytes, std::uint64_t down_bytes, double seconds,
                         std::uint64_t open);

// "1.2 KB/s": bytes over seconds, in steps of 1000.
std::string speed_text(std::uint64_t bytes, double seconds);

// The icon with a badge in its lower right corner: what the tray shows while the engine runs.
std::vector<std::uint8_t> running_badge(const Icon& icon);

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

  // Changes the icon, the tooltip and the menu's wording to match.
  void show(const State& state);
  // Whether a tray host shows the item: a watcher is on the bus and says a
  // host is registered. Asks the bus, at most half a second.
  bool host_present() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::tray
