"""Soak: the look step's live look and the frame editor's live composite in
the real window, driven over and over for SOAK_SECONDS (600 by default)
while SOAK_LOAD busy processes (half the cores by default) load the CPU.

Every WebDriver call must answer within CALL_SECONDS, and the canvas that
shows the playing clip must keep changing: a web process whose main thread
is stuck (in its media player, say) shows up as a call that never returns
or a picture that stops moving. On such a hang the web process's stacks are
written to `webprocess-stacks.txt` beside the screenshots.

Not part of `make test` (label "soak"); run it with `make soak` or
`ctest --test-dir build -L soak --output-on-failure`, or directly:
`/usr/bin/python3 tests/e2e/soak_look.py build`.
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402

# A script call must answer within CALL_SECONDS; clicks, drags and
# screenshots, which wait for the window to paint, within OTHER_SECONDS.
CALL_SECONDS = 10
OTHER_SECONDS = harness.STEP_SECONDS
SOAK_SECONDS = float(os.environ.get("SOAK_SECONDS", "600"))
SOAK_LOAD = int(os.environ.get("SOAK_LOAD", str(max(2, (os.cpu_count() or 2) // 2))))
# The first light copy and face finding run ffmpeg and the sidecar under load.
FIRST_SECONDS = 300
# How long a playing canvas may show the same picture.
STILL_SECONDS = 20

LOOK_LIVE = """
const v = document.getElementById('look-src');
return !document.getElementById('preview-live').classList.contains('hidden') && !!LOOK.raf && v.readyState >= 2;
"""

EDITOR_LIVE = """
const v = document.getElementById('fr-video');
return !document.getElementById('frame-sheet').classList.contains('hidden') &&
  document.getElementById('fr-msg').classList.contains('hidden') && !!FR.raf && v.readyState >= 2 && !!FR.boxes.game;
