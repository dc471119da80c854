"""Exit paths while the desktop proxy is applied: every way out leaves the user's
settings as they were, a kill through the guard process, and at the latest when
the app starts again."""

import os
import signal
import time

import harness
from harness import AppTest, onboard, use_engine_config, start_bypass

USER_PROXY = ("manual", "socks.corp.example", 1080)


def guards_of(pid):
    """The live guard processes the app `pid` has started."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1 : stat.rindex(")")], stat[stat.rindex(")") + 2 :].split()
        if name == "halvane-guard" and rest[0] != "Z" and int(rest[1]) == pid:
            out.append(int(entry))
    return out


class ExitPaths(AppTest):
    def setUp(self):
        super().setUp()
        self.desktop.set_proxy(*USER_PROXY)
        self.before = self.desktop.proxy()

    def applied_app(self):
        app = self.start()
        onboard(app)
        use_engine_config(app)
        port = start_bypass(app)
        app.wait_text("SYSTEM PROXY — APPLIED")
        self.assertApplied(port)
        return app, port

    def test_quit_from_the_identity_menu(self):
        app, _ = self.applied_app()
        app.click_css("[data-testid=identity-trigger]")
        app.wait_text("DEVICE IDENTITY")
        self.shot(app, "exit-1-identity-menu")
        app.click_and_exit("Quit Halvane", "[role=menuitem]")
        self.assertEqual(app.exit_status(), 0)
        self.assertRestored(self.before)

    def test_sigterm(self):
        app, _ = self.applied_app()
        app.signal(signal.SIGTERM)
        self.assertEqual(app.exit_status(), 0)
        self.assertRestored(self.before)

    def test_sigkill_gives_the_settings_back_without_a_restart(self):
        app, _ = self.applied_app()
        app.signal(signal.SIGKILL)
        self.assertEqual(app.exit_status(), -signal.SIGKILL)
        # The guard process outside the app restores them, then removes its copy.
        harness.wait_for(lambda: self.desktop.keyfile_proxy() == self.before
                         and not os.path.exists(self.desktop.state_file), what="the settings back")
        self.assertRestored(self.before)

    def test_sigkill_of_app_and_guard_then_next_start_restores_before_the_window(self):
        app, port = self.applied_app()
        guards = guards_of(app.pid)
        self.assertEqual(len(guards), 1, "one guard process")
        # The small program beside the app, not the app with all its libraries.
        self.assertEqual(os.readlink(f"/proc/{guards[0]}/exe"),
                         os.path.join(os.path.dirname(os.readlink(f"/proc/{app.pid}/exe")), "halvane-guard"))
        os.kill(guards[0], signal.SIGKILL)
        harness.wait_for(lambda: not guards_of(app.pid), what="the guard gone")
        app.signal(signal.SIGKILL)
        self.assertEqual(app.exit_status(), -signal.SIGKILL)
        # Nothing could clean up: the desktop still points at the dead engine.
        self.assertApplied(port)

        again = self.start(attach=False)
        restored_at = window_at = None
        deadline = time.monotonic() + 20
        while window_at is None and time.monotonic() < deadline:
            if restored_at is None and self.desktop.keyfile_proxy() == self.before:
                restored_at = time.monotonic()
            if self.window_mapped(again.pid):
                window_at = time.monotonic()
            time.sleep(0.01)
        self.assertIsNotNone(window_at, "the window never appeared")
        self.assertIsNotNone(restored_at, "the settings were not restored when the window appeared")
        self.assertLessEqual(restored_at, window_at)
        self.assertRestored(self.before)
        again.attach()
        again.wait_route("#/")
        self.shot(again, "exit-2-after-crash")

    def window_mapped(self, pid):
        """Whether any top-level window of `pid` is on screen; cheap enough to poll."""
        try:
            return self.desktop.x11.viewable(self.desktop.find_window(pid, timeout=0))
        except AssertionError:
            return False


if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
