#include "app/instance.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <optional>

#include "app/gobject.hpp"

namespace halvane::app {
namespace {

constexpr const char* interface_xml =
    "<node><interface name='org.halvane.halvane'><method name='Activate'/></interface></node>";
// A first instance that does not answer within this is stuck; the launch says so.
constexpr int call_timeout_ms = 5000;

// owned stays false in a secondary, without a bus and after a failed request, which turns
// release_instance into a no-op there.
struct Claim {
  GDBusConnection* bus = nullptr;  // owned here for the life of the process
  guint object = 0;
  bool owned = false;
  std::function<void()> show;
};

Claim& claim() {
  static Claim c;
  return c;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method `%s`",
                                          method);
    return;
  }
  // Runs before the reply is sent, so the caller's 5000 ms wait covers it as well. With no
  // callback set yet, the caller still gets a success reply.
  if (claim().show) claim().show();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

// RequestName with DO_NOT_QUEUE: 1 primary owner, 3 exists, 4 already owner.
std::optional<guint32> request_name(GDBusConnection* bus) {
  gerror_ptr error;
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", instance_bus_name, 4u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw);
  error.reset(raw);
  if (!reply) {
    std::fprintf(stderr, "halvane: cannot claim %s on the session bus, running on its own: %s\n", instance_bus_name,
                 error->message);
    return std::nullopt;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

}  // namespace

// Hand-written, not GtkApplication: its registration waits 25 s on a stuck first instance, then runs a second one.
Instance claim_instance() {
  auto& c = claim();
  GError* raw = nullptr;
  c.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  gerror_ptr error(raw);
  // With bus left null, activate_first_instance fails and release_instance returns at once.
  if (!c.bus) return Instance::first;  // no session bus: one process, as it always was
  // The object first, so that no Activate finds the name owned and nobody answering.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  c.object = g_dbus_connection_register_object(c.bus, instance_object_path, info->interfaces[0], &vtable, nullptr,
                                               nullptr, nullptr);
  g_dbus_node_info_unref(info);
  const auto answer = request_name(c.bus);
  // Only 3 makes a secondary. A failed request is nullopt, which equals none of these numbers, so
  // the process goes on as first with owned false.
  if (answer == 3u) {
    // Only the object goes; the connection stays because activate_first_instance calls through it.
    g_dbus_connection_unregister_object(c.bus, c.object);
    c.object = 0;
    return Instance::secondary;
  }
  c.owned = answer == 1u || answer == 4u;
  return Instance::first;
}

result<void> activate_first_instance() {
  auto& c = claim();
  if (!c.bus) return fail("activating the running Halvane: no session bus");
  GError* raw = nullptr;
  // Blocks until the first instance answers or the timeout passes. NO_AUTO_START keeps the bus
  // from launching a service for the name if its owner has just gone; the call then fails.
  GVariant* reply =
      g_dbus_connection_call_sync(c.bus, instance_bus_name, instance_object_path, instance_bus_name, "Activate",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &raw);
  gerror_ptr error(raw);
  if (!reply) return fail(std::string("activating the running Halvane: ") + error->message);
  g_variant_unref(reply);
  return success();
}

void on_instance_activate(std::function<void()> show) { claim().show = std::move(show); }

void release_instance() {
  auto& c = claim();
  if (!c.bus || !c.owned) return;
  // Cleared before the call, so a second release does nothing.
  c.owned = false;
  // Synchronous, so on success the bus has handled the release before this returns. Errors are not
  // reported.
  GVariant* reply =
      g_dbus_connection_call_sync(c.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", instance_bus_name), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace halvane::app
