"""The shell tests' side of the desktop harness (tests/support/desktop.py):
the binaries under test, the session bus as a client, and a loopback echo
service for the engine."""

import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from desktop import PYTHON, App, Driver, WebDriverError, free_port, wait_for  # noqa: E402,F401
import desktop as _desktop  # noqa: E402

HALVANE = os.environ.get("HALVANE_BIN", "")
VARIANTS = os.environ.get("HALVANE_TEST_VARIANTS", "")
SCREENSHOTS = os.environ.get("HALVANE_SCREENSHOTS", "")


def Desktop(bus=True, screen=None):
    """A private desktop whose screenshots go where the build keeps them."""
    return _desktop.Desktop(bus=bus, screenshots=SCREENSHOTS or None, **({"screen": screen} if screen else {}))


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


class Helper:
    """A fake desktop service (tests/shell/fake_*.py) that reports on stdout."""

    def __init__(self, desktop, script, ready, *args):
        import subprocess
        self.proc = desktop.spawn([PYTHON, os.path.join(HERE, script), *args], stdout=subprocess.PIPE, text=True)
        self.expect(ready)

    def expect(self, prefix):
        line = self.proc.stdout.readline().strip()
        if not line.startswith(prefix):
            raise AssertionError(f"{self.proc.args[1]} said {line!r}, expected {prefix!r}")
        return line

    def lines_now(self, wait=0.5):
        """Every line written within `wait` seconds from now."""
        import select
        out, end = [], time.monotonic() + wait
        while (left := end - time.monotonic()) > 0:
            if not select.select([self.proc.stdout], [], [], left)[0]:
                break
            line = self.proc.stdout.readline()
            if not line:
                break
            out.append(line.strip())
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


def tray_watcher(desktop, host=True):
    """A StatusNotifierWatcher; with host False it reports no tray host."""
    return Helper(desktop, "fake_watcher.py", "watching", *([] if host else ["--no-host"]))


def notification_server(desktop):
    return Helper(desktop, "fake_notifications.py", "serving")


def write_settings(desktop, settings):
    """The app's settings file, as the page would have saved it."""
    import json
    folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "halvane")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump(settings, f)


def read_settings(desktop):
    import json
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "halvane", "settings.json")) as f:
        return json.load(f)
