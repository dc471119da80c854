#pragma once
// The web engine, the web view and the window, built from the compiled context.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/context.hpp"
#include "app/gobject.hpp"

namespace halvane::app {

// The web view's data lives in $XDG_DATA_HOME/halvane (local storage holds
// the identity key), its cache in $XDG_CACHE_HOME/halvane; both mode 0700.
result<gobject_ptr<WebKitWebContext>> make_web_context(const Context& context, bool automation);

// is-controlled-by-automation is construct-only, so it is decided here.
WebKitWebView* make_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                             const WindowConfig& config, bool automation);

// What the window's own controls ask of the app: the close button (hide to
// the tray, or quit without one) and Ctrl+Q.
struct WindowActions {
  std::function<void()> close;
  std::function<void()> quit;
};

// The window around the view. Its size is the config's, within 90% of the
// monitor's work area (the minimum too, on a small screen).
GtkWindow* make_window(const WindowConfig& config, WebKitWebView* view, const Icon* icon, WindowActions actions);

// The window's and the view's colours, and the decorations' (the GTK
// preference), for config.dark; again whenever the desktop's choice changes.
void apply_theme(GtkWindow* window, WebKitWebView* view, const WindowConfig& config);

// Calls `changed` when GNOME's color-scheme changes, for as long as the
// returned object lives; none without that key.
gobject_ptr<GSettings> watch_colour_scheme(std::function<void(bool dark)> changed);

// Whether the desktop asks for dark: GNOME's color-scheme when its schema has
// the key, else the desktop portal's org.freedesktop.appearance color-scheme.
// No preference reads as light.
bool desktop_prefers_dark();

// Keeps the view on the app's origin: other navigations are refused, and user
// clicks on allowed external links go to `open_external` instead.
void keep_on_origin(WebKitWebView* view, std::string origin, std::function<void(const std::string& url)> open_external);

// Automation needs both the driver's variable and the project's explicit opt-in.
bool automation_requested();

}  // namespace halvane::app
