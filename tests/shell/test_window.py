"""The window "main" read back from a real X server, and its close button."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


def xprop(desktop, window, *props):
    return desktop.run("xprop", "-id", str(window), *props).stdout



def stored_on_disk(root, key):
    """Whether some file under root holds the key (UTF-8 or UTF-16, as SQLite keeps it)."""
    needles = (key.encode(), key.encode("utf-16-le"))
    for dirpath, _, files in os.walk(root):
        for name in files:
            try:
                with open(os.path.join(dirpath, name), "rb") as f:
                    blob = f.read()
            except OSError:
                continue
            if any(n in blob for n in needles):
                return True
    return False

class WindowTest(unittest.TestCase):
    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)

    def test_geometry_title_icon_background(self):
        app = self.desktop.start_app()
        window = app.main_window()
        geometry = app.geometry(window)
        # Centred on the 1280 x 1024 screen at 400 x 800.
        self.assertEqual(geometry, {"x": 440, "y": 112, "width": 400, "height": 800, "mapped": True})
        props = xprop(self.desktop, window, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Halvane"', props)
        self.assertIn("program specified minimum size: 390 by 680", props)
        self.assertIn("Icon (32 x 32)", props)
        self.assertEqual(h.wait_for(lambda: app.focused_window() == window, what="the window to have focus"), True)
        # The view's own background, where the page paints nothing.
        h.wait_for(lambda: self.desktop.pixel(640, 880) == "0D0B0D", what="the window to paint")
        time.sleep(1)  # let the page finish its first paint for the picture
        self.desktop.screenshot("window-main")

    def test_cannot_be_made_smaller_than_the_minimum(self):
        app = self.desktop.start_app()
        window = app.main_window()
        self.desktop.run("xdotool", "windowsize", str(window), "100", "100")
        # Without a window manager X applies 100 × 100 first; GTK then puts the
        # minimum back, so wait for the size to settle rather than for a change.
        size = lambda: (app.geometry(window)["width"], app.geometry(window)["height"])  # noqa: E731
        try:
            h.wait_for(lambda: size() == (390, 680), timeout=10, what="the minimum size")
        except AssertionError:
            pass
        self.assertEqual(size(), (390, 680))
        self.desktop.run("xdotool", "windowsize", str(window), "600", "900")
        h.wait_for(lambda: app.geometry(window)["width"] == 600, what="a larger size")
        self.assertEqual(app.geometry(window)["height"], 900)

    def test_close_hides_and_the_process_lives_on(self):
        watcher = h.tray_watcher(self.desktop)
        self.addCleanup(watcher.stop)
        notices = h.notification_server(self.desktop)
        self.addCleanup(notices.stop)
        port = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}",
                                          "HALVANE_ALLOW_AUTOMATION": "1"})
        window = app.main_window()
        driver = h.Driver(self.desktop, port)
        proxy_port = h.free_port()
        self.assertEqual(driver.invoke("bypass_start", {"config": h.engine_config(proxy_port)}),
                         {"ok": f"127.0.0.1:{proxy_port}"})
        self.desktop.x11.close(window)
        h.wait_for(lambda: not app.viewable(window), what="the window to hide")
        # The first time, the user is told where the app went.
        self.assertTrue(notices.expect("notify Halvane|Halvane is still running|").endswith("tray icon's menu."))
        time.sleep(0.3)
        self.assertIsNone(app.proc.poll())
        # The page lives on behind the hidden window and still reaches the engine.
        state = driver.invoke("window_state")["ok"]
        self.assertEqual((state["visible"], state["focused"]), (False, False))
        self.assertIs(driver.invoke("bypass_stats")["ok"]["running"], True)
        # The engine keeps serving with the window hidden.
        echo = h.EchoServer()
        self.addCleanup(echo.close)
        payload = b"\x16\x03\x01" + bytes(range(256)) * 8
        self.assertEqual(h.socks5_echo(proxy_port, echo.port, payload), payload)
        stats = driver.invoke("bypass_stats")["ok"]
        self.assertEqual((stats["connections"], stats["failures"]), (1, 0))
        # Only the first time.
        bus = h.SessionBus(self.desktop)
        self.addCleanup(bus.close)
        bus.call("org.halvane.halvane", "/org/halvane/halvane", "org.halvane.halvane", "Activate")
        h.wait_for(lambda: app.viewable(window), what="the window back")
        self.desktop.x11.close(window)
        h.wait_for(lambda: not app.viewable(window), what="the window hidden again")
        self.assertEqual(notices.lines_now(1.0), [])

    def quit_on_close(self, watcher_host):
        """With no tray to come back from, closing is quitting, and the desktop proxy is put back."""
        if watcher_host is not None:
            watcher = h.tray_watcher(self.desktop, host=watcher_host)
            self.addCleanup(watcher.stop)
        self.desktop.gsettings("set", "org.gnome.system.proxy", "mode", "'auto'")
        inspector = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                          "HALVANE_ALLOW_AUTOMATION": "1"})
        window = app.main_window()
        driver = h.Driver(self.desktop, inspector)
        port = h.free_port()
        self.assertEqual(driver.invoke("bypass_start", {"config": h.engine_config(port, system_proxy=True)}),
                         {"ok": f"127.0.0.1:{port}"})
        self.assertEqual(self.desktop.proxy()["mode"], "'manual'")
        self.desktop.x11.close(window)
        self.assertEqual(app.exit_status(), 0, app.stderr())
        self.assertEqual(self.desktop.proxy()["mode"], "'auto'")
        self.assertFalse(os.path.exists(self.desktop.state_file))

    def test_close_without_a_watcher_quits(self):
        self.quit_on_close(None)

    def test_close_with_a_watcher_but_no_tray_host_quits(self):
        self.quit_on_close(False)

    def test_ctrl_q_quits_as_quit_does(self):
        self.desktop.gsettings("set", "org.gnome.system.proxy", "mode", "'none'")
        inspector = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                          "HALVANE_ALLOW_AUTOMATION": "1"})
        window = app.main_window()
        driver = h.Driver(self.desktop, inspector)
        port = h.free_port()
        driver.invoke("bypass_start", {"config": h.engine_config(port, system_proxy=True)})
        h.wait_for(lambda: app.focused_window() == window, what="the window to have focus")
        self.desktop.run("xdotool", "key", "--window", str(window), "ctrl+q")
        self.assertEqual(app.exit_status(), 0, app.stderr())
        self.assertEqual(self.desktop.proxy()["mode"], "'none'")

    def test_the_window_follows_the_desktop_colour_scheme(self):
        for scheme, dark in (("'default'", False), ("'prefer-dark'", True)):
            with self.subTest(scheme=scheme):
                self.desktop.gsettings("set", "org.gnome.desktop.interface", "color-scheme", scheme)
                inspector = h.free_port()
                app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
                                                  "HALVANE_ALLOW_AUTOMATION": "1"})
                app.main_window()
                driver = h.Driver(self.desktop, inspector)
                self.assertIs(driver.invoke("window_state")["ok"]["dark"], dark)
                # What the page's prefers-color-scheme reads.
                self.assertIs(driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches"), dark)
                # And a change while the app runs.
                self.desktop.gsettings("set", "org.gnome.desktop.interface", "color-scheme",
                                       "'default'" if dark else "'prefer-dark'")
                h.wait_for(lambda: driver.invoke("window_state")["ok"]["dark"] is not dark, what="the new scheme")
                h.wait_for(lambda: driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches")
                           is not dark, what="the page's new scheme")
                try:
                    driver.invoke("quit", timeout=5)
                except (h.WebDriverError, OSError):
                    pass  # the process may end before its answer
                self.assertEqual(app.exit_status(), 0)

    def test_help_and_version_print_without_a_display(self):
        import subprocess
        env = {k: v for k, v in self.desktop.env.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        for arg, first in (("--help", "Usage: halvane"), ("--version", "halvane 0.")):
            r = subprocess.run([h.HALVANE, arg], env=env, capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(first), r.stdout)
            self.assertEqual(r.stderr, "")

    def test_the_default_window_fits_a_small_screen(self):
        with h.Desktop(screen="1366x768x24") as small:
            app = small.start_app()
            window = app.main_window()
            geometry = app.geometry(window)
            # At most 90% of the work area; the minimum still fits under it.
            self.assertEqual((geometry["width"], geometry["height"]), (400, 768 * 9 // 10))
            self.assertIn("program specified minimum size: 390 by 680", xprop(small, window, "WM_NORMAL_HINTS"))

    def test_saved_settings_start_the_bypass_and_size_the_window(self):
        proxy_port = h.free_port()
        h.write_settings(self.desktop, {"bypass": h.engine_config(proxy_port), "startBypass": True,
                                        "window": {"width": 520, "height": 720}})
        watcher = h.tray_watcher(self.desktop)
        self.addCleanup(watcher.stop)
        # Into the tray, as a login start does: the bypass works with no page ever shown.
        app = self.desktop.start_app(args=["--hidden"])
        echo = h.EchoServer()
        self.addCleanup(echo.close)
        payload = b"started with the app"
        self.assertEqual(h.wait_for(lambda: self.try_echo(proxy_port, echo.port, payload), what="the proxy to serve"),
                         payload)
        self.assertIsNone(app.proc.poll())
        app.signal(15)
        app.exit_status()
        second = self.desktop.start_app()
        window = second.main_window()
        geometry = second.geometry(window)
        self.assertEqual((geometry["width"], geometry["height"]), (520, 720))
        # A new size is kept when the window goes to the tray.
        self.desktop.run("xdotool", "windowsize", str(window), "600", "740")
        h.wait_for(lambda: second.geometry(window)["width"] == 600, what="the new size")
        self.desktop.x11.close(window)
        h.wait_for(lambda: h.read_settings(self.desktop)["window"] == {"width": 600, "height": 740},
                   what="the size in the settings file")

    @staticmethod
    def try_echo(port, target, payload):
        try:
            return h.socks5_echo(port, target, payload, timeout=2)
        except OSError:
            return None

    def test_local_storage_lives_in_a_private_data_directory(self):
        data = os.path.join(self.desktop.env["XDG_DATA_HOME"], "halvane")
        os.makedirs(data, mode=0o755)
        for run in ("first", "second"):
            port = h.free_port()
            app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}",
                                              "HALVANE_ALLOW_AUTOMATION": "1"})
            app.main_window()
            driver = h.Driver(self.desktop, port)
            if run == "first":
                driver.execute("localStorage.setItem('halvane.test', 'kept')")
                # WebKit writes local storage to disk behind a short delay; wait
                # until the value is on disk, which takes longer on a busy machine.
                h.wait_for(lambda: stored_on_disk(data, "halvane.test"), timeout=20, what="local storage written to disk")
            else:
                self.assertEqual(driver.execute("return localStorage.getItem('halvane.test')"), "kept")
            try:
                driver.invoke("quit", timeout=5)
            except (h.WebDriverError, OSError):
                pass
            self.assertEqual(app.exit_status(), 0)
            self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
        cache = os.path.join(self.desktop.env["XDG_CACHE_HOME"], "halvane")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        self.assertTrue(os.listdir(data))


class AutomationTest(unittest.TestCase):
    """WebDriver control needs the driver's variable and the project's own opt-in."""

    def setUp(self):
        self.desktop = h.Desktop()
        self.addCleanup(self.desktop.close)

    def test_inspector_variable_alone_opens_no_port(self):
        port = h.free_port()
        app = self.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"})
        app.main_window()
        time.sleep(1)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
