#!/usr/bin/env python3
"""The app's start to its first `boot` reply and its memory while idle, each
beside a bare WebKitGTK window of the same size showing an empty page
(build/bench-tools/bare-webview), both run the same way.

Start: both programs are started by WebKitWebDriver on the same session
request, the app with the capabilities the real-window tests send
(tests/e2e/harness.py), the bare window with its own browser name, both with
--automation, under their own Xvfb and an empty HOME. Each is timed from that
request to a mark its page sets: the app's "boot-reply" (the page received its
first `boot` reply; set by the page's early script), the bare page's "loaded"
(the end of its load event). So both counts hold the same driver work
(starting the program, the automation session in its web process) and differ
only by what the app does beyond showing a page. The moment the app's page has
put its first screen up from that reply ("boot-shown") is printed beside it.

Memory: both are started as plain processes, as a user starts them (no driver,
no automation), under their own Xvfb with an empty HOME, and measured once
idle (the whole tree under 2% of one processor for 3 s in a row, however
long start-up takes on a busy machine): PSS summed over the program and
every process it started (the WebKit web and network processes), printed
also process by process, so a difference shows which process holds it.

Each ratio is printed beside its bound (start to the first boot reply at most
1.2 times the bare window's load, idle PSS at most 1.0 times the bare
window's); the benchmark fails when a run does or a bound is missed. The RSS
figures have no bound: RSS counts every shared library page once per process.
The bare window draws with the app's settings: no composited rendering (the
app turns it on only for a video) and the processor as painter on a machine
without a GPU render node.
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

START_RUNS = 5
MEMORY_RUNS = 3
# Idle: the tree's processor use under 2% for this long in a row, looked at
# every step, waited for at most the limit.
IDLE_QUIET_SECONDS = 3
IDLE_STEP_SECONDS = 0.5
IDLE_LIMIT_SECONDS = 90
IDLE_WAITS = []
BARE_PROGRAM = os.path.join("bench-tools", "bare-webview")
BARE_BROWSER_NAME = "bare-webview"  # as bench/tools/bare_webview.c answers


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


def _process_kind(pid, root):
    """"ui" for `root`, else WebKit's process name ("web", "network", ...)."""
    if pid == root:
        return "ui"
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return "other"
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(name, "other")


def memory(root):
    """(RSS of `root`, RSS of its tree, PSS of its tree, process count, PSS by
    process kind) in MiB. PSS shares each library page among the processes
    using it, so the sum does not count it twice; where a process's PSS is not
    readable its RSS stands in."""
    pids = descendants(root)
    own = (_kib(f"/proc/{root}/status", "VmRSS") or 0) / 1024
    rss = pss = 0
    by_kind = {}
    for pid in pids:
        r = _kib(f"/proc/{pid}/status", "VmRSS") or 0
        p = _kib(f"/proc/{pid}/smaps_rollup", "Pss")
        rss += r
        pss += r if p is None else p
        kind = _process_kind(pid, root)
        by_kind[kind] = by_kind.get(kind, 0) + (r if p is None else p) / 1024
    return own, rss / 1024, pss / 1024, len(pids), by_kind


def _mark(name):
    """A script answering the wall-clock time (ms) of the page's performance
    mark `name`, or null while it is not set."""
    return (f"var m = performance.getEntriesByName('{name}');"
            "return m.length ? performance.timeOrigin + m[0].startTime : null;")


def driven_start(build_dir, binary, browser_name, page_ready, marks):
    """Starts `binary` through WebKitWebDriver and answers the milliseconds
    from the session request to each of the page's `marks`."""
    with harness.App(build_dir, binary=binary, browser_name=browser_name, page_ready=page_ready) as program:
        return [program.wait_for(_mark(name), what=f"the mark {name}") - program.started_at * 1000 for name in marks]


def app_start(build_dir):
    return driven_start(build_dir, "quillmoor-app", harness.BROWSER_NAME, harness.APP_PAGE_READY,
                        ["boot-reply", "boot-shown"])


def bare_start(build_dir):
    return driven_start(build_dir, BARE_PROGRAM, BARE_BROWSER_NAME, "return document.readyState === 'complete'",
                        ["loaded"])[0]


