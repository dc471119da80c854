#include "app/window.hpp"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/operations.hpp"
#include "app/scheme.hpp"

namespace halvane::app {
namespace {

result<std::string> private_dir(const char* base) {
  gchar_ptr path(g_build_filename(base, "halvane", nullptr));
  if (g_mkdir_with_parents(path.get(), 0700) != 0 || g_chmod(path.get(), 0700) != 0)
    return fail(std::string("cannot create ") + path.get() + ": " + g_strerror(errno));
  return std::string(path.get());
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer actions) {
  static_cast<WindowActions*>(actions)->close();
  return TRUE;  // the app decides: hidden to the tray, or quit
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer actions) {
  static_cast<WindowActions*>(actions)->quit();
  return TRUE;
}

// The primary monitor's work area, or none before there is a display.
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

std::optional<bool> gnome_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<bool> dark;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    gobject_ptr<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
    gchar_ptr value(g_settings_get_string(settings.get(), "color-scheme"));
    dark = std::strcmp(value.get(), "prefer-dark") == 0;
  }
  g_settings_schema_unref(schema);
  return dark;
}

// 1 is dark, 2 light, 0 no preference; none when there is no portal.
std::optional<bool> portal_prefers_dark() {
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return std::nullopt;
  gvariant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr));
  if (!reply) return std::nullopt;
  GVariant* outer = nullptr;
  g_variant_get(reply.get(), "(v)", &outer);
  gvariant_ptr value(outer);
  // Read wraps the value in one more variant.
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value.reset(g_variant_get_variant(value.get()));
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value.get()) == 1;
}

struct OriginGuard {
  std::string origin;
  std::function<void(const std::string&)> open_external;
};

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  const auto& guard = *static_cast<OriginGuard*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // about:blank and about:srcdoc frames load nothing from elsewhere.
  const bool local = on_app_origin(uri, guard.origin) || uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && local) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (!local && url_allowed(uri) && webkit_navigation_action_is_user_gesture(action)) guard.open_external(uri);
  return TRUE;
}

}  // namespace

bool automation_requested() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  const char* opt_in = std::getenv("HALVANE_ALLOW_AUTOMATION");
  return server && *server && opt_in && std::strcmp(opt_in, "1") == 0;
}

result<gobject_ptr<WebKitWebContext>> make_web_context(const Context& context, bool automation) {
  if (!automation) {
    // Without the opt-in no inspector server may listen at all.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  auto data = private_dir(g_get_user_data_dir());
  if (!data) return std::move(data).take_error();
  auto cache = private_dir(g_get_user_cache_dir());
  if (!cache) return std::move(cache).take_error();

  gobject_ptr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr));
  // The web process measures its own footprint by reading /proc/self/smaps,
  // some 25 ms of CPU for its ~1,800 mappings. At the default of every 30 s
  // that is an eighth of what the shown, idle window costs. This page's
  // footprint barely moves, and a hidden window's process is ended anyway.
  std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
      webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_poll_interval(pressure.get(), 300.0);
  gobject_ptr<WebKitWebContext> web(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                      "memory-pressure-settings", pressure.get(), nullptr)));
  register_scheme(web.get(), context.assets);
  webkit_web_context_set_automation_allowed(web.get(), automation);
  return web;
}

WebKitWebView* make_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                             const WindowConfig& config, bool automation) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation, nullptr));
  // Painted before the window exists; apply_theme keeps it current afterwards.
  const Rgb& rgb = config.dark ? config.background : config.light_background;
  const GdkRGBA background{rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  // One small page paints cheaply on the CPU. GPU compositing costs ~150 MB more
  // and, where GL is software (no driver, remote sessions), several times the CPU
  // per animation frame; it is also where broken drivers blank the window.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

void apply_theme(GtkWindow* window, WebKitWebView* view, const WindowConfig& config) {
  // The decorations and the page's prefers-color-scheme both follow this.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", config.dark ? TRUE : FALSE, nullptr);
  const Rgb& rgb = config.dark ? config.background : config.light_background;
  const GdkRGBA background{rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  constexpr const char* key = "halvane-background";
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), key));
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), key, provider, g_object_unref);
  }
  gchar_ptr css(g_strdup_printf("window { background-color: #%02X%02X%02X; }", rgb.r, rgb.g, rgb.b));
  gtk_css_provider_load_from_data(provider, css.get(), -1, nullptr);
}

gobject_ptr<GSettings> watch_colour_scheme(std::function<void(bool dark)> changed) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema) return nullptr;
  gobject_ptr<GSettings> settings;
  if (g_settings_schema_has_key(schema, "color-scheme")) settings.reset(g_settings_new_full(schema, nullptr, nullptr));
  g_settings_schema_unref(schema);
  if (!settings) return nullptr;
  g_signal_connect_data(
      settings.get(), "changed::color-scheme", G_CALLBACK(+[](GSettings* s, const char*, gpointer fn) {
        gchar_ptr value(g_settings_get_string(s, "color-scheme"));
        (*static_cast<std::function<void(bool)>*>(fn))(std::strcmp(value.get(), "prefer-dark") == 0);
      }),
      new std::function<void(bool)>(std::move(changed)),
      [](gpointer fn, GClosure*) { delete static_cast<std::function<void(bool)>*>(fn); }, GConnectFlags{});
  // A GSettings reports changes only after a first read.
  gchar_ptr first(g_settings_get_string(settings.get(), "color-scheme"));
  return settings;
}

bool desktop_prefers_dark() {
  if (auto dark = gnome_prefers_dark()) return *dark;
  return portal_prefers_dark().value_or(false);
}

GtkWindow* make_window(const WindowConfig& config, WebKitWebView* view, const Icon* icon, WindowActions actions) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  apply_theme(window, view, config);
  gtk_window_set_title(window, config.title.c_str());
  int width = config.width, height = config.height;
  int min_width = config.min_width, min_height = config.min_height;
  if (const auto area = work_area()) {
    width = std::min(width, area->width * 9 / 10);
    height = std::min(height, area->height * 9 / 10);
    min_width = std::min(min_width, width);
    min_height = std::min(min_height, height);
  }
  gtk_window_set_default_size(window, width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_focus_on_map(window, config.focused);

  if (icon) {
    gobject_ptr<GdkPixbuf> pixbuf(icon_pixbuf(*icon));
    gtk_window_set_icon(window, pixbuf.get());
    gtk_window_set_default_icon(pixbuf.get());
  }
  // Dropping files onto the view is WebKit's default; nothing turns it off.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  auto* held = new WindowActions(std::move(actions));
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(on_delete), held,
      [](gpointer p, GClosure*) { delete static_cast<WindowActions*>(p); }, GConnectFlags{});
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                          g_cclosure_new(G_CALLBACK(on_quit_key), held, nullptr));
  gtk_window_add_accel_group(window, keys);
  g_object_unref(keys);

  // Shown as the window's child even when the window starts hidden, so that
  // showing the window later shows the page too.
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (config.focused) gtk_window_present(window);
  }
  return window;
}

void keep_on_origin(WebKitWebView* view, std::string origin,
                    std::function<void(const std::string& url)> open_external) {
  auto* guard = new OriginGuard{std::move(origin), std::move(open_external)};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(decide_policy), guard,
      [](gpointer p, GClosure*) { delete static_cast<OriginGuard*>(p); }, GConnectFlags{});
}

}  // namespace halvane::app
