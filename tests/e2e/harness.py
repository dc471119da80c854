"""The real app under test: a display, a private session bus, a desktop settings
store, a tray watcher and a WebDriver session, all private to one test.

Importing this module moves the test process into a private network namespace
(`unshare -n`, or `-rn` when not root) with only loopback up, so nothing a test
starts can reach a public address, and fixed ports inside cannot collide with
parallel runs."""

import decimal
import json
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
APP = os.environ.get("HALVANE_APP")  # an installed bin/halvane
KEPT = os.environ.get("HALVANE_E2E_KEPT", os.path.join(SOURCE_DIR, "build"))
SCREENSHOTS = os.path.join(KEPT, "e2e-screenshots")
LOGS = os.path.join(KEPT, "e2e-logs")


def _isolated():
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def enter_private_network():
    """Re-runs this process inside a fresh network namespace, unless it is in one."""
    if _isolated():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        return
    if os.environ.get("HALVANE_E2E_NETNS") == "1":
        raise RuntimeError("still on the host network after unshare")
    os.environ["HALVANE_E2E_NETNS"] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    # root needs no user namespace of its own; everyone else maps themselves to root in one.
    flags = "-n" if os.geteuid() == 0 else "-rn"
    os.execvp("unshare", ["unshare", flags, "--", *sys.orig_argv])


enter_private_network()

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import desktop  # noqa: E402
from desktop import ELEMENT, Driver, WebDriverError, free_port, wait_for  # noqa: E402,F401


def format_bytes(n):
    """The front end's byte-count text (halves round up)."""
    def fixed(value, places):
        q = decimal.Decimal(1).scaleb(-places)
        return str(decimal.Decimal(value).quantize(q, rounding=decimal.ROUND_HALF_UP))
    if n < 1024:
        return f"{n} B"
    if n < 1048576:
        return fixed(decimal.Decimal(n) / 1024, 1) + " KiB"
    if n < 1073741824:
        return fixed(decimal.Decimal(n) / 1048576, 1) + " MiB"
    return fixed(decimal.Decimal(n) / 1073741824, 2) + " GiB"


def Desktop():
    """A private desktop whose screenshots are kept with the build."""
    return desktop.Desktop(screenshots=SCREENSHOTS)


class Tray:
    """A fake StatusNotifierWatcher on the private bus, and calls on the item it saw register."""

    def __init__(self, desk):
        self.desktop = desk
        self.log = os.path.join(desk.root, "watcher.log")
        # The shell tests' watcher: it prints "watching", then "registered SERVICE SENDER".
        watcher = os.path.join(SOURCE_DIR, "tests", "shell", "fake_watcher.py")
        with open(self.log, "w") as out:
            self.proc = desk.spawn([desktop.PYTHON, watcher], stdout=out)
        wait_for(lambda: "watching" in open(self.log).read(), what="tray watcher")

    def registered(self):
        """(bus name, object path) of each item that registered, in order."""
        items = []
        with open(self.log) as f:
            for line in f:
                words = line.split()
                if len(words) == 3 and words[0] == "registered":
                    service, sender = words[1], words[2]
                    # An item names either its object path (on the sender) or its bus name.
                    items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
        return items

    def item(self, timeout=20):
        """(bus name, object path) of the item registered last."""
        return wait_for(lambda: self.registered()[-1:], timeout=timeout, what="tray registration")[0]

    def _call(self, dest, path, method, *args):
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
             "--method", method, "--", *args],
            env=self.desktop.env, capture_output=True, text=True, check=True, timeout=10).stdout

    def item_call(self, method, *args):
        dest, path = self.item()
        return self._call(dest, path, f"org.kde.StatusNotifierItem.{method}", *args)

    def item_property(self, name):
        dest, path = self.item()
        return self._call(dest, path, "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem", name)

    def activate(self):
        return self.item_call("Activate", "100", "200")

    def menu_path(self):
        out = self.item_property("Menu")  # "(<objectpath '/MenuBar'>,)"
        return out.split("'")[1]

    def menu(self):
        """{label: id} of the tray menu's items, read from its dbusmenu layout."""
        dest, _ = self.item()
        layout = self._call(dest, self.menu_path(), "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []")
        return _menu_labels(layout)

    def click(self, label):
        dest, _ = self.item()
        ids = self.menu()
        if label not in ids:
            raise AssertionError(f"no tray menu item {label!r} in {sorted(ids)}")
        return self._call(dest, self.menu_path(), "com.canonical.dbusmenu.Event",
                          str(ids[label]), "clicked", "<int32 0>", "0")


def _menu_labels(layout):
    """Pulls (id, label) pairs out of gdbus's text form of a dbusmenu layout."""
    import re
    found = {}
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}", layout):
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", m.group(2))
        if label:
            found[label.group(1).encode().decode("unicode_escape").encode("latin-1").decode()] = int(m.group(1))
    return found


