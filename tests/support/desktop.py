"""A private desktop for tests that run the real app: temporary HOME and XDG
directories, a real X server (Xvfb), a private session bus, gsettings on the
keyfile backend, the app's process, its windows, and a WebDriver session on
its page. The shell tests (tests/shell) and the end-to-end flows (tests/e2e)
both build on this module."""

import base64
import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PYTHON = "/usr/bin/python3"
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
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


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    """Everything a test's app sees of the user's session. Processes started
    through it end, newest first, when it closes."""

    def __init__(self, bus=True, screenshots=None, screen="1280x1024x24"):
        self.root = tempfile.mkdtemp(prefix="halvane-desktop-")
        self.screen = screen
        self.screenshots = screenshots
        self.procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self._dir("home"),
            "XDG_CONFIG_HOME": self._dir("config"),
            "XDG_DATA_HOME": self._dir("data"),
            "XDG_STATE_HOME": self._dir("state"),
            "XDG_CACHE_HOME": self._dir("cache"),
            "XDG_RUNTIME_DIR": self._dir("runtime", 0o700),
            "XDG_DATA_DIRS": "/usr/share",
            "GSETTINGS_BACKEND": "keyfile",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
        }
        try:
            self._start_display()
            if bus:
                self._start_bus()
            else:
                # No session bus, and no autolaunched one either.
                self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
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
        # A busy machine can lose a display race; a fresh try then picks another number.
        for attempt in range(3):
            try:
                return self._start_display_once()
            except RuntimeError:
                if attempt == 2:
                    raise
                time.sleep(0.5)

    def _start_display_once(self):
        # -displayfd lets the server pick a free display number itself.
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(xvfb)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def _start_bus(self):
        address = "unix:path=" + os.path.join(self.root, "bus")
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address, "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()  # it prints nothing more

    def run(self, *args, check=True, **kw):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, check=check,
                              timeout=30, **kw)

    def spawn(self, args, env=None, **kw):
        """A process on this desktop; `env` adds to the desktop's variables (None removes one)."""
        full = dict(self.env)
        for name, value in (env or {}).items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = value
        proc = subprocess.Popen(list(args), env=full, **kw)
        self.procs.append(proc)
        return proc

    def start_app(self, binary=None, args=(), env=None):
        """The halvane executable (HALVANE_BIN unless named) with these arguments."""
        return App(self, binary or os.environ.get("HALVANE_BIN", ""), args, env)

    # gsettings on the keyfile backend, exactly as the engine runs it.
    def gsettings(self, *args):
        return self.run("gsettings", *args).stdout.strip()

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

    def install_url_handler(self, schemes=("http", "https", "mailto", "tel", "file")):
        """A default application for these URL schemes that appends each URL it is
        given to a file; returns that file's path."""
        log = os.path.join(self.root, "opened-urls")
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.root, "record-url")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
        os.chmod(script, 0o755)
        mimes = ";".join(f"x-scheme-handler/{s}" for s in schemes)
        with open(os.path.join(apps, "url-recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=URL recorder\nExec={script} %u\n"
                    f"MimeType={mimes};\nNoDisplay=true\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write(f"x-scheme-handler/{s}=url-recorder.desktop\n")
        return log

    def screenshot(self, name):
        """The whole X screen, windows as a user would see them; None without a folder for it."""
        if not self.screenshots:
            return None
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def pixel(self, x, y):
        """The screen's colour at (x, y) as 'RRGGBB'."""
        out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                             env=self.env, capture_output=True, check=True, timeout=30).stdout
        return out[:3].hex().upper()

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
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class App:
    """The halvane process under test, its output kept in files beside the desktop."""

    def __init__(self, desktop, binary, args=(), env=None):
        self.desktop = desktop
        stem = os.path.join(desktop.root, f"app-{time.monotonic_ns()}")
        self.out_path, self.err_path = stem + ".out", stem + ".err"
        self.started = time.time()
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = desktop.spawn([binary, *args], env=env, stdout=out, stderr=err)
        self.pid = self.proc.pid

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def exit_status(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the app did not exit within {timeout} s")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def window(self, timeout=20):
        return self.desktop.find_window(self.pid, timeout)

    def main_window(self, timeout=30):
        """The top-level window once it is on screen (looked up afresh each time:
        the window found first may not be the one that gets mapped)."""
        def mapped():
            window = self.desktop.find_window(self.pid, timeout=0)
            return window if self.desktop.x11.viewable(window) else None
        return wait_for(mapped, timeout=timeout, what="the main window on screen")

    def viewable(self, window=None):
        return self.desktop.x11.viewable(window or self.window())

    def focused_window(self):
        """The window holding the input focus, the app's or another's."""
        return self.desktop.x11.focus()

    def window_focused(self):
        return self.focused_window() == self.window()

    def geometry(self, window):
        info = self.desktop.run("xwininfo", "-id", str(window)).stdout
        fields = {}
        for line in info.splitlines():
            if ":" in line:
                k, _, v = line.strip().partition(":")
                fields[k.strip()] = v.strip()
        return {
            "x": int(fields["Absolute upper-left X"]), "y": int(fields["Absolute upper-left Y"]),
            "width": int(fields["Width"]), "height": int(fields["Height"]),
            "mapped": fields["Map State"] == "IsViewable",
        }

    def keep_log(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        for path, suffix in ((self.out_path, ".out"), (self.err_path, ".err")):
            with contextlib.suppress(FileNotFoundError):
                shutil.copy(path, os.path.join(folder, name + suffix))

    def close(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


class WebDriverError(RuntimeError):
    pass


class Driver:
    """A minimal W3C WebDriver client: WebKitWebDriver attached to a running app's inspector."""

    def __init__(self, desktop, inspector_port, connect_timeout=60):
        self.port = free_port()
        self.proc = desktop.spawn(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1", f"--target=127.0.0.1:{inspector_port}"],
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
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value')}")
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 5)

    def invoke(self, command, args=None, timeout=30):
        """Calls a native command as the page does: {"ok": value} or {"error": text, "type": ...}."""
        script = """
            const [command, args, done] = arguments;
            const call = args === null ? window.__HALVANE__.invoke(command) : window.__HALVANE__.invoke(command, args);
            call.then((value) => done({ok: value}), (error) => done({error, type: typeof error}));
        """
        return self.execute_async(script, command, args, timeout=timeout)

    def url(self):
        return self.cmd("GET", "/url")

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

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
