"""Answers that arrive late, on a busy machine, against the stand-in program
(tests/e2e/shell_probe.cpp).

WebKit lets go of the UI process's shared script context after about ten
seconds without script messages. Slow commands (a preview, a portal call)
answered after that, with bursts of quick calls around the moment the
answers land, must neither end the program nor lose or mix up an answer.

Each round starts slow calls at once: some answered from worker threads at
staggered times past the ten-second mark, some held by the program and
answered from inside the handler of a later quick call (a stop or a newer
request finishing an older one). The page stays quiet, only making garbage,
until just before the first answer is due; then bursts of quick calls, some
with large arguments, run until every slow call has its answer. A program
that kept the message's script context to answer later built those answers
in a context WebKit had let go of, and died with SIGSEGV inside the script
engine (in the teardown of that context, or in a later collector timer).

Busy processes load all CPUs but one (BRIDGE_LOAD overrides how many);
BRIDGE_ROUNDS repeats the table of rounds that many times."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

BRIDGE_LOAD = int(os.environ.get("BRIDGE_LOAD", max(1, (os.cpu_count() or 2) - 1)))
BRIDGE_ROUNDS = int(os.environ.get("BRIDGE_ROUNDS", "1"))
# (first slow answer after ms, held calls answered before the worker answers):
# the quiet lasts until just before the first answer is due.
ROUNDS = [(10400, False), (11200, True), (10100, False), (12300, True), (10800, True), (11600, False)]
# The worker answers come at these offsets after the first one.
STAGGER_MS = [0, 450, 1100]
HELD = 2
BURST = 40
# Every fourth quick call carries this many characters: the program's script
# context has real garbage to collect.
BIG = 200_000

# The page makes garbage on a timer (no script messages): its collector runs
# while the slow calls wait.
CHURN = """
if (!window.__churn) window.__churn = setInterval(function () {
  var junk = [];
  for (var i = 0; i < 40; i++) junk.push(new Array(50000).fill(i));
  window.__junk = junk;
}, 50);
"""


def start_slow(app, first_ms):
    """The round's slow calls: answered from worker threads STAGGER_MS after
    `first_ms`, then HELD calls the program keeps unanswered."""
    app.run("window.__slow = [];"
            "var ms = arguments[0], held = arguments[1];"
            "function keep(i) { return [function (v) { window.__slow[i] = {ok: true, value: v}; },"
            "                            function (e) { window.__slow[i] = {ok: false, error: e}; }]; }"
            "ms.forEach(function (m, i) { var k = keep(i);"
            "  window.__SHELL__.invoke('late', {ms: m}).then(k[0], k[1]); });"
            "for (var j = 0; j < held; j++) { var k = keep(ms.length + j);"
            "  window.__SHELL__.invoke('hold').then(k[0], k[1]); }",
            [first_ms + d for d in STAGGER_MS], HELD)


def burst(app, tag, answer_held=False):
    """BURST quick calls at once: echoes (every fourth a large one) answered
    in the handler, answers from a worker thread, and, when asked, the call
    that answers the held ones. Every answer must be its own."""
    answers = app.run_async(
        "var done = arguments[arguments.length - 1], tag = arguments[0], n = arguments[1],"
        "    big = 'x'.repeat(arguments[2]), release = arguments[3], calls = [];"
        "for (var i = 0; i < n; i++) {"
        "  if (release && i === n / 2) calls.push(window.__SHELL__.invoke('answer_held'));"
        "  else if (i % 2) calls.push(window.__SHELL__.invoke('from_thread'));"
        "  else calls.push(window.__SHELL__.invoke('echo', i % 4 ? {tag: tag, i: i} : {tag: tag, i: i, big: big}));"
        "}"
        "Promise.all(calls).then(function (all) {"
        "  done(all.map(function (a) {"
        "    return a && typeof a === 'object' && typeof a.big === 'string' ? {tag: a.tag, i: a.i, big: a.big.length} : a;"
        "  }));"
        "}, function (e) { done({failed: e}); });", tag, BURST, BIG, answer_held)
    want = []
    for i in range(BURST):
        if answer_held and i == BURST // 2:
            want.append(HELD)
        elif i % 2:
            want.append("worker")
        else:
            want.append({"tag": tag, "i": i} if i % 4 else {"tag": tag, "i": i, "big": BIG})
    check(answers == want, f"burst {tag} answered {str(answers)[:2000]}")


def one_round(app, n, first_ms, held_first):
    start_slow(app, first_ms)
    began = time.monotonic()
    # No script messages until just before the first answer: only garbage.
    time.sleep(max(0.0, first_ms / 1000 - 0.3 - (time.monotonic() - began)))
    last_ms = first_ms + STAGGER_MS[-1]
    release_at = (first_ms - 200) if held_first else (last_ms + 300)
    held_answered = False
    k = 0
    while time.monotonic() - began < last_ms / 1000 + 1.0 or not held_answered:
        release = not held_answered and (time.monotonic() - began) * 1000 >= release_at
        burst(app, f"r{n}b{k}", answer_held=release)
        held_answered = held_answered or release
        k += 1
    want = [{"ok": True, "value": {"slept": first_ms + d}} for d in STAGGER_MS] + \
           [{"ok": True, "value": "released"}] * HELD
    slow = app.wait_for("return window.__slow.length === arguments[0] && "
                        "window.__slow.every(function (s) { return !!s; }) && window.__slow;",
                        seconds=120, what=f"the slow answers of round {n}", args=(len(want),))
    check(slow == want, f"round {n}: slow answers {slow!r}")
    burst(app, f"r{n}after")
    print(f"round {n}: answers after {first_ms} ms (held ones {'first' if held_first else 'last'}), "
          f"{k} bursts around them", flush=True)


def scenario(app):
    app.call_seconds = 120
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BRIDGE_LOAD)]
    try:
        check(app.invoke("echo", "warm") == "warm", "first call")
        app.run(CHURN)
        n = 0
        for _ in range(BRIDGE_ROUNDS):
            for first_ms, held_first in ROUNDS:
                one_round(app, n, first_ms, held_first)
                n += 1
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.wait()


harness.main(scenario, binary=os.path.join("tests", "shell_probe"))
