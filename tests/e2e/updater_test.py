"""The update flow in the real app, against a local HTTPS update server.

Needs an app built with this run's test key and CA, started in a private
network namespace where its compiled-in endpoint
https://127.0.0.1:9/updates/latest.json is the server below.
tools/update-e2e.sh sets all of that up and runs this file."""

import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FIXTURE = os.environ.get("HALVANE_UPDATE_FIXTURE")  # ca.pem, server.pem, server.key, k.key
NEW_PROGRAM = ("#!/bin/sh\n"
               "printf 'args=%s token=%s\\n' \"$#\" \"$HALVANE_E2E_TOKEN\" > \"$HALVANE_E2E_MARKER\"\n")


class UpdateServer:
    """HTTPS on 127.0.0.1:9: the manifest and the package, each piece flushed on its own."""

    def __init__(self, routes):
        routes = routes

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = routes.get(self.path, (404, b"no such path"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = max(1, len(body) // 4)
                for at in range(0, len(body), step):
                    self.wfile.write(body[at:at + step])
                    self.wfile.flush()

            def log_message(self, *args):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(FIXTURE, "server.pem"), os.path.join(FIXTURE, "server.key"))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 9), Handler)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateFlow(harness.AppTest):
    def setUp(self):
        if not FIXTURE or not harness.APP:
            raise unittest.SkipTest("run through tools/update-e2e.sh")
        super().setUp()
        root = self.desktop.root
        # A copy of the installed app per test: the update replaces it.
        self.install = os.path.join(root, "opt", "halvane")
        shutil.copytree(os.path.dirname(os.path.dirname(harness.APP)), self.install, symlinks=True)
        self.marker = os.path.join(root, "marker")

        new = os.path.join(root, "new")
        os.makedirs(os.path.join(new, "bin"))
        os.makedirs(os.path.join(new, "lib"))
        with open(os.path.join(new, "bin", "halvane"), "w") as f:
            f.write(NEW_PROGRAM)
        os.chmod(os.path.join(new, "bin", "halvane"), 0o755)
        with open(os.path.join(new, "lib", "libdemo.so.1"), "wb") as f:
            f.write(os.urandom(300000))
        package = os.path.join(root, "halvane-0.2.0.tar")
        subprocess.run(["tar", "--format=ustar", "-C", new, "-cf", package, "."], check=True)
        subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURE, "k.key"), "-m", package,
                        "-t", "product:halvane version:0.2.0 platform:linux-x86_64"], check=True, stdout=subprocess.DEVNULL)
        with open(package, "rb") as f:
            self.package = f.read()
        with open(package + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": "0.2.0", "notes": "Signed and sealed.", "pub_date": "2026-03-01T10:00:00Z",
                    "platforms": {"linux-x86_64-tar": {"url": "https://127.0.0.1:9/pkg/halvane-0.2.0.tar",
                                                       "signature": signature}}}
        self.server = UpdateServer({"/updates/latest.json": (200, json.dumps(manifest).encode()),
                                    "/pkg/halvane-0.2.0.tar": (200, self.package)})
        self.addCleanup(self.server.close)

    def start_app(self):
        return self.start(app=os.path.join(self.install, "bin", "halvane"),
                          extra_env={"HALVANE_E2E_MARKER": self.marker, "HALVANE_E2E_TOKEN": "same-env"})

    def expect_restarted_into_new_version(self, app):
        harness.wait_for(lambda: os.path.exists(self.marker), timeout=20, what="the new program")
        with open(self.marker) as f:
            self.assertEqual(f.read(), "args=0 token=same-env\n")
        self.assertEqual(app.exit_status(), 0)

    def test_bridge_check_install_restart(self):
        app = self.start_app()
        harness.wait_for(lambda: app.js("return !!window.__HALVANE__"), what="the bridge")
        offered = app.js_async("const done = arguments[arguments.length - 1];"
                               "window.__HALVANE__.invoke('update_check').then(done, e => done({error: String(e)}));")
        self.assertEqual(offered, {"version": "0.2.0", "body": "Signed and sealed.", "date": "2026-03-01T10:00:00Z",
                                   "blocked": None})

        got = app.js_async(
            "const done = arguments[arguments.length - 1]; const events = [];"
            "window.__HALVANE__.invoke('update_install', {}, e => events.push(e))"
            "  .then(reply => done({reply, events}), e => done({error: String(e), events}));", timeout=60)
        self.assertNotIn("error", got)
        self.assertIsNone(got["reply"])
        events = got["events"]
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(self.package)}})
        self.assertEqual(events[-1], {"event": "Finished"})
        self.assertGreater(len(events), 3)
        self.assertTrue(all(e["event"] == "Progress" for e in events[1:-1]))
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), len(self.package))
        with open(os.path.join(self.install, "bin", "halvane")) as f:
            self.assertEqual(f.read(), NEW_PROGRAM)
        self.assertEqual(os.listdir(os.path.dirname(self.install)), ["halvane"])

        try:
            app.js("window.__HALVANE__.invoke('app_restart'); return true;")
        except (harness.WebDriverError, OSError):
            pass  # the restart may replace the process before the driver hears back
        self.expect_restarted_into_new_version(app)

    def test_page_flow_from_available_to_restart(self):
        app = self.start_app()
        self.onboard(app)
        app.wait_text("v0.1.0 → v0.2.0 available", timeout=20)
        app.click_text("v0.2.0 available")
        app.wait_text("v0.2.0 ready — restart to apply", timeout=60)
        app.click("restart to apply", ends_session=True)
        self.expect_restarted_into_new_version(app)

    def test_a_copy_in_a_shared_prefix_says_why_it_is_not_updated(self):
        local = os.path.join(self.desktop.root, "home", ".local")
        others = {"bin/other-tool": b"#!/bin/sh\n", "lib/libother.so.1": os.urandom(4000),
                  "share/applications/other.desktop": b"[Desktop Entry]\n", "state/kept": b"the user's"}
        for name, data in others.items():
            os.makedirs(os.path.dirname(os.path.join(local, name)), exist_ok=True)
            with open(os.path.join(local, name), "wb") as f:
                f.write(data)
        program = os.path.join(local, "bin", "halvane")
        shutil.copy2(os.path.realpath(os.path.join(self.install, "bin", "halvane")), program)
        before = tree_bytes(local)

        app = self.start(app=program)
        self.onboard(app)
        why = f"this copy cannot update itself: {local}/bin/other-tool is not Halvane's own"
        app.wait_text(f"v0.1.0 → v0.2.0 · {why}", timeout=20)
        self.assertEqual(app.js("return document.querySelector('[data-testid=version-line]').tagName"), "P")
        self.assertEqual(app.invoke("update_install", timeout=30).get("error"), why)
        self.assertEqual(tree_bytes(local), before)


def tree_bytes(top):
    """Every entry under `top`: its mode and its bytes or link target."""
    out = {}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(here, name)
            st = os.lstat(path)
            if os.path.islink(path):
                out[path] = (st.st_mode, os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[path] = (st.st_mode, f.read())
            else:
                out[path] = (st.st_mode, None)
    return out


if __name__ == "__main__":
    harness.main()
