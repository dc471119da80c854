"""A first instance that is stuck: it owns the application's name and takes
every call on its object without ever answering. One line on stdout for
each call: "called INTERFACE.METHOD"."""

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.halvane.halvane"
XML = f'<node><interface name="{NAME}"><method name="Activate"/></interface></node>'
unanswered = []


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, iface, method, params, invocation):
        print("called", f"{iface}.{method}", flush=True)
        unanswered.append(invocation)

    def on_bus(conn, name):
        conn.register_object("/org/halvane/halvane", node.interfaces[0], on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda *a: print("owning", flush=True), lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