def cpu_ticks(root):
    """The processor time, in clock ticks, that `root` and its descendants
    have used so far."""
    total = 0
    for pid in [root] + descendants(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            continue
    return total


def wait_until_idle(proc):
    """Waits until the tree of `proc` has used under 2% of one processor for
    IDLE_QUIET_SECONDS in a row (on a busy machine start-up work takes
    longer than any fixed time), at most IDLE_LIMIT_SECONDS. Answers the
    seconds it took."""
    tick = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    quiet_since, last = start, cpu_ticks(proc.pid)
    while time.monotonic() - start < IDLE_LIMIT_SECONDS:
        time.sleep(IDLE_STEP_SECONDS)
        now = cpu_ticks(proc.pid)
        if (now - last) / tick > 0.02 * IDLE_STEP_SECONDS:
            quiet_since = time.monotonic()
        last = now
        if time.monotonic() - quiet_since >= IDLE_QUIET_SECONDS:
            break
    return time.monotonic() - start


def idle_memory(program):
    """Starts `program` as a plain process with its own display and empty
    HOME, and answers `memory` of its tree once it idles."""
    display = harness.Display()
    home = harness.tempfile.mkdtemp(prefix="quillmoor-bench-")
    proc = None
    try:
        env = harness.isolated_env(home)
        env["DISPLAY"] = display.name
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(IDLE_STEP_SECONDS)
        waited = wait_until_idle(proc)
        if proc.poll() is not None:
            raise harness.HarnessError(f"{os.path.basename(program)} ended while idle (exit {proc.returncode})")
        IDLE_WAITS.append(waited)
        return memory(proc.pid)
    finally:
        if proc:
            harness.end_process(proc, 10)
        display.close()
        harness.shutil.rmtree(home, ignore_errors=True)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILLMOOR_BUILD_DIR", "build"))
    app_program = os.path.join(build_dir, "quillmoor-app")
    bare_program = os.path.join(build_dir, BARE_PROGRAM)
    apps, bares, app_mems, bare_mems = [], [], [], []
    try:
        # Interleaved, so both see the same load.
        for _ in range(START_RUNS):
            apps.append(app_start(build_dir))
            bares.append(bare_start(build_dir))
        for _ in range(MEMORY_RUNS):
            app_mems.append(idle_memory(app_program))
            bare_mems.append(idle_memory(bare_program))
    except Exception as e:  # one clear line; the runner counts the failure
        print(f"startup benchmark failed: {e}", file=sys.stderr)
        return 1

    def med(runs, pick=lambda r: r):
        return statistics.median(pick(r) for r in runs)

    app_reply, bare_loaded = med(apps, lambda r: r[0]), med(bares)
    print(f"{'start to first boot reply':34} {app_reply:8.0f} ms   bare web view loaded {bare_loaded:6.0f} ms   "
          f"{verdict(app_reply / bare_loaded, START_BOUND)}")
    app_shown = med(apps, lambda r: r[1])
    print(f"{'start to the first screen chosen':34} {app_shown:8.0f} ms   bare web view loaded {bare_loaded:6.0f} ms   "
          f"ratio {app_shown / bare_loaded:.2f} (no target)")
    app_pss, bare_pss = med(app_mems, lambda r: r[2]), med(bare_mems, lambda r: r[2])
    print(f"{'idle memory, PSS of all processes':34} {app_pss:8.1f} MiB  bare web view {bare_pss:13.1f} MiB  "
          f"{verdict(app_pss / bare_pss, PSS_BOUND)}")
    for kind in ("ui", "web", "network"):
        app_part = med(app_mems, lambda r: r[4].get(kind, 0))
        bare_part = med(bare_mems, lambda r: r[4].get(kind, 0))
        print(f"{'  of which the ' + kind + ' process':34} {app_part:8.1f} MiB  bare web view {bare_part:13.1f} MiB  "
              f"difference {app_part - bare_part:+.1f} MiB (no target)")
    app_rss, bare_rss = med(app_mems, lambda r: r[1]), med(bare_mems, lambda r: r[1])
    print(f"{'idle memory, RSS of all processes':34} {app_rss:8.1f} MiB  bare web view {bare_rss:13.1f} MiB  "
          f"ratio {app_rss / bare_rss:.2f} (no target)")
    app_own, bare_own = med(app_mems, lambda r: r[0]), med(bare_mems, lambda r: r[0])
    print(f"{'idle memory, RSS of the UI process':34} {app_own:8.1f} MiB  bare web view {bare_own:13.1f} MiB  "
          f"ratio {app_own / bare_own:.2f} (no target)")
    print(f"start: medians of {START_RUNS} interleaved runs, both started by WebKitWebDriver "
          f"(start ranges: app {min(r[0] for r in apps):.0f}-{max(r[0] for r in apps):.0f} ms, "
          f"bare {min(bares):.0f}-{max(bares):.0f} ms); memory: medians of {MEMORY_RUNS} interleaved plain starts, "
          f"taken once idle ({min(IDLE_WAITS):.1f}-{max(IDLE_WAITS):.1f} s after the start) over {app_mems[-1][3]} app and {bare_mems[-1][3]} bare processes; "
          "PSS splits shared library pages with every process using them, other WebKit windows on the machine "
          "included, so it moves with what else runs")
    return 0 if app_reply / bare_loaded <= START_BOUND and app_pss / bare_pss <= PSS_BOUND else 1


if __name__ == "__main__":
    sys.exit(main())
