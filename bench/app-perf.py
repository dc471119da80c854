#!/usr/bin/python3
"""The app as a user feels it: time from process start to the first screen,
memory (PSS of the app and WebKit's processes) and CPU shown and idle with the
engine running, hidden to the tray for 10 s and past the release delay, and
the time from a tray click back to the first frame. Prints figures; asserts
nothing. Targets: first screen within 1.0 s; shown and idle CPU at most 0.5 %
of a core; hidden past the release delay at most 110 MiB PSS in all and
0.05 % of a core over a minute; back on screen, first frame within 300 ms.

The click is the bench's own call of the tray item's Activate; the first frame
is the page's second requestAnimationFrame after the document became visible
(the shell reports a reloaded page's as window_state.lastShowMs; for a live
page the bench's listener takes the wall-clock time of that frame). A reloaded
page's show is broken down by the page's own clock: when the new web process
began loading it, when the document had loaded, when the app was mounted.

Runs the installed app under Xvfb with a private bus, keyfile settings and a
fresh profile, in a private network namespace (see tests/e2e/harness.py).

Usage: bench/app-perf.py [--app INSTALLED_BIN]... [--runs N] [--idle-seconds S] [--release-wait S]
Without --app it builds (RelWithDebInfo, build-bench-app/) and installs the app
first. Given several times (an older build first), every figure is taken for
each app in the same run and a table compares them at the end.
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


def pss_report(app, label):
    """Prints and returns the total PSS in MiB of the app's processes."""
    pids = tree(app.pid)
    mem = {p: memory(p) for p in pids}
    print(f"\nmemory {label} ({len(pids)} processes):")
    for p in pids:
        print(f"  {name(p):<22} RSS {mem[p][0] / 1024:7.1f} MiB   PSS {mem[p][1] / 1024:7.1f} MiB")
    total = sum(m[1] for m in mem.values()) / 1024
    print(f"  {'total':<22} RSS {sum(m[0] for m in mem.values()) / 1024:7.1f} MiB   PSS {total:7.1f} MiB")
    return total


