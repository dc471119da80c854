#include "app/presence.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

namespace halvane::app {
namespace {

// How long a show waits for the page to report itself current. A live page
// late after that is shown as it is rather than keep the user waiting. A page
// loaded again after a release has nothing current to show before it is
// mounted (a blank view, then the splash), so its window waits for it longer.
constexpr guint show_wait_ms = 250;
constexpr guint reload_wait_ms = 2000;

// Asks a live page to bring its figures up to date; it answers with view_ready.
constexpr const char* resume_script = "document.dispatchEvent(new Event('halvane:resume'));";

// Drops this process's resident pages of read-only file mappings: the web
// engine's libraries and data, which a hidden window does not run. They are
// clean, so nothing is written; what the window needs again when it shows is
// read back from the page cache.
void page_out_mapped_files() {
#ifdef MADV_PAGEOUT
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t start = 0, end = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    int path_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %lu %n", &start, &end, perms, &inode, &path_at) < 4)
      continue;
    if (inode == 0 || perms[1] == 'w' || line[path_at] != '/') continue;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  std::fclose(maps);
#endif
}

}  // namespace

Presence::Presence(GtkWindow* window, WebKitWebView* view, std::chrono::milliseconds release_delay)
    : window_(window), view_(view), release_delay_(release_delay) {
  handlers_[0] = g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  handlers_[1] = g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
  handlers_[2] = g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  mapped_ = gtk_widget_get_mapped(GTK_WIDGET(window_));
  visibility_changed();
}

Presence::~Presence() {
  cancel(release_timer_);
  cancel(show_timer_);
  for (gulong h : handlers_)
    if (h) g_signal_handler_disconnect(window_, h);
}

void Presence::cancel(guint& source) {
  if (source) g_source_remove(source);
  source = 0;
}

gboolean Presence::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Presence*>(self)->mapped_ = true;
  static_cast<Presence*>(self)->visibility_changed();
  return FALSE;
}

gboolean Presence::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Presence*>(self)->mapped_ = false;
  static_cast<Presence*>(self)->visibility_changed();
  return FALSE;
}

gboolean Presence::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto& presence = *static_cast<Presence*>(self);
  presence.iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  presence.visibility_changed();
  return FALSE;
}

void Presence::visibility_changed() {
  const bool hidden = !mapped_ || iconified_;
  if (hidden == hidden_) return;
  hidden_ = hidden;
  if (hidden_) {
    release_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(release_delay_.count()),
        [](gpointer self) -> gboolean {
          auto& presence = *static_cast<Presence*>(self);
          presence.release_timer_ = 0;
          presence.release();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    return;
  }
  cancel(release_timer_);
  // Shown some other way than show() (the desktop un-minimised it): the page
  // comes back at once, without waiting for it.
  if (released_) {
    released_ = false;
    restoring_ = true;
    webkit_web_view_reload(view_);
  }
}

void Presence::release() {
  if (released_ || !hidden_) return;
  released_ = true;
  webkit_web_view_terminate_web_process(view_);
  // What the page's share of this process freed goes back to the system now,
  // not whenever the allocator next trims on its own.
  malloc_trim(0);
  page_out_mapped_files();
}

void Presence::show() {
  if (!hidden_) {
    show_started_us_ = 0;  // nothing new gets painted, so there is nothing to time
    return reveal();
  }
  show_started_us_ = g_get_monotonic_time();
  if (show_pending_) return;
  show_pending_ = true;
  guint wait_ms = show_wait_ms;
  if (released_) {
    released_ = false;
    restoring_ = true;
    webkit_web_view_reload(view_);
    wait_ms = reload_wait_ms;
  } else {
    webkit_web_view_evaluate_javascript(view_, resume_script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  show_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, wait_ms,
      [](gpointer self) -> gboolean {
        auto& presence = *static_cast<Presence*>(self);
        presence.show_timer_ = 0;
        presence.reveal();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Presence::reveal() {
  cancel(show_timer_);
  show_pending_ = false;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

std::optional<std::string> Presence::restored() {
  const bool restoring = restoring_;
  restoring_ = false;
  if (!restoring || snapshot_.empty()) return std::nullopt;
  return snapshot_;
}

void Presence::ready() {
  if (show_pending_) reveal();
}

void Presence::painted() {
  if (!show_started_us_) return;
  last_show_ms_ = static_cast<double>(g_get_monotonic_time() - show_started_us_) / 1000.0;
  show_started_us_ = 0;
}

}  // namespace halvane::app
