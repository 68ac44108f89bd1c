#!/usr/bin/env python3
"""The cost of one page call through the command bridge, per call.

The shell's stand-in program (build/tests/shell_probe) in a real window
under Xvfb, driven through WebKitWebDriver as the real-window tests do. The
page makes CALLS calls one after another, each waiting for its answer, in
two forms: `echo`, answered before the script message handler returns, and
`from_thread`, answered from a worker thread after it has returned (the form
of every slow command). Printed: the mean time per call of each, the median
over RUNS runs, and the ratio of the two. There is no target: the benchmark
fails only when a run does.
"""

import os
import statistics
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

RUNS = 5
CALLS = 1000


def per_call_us(app, name):
    ms = app.run_async(
        "var done = arguments[arguments.length - 1], name = arguments[0], left = arguments[1];"
        "var t0 = performance.now();"
        "function next() {"
        "  if (left-- === 0) return done(performance.now() - t0);"
        "  window.__SHELL__.invoke(name, {}).then(next, function (e) { done('failed: ' + e); });"
        "}"
        "next();", name, CALLS)
    if not isinstance(ms, (int, float)):
        raise harness.HarnessError(f"{name}: {ms}")
    return ms * 1000 / CALLS


def main():
    build = harness.build_dir()
    with harness.App(build, binary=os.path.join("tests", "shell_probe")) as app:
        app.call_seconds = 300
        per_call_us(app, "echo")  # warm up
        figures = {"echo": [], "from_thread": []}
        for _ in range(RUNS):
            for name in figures:
                figures[name].append(per_call_us(app, name))
    echo = statistics.median(figures["echo"])
    worker = statistics.median(figures["from_thread"])
    print(f"answered in the handler: {echo:.0f} us per call (runs {', '.join(f'{v:.0f}' for v in figures['echo'])})")
    print(f"answered from a thread:  {worker:.0f} us per call (runs "
          f"{', '.join(f'{v:.0f}' for v in figures['from_thread'])})")
    print(f"thread / handler: {worker / echo:.2f}")


if __name__ == "__main__":
    main()
