"""The shell's bridge against a stand-in program (tests/e2e/shell_probe.cpp):
reply values and failure objects unchanged, replies from other threads, a
dropped or repeated reply, and events kept until the page listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, rejection  # noqa: E402


def scenario(app):
    # Events sent before the page existed arrive, in order, once it listens.
    app.run_async("var done = arguments[0]; window.__got = [];"
                  "window.__SHELL__.listen('early', function (e) { window.__got.push(e); }).then("
                  "function () { done(true); });")
    got = app.wait_for("return window.__got.length >= 2 && window.__got;", what="the early events")
    check(got == [{"event": "early", "payload": {"n": 1}}, {"event": "early", "payload": {"n": 2}}],
          f"early events {got!r}")

    value = {"a": [1, 2.5, "é \u2028 </script>"], "b": None, "c": {"d": True}}
    check(app.invoke("echo", value) == value, "echo changed the value")
    check(app.invoke("from_thread") == "worker", "reply from a worker thread")
    check(app.invoke("twice") == 1, "the first reply counts")
    check(rejection(app, "fail_object") == {"code": "internal", "message": "boom"}, "failure object changed")
    check(rejection(app, "drop") == "No reply from the backend.", "dropped responder")
    check(rejection(app, "nope") == "Command nope not found", "unknown command")

    # An event from a worker thread reaches a listener; after unlisten it does not.
    app.run_async("var done = arguments[0]; window.__live = [];"
                  "window.__SHELL__.listen('live', function (e) { window.__live.push(e.payload); }).then("
                  "function (stop) { window.__stopLive = stop; done(true); });")
    app.invoke("emit", {"event": "live", "payload": '{"x":"a"}'})
    app.wait_for("return window.__live.length === 1;", what="the live event")
    # Not JSON: never evaluated in the page.
    app.invoke("emit", {"event": "live", "payload": "1); window.__hacked = true; ("})
    app.run("window.__stopLive();")
    app.invoke("emit", {"event": "live", "payload": '{"x":"b"}'})
    # A round trip after the emits: anything they delivered has arrived by now.
    app.invoke("echo", {})
    check(app.run("return window.__live;") == [{"x": "a"}], "events after unlisten or bad payloads arrived")
    check(app.run("return window.__hacked === undefined;"), "a payload ran as script")

    # A late answer: the reply says pending and the answer settles the call
    # by its id; one that comes after the page was loaded again reaches no
    # call of the new page.
    check(app.invoke("late", {"ms": 300}) == {"slept": 300}, "late answer")
    app.run("window.__SHELL__.invoke('late', {ms: 1500}).then(function (v) { window.__old = v; });")
    app.reload()
    app.wait_for("return document.readyState === 'complete' && !!window.__SHELL__;", what="the page again")
    app.run_async("var done = arguments[0]; window.__new = [];"
                  "window.__SHELL__.invoke('late', {ms: 2500}).then(function (v) { window.__new.push(v); done(true); });")
    check(app.run("return window.__new;") == [{"slept": 2500}], f"new page's call settled with {app.run('return window.__new;')!r}")
    check(app.run("return window.__old === undefined;"), "an answer for the old page reached the new one")

    # A page closing itself asks like the close button; a veto keeps the window.
    app.invoke("veto", True)
    app.run("window.close();")
    harness.wait_until(lambda: app.invoke("close_requests") == 1, what="the close request")
    check(app.invoke("echo", "alive") == "alive", "the window closed despite the veto")
    app.invoke("veto", False)


harness.main(scenario, binary=os.path.join("tests", "shell_probe"))
