"""Apps: the installed applications from the desktop's entries (NoDisplay,
Hidden and terminal ones left out), one opened through Halvane with the
engine started first, the covered program in a network namespace of its own
and listed while it runs, and an app uninstalled since the list was read told
as gone."""

import os
import signal
import unittest

import harness
from harness import AppTest, onboard, use_engine_config, wait_for

ENTRY = "[Desktop Entry]\nType=Application\nName={name}\nExec={exec}\n{extra}\n"


class Apps(AppTest):
    def setUp(self):
        super().setUp()
        folder = os.path.join(self.desktop.env["XDG_DATA_HOME"], "applications")
        os.makedirs(folder, exist_ok=True)
        self.mark = os.path.join(self.desktop.root, "covered-netns")
        icon = os.path.join(harness.SOURCE_DIR, "src", "app", "resources", "halvane-48.png")
        # Listed while it exists (GLib leaves out entries whose program is not there), gone before it opens.
        self.vanishing = os.path.join(self.desktop.root, "vanishing-app")
        with open(self.vanishing, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.vanishing, 0o755)
        probe = f'sh -c "readlink /proc/self/ns/net > {self.mark}.part && mv {self.mark}.part {self.mark}; exec sleep 120" %U'
        entries = {
            "org.test.Probe": ("Probe App", probe, f"Icon={icon}"),
            "org.test.Missing": ("Missing App", f"{self.vanishing} %f", ""),
            "org.test.Hidden": ("Hidden App", "true", "NoDisplay=true"),
            "org.test.Gone": ("Gone App", "true", "Hidden=true"),
            "org.test.Term": ("Terminal App", "true", "Terminal=true"),
        }
        for id_, (name, exec_, extra) in entries.items():
            with open(os.path.join(folder, id_ + ".desktop"), "w") as f:
                f.write(ENTRY.format(name=name, exec=exec_, extra=extra))

    def test_list_open_covered_and_a_failed_start(self):
        app = self.start()
        onboard(app)
        use_engine_config(app, systemProxy=False)

        listed = {a["id"]: a for a in app.invoke("apps_list")["ok"]}
        self.assertIn("org.test.Probe.desktop", listed)
        self.assertIn("org.test.Missing.desktop", listed)
        for left_out in ("org.test.Hidden.desktop", "org.test.Gone.desktop", "org.test.Term.desktop"):
            self.assertNotIn(left_out, listed)
        probe = listed["org.test.Probe.desktop"]
        self.assertEqual(probe["name"], "Probe App")
        self.assertTrue(probe["icon"].startswith("data:image/png;base64,"), probe["icon"][:40])
        self.assertEqual(probe["command"][:2], ["sh", "-c"])
        self.assertNotIn("%U", probe["command"])
        self.assertEqual(listed["org.test.Missing.desktop"]["command"], [self.vanishing])
        self.assertIsNone(listed["org.test.Missing.desktop"]["icon"])
        self.assertFalse(app.invoke("bypass_stats")["ok"]["running"])

        app.click("BYPASS", "[role=tab]")
        app.click("EVERY APP THROUGH HALVANE")
        app.wait_route("#/apps")
        app.wait_text("Probe App")

        app.click_css('[aria-label="Open Probe App through Halvane"]')
        wait_for(lambda: os.path.exists(self.mark), timeout=30, what="the covered program running")
        with open(self.mark) as f:
            inside = f.read().strip()
        self.assertNotEqual(inside, os.readlink(f"/proc/{app.pid}/ns/net"), "the program shares the app's network")
        # The engine was off: opening the app started it.
        self.assertTrue(app.invoke("bypass_stats")["ok"]["running"])
        running = wait_for(lambda: app.invoke("apps_running")["ok"], what="the covered program listed")
        self.assertEqual(len(running), 1, running)
        self.assertEqual(running[0]["command"], probe["command"])
        app.wait_text("RUNNING THROUGH HALVANE")
        wait_for(lambda: "0 conn" in app.text_of("[data-testid=covered-row]"), what="the covered row")
        self.assertIn("Probe App", app.text_of("[data-testid=covered-row]"))

        os.remove(self.vanishing)
        app.click_css('[aria-label="Open Missing App through Halvane"]')
        wait_for(lambda: "cannot open" in app.body_text(), timeout=20, what="a failure")
        self.assertIn("cannot open `org.test.Missing.desktop`: no such application", app.body_text())

        # The program's end ends its launcher, and the list follows.
        os.kill(running[0]["pid"], signal.SIGTERM)
        wait_for(lambda: app.invoke("apps_running")["ok"] == [], what="the covered program gone")
        wait_for(lambda: "RUNNING THROUGH HALVANE" not in app.body_text(), what="the row gone")


if __name__ == "__main__":
    unittest.main()
