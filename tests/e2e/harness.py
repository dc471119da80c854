"""The real app under test: a display, a private session bus, a desktop settings
store, a tray watcher and a WebDriver session, all private to one test.

Importing this module moves the test process into a private network namespace
(`unshare -n`, or `-rn` when not root) with only loopback up, so nothing a test
starts can reach a public address, and fixed ports inside cannot collide with
parallel runs."""

import base64
import contextlib
import ctypes
import ctypes.util
import decimal
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
APP = os.environ.get("HALVANE_APP")  # an installed bin/halvane
KEPT = os.environ.get("HALVANE_E2E_KEPT", os.path.join(SOURCE_DIR, "build"))
SCREENSHOTS = os.path.join(KEPT, "e2e-screenshots")
LOGS = os.path.join(KEPT, "e2e-logs")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls until predicate() is truthy and returns its value; exceptions count as "not yet"."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:
            last = e
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(interval)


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


class X11:
    """The few X requests a window manager would make, over libX11."""

    class _ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class _Event(ctypes.Union):
        pass

    class _Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                    ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    _Event._fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]
    IS_VIEWABLE = 2
    CLIENT_MESSAGE = 33

    def __init__(self, display):
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        lib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int)]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.display = display
        # A window that went away between two requests must not abort the test.
        self._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        lib.XSetErrorHandler(ctypes.cast(self._ignore, ctypes.c_void_p))

    @contextlib.contextmanager
    def _open(self):
        dpy = self.lib.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError(f"cannot open display {self.display}")
        try:
            yield dpy
        finally:
            self.lib.XCloseDisplay(dpy)

    def viewable(self, window):
        with self._open() as dpy:
            attrs = self._Attributes()
            if not self.lib.XGetWindowAttributes(dpy, window, ctypes.byref(attrs)):
                return False
            return attrs.map_state == self.IS_VIEWABLE

    def focus(self):
        with self._open() as dpy:
            window, revert = ctypes.c_ulong(), ctypes.c_int()
            self.lib.XGetInputFocus(dpy, ctypes.byref(window), ctypes.byref(revert))
            return window.value

    def close(self, window):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""
        with self._open() as dpy:
            ev = self._Event()
            ev.xclient.type = self.CLIENT_MESSAGE
            ev.xclient.window = window
            ev.xclient.message_type = self.lib.XInternAtom(dpy, b"WM_PROTOCOLS", False)
            ev.xclient.format = 32
            ev.xclient.data[0] = self.lib.XInternAtom(dpy, b"WM_DELETE_WINDOW", False)
            ev.xclient.data[1] = 0  # CurrentTime
            self.lib.XSendEvent(dpy, window, False, 0, ctypes.byref(ev))
            self.lib.XSync(dpy, False)


class Desktop:
    """Xvfb, a private session bus, keyfile gsettings and temporary XDG dirs."""

    def __init__(self, name="desktop"):
        self.name = name
        self.root = tempfile.mkdtemp(prefix="halvane-e2e-")
        self.procs = []
        self.bus_pid = None
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self._dir("home"),
            "XDG_CONFIG_HOME": self._dir("config"),
            "XDG_DATA_HOME": self._dir("data"),
            "XDG_STATE_HOME": self._dir("state"),
            "XDG_CACHE_HOME": self._dir("cache"),
            "XDG_RUNTIME_DIR": self._dir("runtime", 0o700),
            "GSETTINGS_BACKEND": "keyfile",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        try:
            self._start_display()
            self._start_bus()
        except BaseException:
            self.close()
            raise
        self.x11 = X11(self.env["DISPLAY"])

    def _dir(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def _start_display(self):
        # -displayfd lets the server pick a free display number itself.
        read, write = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(proc)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"

    def _start_bus(self):
        out = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
            capture_output=True, text=True, check=True, env=self.env, timeout=10).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
        self.bus_pid = int(out[1])

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.procs.append(proc)
        return proc

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args], env=self.env, capture_output=True,
                              text=True, check=True, timeout=10).stdout.strip()

    def proxy(self):
        return {
            "mode": self.gsettings("get", "org.gnome.system.proxy", "mode"),
            "host": self.gsettings("get", "org.gnome.system.proxy.socks", "host"),
            "port": self.gsettings("get", "org.gnome.system.proxy.socks", "port"),
        }

    def set_proxy(self, mode, host, port):
        self.gsettings("set", "org.gnome.system.proxy.socks", "host", host)
        self.gsettings("set", "org.gnome.system.proxy.socks", "port", str(port))
        self.gsettings("set", "org.gnome.system.proxy", "mode", mode)

    def keyfile_proxy(self):
        """The three settings read straight from the keyfile: cheap enough for tight polling."""
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        values, group = {}, None
        with contextlib.suppress(FileNotFoundError), open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    group = line[1:-1]
                elif "=" in line and group in ("system/proxy", "system/proxy/socks"):
                    key, _, value = line.partition("=")
                    values[f"{group}/{key}"] = value
        return {"mode": values.get("system/proxy/mode", "'none'"),
                "host": values.get("system/proxy/socks/host", "''"),
                "port": values.get("system/proxy/socks/port", "0")}

    @property
    def state_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "halvane", "system-proxy.json")

    def screenshot(self, name):
        """The whole X screen, windows as a user would see them."""
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def find_window(self, pid, timeout=20):
        """The app's top-level window: the one with its pid and the title "Halvane"."""
        def run(*args):
            return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                                  timeout=5).stdout
        def normal(window):
            return "_NET_WM_WINDOW_TYPE_NORMAL" in subprocess.run(
                ["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=self.env, capture_output=True,
                text=True, timeout=5).stdout

        def search():
            # GTK's client leader, never mapped, carries the same pid and name.
            for window in run("search", "--pid", str(pid)).split():
                if run("getwindowname", window).strip() == "Halvane" and normal(window):
                    return int(window)
            return None
        return wait_for(search, timeout=timeout, interval=0.1, what="the Halvane window")

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.bus_pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.bus_pid, signal.SIGTERM)
        shutil.rmtree(self.root, ignore_errors=True)


