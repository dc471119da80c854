"""Start at login: the entry the bridge writes, and the app it starts, which
waits in the tray with no window until the tray asks for it."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from test_tray import ITEM, Watcher  # noqa: E402

ENTRY = os.path.join("autostart", "org.halvane.halvane.desktop")


def command_of(path):
    """What a launcher runs for the entry: GLib's key-file and shell-quote rules."""
    import gi
    gi.require_version("GLib", "2.0")
    from gi.repository import GLib
    keys = GLib.KeyFile()
    keys.load_from_file(path, GLib.KeyFileFlags.NONE)
    exec_line = keys.get_string("Desktop Entry", "Exec").replace("%%", "%")
    return GLib.shell_parse_argv(exec_line)[1]


class AutostartTest(unittest.TestCase):
    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)
        self.entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], ENTRY)

    def visible_windows(self, app):
        return self.desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), check=False).stdout.split()

    def colours_in(self, app, window):
        """How many colours the window shows on screen: 1 or 2 while it is empty."""
        g = app.geometry(window)
        return int(self.desktop.run("import", "-window", "root", "-crop", f"{g['width']}x{g['height']}+{g['x']}+{g['y']}",
                                    "+repage", "-format", "%k", "info:").stdout)

    def test_the_switch_writes_a_valid_entry_and_removes_it(self):
        inspector = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                          "HALVANE_ALLOW_AUTOMATION": "1"})
        app.main_window()
        driver = h.Driver(self.desktop, inspector)
        self.assertEqual(driver.invoke("autostart_get"), {"ok": {"enabled": False}})
        self.assertEqual(driver.invoke("autostart_set", {"enabled": True}), {"ok": None})
        self.assertEqual(driver.invoke("autostart_get"), {"ok": {"enabled": True}})

        check = self.desktop.run("desktop-file-validate", self.entry, check=False)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        # Outside an install layout the entry names the program itself.
        self.assertEqual(command_of(self.entry), [os.path.realpath(h.HALVANE), "--hidden"])
        self.assertEqual(os.stat(self.entry).st_mode & 0o777, 0o644)
        self.assertEqual(os.listdir(os.path.dirname(self.entry)), ["org.halvane.halvane.desktop"])

        for args in ({}, {"enabled": "yes"}, {"enabled": 1}):
            with self.subTest(args=args):
                reply = driver.invoke("autostart_set", args)
                self.assertEqual(reply.get("error"),
                                 "invalid args `enabled` for command `autostart_set`: expected a boolean", reply)
        self.assertTrue(os.path.exists(self.entry), "a refused call changes nothing")

        self.assertEqual(driver.invoke("autostart_set", {"enabled": False}), {"ok": None})
        self.assertFalse(os.path.exists(self.entry))
        self.assertEqual(driver.invoke("autostart_get"), {"ok": {"enabled": False}})
        self.assertEqual(driver.invoke("autostart_set", {"enabled": False}), {"ok": None})

        # A file where the folder belongs: the reason, and the switch still reads off.
        os.rmdir(os.path.dirname(self.entry))
        with open(os.path.dirname(self.entry), "w") as f:
            f.write("not a folder")
        reply = driver.invoke("autostart_set", {"enabled": True})
        self.assertTrue(
            reply.get("error", "").startswith(f"cannot write the autostart entry `{self.entry}`: create the folder: "),
            reply)
        self.assertEqual(driver.invoke("autostart_get"), {"ok": {"enabled": False}})

    def test_the_entry_starts_into_the_tray_after_restoring_the_desktop(self):
        # What a run that crashed while applied leaves behind; the hidden start puts it back too.
        self.desktop.set_proxy("'manual'", "'127.0.0.1'", 18080)
        os.makedirs(os.path.dirname(self.desktop.state_file), exist_ok=True)
        with open(self.desktop.state_file, "w") as f:
            json.dump({"mode": "auto", "socks_host": "socks.example.org", "socks_port": 1080}, f)

        # The entry as the app writes it, run the way a session starts it.
        inspector = h.free_port()
        writer = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                             "HALVANE_ALLOW_AUTOMATION": "1"})
        writer.main_window()
        driver = h.Driver(self.desktop, inspector)
        self.assertEqual(driver.invoke("autostart_set", {"enabled": True}), {"ok": None})
        try:
            driver.invoke("quit", timeout=5)
        except (h.WebDriverError, OSError):
            pass  # the reply may never arrive: the process is gone
        self.assertEqual(writer.exit_status(), 0)
        # Put the crash's leftovers back: the writer's own start restored them already.
        self.desktop.set_proxy("'manual'", "'127.0.0.1'", 18080)
        with open(self.desktop.state_file, "w") as f:
            json.dump({"mode": "auto", "socks_host": "socks.example.org", "socks_port": 1080}, f)

        watcher = Watcher(self.desktop)
        program, *args = command_of(self.entry)
        app = self.desktop.start_app(binary=program, args=args)
        service, _ = watcher.registration()
        self.assertEqual(service, f"{ITEM}-{app.pid}-1")
        self.assertEqual(tuple(self.desktop.proxy().values()), ("'auto'", "'socks.example.org'", "1080"))
        self.assertFalse(os.path.exists(self.desktop.state_file))
        # Settled in the tray: running, and nothing of it on screen.
        time.sleep(1.5)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(self.visible_windows(app), [])
        self.assertNotIn("ignoring the argument", app.stderr())

        bus = h.SessionBus(self.desktop)
        self.addCleanup(bus.close)
        bus.call(service, "/StatusNotifierItem", ITEM, "Activate", "(ii)", (0, 0))
        window = app.main_window()
        h.wait_for(lambda: app.focused_window() == window, what="the shown window to take focus")
        # The page is there too, not an empty window of the background colour.
        h.wait_for(lambda: self.colours_in(app, window) > 16, timeout=15, what="the page drawn in the window")
        self.desktop.screenshot("autostart-shown-from-the-tray")

    def test_other_arguments_are_named_and_ignored(self):
        app = self.desktop.start_app(args=["--no-such-flag"])
        window = app.main_window()
        self.assertTrue(app.viewable(window))
        h.wait_for(lambda: "halvane: ignoring the argument `--no-such-flag`" in app.stderr(), what="the note")


if __name__ == "__main__":
    unittest.main(verbosity=2)
