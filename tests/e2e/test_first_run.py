"""First run: onboarding forges a key and leads home; the next start goes straight home."""

import json
import os
import stat

import harness
from harness import AppTest, wait_for


class FirstRun(AppTest):
    def test_forge_a_key_then_restart_goes_home(self):
        app = self.start()
        app.wait_route("#/onboarding")
        app.wait_text("No email. No password. No name.")
        self.shot(app, "first-run-1-intro")

        app.click("GENERATE MY KEY")
        app.wait_text("Forging a key from local noise.")
        self.shot(app, "first-run-2-forging")

        app.wait_text("THIS KEY IS YOUR ACCOUNT", timeout=20)
        enter = app.element("ENTER HALVANE")
        self.assertFalse(app.cmd("GET", f"/element/{enter}/enabled"),
                         "ENTER HALVANE is enabled before the key was confirmed")
        self.shot(app, "first-run-3-key")
        app.click("WRITE IT DOWN")
        app.click("ENTER HALVANE")
        app.wait_route("#/")
        # A new install opens in the bypass, off.
        harness.wait_home(app)
        self.shot(app, "first-run-4-home")

        stored = json.loads(app.js("return localStorage.getItem('halvane.identity')"))
        shown = app.text_of("[data-testid=identity-trigger]").strip()
        self.assertEqual(shown, stored["hash"])
        self.assertRegex(shown, r"^rvn·[0-9a-f]{6}$")
        self.assertIdentityPrivate()

        # A user quits from the identity menu; the key must be on disk by then.
        app.click_css("[data-testid=identity-trigger]")
        app.click_and_exit("Quit Halvane", "[role=menuitem]")
        self.assertEqual(app.exit_status(), 0)

        again = self.start()
        again.wait_route("#/")
        harness.wait_home(again)
        self.assertEqual(again.text_of("[data-testid=identity-trigger]").strip(), shown)
        self.assertEqual(json.loads(again.js("return localStorage.getItem('halvane.identity')")), stored)
        self.shot(again, "first-run-5-restarted-home")

    def assertIdentityPrivate(self):
        """The key lives in the web view's data under the user's data directory, and no
        other account can read it there."""
        data = self.desktop.env["XDG_DATA_HOME"]
        storage = wait_for(lambda: [os.path.join(d, f) for d, _, fs in os.walk(data) for f in fs
                                    if "localstorage" in os.path.join(d, f).lower()],
                           what="the web view's local storage on disk")
        for path in storage:
            guarded = False
            probe = path
            while probe != data:
                if not stat.S_IMODE(os.stat(probe).st_mode) & 0o077:
                    guarded = True
                    break
                probe = os.path.dirname(probe)
            self.assertTrue(guarded, f"{path} is reachable by other users")


if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
