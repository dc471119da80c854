#include "app/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "app/gobject.hpp"

namespace halvane::tray {
namespace {

// The watcher is told only a bus name, so a host looks for the item under this conventional path.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach the callbacks. A property
// added here also needs a branch in property(), or reading it fails as unknown.
constexpr const char* item_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct MenuEntry {
  int id;
  const char* identifier;  // nullptr: separator
  const char* label;
};
// Fixed dbusmenu ids, so a host (or a test) can address the entries; the
// labels of "bypass" and "quit" follow the state.
constexpr int bypass_id = 5;
constexpr int quit_id = 4;
constexpr std::array<MenuEntry, 6> menu_entries{{
    {1, "open", "Open Halvane"},
    {2, "hide", "Hide to tray"},
    {3, nullptr, nullptr},
    {bypass_id, "bypass", "Start bypass"},
    {6, nullptr, nullptr},
    {quit_id, "quit", "Quit"},
}};

const char* bypass_label(const State& s) { return s.running ? "Stop bypass" : "Start bypass"; }
const char* quit_label(const State& s) { return s.tunnel_mode ? "Quit — drops the tunnel" : "Quit"; }

// StatusNotifierItem pixmaps are ARGB32 in network byte order.
std::vector<std::uint8_t> argb32(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

}  // namespace

struct Tray::Impl {
  Host& host;
  int width, height;
  std::vector<std::uint8_t> pixmap;
  std::vector<std::uint8_t> running_pixmap;
  State state;
  DbusmenuMenuitem* bypass_item = nullptr;  // owned by root
  DbusmenuMenuitem* quit_item = nullptr;
  std::string bus_name;
  gobject_ptr<GDBusConnection> bus;
  gobject_ptr<DbusmenuServer> menu;
  gobject_ptr<DbusmenuMenuitem> root;
  // For these three ids 0 means "not active", which is how the destructor knows what there is to
  // undo after a partial set-up.
  guint object_id = 0;
  guint watch_id = 0;
  guint idle_id = 0;

  Impl(Host& h, const Icon& icon)
      : host(h),
        width(icon.width),
        height(icon.height),
        pixmap(argb32(icon.rgba)),
        running_pixmap(argb32(running_badge(icon))) {}

  GVariant* icon_pixmaps() const {
    const auto& shown = state.running ? running_pixmap : pixmap;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(
        &b, g_variant_new("(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, shown.data(), shown.size(), 1)));
    return g_variant_builder_end(&b);
  }

  void emit(const char* signal) const {
    if (bus && object_id)
      g_dbus_connection_emit_signal(bus.get(), nullptr, item_path, "org.kde.StatusNotifierItem", signal, nullptr,
                                    nullptr);
  }

  void show(const State& next) {
    const State before = state;
    state = next;
    if (bypass_item) dbusmenu_menuitem_property_set(bypass_item, DBUSMENU_MENUITEM_PROP_LABEL, bypass_label(state));
    if (quit_item) dbusmenu_menuitem_property_set(quit_item, DBUSMENU_MENUITEM_PROP_LABEL, quit_label(state));
    if (before.running != state.running) emit("NewIcon");
    if (before.tooltip != state.tooltip) emit("NewToolTip");
  }

  // The element type is spelled out because an empty array has no child to infer it from.
  static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  GVariant* property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("main");
    if (n == "Title") return g_variant_new_string("Halvane");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return icon_pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state.tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                GError** error, gpointer self) {
    GVariant* value = static_cast<Impl*>(self)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  static void call_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer self) {
    auto& impl = *static_cast<Impl*>(self);
    const std::string m = method;
    using E = PointerEvent;
    // The host turns a left click into Activate (ItemIsMenu is false) and a
    // middle click into SecondaryActivate; both are released clicks.
    if (m == "Activate")
      on_pointer_event(impl.host, {E::Kind::click, E::Button::left, E::State::up});
    else if (m == "SecondaryActivate")
      on_pointer_event(impl.host, {E::Kind::click, E::Button::middle, E::State::up});
    // Every method is answered with an empty reply, ContextMenu and Scroll included, so that no
    // caller is left waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer identifier_and_host) {
    auto* entry = static_cast<std::pair<Host*, const char*>*>(identifier_and_host);
    on_menu_event(*entry->first, entry->second);
  }

  void build_menu() {
    root.reset(dbusmenu_menuitem_new_with_id(0));
    for (const auto& entry : menu_entries) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(entry.id);
      if (entry.id == bypass_id) bypass_item = item;
      if (entry.id == quit_id) quit_item = item;
      if (entry.identifier) {
        const char* label = entry.id == bypass_id ? bypass_label(state)
                            : entry.id == quit_id ? quit_label(state)
                                                  : entry.label;
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
        g_signal_connect_data(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
            new std::pair<Host*, const char*>(&host, entry.identifier),
            [](gpointer p, GClosure*) { delete static_cast<std::pair<Host*, const char*>*>(p); }, GConnectFlags{});
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      }
      dbusmenu_menuitem_child_append(root.get(), item);
      g_object_unref(item);
    }
    menu.reset(dbusmenu_server_new(menu_path));
    dbusmenu_server_set_root(menu.get(), root.get());
  }

