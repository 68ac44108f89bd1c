"""Answers that arrive late, on a busy machine, against the stand-in program
(tests/e2e/shell_probe.cpp).

WebKit lets go of the UI process's shared script context after about ten
seconds without script messages. A slow command (a preview, a portal call)
answered after that, with bursts of quick calls around the ten-second mark,
must neither end the program nor lose or mix up an answer. Each round starts
one slow call, stays quiet, then fires bursts of quick calls across the
moment the slow answer lands; busy processes load all CPUs but one
(BRIDGE_LOAD overrides how many)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

BRIDGE_LOAD = int(os.environ.get("BRIDGE_LOAD", max(1, (os.cpu_count() or 2) - 1)))
# (slow answer after ms, first burst at s after the start): quiet until the
# answer, bursts just before and just after the ten-second release.
ROUNDS = [(10600, 10.0), (11500, 11.7), (10200, 9.7), (12500, 12.6), (11000, 10.8), (13000, 13.1)]
BURST = 40


def start_slow(app, ms):
    app.run("window.__slow = null;"
            "window.__SHELL__.invoke('late', {ms: arguments[0]}).then("
            "  function (v) { window.__slow = {ok: true, value: v}; },"
            "  function (e) { window.__slow = {ok: false, error: e}; });", ms)


def burst(app, tag):
    """BURST quick calls at once, half answered in the handler and half from
    a worker thread; every answer must be its own."""
    answers = app.run_async(
        "var done = arguments[arguments.length - 1], tag = arguments[0], n = arguments[1], calls = [];"
        "for (var i = 0; i < n; i++) calls.push(i % 2 ? window.__SHELL__.invoke('from_thread')"
        "                                              : window.__SHELL__.invoke('echo', {tag: tag, i: i}));"
        "Promise.all(calls).then(done, function (e) { done({failed: e}); });", tag, BURST)
    want = ["worker" if i % 2 else {"tag": tag, "i": i} for i in range(BURST)]
    check(answers == want, f"burst {tag} answered {answers!r}")


def scenario(app):
    app.call_seconds = 120
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BRIDGE_LOAD)]
    try:
        check(app.invoke("echo", "warm") == "warm", "first call")
        for n, (ms, first_burst) in enumerate(ROUNDS):
            start_slow(app, ms)
            began = time.monotonic()
            # No script messages until the first burst: the page only waits.
            time.sleep(max(0.0, first_burst - (time.monotonic() - began)))
            k = 0
            while time.monotonic() - began < ms / 1000 + 1.5:
                burst(app, f"r{n}b{k}")
                k += 1
            slow = app.wait_for("return window.__slow;", seconds=120, what=f"the slow answer of round {n}")
            check(slow == {"ok": True, "value": {"slept": ms}}, f"round {n}: slow answer {slow!r}")
            burst(app, f"r{n}after")
            print(f"round {n}: answer after {ms} ms, {k} bursts around it", flush=True)
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.wait()


harness.main(scenario, binary=os.path.join("tests", "shell_probe"))
