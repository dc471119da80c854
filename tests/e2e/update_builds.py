"""The update test's two builds of the app: the installed version and the newer
release it updates to. Both trust a test CA and a test minisign key and check a
loopback endpoint; the update test runs in a private network namespace, so the
endpoint's fixed port cannot collide with anything.

Usage: update_builds.py BINARY_DIR      (configures and builds, incrementally)

Everything lives under BINARY_DIR/e2e-update:
  keys/update.pub, update.key   the minisign test key, made once and kept (it is compiled in)
  keys/ca.pem                   the CA file the builds trust; the test writes a fresh CA there
  ui-NEW/                       the front end with NEW as its version
  build-OLD/, build-NEW/        the two build trees
"""

import base64
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
OLD, NEW = "0.1.0", "0.2.0"
UPDATE_PORT = 18443
ENDPOINT = f"https://127.0.0.1:{UPDATE_PORT}/updates/latest.json"
CONFIGURE_TIMEOUT = 300
BUILD_TIMEOUT = 1200


class Layout:
    def __init__(self, binary_dir):
        self.root = os.path.join(os.path.abspath(binary_dir), "e2e-update")
        self.keys = os.path.join(self.root, "keys")
        self.public_key = os.path.join(self.keys, "update.pub")
        self.secret_key = os.path.join(self.keys, "update.key")
        self.ca = os.path.join(self.keys, "ca.pem")
        self.new_ui = os.path.join(self.root, f"ui-{NEW}")

    def build(self, version):
        return os.path.join(self.root, f"build-{version}")


def run(args, timeout, **kw):
    print("+", " ".join(args), flush=True)
    subprocess.run(args, check=True, timeout=timeout, **kw)


def make_keys(layout):
    os.makedirs(layout.keys, exist_ok=True)
    if not (os.path.exists(layout.public_key) and os.path.exists(layout.secret_key)):
        run(["minisign", "-G", "-f", "-W", "-p", layout.public_key, "-s", layout.secret_key], 30,
            stdout=subprocess.DEVNULL)
    if not os.path.exists(layout.ca):
        # Only a placeholder for the configure check: each test run writes its own CA here.
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", os.path.join(layout.keys, "placeholder.key"), "-out", layout.ca,
             "-days", "1", "-subj", "/CN=placeholder"], 30, stderr=subprocess.DEVNULL)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def new_front_end(layout):
    """The built front end, with its version constant set to NEW.

    Files are rewritten only when they change, so the next build stays incremental."""
    dist = os.path.join(SOURCE_DIR, "ui", "dist")
    if not os.path.exists(os.path.join(dist, "index.html")):
        sys.exit(f"front-end build missing: {dist}/index.html (cd ui && npm ci && npm run build)")
    old_text = f"`{OLD}`".encode()
    found = 0
    wanted = set()
    for base, _, files in os.walk(dist):
        for name in files:
            rel = os.path.relpath(os.path.join(base, name), dist)
            wanted.add(rel)
            with open(os.path.join(dist, rel), "rb") as f:
                data = f.read()
            found += data.count(old_text)
            target = os.path.join(layout.new_ui, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            write_if_changed(target, data.replace(old_text, f"`{NEW}`".encode()))
    if found != 1:
        sys.exit(f"expected the front end's version `{OLD}` exactly once in {dist}, found {found}")
    for base, _, files in os.walk(layout.new_ui):
        for name in files:
            path = os.path.join(base, name)
            if os.path.relpath(path, layout.new_ui) not in wanted:
                os.remove(path)


def configure_and_build(layout, version):
    build = layout.build(version)
    with open(layout.public_key, "rb") as f:
        public_key = base64.b64encode(f.read()).decode()
    args = ["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DHALVANE_TESTS=OFF", "-DHALVANE_BENCH=OFF",
            f"-DHALVANE_UPDATE_ENDPOINT={ENDPOINT}", f"-DHALVANE_UPDATE_PUBKEY={public_key}",
            f"-DHALVANE_UPDATE_CA={layout.ca}"]
    if version == NEW:
        args += [f"-DHALVANE_UI_DIST={layout.new_ui}", f"-DHALVANE_E2E_VERSION={NEW}",
                 f"-DCMAKE_PROJECT_halvane_INCLUDE={os.path.join(HERE, 'release_version.cmake')}"]
    else:
        args += [f"-DHALVANE_UI_DIST={os.path.join(SOURCE_DIR, 'ui', 'dist')}"]
    run(args, CONFIGURE_TIMEOUT, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("HALVANE_JOBS") or str(min(6, len(os.sched_getaffinity(0))))
    run(["cmake", "--build", build, "--target", "halvane", "-j", jobs], BUILD_TIMEOUT)


def install(layout, version, prefix):
    """Installs one of the builds into `prefix`, as a user's copy of that release."""
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", layout.build(version), "--prefix", prefix], check=True,
                   timeout=120, stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "bin", "halvane")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    layout = Layout(sys.argv[1])
    if not shutil.which("minisign"):
        sys.exit("minisign is missing (tools/install-deps.sh installs it)")
    make_keys(layout)
    new_front_end(layout)
    for version in (OLD, NEW):
        configure_and_build(layout, version)


if __name__ == "__main__":
    main()
