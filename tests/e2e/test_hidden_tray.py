"""Hidden to the tray past the release delay: the page's web process is ended
while the engine, the desktop proxy and the tray carry on, and a tray click
brings the window back with the route, panel, detail switch and node it had."""

import os
import time

import harness
from harness import SiteThroughEngineTest, onboard, use_engine_config, start_bypass, wait_for

# Short, so the test does not wait out the default delay.
RELEASE_DELAY_MS = 1500


def web_processes(app):
    """The app's WebKit web processes (the page's; the network process is not one)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == app.pid and comm.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


class HiddenToTray(SiteThroughEngineTest):
    def released_and_back(self, app, port, hide):
        """Hides the window, waits until its page is released, uses the proxy,
        then clicks the tray; returns the window state once the page is back."""
        hide()
        wait_for(lambda: not app.viewable(), what="the window hidden")
        wait_for(lambda: not web_processes(app), timeout=20, what="the page's web process ended")
        self.assertTrue(app.alive())
        self.fetch(port, "/while-released")
        self.assertApplied(port)
        wait_for(lambda: sorted(self.tray.menu()) == ["Hide to tray", "Open Halvane", "Quit", "Stop bypass"],
                 what="the tray menu of a running bypass")
        self.tray.activate()
        wait_for(app.viewable, what="the window shown by the tray")
        app.attach()  # the driver's session ended with the old page
        self.assertEqual(len(web_processes(app)), 1)
        return wait_for(lambda: app.invoke("window_state")["ok"], what="the window state")

    def test_view_engine_and_tray_survive_a_released_page(self):
        app = self.start(extra_env={"HALVANE_RELEASE_DELAY_MS": str(RELEASE_DELAY_MS)})
        onboard(app)
        use_engine_config(app)
        # A node other than the first, picked on the node screen.
        app.js("location.hash = '#/nodes'")
        app.wait_route("#/nodes")
        rows = lambda: app.js("return [...document.querySelectorAll('[data-testid=node-row]')]"  # noqa: E731
                              ".map(r => [r.innerText.split('\\n')[0], r.getAttribute('aria-pressed')])")
        wait_for(lambda: len(rows()) > 2, what="the node list")
        app.settle()
        picked = rows()[2][0]
        app.js("document.querySelectorAll('[data-testid=node-row]')[2].click()")
        app.wait_route("#/")
        port = start_bypass(app)
        app.wait_text("SYSTEM PROXY — APPLIED")
        app.click("SHOW DETAIL")
        app.wait_text("HIDE DETAIL")
        self.fetch(port, "/shown")
        counted = app.invoke("bypass_stats")["ok"]["connections"]
        up_since = time.monotonic()

        state = self.released_and_back(app, port, lambda: self.desktop.x11.close(app.window()))
        self.assertEqual(app.route(), "#/")
        self.assertIsNotNone(app.js("return document.querySelector('[data-testid=bypass-panel]')"))
        self.assertIsNotNone(app.js("return document.querySelector('[data-testid=expert-grid]')"))
        text = app.body_text()
        for expected in ("UNBLOCKED", "STOP BYPASS", "HIDE DETAIL", f"socks5h://127.0.0.1:{port}"):
            self.assertIn(expected, text)
        # The clock counts from when the bypass came up, not from the new page.
        minutes, seconds = app.text_of("[data-testid=dial]").split()[-1].split(":")
        self.assertGreaterEqual(int(minutes) * 60 + int(seconds), int(time.monotonic() - up_since) - 1)
        stats = app.invoke("bypass_stats")["ok"]
        self.assertTrue(stats["running"])
        self.assertGreaterEqual(stats["connections"], counted + 1)
        self.assertFalse(state["released"])
        self.assertIsNotNone(state["lastShowMs"])
        self.shot(app, "hidden-1-back")

        # The tray still toggles the window, and the engine goes on meanwhile.
        self.tray.activate()
        wait_for(lambda: not app.viewable(), what="the window hidden by a second click")
        self.fetch(port, "/toggled")
        self.tray.activate()
        wait_for(app.viewable, what="the window shown by a third click")

        app.js("location.hash = '#/nodes'")
        app.wait_route("#/nodes")
        self.released_and_back(app, port, lambda: self.tray.click("Hide to tray"))
        self.assertEqual(app.route(), "#/nodes")
        wait_for(lambda: len(rows()) > 2, what="the node list again")
        self.assertEqual([name for name, pressed in rows() if pressed == "true"], [picked])
        self.fetch(port, "/after")

        self.tray.click("Quit")
        self.assertEqual(app.exit_status(), 0)
        self.assertRestored(self.before)


if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
