#!/usr/bin/env python3
"""The app's start to its first `boot` reply and its memory while idle.

The real quillmoor-app window under Xvfb with an empty HOME, started through
WebKitWebDriver as the real-window tests do (tests/e2e/harness.py). The start
counts from the session request that makes the driver start the app to the
moment the page received its first `boot` reply (the page's "boot-reply"
performance mark, set by the page's early script); the moment the page has
put its first screen up from that reply ("boot-shown") is printed beside it. The memory is taken IDLE_SECONDS after that, summed over
the app and the WebKit processes it started.

The reference is a bare WebKitGTK window of the same size showing an empty
page (build/bench-tools/bare-webview), started directly, timed to the end of
its page load and measured the same way. Each ratio is printed beside its
bound (start to the first boot reply at most 1.2 times the bare window's load,
idle PSS at most 1.0 times the bare window's); the benchmark fails when a run
does or a bound is missed. The RSS figures have no bound: RSS counts every
shared library page once per process.
"""

START_BOUND = 1.2
PSS_BOUND = 1.0


def verdict(ratio, bound):
    return f"ratio {ratio:.2f} (bound {bound:.2f}) {'met' if ratio <= bound else 'MISSED'}"

import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

RUNS = 3
IDLE_SECONDS = 5


def _ppid(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name in parentheses may hold spaces; fields follow the last ')'.
        return int(f.read().rsplit(")", 1)[1].split()[1])


def _all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(root):
    """`root` and every process below it."""
    parents = {}
    for pid in _all_pids():
        try:
            parents[pid] = _ppid(pid)
        except (OSError, IndexError, ValueError):
            pass
    found, frontier = [root], [root]
    while frontier:
        current = frontier.pop()
        for pid, parent in parents.items():
            if parent == current:
                found.append(pid)
                frontier.append(pid)
    return found


def _kib(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def memory(root):
    """(RSS of `root`, RSS of its tree, PSS of its tree) in MiB. PSS shares each
    library page among the processes using it, so the sum does not count it
    twice; where a process's PSS is not readable its RSS stands in."""
    pids = descendants(root)
    own = (_kib(f"/proc/{root}/status", "VmRSS") or 0) / 1024
    rss = pss = 0
    for pid in pids:
        r = _kib(f"/proc/{pid}/status", "VmRSS") or 0
        p = _kib(f"/proc/{pid}/smaps_rollup", "Pss")
        rss += r
        pss += r if p is None else p
    return own, rss / 1024, pss / 1024, len(pids)


def app_pid(app):
    """The app process: the driver's child running the app's binary."""
    def find():
        for pid in _all_pids():
            try:
                if _ppid(pid) == app.driver.pid and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(app.binary):
                    return pid
            except OSError:
                pass
        return None
    return harness.wait_until(find, what="the app process")


def run_app(build_dir):
    with harness.App(build_dir) as app:
        reply_ms = app.wait_for(
            "var m = performance.getEntriesByName('boot-reply');"
            "return m.length ? performance.timeOrigin + m[0].startTime : null;", what="the boot reply")
        start_ms = reply_ms - app.started_at * 1000
        shown_ms = app.wait_for(
            "var m = performance.getEntriesByName('boot-shown');"
            "return m.length ? performance.timeOrigin + m[0].startTime : null;", what="the first screen")
        pid = app_pid(app)
        time.sleep(IDLE_SECONDS)
        return start_ms, memory(pid), shown_ms - app.started_at * 1000


def run_bare(build_dir):
    program = os.path.join(build_dir, "bench-tools", "bare-webview")
    display = harness.Display()
    home = harness.tempfile.mkdtemp(prefix="quillmoor-bench-")
    proc = None
    try:
        env = harness.isolated_env(home)
        env["DISPLAY"] = display.name
        started_at = time.time()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "loaded":
            raise harness.HarnessError("the bare web view did not load its page")
        start_ms = int(line[1]) / 1000 - started_at * 1000
        time.sleep(IDLE_SECONDS)
        return start_ms, memory(proc.pid)
    finally:
        if proc:
            harness.end_process(proc, 10)
        display.close()
        harness.shutil.rmtree(home, ignore_errors=True)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILLMOOR_BUILD_DIR", "build"))
    apps, bares = [], []
    try:
        for _ in range(RUNS):  # interleaved, so both see the same load
            apps.append(run_app(build_dir))
            bares.append(run_bare(build_dir))
    except Exception as e:  # one clear line; the runner counts the failure
        print(f"startup benchmark failed: {e}", file=sys.stderr)
        return 1

    def med(runs, pick):
        return statistics.median(pick(r) for r in runs)

    app_start, bare_start = med(apps, lambda r: r[0]), med(bares, lambda r: r[0])
    print(f"{'start to first boot reply':34} {app_start:8.0f} ms   bare web view loaded {bare_start:6.0f} ms   "
          f"{verdict(app_start / bare_start, START_BOUND)}")
    app_shown = med(apps, lambda r: r[2])
    print(f"{'start to the first screen chosen':34} {app_shown:8.0f} ms   bare web view loaded {bare_start:6.0f} ms   "
          f"ratio {app_shown / bare_start:.2f} (no target)")
    app_pss, bare_pss = med(apps, lambda r: r[1][2]), med(bares, lambda r: r[1][2])
    print(f"{'idle memory, PSS of all processes':34} {app_pss:8.1f} MiB  bare web view {bare_pss:13.1f} MiB  "
          f"{verdict(app_pss / bare_pss, PSS_BOUND)}")
    app_rss, bare_rss = med(apps, lambda r: r[1][1]), med(bares, lambda r: r[1][1])
    print(f"{'idle memory, RSS of all processes':34} {app_rss:8.1f} MiB  bare web view {bare_rss:13.1f} MiB  "
          f"ratio {app_rss / bare_rss:.2f} (no target)")
    app_own, bare_own = med(apps, lambda r: r[1][0]), med(bares, lambda r: r[1][0])
    print(f"{'idle memory, RSS of the UI process':34} {app_own:8.1f} MiB  bare web view {bare_own:13.1f} MiB  "
          f"ratio {app_own / bare_own:.2f} (no target)")
    print(f"medians of {RUNS} interleaved runs; memory taken {IDLE_SECONDS} s after the reply / load, over "
          f"{apps[-1][1][3]} app and {bares[-1][1][3]} bare processes; the app's start includes WebKitWebDriver "
          "starting it; PSS splits shared library pages with every process using them, other WebKit windows on "
          "the machine included, so it moves with what else runs")
    return 0 if app_start / bare_start <= START_BOUND and app_pss / bare_pss <= PSS_BOUND else 1


if __name__ == "__main__":
    sys.exit(main())
