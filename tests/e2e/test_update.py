"""Update: a local update endpoint offers a newer release; the version line
shows it, downloads it with progress, reads "ready — restart to apply", and the
restart brings up the new build.

Needs the two builds of update_builds.py (HALVANE_UPDATE_BUILDS = the binary dir
they live in); CTest runs that first."""

import base64
import hashlib
import os
import shutil
import subprocess
import unittest

import harness
import servers
import update_builds
from harness import AppTest, onboard, wait_for
from update_builds import NEW, OLD

BUILDS = os.environ.get("HALVANE_UPDATE_BUILDS")
PACK_RELEASE = os.path.join(update_builds.SOURCE_DIR, "tools", "pack-release.sh")

# Every text the version line shows, in order, recorded inside the page.
WATCH_VERSION_LINE = """
window.__versionLine = [];
const seen = () => {
  const e = document.querySelector('[data-testid=version-line] > bdi');
  const t = e ? e.innerText.trim() : null;
  if (t && window.__versionLine[window.__versionLine.length - 1] !== t) window.__versionLine.push(t);
};
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});
seen();
"""


def command_of(entry):
    """What a session runs for a desktop entry: GLib's key-file and shell-quote rules."""
    import gi
    gi.require_version("GLib", "2.0")
    from gi.repository import GLib
    keys = GLib.KeyFile()
    keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
    return GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec").replace("%%", "%"))[1]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(BUILDS, "HALVANE_UPDATE_BUILDS is not set (see update_builds.py)")
class Update(AppTest):
    def setUp(self):
        super().setUp()
        layout = update_builds.Layout(BUILDS)
        work = os.path.join(self.desktop.root, "update")
        ca = servers.TestCA(os.path.join(work, "ca"))
        shutil.copy(ca.ca, layout.ca)  # the CA file the test builds trust

        # The prefix is shared, as ~/.local is: the update must leave the others' files be.
        prefix = os.path.join(work, "local")
        self.app_path = update_builds.install(layout, OLD, prefix)
        self.others = {os.path.join(prefix, p): p.encode() for p in
                       ("bin/other-tool", "lib/libother.so.1", "share/applications/other.desktop", "state/kept")}
        for path, data in self.others.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.others[os.path.join(prefix, "share/applications/org.halvane.halvane.desktop")] = None
        new_tree = os.path.join(work, "new-tree")
        update_builds.install(layout, NEW, new_tree)
        self.new_binary = sha256(os.path.join(new_tree, "bin", "halvane"))
        self.assertNotEqual(sha256(self.app_path), self.new_binary)

        # Packed and signed by the project's own release tool.
        release = os.path.join(work, "release")
        signature = subprocess.run([PACK_RELEASE, layout.build(NEW), layout.secret_key, release],
                                   check=True, timeout=300, capture_output=True, text=True).stdout.strip()
        pkg = os.path.join(release, f"halvane-{NEW}-linux-x86_64.tar")
        comment = base64.b64decode(signature).decode().splitlines()[2]
        self.assertEqual(comment, f"trusted comment: product:halvane version:{NEW} platform:linux-x86_64")
        self.server = servers.UpdateServer(ca, update_builds.UPDATE_PORT, pkg, signature, NEW)
        self.addCleanup(self.server.close)

    def test_offer_download_restart_into_the_new_build(self):
        app = self.start(app=self.app_path)
        self.assertEqual(app.invoke("app_info")["ok"]["version"], OLD)
        onboard(app)
        line = "[data-testid=version-line]"
        label = line + " > bdi"  # without the ↓ / ↻ mark
        wait_for(lambda: app.text_of(label) == f"v{OLD} → v{NEW} available", timeout=20,
                 what="the offered update on the version line")
        self.shot(app, "update-1-available")

        app.js(WATCH_VERSION_LINE)
        app.click_css(line)
        wait_for(lambda: app.text_of(label) == f"v{NEW} ready — restart to apply", timeout=60,
                 what="the downloaded update")
        self.shot(app, "update-2-ready")
        seen = app.js("return window.__versionLine")
        progress = [int(t.rsplit(" ", 1)[1].rstrip("%")) for t in seen
                    if t.startswith(f"v{OLD} · downloading ") and t.endswith("%")]
        self.assertGreaterEqual(len(set(progress)), 3, f"too little progress shown: {seen}")
        self.assertEqual(progress, sorted(progress), f"progress went backwards: {seen}")
        self.assertEqual(seen[-1], f"v{NEW} ready — restart to apply")
        self.assertIn(f"/pkg/halvane-{NEW}.tar", self.server.requests)
        # Installed in place, but the running process is still the old build.
        self.assertEqual(sha256(self.app_path), self.new_binary)
        for path, data in self.others.items():
            self.assertTrue(os.path.isfile(path), f"{path} went with the update")
            if data is not None:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(app.invoke("app_info")["ok"]["version"], OLD)

        exe = f"/proc/{app.pid}/exe"
        self.assertNotEqual(os.readlink(exe), os.path.realpath(self.app_path),
                            "the old build still runs from the swapped-in path")
        # Start at login switched on now, while the old build runs from the tree
        # the update moved away, names the installed launcher all the same.
        entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "autostart", "org.halvane.halvane.desktop")
        self.assertEqual(app.invoke("autostart_set", {"enabled": True}), {"ok": None})
        self.assertEqual(command_of(entry), [self.app_path, "--hidden"])
        app.click(f"v{NEW} ready", line, ends_session=True)
        # The restart replaces the program in the same process.
        wait_for(lambda: os.readlink(exe) == os.path.realpath(self.app_path), timeout=20,
                 what="the process to run the installed new build")
        self.assertTrue(app.alive())
        app.attach()
        self.assertEqual(app.invoke("app_info")["ok"]["version"], NEW)
        app.wait_route("#/")  # the identity survived the update
        # Its own quiet check now finds nothing newer.
        wait_for(lambda: app.text_of(label) == f"v{NEW}", timeout=20, what="the new version line")
        self.assertEqual(app.invoke("autostart_get"), {"ok": {"enabled": True}})
        self.assertEqual(app.invoke("autostart_set", {"enabled": True}), {"ok": None})
        self.assertEqual(command_of(entry), [self.app_path, "--hidden"])
        self.assertEqual(app.js(f"return document.querySelector('{line}').title"),
                         "click to check for updates")
        self.shot(app, "update-3-restarted")

        app.click_css("[data-testid=identity-trigger]")
        app.click_and_exit("Quit Halvane", "[role=menuitem]")
        self.assertEqual(app.exit_status(), 0)


if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
