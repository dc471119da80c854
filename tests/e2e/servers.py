"""Local HTTPS servers for the end-to-end tests: a test CA made at test time, a
site that counts the bytes on its TCP connections, and an update endpoint."""

import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import time


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
KEPT_READS = 4


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCA:
    """A throw-away CA and one server certificate for localhost and 127.0.0.1."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.ca = os.path.join(directory, "ca.pem")
        self.cert = os.path.join(directory, "server.pem")
        self.key = os.path.join(directory, "server.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Halvane e2e test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=directory)
        with open(os.path.join(directory, "server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
                 cwd=directory)

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx


class Connection:
    """What one TCP connection to the site carried, counted below TLS."""

    def __init__(self):
        self.received = 0       # bytes from the client (through the proxy: bytesUp)
        self.sent = 0           # bytes to the client (bytesDown)
        self.first_read = 0     # size of the first piece that arrived
        self.hello_length = 0   # size of the whole first TLS record (the ClientHello)
        self.server_name = None
        self.path = None
        self.reads = []         # the first reads: (kernel arrival time in seconds, bytes)
        self.done = threading.Event()

    def leading_records(self):
        """(content type, version, length) of the TLS records at the start of
        the stream, as far as the kept reads hold whole records."""
        stream = b"".join(data for _, data in self.reads)
        records, at = [], 0
        while at + 5 <= len(stream):
            length = int.from_bytes(stream[at + 3:at + 5], "big")
            if at + 5 + length > len(stream):
                break
            records.append((stream[at], (stream[at + 1], stream[at + 2]), length))
            at += 5 + length
        return records


class Site:
    """An HTTPS site on 127.0.0.1: answers GET PATH with a page naming PATH.

    It reads each connection to its end, so its byte counts are exactly what a
    proxy in front of it relayed."""

    def __init__(self, ca, body_size=20000):
        self.ca = ca
        self.body_size = body_size
        self.ctx = ca.server_context()
        self.ctx.sni_callback = self._on_sni
        self.connections = []
        self._lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path, host="localhost"):
        return f"https://{host}:{self.port}{path}"

    def page(self, path):
        head = f"<!doctype html><title>site</title><h1>page {path}</h1>\n".encode()
        return head + b"x" * max(0, self.body_size - len(head))

    def _on_sni(self, sslobj, name, ctx):
        sslobj.connection.server_name = name

    def _accept(self):
        while not self._stop:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            conn = Connection()
            with self._lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(sock, conn), daemon=True).start()

    def _serve(self, sock, conn):
        sock.settimeout(10)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
        tls.connection = conn

        def flush():
            data = outgoing.read()
            if data:
                sock.sendall(data)
                conn.sent += len(data)

        # The kernel's arrival time of each read, so the pause between two
        # pieces shows even when this thread wakes late.
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)

        def fill():
            data, ancillary, _, _ = sock.recvmsg(65536, 256)
            if data and len(conn.reads) < KEPT_READS:
                stamp = next((struct.unpack("qq", d[:16]) for level, kind, d in ancillary
                              if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS), (0, 0))
                conn.reads.append((stamp[0] + stamp[1] / 1e9, data))
            if not data:
                incoming.write_eof()
                return False
            if conn.received == 0:
                conn.first_read = len(data)
                if len(data) >= 5 and data[0] == 0x16:
                    conn.hello_length = 5 + int.from_bytes(data[3:5], "big")
            conn.received += len(data)
            incoming.write(data)
            return True

        def step(operation):
            while True:
                try:
                    return operation()
                except ssl.SSLWantReadError:
                    flush()
                    if not fill():
                        raise ConnectionError("client closed during TLS")

        try:
            step(tls.do_handshake)
            flush()
            request = b""
            while b"\r\n\r\n" not in request:
                piece = step(lambda: tls.read(65536))
                if not piece:
                    raise ConnectionError("client closed before its request")
                request += piece
            conn.path = request.split(b" ", 2)[1].decode()
            body = self.page(conn.path)
            tls.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
            flush()
            # The client closes first (Connection: close). A close_notify sent now
            # could land unread in a client that is closing, which then resets the
            # connection; a relaying proxy would count that as a failure.
            while fill():
                pass
            sock.shutdown(socket.SHUT_WR)
        except (OSError, ConnectionError, ssl.SSLError):
            pass
        finally:
            sock.close()
            conn.done.set()

    def finished(self, count, timeout=15):
        """The first `count` connections, once each has closed."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                conns = list(self.connections)
            if len(conns) >= count and all(c.done.is_set() for c in conns[:count]):
                return conns[:count]
            if time.monotonic() > deadline:
                raise AssertionError(f"site saw {len(conns)} connections, wanted {count} finished")
            time.sleep(0.05)

    def close(self):
        self._stop = True
        self.listener.close()


def curl(url, ca, *proxy_args, timeout=20):
    """curl as an ordinary application would run it; returns (status, body)."""
    out = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", str(timeout), "--cacert", ca,
         "--noproxy", "", *proxy_args, url],
        capture_output=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, timeout=timeout + 5)
    return out.returncode, out.stdout, out.stderr.decode(errors="replace")


class UpdateServer:
    """The update endpoint: …/updates/latest.json and the package it names.

    The package goes out in pieces with short pauses, so a download shows progress."""

    def __init__(self, ca, port, package, signature, version, pieces=20, pause=0.1):
        self.requests = []
        with open(package, "rb") as f:
            data = f.read()
        self.package_sha256 = hashlib.sha256(data).hexdigest()
        base = f"https://127.0.0.1:{port}"
        manifest = json.dumps({
            "version": version,
            "notes": f"Halvane {version}",
            "pub_date": "2026-01-02T03:04:05Z",
            "platforms": {"linux-x86_64": {"url": f"{base}/pkg/halvane-{version}.tar",
                                           "signature": signature}},
        }).encode()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                if self.path == "/updates/latest.json":
                    self._send(manifest, "application/json")
                elif self.path == f"/pkg/halvane-{version}.tar":
                    self._send(data, "application/x-tar", pieces, pause)
                else:
                    self.send_error(404)

            def _send(self, body, kind, n=1, wait=0.0):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                size = -(-len(body) // n)
                for i in range(0, len(body), size):
                    self.wfile.write(body[i:i + size])
                    self.wfile.flush()
                    if i + size < len(body):
                        time.sleep(wait)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = ca.server_context().wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
