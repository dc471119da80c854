"""The app as the package installed it starts on a bare desktop (no tray host)
and shows its first screen. Run inside the machine the package went into, with
HALVANE_APP naming the installed command and HALVANE_E2E_KEPT where the
screenshot goes."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (moves this process into a loopback-only network)


class InstalledApp(unittest.TestCase):
    def test_starts_and_shows_the_first_screen(self):
        desk = harness.Desktop()
        self.addCleanup(desk.close)
        app = harness.App(desk)  # attaching waits for the first screen
        self.addCleanup(app.close)

        # The command on PATH is the link into the package's own tree.
        self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), os.path.realpath(harness.APP))
        window = app.main_window()
        geometry = app.geometry(window)
        self.assertTrue(geometry["mapped"])
        self.assertGreaterEqual(geometry["width"], 390)
        self.assertGreaterEqual(geometry["height"], 680)
        app.wait_route("#/onboarding", timeout=20)
        app.wait_text("GENERATE MY KEY")

        path = app.screenshot("installed-first-screen")
        with open(path, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", head[16:24])
        self.assertGreater(width * height, 0)
        print(f"first screen up: route {app.route()}, window {geometry['width']}x{geometry['height']}, "
              f"screenshot {path} ({width}x{height})")


if __name__ == "__main__":
    unittest.main(verbosity=2)
