"""Window and tray: closing the window only hides it while the proxy keeps serving;
the tray brings it back, hides it, and quits."""


import harness
from harness import SiteThroughEngineTest, onboard, use_engine_config, start_bypass, wait_for


class WindowAndTray(SiteThroughEngineTest):
    def wait_shown(self, app, what):
        wait_for(app.viewable, what=f"the window shown after {what}")
        wait_for(app.window_focused, what=f"the window focused after {what}")
        state = app.invoke("window_state")["ok"]
        self.assertEqual((state["visible"], state["focused"]), (True, True), what)

    def wait_hidden(self, app, what):
        wait_for(lambda: not app.viewable(), what=f"the window hidden after {what}")
        self.assertTrue(app.alive(), f"the app ended on {what}")

    def test_close_hides_tray_shows_hides_and_quits(self):
        app = self.start()
        onboard(app)
        use_engine_config(app)
        port = start_bypass(app)
        app.wait_text("SYSTEM PROXY — APPLIED")
        wait_for(lambda: "'Halvane — Bypass on · " in self.tray.item_property("ToolTip"), what="the tray's tooltip")
        wait_for(lambda: sorted(self.tray.menu()) == ["Hide to tray", "Open Halvane", "Quit", "Stop bypass"],
                 what="the tray menu of a running bypass")
        self.wait_shown(app, "start")

        self.desktop.x11.close(app.window())
        self.wait_hidden(app, "the close button")
        self.desktop.screenshot("tray-1-closed-screen")
        self.fetch(port, "/while-hidden")
        self.assertApplied(port)

        self.tray.activate()
        self.wait_shown(app, "Activate on the tray item")
        self.shot(app, "tray-2-activated")
        # A left click toggles: a window that is shown and focused goes back to the tray.
        self.tray.activate()
        self.wait_hidden(app, "Activate on a focused window")
        self.tray.activate()
        self.wait_shown(app, "Activate on the hidden window")

        self.tray.click("Hide to tray")
        self.wait_hidden(app, "Hide to tray")
        self.tray.click("Hide to tray")  # already hidden: nothing changes
        self.wait_hidden(app, "a second Hide to tray")
        self.fetch(port, "/hidden-by-tray")

        self.tray.click("Open Halvane")
        self.wait_shown(app, "Open Halvane")
        self.fetch(port, "/shown-again")
        self.shot(app, "tray-3-opened")

        self.tray.click("Quit")
        self.assertEqual(app.exit_status(), 0)
        self.assertRestored(self.before)


if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
