"""A private desktop for the shell tests: temporary HOME and XDG directories,
a real X server (Xvfb), a private session bus, gsettings on the keyfile
backend, and helpers to drive and inspect the running app."""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HALVANE = os.environ.get("HALVANE_BIN", "")
VARIANTS = os.environ.get("HALVANE_TEST_VARIANTS", "")
SCREENSHOTS = os.environ.get("HALVANE_SCREENSHOTS", "")
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(what, predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """Everything a test's app sees of the user's session."""

    def __init__(self, bus=True):
        self.root = tempfile.mkdtemp(prefix="halvane-shell-")
        self.home = os.path.join(self.root, "home")
        self.procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local/state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "XDG_DATA_DIRS": "/usr/share",
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
        }
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self._start_x()
        if bus:
            self._start_bus()
        else:
            # No session bus, and no autolaunched one either.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")

    def _start_x(self):
        # A busy machine can lose a display race; a fresh try then picks another number.
        for attempt in range(3):
            try:
                return self._start_x_once()
            except RuntimeError:
                if attempt == 2:
                    raise
                time.sleep(0.5)

    def _start_x_once(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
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

    def run(self, *args, check=True, **kw):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, check=check,
                              timeout=30, **kw)

    def start_app(self, binary=None, args=(), env=None):
        app = App(self, binary or HALVANE, list(args), dict(self.env, **(env or {})))
        self.procs.insert(0, app.proc)
        return app

    def spawn(self, *args, env=None, **kw):
        proc = subprocess.Popen(list(args), env=dict(self.env, **(env or {})), **kw)
        self.procs.insert(0, proc)
        return proc

    # gsettings on the keyfile backend, exactly as the engine runs it.
    def gsettings_get(self, schema, key):
        return self.run("gsettings", "get", schema, key).stdout.strip()

    def gsettings_set(self, schema, key, value):
        self.run("gsettings", "set", schema, key, value)

    def proxy_settings(self):
        return (self.gsettings_get("org.gnome.system.proxy", "mode"),
                self.gsettings_get("org.gnome.system.proxy.socks", "host"),
                self.gsettings_get("org.gnome.system.proxy.socks", "port"))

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
        if not SCREENSHOTS:
            return None
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        self.run("import", "-window", "root", path)
        return path

    def pixel(self, x, y):
        """The screen's colour at (x, y) as 'RRGGBB'."""
        out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                             env=self.env, capture_output=True, check=True, timeout=30).stdout
        return out[:3].hex().upper()

    def close(self):
        for proc in self.procs:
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
    """The halvane process under test, its output kept in files."""

    def __init__(self, desktop, binary, args, env):
        self.desktop = desktop
        self.out_path = os.path.join(desktop.root, f"app-{len(desktop.procs)}.out")
        self.err_path = self.out_path[:-4] + ".err"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([binary, *args], env=env, stdout=out, stderr=err)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def windows(self, visible_only=False):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Halvane$"]
        out = self.desktop.run(*args, check=False).stdout.split()
        return [int(w) for w in out]

    def main_window(self, timeout=30):
        """The toplevel the window manager would see (the mapped one)."""
        return wait_for("the main window", lambda: next(iter(self.windows(visible_only=True)), None), timeout)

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

    def is_mapped(self, window):
        return self.geometry(window)["mapped"]

    def focused_window(self):
        return int(self.desktop.run("xdotool", "getwindowfocus", "-f").stdout.strip() or 0)


def send_close_request(display, window):
    """What a window manager's close button does: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    try:
        ev = Event()
        ev.client.type = 33  # ClientMessage
        ev.client.window = window
        ev.client.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.client.format = 32
        ev.client.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.client.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class WebDriver:
    """A WebDriver session attached to a running app (WebKitWebDriver --target)."""

    def __init__(self, desktop, inspector_port, timeout=30):
        self.port = free_port()
        self.driver = desktop.spawn("WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1",
                                    f"--target=127.0.0.1:{inspector_port}",
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("the WebDriver server", self._ready, timeout)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {}}}}
        reply = self._post("/session", caps, timeout=timeout)
        self.session = reply["sessionId"]

    def _ready(self):
        try:
            self._get("/status", timeout=2)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}") from None

    def _get(self, path, timeout=30):
        return self._request("GET", path, timeout=timeout)

    def _post(self, path, body, timeout=30):
        return self._request("POST", path, body, timeout)

    def execute(self, script, *args):
        return self._post(f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self._post(f"/session/{self.session}/execute/async", {"script": script, "args": list(args)},
                          timeout=timeout)

    def invoke(self, command, args=None, timeout=30):
        """Calls the bridge as the page does: {"ok": value} or {"error": text}."""
        script = """
            const [command, args, done] = arguments;
            const call = args === null ? window.__HALVANE__.invoke(command) : window.__HALVANE__.invoke(command, args);
            call.then((value) => done({ok: value}), (error) => done({error, type: typeof error}));
        """
        return self.execute_async(script, command, args, timeout=timeout)

    def url(self):
        return self._get(f"/session/{self.session}/url")


class SessionBus:
    """A client connection to the desktop's private session bus."""

    def __init__(self, desktop):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.conn = Gio.DBusConnection.new_for_address_sync(
            desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def call(self, name, path, interface, method, signature=None, args=(), timeout_ms=10000):
        params = self.GLib.Variant(signature, tuple(args)) if signature else None
        reply = self.conn.call_sync(name, path, interface, method, params, None,
                                    self.Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack() if reply else None

    def get_all(self, name, path, interface):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll", "(s)", (interface,))[0]

    def names(self):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]

    def close(self):
        self.conn.close_sync(None)


def engine_config(port, system_proxy=False):
    """A complete BypassConfig; DoH off, so nothing is resolved off the machine."""
    return {"port": port, "strategy": "sni-middle", "splitDelayMs": 8, "doh": False, "systemProxy": system_proxy}


class EchoServer:
    """A loopback TCP server that sends back what it receives."""

    def __init__(self):
        import threading
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import threading
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while data := conn.recv(8192):
                conn.sendall(data)

    def close(self):
        self.sock.close()


def socks5_echo(proxy_port, target_port, payload, timeout=10):
    """One SOCKS5 CONNECT through the proxy to 127.0.0.1:target_port; returns the echo."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise AssertionError("SOCKS5 greeting refused")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + target_port.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            chunk = s.recv(10 - len(reply))
            if not chunk:
                raise AssertionError("SOCKS5 connect reply cut short")
            reply += chunk
        if reply[1] != 0:
            raise AssertionError(f"SOCKS5 connect failed with code {reply[1]}")
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = s.recv(8192)
            if not chunk:
                break
            got += chunk
        return got