def cpu_report(app, xvfb, seconds, label, target):
    """Prints and returns the app's CPU in % of a core over `seconds`."""
    pids = tree(app.pid) + [xvfb]
    before = {p: cpu_ticks(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    hz = os.sysconf("SC_CLK_TCK")
    use = {p: (cpu_ticks(p) - before[p]) / hz / wall * 100 for p in pids}
    print(f"\nCPU over {wall:.0f} s, engine running, {label}:")
    for p in pids:
        print(f"  {name(p):<22} {use[p]:5.2f} % of a core")
    total = sum(v for p, v in use.items() if p != xvfb)
    print(f"  {'app total':<22} {total:5.2f} % of a core   (target {target})")
    return total


# Takes the wall-clock time of the first frame after the document shows again.
WATCH_SHOW = """
window.__benchShownAt = null;
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) requestAnimationFrame(() => requestAnimationFrame(() => {
    window.__benchShownAt = performance.timeOrigin + performance.now();
  }));
}, { once: true });
"""


def web_processes(app):
    return [p for p in tree(app.pid) if name(p).startswith("WebKitWebProces")]


# The reloaded page's own clock: when its new web process started loading it
# (everything before is the process's start), when the document had loaded and
# when the app was mounted with its view put back (ui/src/splash.ts).
RELOAD_STEPS = """
const nav = performance.getEntriesByType('navigation')[0];
const mount = performance.getEntriesByName('halvane:first-screen')[0];
return [performance.timeOrigin, nav ? nav.loadEventEnd : null, mount ? mount.startTime : null];
"""


def reload_steps(app, clicked):
    """(label, ms after the click) of the reloaded page's steps before its first frame."""
    origin, loaded, mounted = app.js(RELOAD_STEPS)
    steps = [("page load starts", origin - clicked)]
    if loaded:
        steps.append(("document loaded", origin + loaded - clicked))
    if mounted is not None:
        steps.append(("app mounted", origin + mounted - clicked))
    return steps


def back_on_screen(app, tray):
    """Tray click to window mapped and to first frame, in ms."""
    released = not web_processes(app)
    if not released:
        app.js(WATCH_SHOW)
    clicked = time.time() * 1000
    t0 = time.monotonic()
    tray.activate()
    harness.wait_for(app.viewable, interval=0.002, what="the window shown by the tray")
    mapped = (time.monotonic() - t0) * 1000
    steps = []
    if released:
        time.sleep(3)
        app.attach()  # the driver's session ended with the released page
        painted = app.invoke("window_state")["ok"].get("lastShowMs")
        steps = reload_steps(app, clicked)
    else:
        at = harness.wait_for(lambda: app.js("return window.__benchShownAt"), what="the first frame")
        painted = at - clicked
    print(f"\nback on screen after a tray click ({'page reloaded' if released else 'page kept'}):")
    for label, ms in steps:
        print(f"  {label:<18} {ms:7.0f} ms")
    print(f"  window mapped      {mapped:7.0f} ms")
    print(f"  first frame        {painted if painted is None else round(painted):>7} ms   (target 300 ms)")
    return mapped, painted, dict(steps)


def idle(app_path, seconds, release_wait):
    figures = {}
    desktop = harness.Desktop()
    try:
        tray = harness.Tray(desktop)
        app = harness.App(desktop, app=app_path)
        harness.onboard(app)
        time.sleep(5)
        figures["PSS shown, home screen (MiB)"] = pss_report(app, "idle on the home screen, WebDriver attached")

        harness.use_engine_config(app)
        harness.start_bypass(app)
        used = time.monotonic()  # the last input: the start button's click
        app.wait_text("SYSTEM PROXY — APPLIED")
        xvfb = desktop.procs[0].pid

        time.sleep(3)
        cpu_report(app, xvfb, seconds, "window shown on the home screen, just used", "—")
        # Decorations hold still once nobody has touched the window for 30 s
        # (ui/src/lib/motion.ts): the idle figure is taken wholly after that.
        time.sleep(max(0.0, used + 32 - time.monotonic()))
        figures["CPU shown, idle (% core)"] = cpu_report(app, xvfb, seconds, "window shown, idle for 32 s", "0.5 %")

        desktop.x11.close(app.window())
        harness.wait_for(lambda: not app.viewable(), what="the window hidden")
        figures["CPU hidden 10 s (% core)"] = cpu_report(app, xvfb, 10, "hidden to the tray for 10 s", "—")
        figures["PSS hidden 10 s (MiB)"] = pss_report(app, "hidden to the tray for 10 s")
        mapped, painted, _ = back_on_screen(app, tray)
        figures["tray click → mapped, kept page (ms)"] = mapped
        figures["tray click → first frame, kept page (ms)"] = painted

        time.sleep(3)
        desktop.x11.close(app.window())
        harness.wait_for(lambda: not app.viewable(), what="the window hidden")
        time.sleep(release_wait)
        figures[f"PSS hidden {release_wait:.0f} s (MiB)"] = pss_report(
            app, f"hidden to the tray for {release_wait:.0f} s, past the release delay (target 110 MiB)")
        figures["CPU hidden past the delay, 60 s (% core)"] = cpu_report(
            app, xvfb, 60, "hidden past the release delay", "0.05 %")
        mapped, painted, steps = back_on_screen(app, tray)
        figures["tray click → page loads, after the delay (ms)"] = steps.get("page load starts")
        figures["tray click → app mounted, after the delay (ms)"] = steps.get("app mounted")
        figures["tray click → mapped, after the delay (ms)"] = mapped
        figures["tray click → first frame, after the delay (ms)"] = painted
        app.close()
        return figures
    finally:
        desktop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", action="append")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=20)
    # The shell's default release delay is 60 s.
    parser.add_argument("--release-wait", type=float, default=65)
    args = parser.parse_args()
    apps = [os.path.abspath(a) for a in args.app] if args.app else [build_and_install()]
    results = {}
    for app_path in apps:
        results[app_path] = measure(app_path, args)
    if len(apps) > 1:
        print("\nsummary (same run):")
        print(f"  {'':<46}" + "".join(f"{'app ' + str(i + 1):>12}" for i in range(len(apps))))
        for key in results[apps[0]]:
            cells = []
            for a in apps:
                v = results[a].get(key)
                cells.append(f"{'—' if v is None else f'{v:.2f}' if v < 10 else f'{v:.0f}':>12}")
            print(f"  {key:<46}" + "".join(cells))
        for i, a in enumerate(apps):
            print(f"  app {i + 1}: {a}")


def measure(app_path, args):
    figures = {}
    print(f"\napp: {app_path}")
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
        figures[f"start → first screen, {label.split(' (')[0]} (ms)"] = statistics.median(shown)
    subprocess.run(["rm", "-rf", profile], check=False)
    figures.update(idle(app_path, args.idle_seconds, args.release_wait))
    return figures


if __name__ == "__main__":
    main()
