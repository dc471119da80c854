#!/usr/bin/python3
"""The app as a user feels it: time from process start to the first screen,
resident memory idle on the home screen (the app and WebKit's processes), and
CPU while idle with the engine running and the page polling it once a second.
Prints figures; asserts nothing. Targets: first screen within 1.0 s, idle CPU
under 1 % of one core.

Runs the installed app under Xvfb with a private bus, keyfile settings and a
fresh profile, in a private network namespace (see tests/e2e/harness.py).

Usage: bench/app-perf.py [--app INSTALLED_BIN] [--runs N] [--idle-seconds S]
Without --app it builds (RelWithDebInfo, build-bench-app/) and installs the app first.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402  (first: it moves this process into a private network namespace)


def build_and_install():
    build = os.path.join(SOURCE_DIR, "build-bench-app")
    jobs = str(min(6, len(os.sched_getaffinity(0))))
    subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DHALVANE_TESTS=OFF", "-DHALVANE_BENCH=OFF"], check=True, timeout=300,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "halvane", "-j", jobs], check=True, timeout=1800)
    prefix = os.path.join(build, "install")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "bin", "halvane")


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory(pid):
    """(RSS, PSS) in KiB of one process."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError):
        return 0


def mark(app, name):
    return app.js("const m = performance.getEntriesByName(arguments[0]); return m.length ? m[0].startTime : null;", name)


def first_screen(app_path, onboarded_profile=None):
    """(ms to the first screen, ms to the splash removed) of one start on a fresh desktop."""
    desktop = harness.Desktop()
    try:
        harness.Tray(desktop)
        if onboarded_profile:
            for sub in ("data", "config"):
                subprocess.run(["cp", "-a", os.path.join(onboarded_profile, sub, "."), desktop.env[
                    "XDG_DATA_HOME" if sub == "data" else "XDG_CONFIG_HOME"]], check=True, timeout=30)
        app = harness.App(desktop, app=app_path, attach=False)
        try:
            # Attach only once the start is long over, so the driver cannot slow it.
            desktop.find_window(app.pid)
            time.sleep(3)
            app.attach()
            origin = app.js("return performance.timeOrigin")
            shown, removed = mark(app, "halvane:first-screen"), mark(app, "halvane:splash-removed")
            route = app.route()
            if shown is None or removed is None:
                raise RuntimeError("the page left no start-up marks (ui/src/splash.ts)")
            start = app.started * 1000
            return origin + shown - start, origin + removed - start, route
        finally:
            app.close()
    finally:
        desktop.close()


def onboarded(app_path):
    """A profile that has been through onboarding, kept for the returning-user starts."""
    import tempfile
    keep = tempfile.mkdtemp(prefix="halvane-bench-profile-")
    desktop = harness.Desktop()
    try:
        harness.Tray(desktop)
        app = harness.App(desktop, app=app_path)
        harness.onboard(app)
        app.click_css("[data-testid=identity-trigger]")
        app.click_and_exit("Quit Halvane", "[role=menuitem]")
        for sub, var in (("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME")):
            subprocess.run(["cp", "-a", desktop.env[var], os.path.join(keep, sub)], check=True, timeout=30)
        return keep
    finally:
        desktop.close()


def idle(app_path, seconds):
    desktop = harness.Desktop()
    try:
        harness.Tray(desktop)
        app = harness.App(desktop, app=app_path)
        harness.onboard(app)
        time.sleep(5)
        pids = tree(app.pid)
        mem = {p: memory(p) for p in pids}
        print(f"\nmemory idle on the home screen ({len(pids)} processes, WebDriver attached):")
        for p in pids:
            print(f"  {name(p):<22} RSS {mem[p][0] / 1024:7.1f} MiB   PSS {mem[p][1] / 1024:7.1f} MiB")
        print(f"  {'total':<22} RSS {sum(m[0] for m in mem.values()) / 1024:7.1f} MiB   "
              f"PSS {sum(m[1] for m in mem.values()) / 1024:7.1f} MiB")

        harness.use_engine_config(app)
        harness.start_bypass(app)
        app.wait_text("SYSTEM PROXY — APPLIED")
        xvfb = desktop.procs[0].pid

        def sample(label):
            time.sleep(3)
            pids = tree(app.pid) + [xvfb]
            before = {p: cpu_ticks(p) for p in pids}
            t0 = time.monotonic()
            time.sleep(seconds)
            wall = time.monotonic() - t0
            hz = os.sysconf("SC_CLK_TCK")
            use = {p: (cpu_ticks(p) - before[p]) / hz / wall * 100 for p in pids}
            print(f"\nCPU over {wall:.0f} s, engine running, stats polled every second, {label}:")
            for p in pids:
                print(f"  {name(p):<22} {use[p]:5.2f} % of a core")
            app_total = sum(v for p, v in use.items() if p != xvfb)
            print(f"  {'app total':<22} {app_total:5.2f} % of a core   (target < 1 %)")
            return app_total

        sample("window shown on the home screen, just used (decorations moving)")
        # Decorations hold still once nobody has touched the window for a while.
        time.sleep(max(0.0, 31 - 3 - seconds - 3))
        shown = sample("window shown on the home screen, idle for 30 s")
        desktop.x11.close(app.window())
        harness.wait_for(lambda: not app.viewable(), what="the window hidden")
        hidden = sample("window closed to the tray")
        app.close()
        return shown, hidden
    finally:
        desktop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()
    app_path = os.path.abspath(args.app) if args.app else build_and_install()

    print(f"app: {app_path}")
    profile = onboarded(app_path)
    for label, prof in (("first start (onboarding screen)", None), ("returning user (home screen)", profile)):
        shown, removed = [], []
        for _ in range(args.runs):
            s, r, route = first_screen(app_path, prof)
            shown.append(s)
            removed.append(r)
        print(f"\nprocess start to first screen, {label}, {args.runs} runs, route {route}:")
        print(f"  first screen painted (fade starts) median {statistics.median(shown):6.0f} ms   "
              f"min {min(shown):6.0f}   max {max(shown):6.0f}")
        print(f"  splash gone                        median {statistics.median(removed):6.0f} ms   "
              f"min {min(removed):6.0f}   max {max(removed):6.0f}   (target 1000 ms)")
    subprocess.run(["rm", "-rf", profile], check=False)
    idle(app_path, args.idle_seconds)


if __name__ == "__main__":
    main()
