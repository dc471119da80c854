"""Start-up order and every way the app ends, with the real gsettings on the
keyfile backend standing in for the user's desktop."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

USER_SETTINGS = ("'auto'", "'socks.example.org'", "1080")
PROXY = "org.gnome.system.proxy"
SOCKS = "org.gnome.system.proxy.socks"


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)

    def set_user_settings(self, mode, host, port):
        self.desktop.gsettings("set", PROXY, "mode", mode)
        self.desktop.gsettings("set", SOCKS, "host", host)
        self.desktop.gsettings("set", SOCKS, "port", port)

    def start_applied(self):
        """The app with the engine started and the desktop proxy pointed at it."""
        self.set_user_settings(*USER_SETTINGS)
        inspector = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                          "HALVANE_ALLOW_AUTOMATION": "1"})
        app.main_window()
        driver = h.Driver(self.desktop, inspector)
        port = h.free_port()
        self.assertEqual(driver.invoke("bypass_start", {"config": h.engine_config(port, system_proxy=True)}),
                         {"ok": f"127.0.0.1:{port}"})
        self.assertEqual(tuple(self.desktop.proxy().values()), ("'manual'", "'127.0.0.1'", str(port)))
        self.assertTrue(os.path.exists(self.desktop.state_file))
        self.assertIs(driver.invoke("bypass_stats")["ok"]["systemProxy"], True)
        return app, driver

    def assert_desktop_restored(self):
        self.assertEqual(tuple(self.desktop.proxy().values()), USER_SETTINGS)
        self.assertFalse(os.path.exists(self.desktop.state_file))

    def test_orphaned_settings_are_restored_before_the_window_exists(self):
        # What a run that crashed while applied leaves behind.
        self.set_user_settings("'manual'", "'127.0.0.1'", "18080")
        os.makedirs(os.path.dirname(self.desktop.state_file), exist_ok=True)
        with open(self.desktop.state_file, "w") as f:
            json.dump({"mode": "auto", "socks_host": "socks.example.org", "socks_port": 1080}, f)
        # gsettings as the app finds it on PATH: the real tool, noting whether a window exists yet.
        bin_dir = os.path.join(self.desktop.root, "bin")
        os.makedirs(bin_dir)
        log = os.path.join(self.desktop.root, "gsettings.log")
        with open(os.path.join(bin_dir, "gsettings"), "w") as f:
            f.write("#!/bin/sh\n"
                    "if xdotool search --name '^Halvane$' >/dev/null 2>&1; then w=yes; else w=no; fi\n"
                    f'echo "window=$w $*" >> "{log}"\n'
                    'exec /usr/bin/gsettings "$@"\n')
        os.chmod(os.path.join(bin_dir, "gsettings"), 0o755)
        app = self.desktop.start_app(env={"PATH": bin_dir + ":" + self.desktop.env["PATH"]})
        app.main_window()
        self.assert_desktop_restored()
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertTrue(calls)
        self.assertEqual([c for c in calls if not c.startswith("window=no ")], [])
        self.assertTrue(any(c.startswith("window=no set org.gnome.system.proxy mode auto") for c in calls), calls)

    def test_a_second_launch_hands_over_to_the_first_and_leaves_its_engine_alone(self):
        # A tray host, so that the close button hides the window rather than quits.
        watcher = h.tray_watcher(self.desktop)
        self.addCleanup(watcher.stop)
        app, driver = self.start_applied()
        window = app.main_window()
        applied = self.desktop.proxy()
        # (arguments of the second launch, first window hidden before it, on screen after it)
        cases = ((["--hidden"], True, False), ([], True, True), (["--hidden"], False, True))
        for args, hidden, shown in cases:
            with self.subTest(args=args, hidden=hidden):
                if hidden and app.viewable(window):
                    self.desktop.x11.close(window)
                    h.wait_for(lambda: not app.viewable(window), what="the window hidden to the tray")
                second = self.desktop.start_app(args=args)
                self.assertEqual(second.exit_status(), 0, second.stderr())
                if shown:
                    h.wait_for(lambda: app.viewable(window) and app.window_focused(),
                               what="the first instance's window shown and focused")
                else:
                    time.sleep(0.5)
                    self.assertFalse(app.viewable(window))
                self.assertTrue(app.alive())
                self.assertEqual(self.desktop.proxy(), applied)
                self.assertTrue(os.path.exists(self.desktop.state_file))
                self.assertIs(driver.invoke("bypass_stats")["ok"]["running"], True)
        try:
            driver.invoke("quit", timeout=5)
        except (h.WebDriverError, OSError):
            pass
        self.assertEqual(app.exit_status(), 0)
        self.assert_desktop_restored()

    def test_quit_command_stops_the_engine_and_restores(self):
        app, driver = self.start_applied()
        try:
            driver.invoke("quit", timeout=5)
        except (h.WebDriverError, OSError):
            pass  # the reply may never arrive: the process is gone
        self.assertEqual(app.exit_status(), 0)
        self.assert_desktop_restored()

    def test_panic_restores_forgets_the_sites_and_exits_0(self):
        sites = os.path.join(self.desktop.env["XDG_STATE_HOME"], "halvane", "sites.json")
        os.makedirs(os.path.dirname(sites), exist_ok=True)
        with open(sites, "w") as f:
            json.dump({"version": 1, "sites": [{"site": "reached.example", "strategy": "oob",
                                                "lastSuccess": 1767225600000, "blocked": 0}]}, f)
        app, driver = self.start_applied()
        self.assertEqual(driver.invoke("bypass_sites")["ok"][0]["site"], "reached.example")
        try:
            driver.invoke("panic", timeout=5)
        except (h.WebDriverError, OSError):
            pass  # the process may end before its answer
        self.assertEqual(app.exit_status(), 0)
        self.assert_desktop_restored()
        self.assertFalse(os.path.exists(sites))

    def test_tray_quit_restores_when_the_controller_is_released(self):
        watcher = self.desktop.spawn([h.PYTHON, os.path.join(h.HERE, "fake_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        self.assertEqual(watcher.stdout.readline().strip(), "watching")
        app, _ = self.start_applied()
        service = watcher.stdout.readline().split()[1]
        bus = h.SessionBus(self.desktop)
        self.addCleanup(bus.close)
        from gi.repository import GLib
        bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "(isvu)",
                 (4, "clicked", GLib.Variant("i", 0), 0))
        self.assertEqual(app.exit_status(), 0)
        self.assert_desktop_restored()

    def test_signals_while_applied_restore_and_exit_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app, _ = self.start_applied()
                app.signal(sig)
                self.assertEqual(app.exit_status(), 0)
                self.assert_desktop_restored()

    def test_signal_while_not_applied_leaves_the_desktop_alone(self):
        self.set_user_settings(*USER_SETTINGS)
        app = self.desktop.start_app()
        app.main_window()
        app.signal(signal.SIGTERM)
        self.assertEqual(app.exit_status(), -signal.SIGTERM)
        self.assert_desktop_restored()


class StartupFailures(unittest.TestCase):
    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)

    def run_variant(self, mode, env=None):
        """Runs a start-up variant; returns its status, its stderr and whether the
        400 x 800 window was created and mapped on the X server."""
        xev = self.desktop.spawn(["xev", "-root", "-event", "substructure"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        app = self.desktop.start_app(h.VARIANTS, args=[mode], env=env)
        status = app.exit_status(30)
        time.sleep(0.3)
        xev.terminate()
        events = xev.stdout.read()
        created = [line for line in events.splitlines() if "width 400, height 800" in line]
        return status, app.stderr(), bool(created) and "MapNotify" in events

    def test_missing_icon_fails_setup_after_the_window(self):
        status, stderr, window = self.run_variant("no-icon")
        self.assertEqual(status, 1)
        self.assertEqual(stderr, "halvane: setup failed: default window icon missing\n")
        self.assertTrue(window)

    def test_context_failure_exits_101_with_one_line(self):
        for mode, detail in (("context-fails", "compiled window list is empty"),
                             ("context-throws", "table index out of range")):
            with self.subTest(mode=mode):
                status, stderr, window = self.run_variant(mode)
                self.assertEqual(status, 101)
                self.assertEqual(stderr, f"halvane: the generated context panicked during creation: {detail}\n")
                self.assertFalse(window)

    def test_no_display_is_fatal(self):
        app = self.desktop.start_app(env={"DISPLAY": None})
        self.assertEqual(app.exit_status(), 1)
        self.assertIn("halvane: running the application failed: cannot open the display", app.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
