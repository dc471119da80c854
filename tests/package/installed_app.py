"""The app as the package installed it, on a bare desktop (no tray host): it
shows its first screen, and START BYPASS with the settings a new user has
(DNS-over-HTTPS on, the desktop proxy applied) starts the engine, through which
curl fetches a page from a local HTTPS site. Run inside the machine the package
went into, with only loopback, HALVANE_APP naming the installed command,
HALVANE_E2E_KEPT where the screenshots go and HALVANE_PACKAGE_CA a folder with
a test CA made outside it (ca.pem, server.pem, server.key: that machine has no
openssl command, and must not get one, whose empty certificate folder would
stand in for the system's roots)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (moves this process into a loopback-only network)
import servers  # noqa: E402
from harness import onboard, start_bypass, wait_for, wait_status  # noqa: E402


class MadeCA(servers.TestCA):
    """The test CA made outside this machine."""

    def __init__(self, directory):
        self.dir = directory
        self.ca, self.cert, self.key = (os.path.join(directory, f) for f in ("ca.pem", "server.pem", "server.key"))


class InstalledApp(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)

    def start(self):
        app = harness.App(self.desktop)  # attaching waits for the first screen
        self.addCleanup(app.close)
        return app

    def test_starts_and_shows_the_first_screen(self):
        app = self.start()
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

    def test_the_default_bypass_starts_and_relays_a_fetch(self):
        ca = MadeCA(os.environ["HALVANE_PACKAGE_CA"])
        site = servers.Site(ca, body_size=5000)
        self.addCleanup(site.close)
        before = self.desktop.proxy()
        app = self.start()
        onboard(app)
        try:
            port = start_bypass(app)
        except AssertionError as e:
            stats = app.invoke("bypass_stats").get("ok") or {}
            self.fail(f"START BYPASS with the default settings: {e}; the engine's last error: "
                      f"{stats.get('lastError')!r}; the page shows: {app.text_of('body')!r}")
        self.assertEqual(port, 18080)
        wait_status(app, "READY")  # running, nothing tried yet
        self.assertEqual(self.desktop.proxy(), {"mode": "'manual'", "host": "'127.0.0.1'", "port": "18080"})

        # By address: a name would go to the DNS-over-HTTPS provider, which this network cannot reach.
        fetches = [("/socks", ["--socks5-hostname", "127.0.0.1:18080"]),
                   ("/connect", ["--proxy", "http://127.0.0.1:18080"])]
        for path, proxy in fetches:
            status, body, err = servers.curl(site.url(path, host="127.0.0.1"), ca.ca, *proxy)
            self.assertEqual(status, 0, f"curl {path} through the engine: {err}")
            self.assertEqual(body, site.page(path))
        self.assertEqual([c.path for c in site.finished(len(fetches))], [p for p, _ in fetches])
        stats = wait_for(lambda: (s := app.invoke("bypass_stats")["ok"])["active"] == 0 and s,
                         what="the relayed connections closed")
        self.assertEqual((stats["running"], stats["connections"], stats["failures"]), (True, 2, 0))
        app.screenshot("installed-bypass-running")

        app.click("STOP BYPASS", "[data-testid=dial]")
        wait_status(app, "OFF")
        wait_for(lambda: self.desktop.proxy() == before, what="the desktop proxy put back")
        print(f"bypass up on 127.0.0.1:{port} with DNS-over-HTTPS on; fetched {len(fetches)} pages through it")


if __name__ == "__main__":
    unittest.main(verbosity=2)