class App(desktop.App):
    """The installed halvane executable, started as a user would, with the
    automation opt-in, and a WebDriver session attached to its window."""

    def __init__(self, desk, app=None, attach=True, extra_env=None):
        binary = app or APP
        if not binary or not os.access(binary, os.X_OK):
            raise unittest.SkipTest("HALVANE_APP is not an installed halvane executable")
        self.app = binary
        self.inspector_port = free_port()
        env = dict(HALVANE_ALLOW_AUTOMATION="1",
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector_port}", **(extra_env or {}))
        super().__init__(desk, binary, (), env)
        self.driver = None
        if attach:
            self.attach()

    def attach(self):
        """(Re)connects WebDriver, for instance after the app replaced itself by a restart."""
        if self.driver:
            self.driver.close()
        self.driver = Driver(self.desktop, self.inspector_port)
        self.wait_first_screen()

    FIRST_SCREEN = ("return document.readyState === 'complete' && !document.getElementById('splash') && "
                    "document.getElementById('app').children.length > 0")

    def wait_first_screen(self, timeout=20):
        """The first screen is up: the page mounted and the splash is gone."""
        wait_for(lambda: self.js(self.FIRST_SCREEN), timeout=timeout, what="the first screen")

    def cmd(self, method, path, body=None, timeout=30):
        return self.driver.cmd(method, path, body, timeout)

    # Page access
    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def js_async(self, script, *args, timeout=30):
        return self.driver.execute_async(script, *args, timeout=timeout)

    def invoke(self, command, args=None, timeout=20):
        """Calls a native command through the page's bridge: {"ok": value} or {"error": …}."""
        return self.driver.invoke(command, args, timeout=timeout)

    def route(self):
        return self.js("return location.hash")

    def body_text(self):
        return self.js("return document.body.innerText;") or ""

    def text_of(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def wait_text(self, text, timeout=15):
        return wait_for(lambda: text in self.body_text(), timeout=timeout, what=f"text {text!r}")

    def wait_route(self, route, timeout=15):
        return wait_for(lambda: self.route() == route, timeout=timeout, what=f"route {route}")

    def element(self, text, selector="button, [role=tab], [role=menuitem], a, label"):
        """The first visible element matching `selector` whose text contains `text`."""
        found = self.js(
            "const [sel, want] = arguments;"
            "for (const e of document.querySelectorAll(sel)) {"
            "  const r = e.getBoundingClientRect();"
            "  if (r.width > 0 && r.height > 0 && e.innerText && e.innerText.includes(want)) return e;"
            "} return null;", selector, text)
        if not found:
            raise AssertionError(f"no visible element {selector!r} with text {text!r}")
        return found[ELEMENT]

    def click(self, text, selector="button, [role=tab], [role=menuitem], a, label", timeout=10,
              ends_session=False):
        """A real pointer click (through the driver) on the element with that text.

        ends_session: the click replaces or ends the app, which may then never answer it."""
        element = wait_for(lambda: self.element(text, selector), timeout=timeout,
                           what=f"clickable {text!r}")
        try:
            self.cmd("POST", f"/element/{element}/click", {})
        except (WebDriverError, OSError):
            if not ends_session:
                raise

    def click_text(self, text, selector="button, [role=tab], [role=menuitem], a, label"):
        """A click from the page's own script (no pointer events), answered before its effects."""
        if not self.js(
                "const [sel, want] = arguments;"
                "for (const e of document.querySelectorAll(sel)) {"
                "  if (e.offsetParent !== null && e.innerText && e.innerText.includes(want)) {"
                "    e.click(); return true; }"
                "} return false;", selector, text):
            raise AssertionError(f"no clickable element with text {text!r}")

    def click_and_exit(self, text, selector="button, [role=tab], [role=menuitem], a, label"):
        """A click that ends the app."""
        self.click(text, selector, ends_session=True)
        self.exit_status()

    def click_css(self, css, timeout=10):
        element = wait_for(lambda: self.cmd("POST", "/element", {"using": "css selector", "value": css}),
                           timeout=timeout, what=f"element {css}")[ELEMENT]
        self.cmd("POST", f"/element/{element}/click", {})

    def local_storage(self, key, value):
        self.js("localStorage.setItem(arguments[0], arguments[1]);", key, value)

    def reload(self):
        self.js("window.__halvaneOldPage = true; location.reload();")
        wait_for(lambda: not self.js("return window.__halvaneOldPage === true"), timeout=10,
                 what="the page to reload")
        self.wait_first_screen()

    def settle(self, timeout=3):
        """Waits for the page's finite animations (transitions, fades) to end."""
        self.js_async(
            "const done = arguments[arguments.length - 1];"
            "const finite = document.getAnimations().filter("
            "  a => a.effect && a.effect.getComputedTiming().iterations !== Infinity);"
            "Promise.race([Promise.allSettled(finite.map(a => a.finished)),"
            "  new Promise(r => setTimeout(r, arguments[0]))])"
            "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
            int(timeout * 1000), timeout=timeout + 2)

    def screenshot(self, name):
        """The page as the web view renders it, once its transitions have ended."""
        self.settle()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        return self.driver.screenshot(os.path.join(SCREENSHOTS, name + ".png"))

    def keep_log(self, name):
        super().keep_log(LOGS, name)

    def close(self):
        if self.driver:
            self.driver.close()
        super().close()


def onboard(app):
    """Forges a key and enters home, as a first-time user does."""
    app.wait_route("#/onboarding", timeout=20)
    app.click("GENERATE MY KEY")
    app.wait_text("WRITE IT DOWN", timeout=20)
    app.click("WRITE IT DOWN")
    app.click("ENTER HALVANE")
    app.wait_route("#/")
    wait_home(app)


def wait_status(app, word, timeout=15):
    """Waits for the home screen's status word to be exactly `word`."""
    wait_for(lambda: (app.text_of("[data-testid=status]") or "").strip() == word, timeout=timeout,
             what=f"the status {word!r} (now {app.text_of('[data-testid=status]')!r})")


def wait_home(app):
    """Home as a new install shows it: the bypass tab chosen, the bypass off."""
    wait_status(app, "OFF")
    selected = app.js("return [...document.querySelectorAll('[role=tab]')]"
                      ".filter(e => e.getAttribute('aria-selected') === 'true').map(e => e.innerText.trim())")
    if selected != ["BYPASS"]:
        raise AssertionError(f"home opens on the tab {selected}, not BYPASS")


def use_engine_config(app, **changes):
    """Writes the engine settings to the settings file (the page's source inside the app),
    then reloads; returns them as the page then keeps them for START BYPASS.

    No DNS-over-HTTPS (no internet here) and port 0, so parallel runs never collide."""
    config = {"port": 0, "strategy": "sni-middle", "splitDelayMs": 8, "doh": False,
              "systemProxy": True, **changes}
    answer = app.invoke("settings_set", {"settings": {"bypass": config}})
    if "ok" not in answer:
        raise AssertionError(f"settings_set: {answer}")
    app.reload()
    stored = wait_for(lambda: (c := json.loads(app.js("return localStorage.getItem('halvane.bypass.config')")
                                               or "null")) and all(c.get(k) == v for k, v in config.items()) and c,
                      what=f"the page to take the engine settings {config}")
    return stored


def start_bypass(app):
    """BYPASS, START BYPASS; returns the engine's port as the proxy box shows it.
    Nothing has gone through yet, so the status claims no success: READY."""
    app.click("BYPASS", "[role=tab]")
    app.click("START BYPASS", "[data-testid=dial]")
    box = wait_for(lambda: app.text_of("[data-testid=proxy-box]"), timeout=20, what="the proxy box")
    url = next(w for w in box.split() if w.startswith("socks5h://"))
    host, _, port = url.removeprefix("socks5h://").rpartition(":")
    if host != "127.0.0.1":
        raise AssertionError(f"the proxy box names {url}")
    wait_status(app, "READY")
    return int(port)


class AppTest(unittest.TestCase):
    """Each test gets a fresh desktop and profile; start the app with self.start()."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.tray = Tray(self.desktop)
        self.starts = 0

    def start(self, **kw):
        app = App(self.desktop, **kw)
        self.starts += 1
        name = f"{self.id().split('.', 1)[-1]}-{self.starts}"
        self.addCleanup(app.keep_log, name)
        self.addCleanup(app.close)
        return app

    def shot(self, app, name):
        """Kept screenshots of a key moment: the page, and the whole screen."""
        app.screenshot(name)
        self.desktop.screenshot(name + "-screen")

    def onboard(self, app):
        onboard(app)

    def assertApplied(self, port):
        self.assertEqual(self.desktop.proxy(), {"mode": "'manual'", "host": "'127.0.0.1'", "port": str(port)})
        self.assertTrue(os.path.exists(self.desktop.state_file), "no saved-proxy state file while applied")

    def assertRestored(self, before):
        self.assertEqual(self.desktop.proxy(), before)
        self.assertFalse(os.path.exists(self.desktop.state_file), "state file left behind")


class SiteThroughEngineTest(AppTest):
    """A user proxy set on the desktop and a TLS site on loopback to fetch through the engine."""

    USER_PROXY = ("manual", "socks.corp.example", 1080)

    def setUp(self):
        super().setUp()
        import servers  # beside this file; only these tests need it
        self.servers = servers
        self.ca = servers.TestCA(os.path.join(self.desktop.root, "ca"))
        self.site = servers.Site(self.ca, body_size=2000)
        self.addCleanup(self.site.close)
        self.desktop.set_proxy(*self.USER_PROXY)
        self.before = self.desktop.proxy()

    def fetch(self, port, path):
        status, body, err = self.servers.curl(self.site.url(path), self.ca.ca,
                                              "--socks5-hostname", f"127.0.0.1:{port}")
        self.assertEqual((status, err), (0, ""), f"fetch {path}")
        self.assertEqual(body, self.site.page(path))


def main():
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    sys.exit("import this module from a test file")
