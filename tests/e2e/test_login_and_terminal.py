"""The installed app: the Start at login switch writes an entry that names the
installed launcher, and the bypass panel's terminal line reaches the desktop's
clipboard from the real web view."""

import os
import subprocess

from harness import APP, AppTest, onboard, start_bypass, use_engine_config, wait_for

ENTRY = os.path.join("autostart", "org.halvane.halvane.desktop")

# Another client of the same display reads the clipboard, as a terminal's paste would.
READ_CLIPBOARD = """
import gi
gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gtk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')
"""


def command_of(path):
    import gi
    gi.require_version("GLib", "2.0")
    from gi.repository import GLib
    keys = GLib.KeyFile()
    keys.load_from_file(path, GLib.KeyFileFlags.NONE)
    return GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec").replace("%%", "%"))[1]


class LoginAndTerminal(AppTest):
    def test_start_at_login_names_the_installed_launcher(self):
        app = self.start()
        onboard(app)
        app.click_css("[data-testid=settings-link]")
        app.wait_route("#/settings")
        app.wait_text("ON THIS COMPUTER")
        # The switch named "Start at login" (its row shows once the shell answered).
        label = wait_for(lambda: app.js(
            "for (const s of document.querySelectorAll('[data-testid=startup] [role=switch]')) {"
            "  const name = document.getElementById(s.getAttribute('aria-labelledby'));"
            "  if (name && name.innerText.trim() === 'Start at login') return s.getAttribute('aria-labelledby');"
            "} return null;"), what="the Start at login switch")
        switch = f"[data-testid=startup] [role=switch][aria-labelledby='{label}']"
        self.assertEqual(app.js("return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch),
                         "false")
        entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], ENTRY)
        app.click_css(switch)
        wait_for(lambda: os.path.exists(entry), what="the autostart entry")
        check = self.desktop.run("desktop-file-validate", entry, check=False)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        # The link the install made, not the tree the updater replaces.
        self.assertEqual(command_of(entry), [os.path.abspath(APP), "--hidden"])
        self.assertTrue(os.path.islink(APP))

        app.click_css(switch)
        wait_for(lambda: not os.path.exists(entry), what="the entry removed")
        wait_for(lambda: app.js("return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch)
                 == "false", what="the switch off")

    def test_terminal_line_reaches_the_clipboard(self):
        app = self.start()
        onboard(app)
        use_engine_config(app, systemProxy=False)
        port = start_bypass(app)
        address = f"127.0.0.1:{port}"
        want = (f"export ALL_PROXY=socks5h://{address} all_proxy=socks5h://{address} "
                f"HTTPS_PROXY=http://{address} https_proxy=http://{address} "
                f"HTTP_PROXY=http://{address} http_proxy=http://{address} "
                "NO_PROXY=localhost,127.0.0.0/8,::1 no_proxy=localhost,127.0.0.0/8,::1")

        def clipboard():
            read = subprocess.run(["/usr/bin/python3", "-c", READ_CLIPBOARD], env=self.desktop.env,
                                  capture_output=True, text=True, timeout=10)
            self.assertEqual(read.returncode, 0, read.stderr)
            return read.stdout

        self.assertNotEqual(clipboard(), want)
        app.click_css("[data-testid=shell-line] button")
        # The button that copied says so, for a moment (the address's own COPY is another button).
        wait_for(lambda: app.text_of("[data-testid=shell-line] button").strip() == "COPIED",
                 what="COPIED on the line's button")
        wait_for(lambda: clipboard() == want, timeout=10, what="the terminal line on the clipboard")
        self.shot(app, "terminal-line-copied")
