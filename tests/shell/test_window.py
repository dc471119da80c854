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
