"""The tray item against a fake StatusNotifierWatcher on a private bus."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"
ICON_RGBA = os.path.join(h.HERE, "..", "..", "src", "app", "resources", "halvane-32.rgba")

OTHER_WINDOW = """
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
w = Gtk.Window(title='Other application')
w.set_default_size(200, 200)
w.move(0, 0)
w.show_all()
Gtk.main()
"""


class Watcher:
    def __init__(self, desktop):
        self.proc = desktop.spawn([h.PYTHON, os.path.join(h.HERE, "fake_watcher.py")],
                                  stdout=subprocess.PIPE, text=True)
        self.assert_line("watching")

    def assert_line(self, prefix):
        line = self.proc.stdout.readline().strip()
        if not line.startswith(prefix):
            raise AssertionError(f"watcher said {line!r}, expected {prefix!r}")
        return line.split()

    def registration(self):
        """The next registration: (service, sender)."""
        _, service, sender = self.assert_line("registered")
        return service, sender

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)
        self.bus = h.SessionBus(self.desktop)
        self.addCleanup(self.bus.close)

    def start(self):
        self.watcher = Watcher(self.desktop)
        self.app = self.desktop.start_app()
        self.window = self.app.main_window()
        self.service, _ = self.watcher.registration()
        return self.service

    def item(self, method, signature=None, *args):
        return self.bus.call(self.service, "/StatusNotifierItem", ITEM, method, signature, args)

    def menu_event(self, item_id):
        from gi.repository import GLib
        self.bus.call(self.service, "/MenuBar", "com.canonical.dbusmenu", "Event", "(isvu)",
                      (item_id, "clicked", GLib.Variant("i", 0), 0))

    def shown_and_focused(self):
        return self.app.viewable(self.window) and self.app.focused_window() == self.window

    def hidden(self):
        return not self.app.viewable(self.window)

    def test_registration_and_properties(self):
        service = self.start()
        self.assertEqual(service, f"{ITEM}-{self.app.proc.pid}-1")
        self.assertIn(service, self.bus.names())
        props = self.bus.get_all(service, "/StatusNotifierItem", ITEM)
        self.assertEqual(
            {k: props[k] for k in ("Id", "Title", "Status", "Category", "ItemIsMenu", "Menu", "ToolTip")},
            {"Id": "main", "Title": "Halvane", "Status": "Active", "Category": "ApplicationStatus",
             "ItemIsMenu": False, "Menu": "/MenuBar", "ToolTip": ("", [], "Halvane — Bypass off", "")})
        # The window's 32 x 32 RGBA icon, as ARGB32 in network byte order.
        with open(ICON_RGBA, "rb") as f:
            rgba = f.read()
        argb = b"".join(rgba[i + 3:i + 4] + rgba[i:i + 3] for i in range(0, len(rgba), 4))
        [(width, height, pixels)] = props["IconPixmap"]
        self.assertEqual((width, height, bytes(pixels)), (32, 32, argb))

    def test_left_click_toggles(self):
        self.start()
        h.wait_for(self.shown_and_focused, what="focus")
        self.item("Activate", "(ii)", 100, 200)
        h.wait_for(self.hidden, what="the window to hide")
        self.item("Activate", "(ii)", 100, 200)
        h.wait_for(self.shown_and_focused, what="the window to come back focused")
        h.wait_for(lambda: self.desktop.pixel(640, 880) != "000000", what="the page to paint again")
        time.sleep(1)  # let the page finish its first paint for the picture
        self.desktop.screenshot("tray-window-shown-again")

        # Visible but another application has the focus: brought forward, not hidden.
        other = self.desktop.spawn([h.PYTHON, "-c", OTHER_WINDOW])
        other_window = h.wait_for(lambda: next(iter(self.desktop.run(
            "xdotool", "search", "--onlyvisible", "--name", "^Other application$", check=False).stdout.split()), None), what="the other window")
        self.desktop.run("xdotool", "windowfocus", "--sync", other_window)
        h.wait_for(lambda: self.app.focused_window() == int(other_window), what="the other window to take focus")
        self.item("Activate", "(ii)", 100, 200)
        h.wait_for(self.shown_and_focused, what="the window to take focus back")
        other.terminate()

        # A middle click and the context-menu request do not toggle.
        self.item("SecondaryActivate", "(ii)", 100, 200)
        self.item("ContextMenu", "(ii)", 100, 200)
        self.item("Scroll", "(is)", 1, "vertical")
        time.sleep(0.5)
        self.assertTrue(self.shown_and_focused())

    def test_menu_layout_and_actions(self):
        self.start()
        revision, (root_id, _, children) = self.bus.call(
            self.service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "(iias)", (0, -1, []))
        self.assertEqual(root_id, 0)
        entries = [(cid, props.get("label"), props.get("type", "standard"), props.get("enabled", True))
                   for cid, props, _ in children]
        self.assertEqual(entries, [
            (1, "Open Halvane", "standard", True),
            (2, "Hide to tray", "standard", True),
            (3, None, "separator", True),
            (5, "Start bypass", "standard", True),
            (6, None, "separator", True),
            (4, "Quit", "standard", True),
        ])

        self.menu_event(2)  # "Hide to tray"
        h.wait_for(self.hidden, what="the window to hide")
        self.menu_event(2)  # already hidden: nothing changes, nothing fails
        time.sleep(0.3)
        self.assertTrue(self.hidden())
        self.menu_event(1)  # "Open Halvane"
        h.wait_for(self.shown_and_focused, what="the window to come back focused")
        self.menu_event(3)  # the separator does nothing
        time.sleep(0.3)
        self.assertIsNone(self.app.proc.poll())
        self.menu_event(4)  # "Quit"
        self.assertEqual(self.app.exit_status(), 0)

    def test_registers_with_every_watcher_that_appears(self):
        self.app = self.desktop.start_app()
        self.window = self.app.main_window()
        time.sleep(0.5)
        first = Watcher(self.desktop)
        service, sender = first.registration()
        self.assertEqual(service, f"{ITEM}-{self.app.proc.pid}-1")
        first.stop()
        second = Watcher(self.desktop)
        self.assertEqual(second.registration()[0], service)
        self.service = service
        self.item("Activate", "(ii)", 0, 0)
        h.wait_for(self.hidden, what="the window to hide")


class TrayStateTest(TrayTest):
    """The tray tells the engine's state and follows the settings' mode."""

    def labels(self):
        _, (_, _, children) = self.bus.call(
            self.service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "(iias)", (0, -1, []))
        return {cid: props.get("label") for cid, props, _ in children}

    def props(self):
        return self.bus.get_all(self.service, "/StatusNotifierItem", ITEM)

    def tooltip(self):
        return self.props()["ToolTip"][2]

    def test_start_and_stop_from_the_menu(self):
        port = h.free_port()
        h.write_settings(self.desktop, {"bypass": h.engine_config(port)})
        self.start()
        plain = bytes(self.props()["IconPixmap"][0][2])
        self.menu_event(5)  # "Start bypass"
        h.wait_for(lambda: self.labels()[5] == "Stop bypass", what="the menu to offer a stop")
        self.assertNotEqual(bytes(self.props()["IconPixmap"][0][2]), plain, "the icon looks the same while running")
        echo = h.EchoServer()
        self.addCleanup(echo.close)
        payload = b"x" * 200_000
        self.assertEqual(h.socks5_echo(port, echo.port, payload), payload)
        # Speeds from the counters' change between two looks, and what is open now.
        h.wait_for(lambda: self.tooltip().startswith("Halvane — Bypass on · ↑ "), what="the running tooltip")
        self.assertRegex(self.tooltip(), r"^Halvane — Bypass on · ↑ [0-9.]+ [KMG]?B/s ↓ [0-9.]+ [KMG]?B/s · \d+ open$")
        self.menu_event(5)  # "Stop bypass"
        h.wait_for(lambda: self.labels()[5] == "Start bypass", what="the menu to offer a start")
        h.wait_for(lambda: self.tooltip() == "Halvane — Bypass off", what="the stopped tooltip")
        self.assertEqual(bytes(self.props()["IconPixmap"][0][2]), plain)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_wording_follows_the_mode(self):
        h.write_settings(self.desktop, {"mode": "tunnel"})
        inspector = h.free_port()
        self.watcher = Watcher(self.desktop)
        self.app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                               "HALVANE_ALLOW_AUTOMATION": "1"})
        self.window = self.app.main_window()
        self.service, _ = self.watcher.registration()
        self.assertEqual(self.labels()[4], "Quit — drops the tunnel")
        h.wait_for(lambda: self.tooltip() == "Halvane — Tunnel preview (no traffic carried)", what="the tunnel tooltip")
        driver = h.Driver(self.desktop, inspector)
        self.assertEqual(driver.invoke("settings_set", {"settings": {"mode": "bypass"}}), {"ok": None})
        h.wait_for(lambda: self.labels()[4] == "Quit", what="the bypass wording")
        self.assertEqual(self.tooltip(), "Halvane — Bypass off")


class NoTrayTest(unittest.TestCase):
    def test_runs_without_a_session_bus(self):
        with h.Desktop(bus=False) as desktop:
            app = desktop.start_app()
            window = app.main_window()
            time.sleep(1)
            self.assertIsNone(app.proc.poll())
            self.assertTrue(app.viewable(window))
            # With no bus to find the first one on, a second launch runs on its own too.
            second = desktop.start_app()
            self.assertNotEqual(second.main_window(), window)
            time.sleep(1)
            self.assertIsNone(second.proc.poll())
            self.assertIsNone(app.proc.poll())

    def test_runs_without_a_watcher(self):
        with h.Desktop() as desktop:
            app = desktop.start_app()
            window = app.main_window()
            time.sleep(1)
            self.assertIsNone(app.proc.poll())
            self.assertTrue(app.viewable(window))


if __name__ == "__main__":
    unittest.main(verbosity=2)