class Tray:
    """A fake StatusNotifierWatcher on the private bus, and calls on the item it saw register."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.log = os.path.join(desktop.root, "watcher.log")
        # The shell tests' watcher: it prints "watching", then "registered SERVICE SENDER".
        watcher = os.path.join(SOURCE_DIR, "tests", "shell", "fake_watcher.py")
        with open(self.log, "w") as out:
            self.proc = desktop.spawn(["/usr/bin/python3", watcher], stdout=out)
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


class WebDriverError(RuntimeError):
    pass


class Driver:
    """A minimal W3C WebDriver client on WebKitWebDriver attached to a running app."""

    def __init__(self, desktop, inspector_port, connect_timeout=60):
        self.desktop = desktop
        self.port = free_port()
        self.proc = desktop.spawn(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1",
             f"--target=127.0.0.1:{inspector_port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._up, timeout=10, what="WebKitWebDriver")
        self.session = None
        # The app opens its inspector server during start-up; until then POST /session fails.
        deadline = time.monotonic() + connect_timeout
        while self.session is None:
            try:
                reply = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=10)
                self.session = reply["sessionId"]
            except (OSError, WebDriverError) as e:
                if time.monotonic() > deadline:
                    raise AssertionError(f"no WebDriver session with the app: {e}")
                time.sleep(0.1)

    def _up(self):
        try:
            self._request("GET", "/status", timeout=1)
            return True
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        url = f"http://127.0.0.1:{self.port}{path}"
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value')}")
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def close(self):
        if self.session:
            with contextlib.suppress(Exception):
                self._request("DELETE", f"/session/{self.session}", timeout=5)
        if self.proc.poll() is None:
            self.proc.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(5)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class App:
    """The installed halvane executable, started as a user would, with the
    automation opt-in, and a WebDriver session attached to its window."""

    def __init__(self, desktop, app=None, attach=True, extra_env=None):
        self.desktop = desktop
        self.app = app or APP
        if not self.app or not os.access(self.app, os.X_OK):
            raise unittest.SkipTest("HALVANE_APP is not an installed halvane executable")
        self.inspector_port = free_port()
        self.log_path = os.path.join(desktop.root, f"app-{time.monotonic_ns()}.log")
        env = dict(desktop.env, HALVANE_ALLOW_AUTOMATION="1",
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector_port}", **(extra_env or {}))
        self.started = time.time()
        with open(self.log_path, "wb") as log:
            self.proc = desktop.spawn([self.app], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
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
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)},
                        timeout=timeout + 5)

    def invoke(self, command, args=None, timeout=20):
        """Calls a native command through the page's bridge; returns {ok, value} or {error}."""
        return self.js_async(
            "const [cmd, args, done] = arguments;"
            "window.__HALVANE__.invoke(cmd, args).then(v => done({ok: true, value: v}),"
            "  e => done({ok: false, error: String(e && e.message || e)}));",
            command, args or {}, timeout=timeout)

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
        path = os.path.join(SCREENSHOTS, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

    # Window
    def window(self):
        return self.desktop.find_window(self.pid)

    def window_viewable(self):
        return self.desktop.x11.viewable(self.window())

    def window_focused(self):
        return self.desktop.x11.focus() == self.window()

    # Process
    def alive(self):
        return self.proc.poll() is None

    def exit_status(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the app did not exit within {timeout} s")

    def signal(self, sig):
        os.kill(self.pid, sig)

    def keep_log(self, name):
        os.makedirs(LOGS, exist_ok=True)
        with contextlib.suppress(FileNotFoundError):
            shutil.copy(self.log_path, os.path.join(LOGS, name + ".log"))

    def close(self):
        if self.driver:
            self.driver.close()
        if self.alive():
            self.proc.kill()
            self.proc.wait()


def onboard(app):
    """Forges a key and enters home, as a first-time user does."""
    app.wait_route("#/onboarding", timeout=20)
    app.click("GENERATE MY KEY")
    app.wait_text("WRITE IT DOWN", timeout=20)
    app.click("WRITE IT DOWN")
    app.click("ENTER HALVANE")
    app.wait_route("#/")
    app.wait_text("EXPOSED")


def use_engine_config(app, **changes):
    """Stores the engine settings the page sends with START BYPASS, then reloads.

    No DNS-over-HTTPS (no internet here) and port 0, so parallel runs never collide."""
    config = {"port": 0, "strategy": "sni-middle", "splitDelayMs": 8, "doh": False,
              "systemProxy": True, **changes}
    app.local_storage("halvane.bypass.config", json.dumps(config))
    app.reload()
    return config


def start_bypass(app):
    """BYPASS, START BYPASS; returns the engine's port as the proxy box shows it."""
    app.click("BYPASS", "[role=tab]")
    app.click("START BYPASS", "[data-testid=dial]")
    box = wait_for(lambda: app.text_of("[data-testid=proxy-box]"), timeout=20, what="the proxy box")
    url = next(w for w in box.split() if w.startswith("socks5h://"))
    host, _, port = url.removeprefix("socks5h://").rpartition(":")
    if host != "127.0.0.1":
        raise AssertionError(f"the proxy box names {url}")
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


def main():
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    sys.exit("import this module from a test file")