"""


class Hang(AssertionError):
    pass


def page_answers(app, what):
    """Raises Hang, naming the call, when a WebDriver call of `what` did not
    answer in time."""
    last = {}
    request = app._request

    def recorded(method, path, body=None):
        last["call"] = f"{method} {path} {json.dumps(body)[:300] if body is not None else ''}"
        app.call_seconds = CALL_SECONDS if "/execute/" in path else OTHER_SECONDS
        return request(method, path, body)
    app._request = recorded

    def wrap(fn, *args, **kwargs):
        try:
            return fn(*args, **kwargs)
        except (socket.timeout, TimeoutError) as e:
            raise Hang(f"{what}: no answer within {app.call_seconds} s to {last.get('call')}") from e
        except urllib.error.URLError as e:
            if isinstance(e.reason, (socket.timeout, TimeoutError)):
                raise Hang(f"{what}: no answer within {app.call_seconds} s to {last.get('call')}") from e
            raise
    return wrap


def canvas_picture(app, css):
    """A digest of what the element shows on screen now. The driver may
    fail a snapshot taken while the view is between two paints; that is
    asked again."""
    for attempt in range(3):
        element = app._element(css)
        try:
            png = app._request("GET", app._session_path(f"/element/{element}/screenshot"))
            return hashlib.sha256(png.encode()).hexdigest()
        except harness.HarnessError as e:
            if "unknown error" not in str(e) or attempt == 2:
                raise
            time.sleep(1)


def keeps_moving(app, css, what):
    """The element's picture changes within STILL_SECONDS: the clip plays and
    the page repaints."""
    first = canvas_picture(app, css)
    deadline = time.monotonic() + STILL_SECONDS
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if canvas_picture(app, css) != first:
            return
    raise Hang(f"{what}: {css} showed the same picture for {STILL_SECONDS} s")


def look_step(app, first):
    app.wait_for(LOOK_LIVE, FIRST_SECONDS if first else harness.STEP_SECONDS, what="the live look")
    keeps_moving(app, "#preview-live", "look step")


def editor_open(app, first):
    app.wait_for(EDITOR_LIVE, FIRST_SECONDS if first else harness.STEP_SECONDS, what="the frame editor")
    keeps_moving(app, "#fr-canvas", "frame editor")


def work_the_editor(app, n):
    """Drags a box and the seam, pauses and plays, asks for Auto."""
    start = fe._grab_point(app, "game")
    app.drag(start, (start[0] + (12 if n % 2 else -12), start[1]))
    seam = app.box("#fr-seam")
    out = app.box(".fr-out")
    to = out[1] + (out[3] - out[1]) * (0.6 if n % 2 else 0.3)
    app.drag(((seam[0] + seam[2]) / 2, (seam[1] + seam[3]) / 2), ((seam[0] + seam[2]) / 2, to))
    app.click("#fr-play")
    app.click("#fr-play")
    app.click("#fr-auto")
    app.wait_for("return FR.boxes.game && !!FR.raf", what="the boxes after Auto")
    keeps_moving(app, "#fr-canvas", "frame editor after Auto")


def work_the_look(app, n):
    """Clicks through the facecam looks, the captions tab and another scene."""
    for label in ("Dark surround", "Edge to edge", "Soft surround"):
        app.click(f"#scenes section[data-scene='facecam'] .chips button:nth-child("
                  f"{['Soft surround', 'Dark surround', 'Edge to edge'].index(label) + 1})")
        app.wait_for(LOOK_LIVE, what=f"the live look with {label}")
    keeps_moving(app, "#preview-live", "look step after the looks")
    app.click("#look-tabs button[data-t='captions']")
    app.click("#cs-size button:nth-child(%d)" % (1 + n % 4))
    app.click("#look-tabs button[data-t='layout']")
    app.click("#scenes section[data-scene='game'] .scene-head b")
    app.click("#scenes section[data-scene='facecam'] .scene-head b")
    app.wait_for(LOOK_LIVE, what="the live look back on facecam")
    if n % 3 == 2:
        app.click("#preview-btn")
        app.wait_for("return !document.getElementById('preview').classList.contains('hidden') &&"
                     " !document.getElementById('preview-btn').disabled", fe.PREVIEW_SECONDS, what="the exact still")
        app.click("#look-tag")
        app.wait_for(LOOK_LIVE, what="the live look after the still")
    keeps_moving(app, "#preview-live", "look step")


def one_round(app, n):
    """The look step, the frame editor opened from it and back, then the
    frame editor opened from the main screen."""
    first = n == 0
    app.click("#style-btn")
    look_step(app, first)
    work_the_look(app, n)
    app.click("#scenes section[data-scene='facecam'] .scene-foot button")
    editor_open(app, first)
    work_the_editor(app, n)
    app.click("#frame-sheet .row.end button.primary")
    look_step(app, False)
    app.click("#look-next")
    app.wait_for(harness.MAIN_SCREEN, what="the main screen")
    app.click(fe.MAIN_FRAME_BUTTON)
    editor_open(app, False)
    app.click("#frame-sheet .row.end button.primary")
    app.wait_for("return document.getElementById('frame-sheet').classList.contains('hidden')",
                 what="the frame sheet to close")


def soak(app, began):
    n = 1
    while time.monotonic() - began < SOAK_SECONDS:
        one_round(app, n)
        print(f"{time.monotonic() - began:7.1f}s round {n} done", flush=True)
        n += 1
    return n - 1


def dump_stacks(app):
    """The stacks of this run's web process and app (found by their HOME),
    for the log."""
    out = os.path.join(app.out, "webprocess-stacks.txt")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if name.startswith(("WebKitWebProces", "quillmoor-app")) and f"HOME={app.home}".encode() in env:
            with open(out, "a") as f:
                f.write(f"=== {name} {pid}\n")
                f.flush()
                subprocess.run(["gdb", "-p", pid, "-batch", "-ex", "thread apply all bt"], stdout=f,
                               stderr=subprocess.STDOUT, timeout=300, check=False)
    print("web process stacks:", out, file=sys.stderr)


def scenario(app):
    clip = app.env["QUILLMOOR_TEST_PICK"]
    harness.setup_ready(app)
    harness.to_main_screen(app, sample_clip=clip)

    # A first round without the load and the tight limit: the first light
    # copy, face finding and the media framework's first start in a fresh
    # HOME (its plugin registry is built then) are one-time costs.
    one_round(app, 0)
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(SOAK_LOAD)]
    app.call_seconds = CALL_SECONDS
    began = time.monotonic()
    try:
        rounds = page_answers(app, "soak")(soak, app, began)
    except Hang:
        for p in load:
            harness.end_process(p, 5)
        load = []
        dump_stacks(app)
        raise
    finally:
        for p in load:
            harness.end_process(p, 5)
    print(f"{rounds} rounds in {time.monotonic() - began:.0f} s under {SOAK_LOAD} busy processes, "
          f"every call answered within {CALL_SECONDS} s")
    check(rounds > 0, "no round finished")


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-soak-clips-")
    try:
        harness.main(scenario, env={"QUILLMOOR_TEST_PICK": harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