  // Runs whenever the watcher's name gains an owner, not just the first time, so the item is
  // registered again after the desktop's watcher restarts.
  static void on_watcher(GDBusConnection* connection, const char*, const char*, gpointer self) {
    auto& impl = *static_cast<Impl*>(self);
    // Errors are ignored: a watcher that refuses us leaves the app without a tray.
    g_dbus_connection_call(connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", impl.bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void export_on_bus() {
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a bus the ids stay 0 and no menu is built; the object remains as an inert tray.
    if (!bus) return;
    static const GDBusInterfaceVTable vtable{call_method, get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    object_id =
        g_dbus_connection_register_object(bus.get(), item_path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface, so the parsed description can go.
    g_dbus_node_info_unref(node);

    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* owned =
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Stays 0 when the call fails, so a failed call and a name owned by someone else both lead to
    // the connection's unique name below. Either way bus_name is settled before on_watcher sends
    // it.
    guint32 reply = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
    }
    if (reply != 1 /* primary owner */) bus_name = g_dbus_connection_get_unique_name(bus.get());

    build_menu();
    // The menu server puts its object on the bus from the main loop; announce the
    // item only after that, or a host asking for the menu at once finds nothing.
    idle_id = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer self) -> gboolean {
          auto& impl = *static_cast<Impl*>(self);
          // The source ends with this call; clearing the id keeps the destructor from removing a
          // source that no longer exists.
          impl.idle_id = 0;
          impl.watch_id = g_bus_watch_name_on_connection(impl.bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         on_watcher, nullptr, &impl, nullptr);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Ends each callback source that holds this pointer before the members are destroyed.
  // Unregistering needs `bus`, which is still alive while this body runs.
  ~Impl() {
    if (idle_id) g_source_remove(idle_id);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
  }
};

Tray::Tray(Host& host, const Icon& icon) : impl_(std::make_unique<Impl>(host, icon)) { impl_->export_on_bus(); }

// Defined here because unique_ptr needs the complete Impl to delete it.
Tray::~Tray() = default;

void Tray::show(const State& state) { impl_->show(state); }

bool Tray::host_present() const {
  if (!impl_->bus) return false;
  gvariant_ptr reply(g_dbus_connection_call_sync(
      impl_->bus.get(), watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr));
  if (!reply) return false;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  gvariant_ptr value(inner);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

std::string speed_text(std::uint64_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  constexpr std::array<const char*, 4> units{"B/s", "KB/s", "MB/s", "GB/s"};
  double value = rate;
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < units.size()) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  if (unit == 0 || value >= 100)
    std::snprintf(buf, sizeof buf, "%.0f %s", value, units[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string tooltip_text(const State& state, std::uint64_t up_bytes, std::uint64_t down_bytes, double seconds,
                         std::uint64_t open) {
  std::string bypass = state.running ? "Bypass on · ↑ " + speed_text(up_bytes, seconds) + " ↓ " +
                                           speed_text(down_bytes, seconds) + " · " + std::to_string(open) + " open"
                                     : "Bypass off";
  if (!state.tunnel_mode) return "Halvane — " + bypass;
  std::string out = "Halvane — Tunnel preview (no traffic carried)";
  if (state.running) out += " · " + bypass;
  return out;
}

std::vector<std::uint8_t> running_badge(const Icon& icon) {
  std::vector<std::uint8_t> out(icon.rgba.begin(), icon.rgba.end());
  const double r = icon.width * 0.22;
  const double cx = icon.width - r - 0.5, cy = icon.height - r - 0.5;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d = dx * dx + dy * dy;
      if (d > (r + 1) * (r + 1)) continue;
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * icon.width + x) * 4];
      // A dark ring keeps the green dot apart from the icon under it.
      const bool ring = d > r * r;
      p[0] = ring ? 0x10 : 0x2E;
      p[1] = ring ? 0x10 : 0xC4;
      p[2] = ring ? 0x10 : 0x5A;
      p[3] = 0xFF;
    }
  }
  return out;
}

result<std::unique_ptr<Tray>> build(Host& host, const Icon* icon) {
  if (!icon) return fail("default window icon missing");
  return std::make_unique<Tray>(host, *icon);
}

void on_menu_event(Host& host, std::string_view id) {
  if (id == "open") {
    host.show_main();
  } else if (id == "hide") {
    if (GtkWindow* window = host.main_window()) gtk_widget_hide(GTK_WIDGET(window));
  } else if (id == "bypass") {
    host.toggle_bypass();
  } else if (id == "quit") {
    // The engine is not stopped here; releasing the controller at exit
    // restores a desktop proxy that is still applied.
    host.exit(0);
  }
}

void on_pointer_event(Host& host, const PointerEvent& event) {
  using E = PointerEvent;
  if (event.kind != E::Kind::click || event.button != E::Button::left || event.state != E::State::up) return;
  GtkWindow* window = host.main_window();
  // A window that is visible but behind another one is not active, so the click brings it forward
  // instead of hiding it; only a second click, with the window focused, hides it.
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window)) || !gtk_window_is_active(window)) {
    host.show_main();
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace halvane::tray
