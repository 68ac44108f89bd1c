"""A page lost mid-way brings the user back where they were: on the
onboarding step they were on (signed in or not), and in the open frame
editor with its boxes as they were last drawn, under a note that says
truthfully what was kept.

The page's web process is ended with SIGKILL on the clip step, on the look
step and with the frame editor open over the look step just after its
gameplay box was dragged and then nudged with the arrow keys (a nudge is
saved half a second later, so the kill may come before that save).
WebKitWebDriver drops its session with the page; a new session on the
running app (`App.reattach`) then reads where the page came back."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402
import page_lost_e2e as lost  # noqa: E402
from harness import check  # noqa: E402

# Three losses within a minute stop reloading the page (page_lost_e2e).
LOSS_WINDOW_SECONDS = 60

WHERE = """
const shown = (css) => { const e = document.querySelector(css); return !!e && !e.classList.contains('hidden'); };
const note = document.querySelector('.restored-note');
return {
  booted: performance.getEntriesByName('boot-shown').length > 0,
  onboard: shown('#onboard'), main: shown('#main'),
  panes: [...document.querySelectorAll('#onboard .pane')].filter(p => !p.classList.contains('hidden'))
           .map(p => Number(p.dataset.pane)),
  sheet: shown('#frame-sheet'),
  note: note ? note.textContent : null,
  sample: document.getElementById('sample').value,
};
"""

LOOK_LIVE = """
const v = document.getElementById('look-src');
return !document.getElementById('preview-live').classList.contains('hidden') && !!LOOK.raf && v.readyState >= 2;
"""


def lose_page(app, n):
    """Ends the page's web process (the shell logs its nth loss) and takes a
    new session on the page that comes back; answers where it came back."""
    lost.crash_page(app, n)
    app.reattach()

    def page_again():
        # A call may meet the page still loading in a web process that is
        # just starting on a busy machine: it is asked again.
        try:
            return app.run(harness.APP_PAGE_READY)
        except (OSError, harness.HarnessError) as e:
            print(f"the page not yet: {e}", file=sys.stderr)
            return False
    harness.wait_until(page_again, lost.PAINT_SECONDS, "the page again")
    where = app.wait_for(f"const w = (function () {{ {WHERE} }})(); return w.booted && w;", what="the page's first screen")
    print(f"loss {n}: {where}")
    return where


def check_note(where):
    """The note says the page was reloaded, and claims no more than is kept."""
    check(where["note"] and "reloaded" in where["note"] and "Nothing was lost" not in where["note"],
          f"the note reads {where['note']!r}")


def scenario(app):
    clip = app.env["QUILLMOOR_TEST_PICK"]
    harness.setup_ready(app)
    # A fresh user, not signed in: the page opens on the welcome step.
    app.reload()
    app.wait_for("return !document.querySelector('#onboard .pane[data-pane=\"1\"]').classList.contains('hidden')",
                 what="the welcome step")

    # The clip step, with a clip picked to preview the looks on.
    app.click("#auth-skip")
    app.click("#onboard .pane[data-pane='2'] button[onclick='chooseSample()']")
    app.wait_for("return document.getElementById('sample').value !== ''", what="the picked clip")
    first_loss = time.monotonic()
    where = lose_page(app, 1)
    check(where["onboard"] and where["panes"] == [2] and not where["main"],
          f"after a loss on the clip step the page came back on {where}")
    check_note(where)
    check(where["sample"].endswith(os.path.basename(clip)), f"the clip step shows {where['sample']!r}")

    # The look step, its live look playing.
    app.click("#onboard .pane[data-pane='2'] .row.end button.primary")
    app.wait_for(LOOK_LIVE, fe.EDITOR_SECONDS, what="the live look")
    where = lose_page(app, 2)
    check(where["onboard"] and where["panes"] == [3] and not where["main"],
          f"after a loss on the look step the page came back on {where}")
    check_note(where)
    app.wait_for(LOOK_LIVE, fe.EDITOR_SECONDS, what="the live look again")

    # The frame editor opened from the look step: a box dragged (saved when
    # it is let go), then nudged (saved half a second after the last key).
    fe.open_frame_editor(app, button="#scenes section[data-scene='facecam'] .scene-foot button")
    # The third loss must not fall within a minute of the first.
    time.sleep(max(0.0, first_loss + LOSS_WINDOW_SECONDS + 1 - time.monotonic()))
    start = fe._grab_point(app, "game")
    app.drag(start, (start[0] + 20, start[1] + 6))
    app.keys("Right", "Right", "Down")
    drawn = app.run("return FR.boxes;")
    where = lose_page(app, 3)
    check(where["onboard"] and where["panes"] == [3] and where["sheet"],
          f"after a loss in the frame editor the page came back on {where}")
    check_note(where)
    e = harness.wait_until(lambda: (lambda e: e if e["msg"] is None and e["boxes"]["game"] and e["live"] else False)(
        fe.editor(app)), fe.EDITOR_SECONDS, "the frame editor to open again")
    for which in ("cam", "game"):
        check(all(abs(a - b) < 1e-6 for a, b in zip(e["boxes"][which], drawn[which])),
              f"the {which} box came back as {e['boxes'][which]}, drawn as {drawn[which]}")
    # What the editor shows is what is saved.
    saved = fe._wait_saved(app)
    check(all(abs(a - b) < 1e-3 for a, b in zip(saved["game_box"], drawn["game"])),
          f"the saved gameplay box {saved['game_box']} is not the drawn {drawn['game']}")
    check(fe.editor(app)["mode"] == "Your frame · facecam clips", "the mode line does not show the user's frame")
    # For the record only: a screenshot waits for painted frames, which a
    # very busy machine may hold back past the driver's script time.
    try:
        app.screenshot("editor-after-loss.png")
    except harness.HarnessError as e:
        print(f"no screenshot of the editor after the loss: {e}", file=sys.stderr)


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-e2e-clips-")
    try:
        harness.main(scenario, env={"QUILLMOOR_TEST_PICK": harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
