"""The real app under test: a display, a private session bus, a desktop settings
store, a tray watcher and a WebDriver session, all private to one test."""

import base64
import contextlib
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
SOURCE_DIR = os.environ.get("HALVANE_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
APP = os.environ.get("HALVANE_APP")  # an installed bin/halvane
SCREENSHOTS = os.environ.get("HALVANE_SCREENSHOTS", os.path.join(SOURCE_DIR, "build", "e2e-screenshots"))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # keep polling until the deadline
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Desktop:
    """Xvfb, a private session bus, keyfile gsettings and temporary XDG dirs."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvane-e2e-")
        self.procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self._dir("home"),
            "XDG_CONFIG_HOME": self._dir("config"),
            "XDG_DATA_HOME": self._dir("data"),
            "XDG_STATE_HOME": self._dir("state"),
            "XDG_CACHE_HOME": self._dir("cache"),
            "XDG_RUNTIME_DIR": self._dir("runtime", 0o700),
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        self._start_display()
        self._start_bus()

    def _dir(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def _start_display(self):
        for n in range(200 + os.getpid() % 300, 1000):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(
                ["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None,
                         timeout=5, what="Xvfb")
            except AssertionError:
                proc.kill()
                continue
            if proc.poll() is None:
                self.procs.append(proc)
                self.env["DISPLAY"] = f":{n}"
                return
        raise RuntimeError("no free X display")

    def _start_bus(self):
        out = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
            capture_output=True, text=True, check=True, env=self.env).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
        self.bus_pid = int(out[1])

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.procs.append(proc)
        return proc

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args], env=self.env, capture_output=True,
                              text=True, check=True).stdout.strip()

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

    @property
    def state_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "halvane", "system-proxy.json")

    def screenshot_root(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.bus_pid, signal.SIGTERM)
        shutil.rmtree(self.root, ignore_errors=True)


class Tray:
    """A fake StatusNotifierWatcher on the private bus that records registrations."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.log = os.path.join(desktop.root, "watcher.log")
        self.proc = desktop.spawn(["/usr/bin/python3", os.path.join(HERE, "watcher.py"), self.log])
        wait_for(lambda: os.path.exists(self.log), what="tray watcher")

    def registered(self):
        with open(self.log) as f:
            return [line.strip() for line in f if line.startswith("register ")]

    def item_service(self):
        regs = wait_for(self.registered, what="tray registration")
        return regs[-1].split(" ", 1)[1]

    def call(self, method, *args, path="/StatusNotifierItem", iface="org.kde.StatusNotifierItem"):
        service = self.item_service()
        dest, _, obj = service.partition("/")
        obj = "/" + obj if obj else path
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", dest, "--object-path", obj,
             "--method", f"{iface}.{method}", *args],
            env=self.desktop.env, capture_output=True, text=True, check=True).stdout

    def menu_click(self, item_id):
        service = self.item_service()
        dest = service.partition("/")[0]
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", dest, "--object-path", "/MenuBar",
             "--method", "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<int32 0>", "0"],
            env=self.desktop.env, capture_output=True, text=True, check=True).stdout

    def menu_layout(self):
        service = self.item_service()
        dest = service.partition("/")[0]
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", dest, "--object-path", "/MenuBar",
             "--method", "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []"],
            env=self.desktop.env, capture_output=True, text=True, check=True).stdout


class WebDriverError(RuntimeError):
    pass


class App:
    """The installed halvane executable started by WebKitWebDriver.

    A small wrapper stands between the driver and the app so the test learns the
    app's pid and exit status."""

    def __init__(self, desktop, app=None, extra_env=None):
        self.desktop = desktop
        self.app = app or APP
        if not self.app or not os.path.exists(self.app):
            raise unittest.SkipTest("HALVANE_APP is not an installed halvane executable")
        self.status_file = os.path.join(desktop.root, f"status-{time.monotonic_ns()}")
        self.pid_file = self.status_file + ".pid"
        wrapper = self.status_file + ".sh"
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"\"{self.app}\" \"$@\" &\n"
                    "pid=$!\n"
                    f"echo $pid > \"{self.pid_file}\"\n"
                    "wait $pid\n"
                    f"echo $? > \"{self.status_file}\"\n")
        os.chmod(wrapper, 0o755)
        self.port = free_port()
        env = dict(desktop.env, HALVANE_ALLOW_AUTOMATION="1", **(extra_env or {}))
        self.driver = desktop.spawn(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._driver_up, what="WebKitWebDriver")
        self.started = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": []}}}}
        reply = self._request("POST", "/session", caps, timeout=60)
        self.session = reply["sessionId"]
        self.pid = int(wait_for(lambda: open(self.pid_file).read().strip(), what="app pid"))

    def _driver_up(self):
        try:
            self._request("GET", "/status", timeout=1, session=False)
            return True
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None, timeout=30, session=False):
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

    # Page access
    def js(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)},
                        timeout=timeout)

    def find(self, css):
        return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def text_of(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def body_text(self):
        return self.js("return document.body.innerText;")

    def click_text(self, text, selector="button, [role=tab], [role=menuitem], a, label"):
        """Clicks the first visible element whose text contains `text`."""
        ok = self.js(
            "const [sel, want] = arguments;"
            "for (const e of document.querySelectorAll(sel)) {"
            "  if (e.offsetParent !== null && e.innerText && e.innerText.includes(want)) { e.click(); return true; }"
            "} return false;", selector, text)
        if not ok:
            raise AssertionError(f"no clickable element with text {text!r}")

    def wait_text(self, text, timeout=15):
        return wait_for(lambda: text in (self.body_text() or ""), timeout=timeout, what=f"text {text!r}")

    def screenshot(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

    # Process
    def exit_status(self, timeout=15):
        return int(wait_for(lambda: os.path.exists(self.status_file) and open(self.status_file).read().strip(),
                            timeout=timeout, what="app exit"))

    def alive(self):
        return not os.path.exists(self.status_file)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def close(self):
        with contextlib.suppress(Exception):
            self._request("DELETE", f"/session/{self.session}", timeout=10)
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)


class AppTest(unittest.TestCase):
    """Each test gets a fresh desktop; start the app with self.start()."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.tray = Tray(self.desktop)

    def start(self, **kw):
        app = App(self.desktop, **kw)
        self.addCleanup(app.close)
        return app

    def onboard(self, app):
        """Forges a key and enters home, as a first-time user does."""
        app.wait_text("GENERATE MY KEY", timeout=20)
        app.click_text("GENERATE MY KEY")
        app.wait_text("WRITE IT DOWN", timeout=20)
        app.click_text("WRITE IT DOWN")
        app.click_text("ENTER HALVANE")
        wait_for(lambda: app.js("return location.hash") in ("#/", ""), what="home route")


def main():
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    sys.exit("import this module from a test file")
