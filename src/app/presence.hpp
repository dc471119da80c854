#pragma once
// What a window's page costs while nobody sees it, and how it comes back.
// Hidden (unmapped or minimised) for the release delay, the page's web process
// is ended; the next show loads the page again, and the page puts its view back
// from the snapshot it left here when it was hidden. Every show waits, for a
// bounded time, until the page reports itself current, so that the first frame
// on screen carries no stale figure.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace halvane::app {

// Threads: the GTK thread.
class Presence {
 public:
  Presence(GtkWindow* window, WebKitWebView* view, std::chrono::milliseconds release_delay);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A tray click or a second launch: shows, un-minimises and focuses the window
  // once the page is current (or the wait ran out).
  void show();

  // The page's view state, kept in memory across a released web process.
  void save(std::string state_json) { snapshot_ = std::move(state_json); }
  // The snapshot for the page loaded after a release, once; otherwise nothing.
  std::optional<std::string> restored();
  // The page is mounted and current: a waiting show goes ahead.
  void ready();
  // The page painted its first frame after a show: the show's time is taken.
  void painted();

  bool released() const { return released_; }
  // Milliseconds from the last show() to the page's first frame after it.
  std::optional<double> last_show_ms() const { return last_show_ms_; }

 private:
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  void visibility_changed();
  void release();
  void reveal();
  void cancel(guint& source);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::chrono::milliseconds release_delay_;
  bool mapped_ = false;
  bool iconified_ = false;
  bool hidden_ = true;
  bool released_ = false;
  bool restoring_ = false;
  guint release_timer_ = 0;
  guint show_timer_ = 0;
  bool show_pending_ = false;
  gint64 show_started_us_ = 0;  // g_get_monotonic_time() of the show being timed, or 0
  std::optional<double> last_show_ms_;
  std::string snapshot_;
  gulong handlers_[3] = {};
};

}  // namespace halvane::app
