"""The main screen by keyboard in the real window, with real key presses:
clip rows tick and untick, the account and messages chips and "Check my PC"
open their sheets, each sheet takes the focus, keeps Tab inside, closes on
Escape and gives the focus back to what opened it; Enter never reaches a
button behind a sheet. The frame editor opened by a click on "Frame" moves
its box with the arrow keys after a drag, and saves it; Tab reaches its
seam, which moves by arrow keys. Enter on Start leaves the focus on Stop.
A remake that ends
before the page's next status poll still ends on screen with the history
brought up to date."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402
import run_e2e as runs  # noqa: E402

# Enough Tab presses to walk the whole main screen once.
TAB_LIMIT = 60
# The stand-in's stages of the first run wait this long, so the run outlasts
# the key presses made while it works.
STAGE_DELAY_MS = "1500"


def tab_to(app, css, limit=TAB_LIMIT, back=False):
    """Presses Tab (Shift+Tab when `back`) until the focus is on the element
    `css`; fails when it is not reached within `limit` presses."""
    for _ in range(limit):
        if app.run("return document.activeElement === document.querySelector(arguments[0]);", css):
            return
        app.keys("Shift+Tab" if back else "Tab")
    raise AssertionError(f"{css} is not reached with Tab (focus on {app.focused()!r})")


def shown(app, css):
    return runs.shown(app, css)


def check_sheet_keys(app, sheet, opener, tabs=25):
    """The sheet `sheet` (open, opened from `opener`) holds the focus while
    Tab and Shift+Tab walk it, and Escape closes it and puts the focus back
    on `opener`."""
    app.wait_for("return document.activeElement && document.querySelector(arguments[0]).contains("
                 "document.activeElement);", what=f"the focus inside {sheet}", args=(sheet,))
    for press in ["Tab"] * tabs + ["Shift+Tab"] * 5:
        app.keys(press)
        check(app.focus_in(sheet), f"{press} left {sheet}: the focus is on {app.focused()!r}")
    app.keys("Escape")
    harness.wait_until(lambda: not shown(app, sheet), what=f"Escape to close {sheet}")
    app.wait_for("return document.activeElement === document.querySelector(arguments[0]);",
                 what=f"the focus back on {opener} (it is on {app.focused()!r})", args=(opener,))


def clip_rows_by_keyboard(app):
    """A clip row is reached with Tab and ticked and unticked with Space and Enter."""
    harness.wait_until(lambda: len(app.run(runs.CLIPS)) >= 1, what="the clip list")
    row = "#cliplist li:first-child"
    tab_to(app, row)
    app.keys("Space")
    app.wait_for("return document.querySelector('#cliplist li:first-child').classList.contains('sel');",
                 what="Space to tick the clip")
    check(app.text("#sel-note") == "1 clip selected", f"note {app.text('#sel-note')!r}")
    # The list is drawn again on a tick; the focus stays on the row.
    check(app.focus_in(row), f"the focus left the ticked row: {app.focused()!r}")
    app.keys("Enter")
    app.wait_for("return !document.querySelector('#cliplist li:first-child').classList.contains('sel');",
                 what="Enter to untick the clip")


def sheets_by_keyboard(app):
    # The account chip: Enter opens the sheet, which keeps the focus.
    tab_to(app, "#acct-chip", back=True)
    app.keys("Enter")
    app.wait_for("return !document.getElementById('sheet').classList.contains('hidden');",
                 what="Enter on the account chip to open the account sheet")
    app.screenshot("account-focus.png")
    # "Check my PC" opens "This PC" over it; Escape closes that one alone.
    tab_to(app, "#sheet button[onclick='openSysSheet()']", limit=30)
    app.keys("Enter")
    app.wait_for("return !document.getElementById('sys-sheet').classList.contains('hidden');",
                 what="Enter on Check my PC to open This PC")
    check_sheet_keys(app, "#sys-sheet", "#sheet button[onclick='openSysSheet()']")
    check(shown(app, "#sheet"), "Escape on This PC closed the account sheet too")
    check_sheet_keys(app, "#sheet", "#acct-chip")

    # Messages: opened with a real click, closed with Escape.
    app.click("#msg-btn")
    app.wait_for("return !document.getElementById('msg-sheet').classList.contains('hidden');", what="messages")
    check_sheet_keys(app, "#msg-sheet", "#msg-btn")


def start_with_keys(app):
    """Tab to Start and press Enter: Stop takes Start's place and the focus
    with it, so the next Enter would stop the run, and nothing starts a
    second run. When the run ends the focus is back on Start."""
    tab_to(app, "#start")
    app.keys("Enter")
    harness.wait_until(lambda: app.run_started(lambda: shown(app, "#stop")), what="the run to start")
    focused = harness.wait_until(lambda: app.focused(), 5, "a focused control after Start")
    check(focused["id"] == "stop", f"after Enter on Start the focus is on {focused!r}, not on Stop")
    line = app.text("#runstate")
    check("Try again once the run is done" not in line and "No new clips" not in line,
          f"Enter reached the hidden Start button: {line!r}")
    harness.wait_until(lambda: shown(app, "#start") and app.text("#runstate").startswith("Done"), runs.RUN_SECONDS,
                       "the run to end")
    check("failed" not in app.text("#runstate"), f"the run failed: {app.text('#runstate')!r}")
    check((app.focused() or {}).get("id") == "start", f"after the run the focus is on {app.focused()!r}")


def captions_by_keyboard(app, name):
    runs.open_captions(app, name)
    opener = runs.row_of(app, name) + " .acts button:not(.cut):not(.danger)"
    check_sheet_keys(app, "#cap-sheet", opener, tabs=8)


def frame_editor_by_keyboard(app):
    """A click on "Frame", a drag, then five Right presses: the box moves
    five source pixels right and is saved; Escape closes the sheet and the
    focus goes back to "Frame"."""
    e = fe.open_frame_editor(app)
    check(app.focus_in("#frame-sheet"), f"the frame sheet did not take the focus: {app.focused()!r}")
    fe.move_and_save_box(app, "game")
    before = fe.editor(app)
    box = before["boxes"]["game"]
    app.keys(*["Right"] * 5)
    want = min(box[0] + 5 / e["vw"], 1 - box[2])
    after = harness.wait_until(lambda: (lambda x: x if x["boxes"]["game"] != box else False)(fe.editor(app)),
                               what="the Right presses to move the box")
    moved = after["boxes"]["game"]
    check(abs(moved[0] - want) < 1e-6 and moved[1:] == box[1:], f"box {box} became {moved}, expected x {want}")
    saved = round(want * 10000) / 10000
    harness.wait_until(lambda: abs(fe.saved_settings(app)["scenes"]["facecam"]["game_box"][0] - saved) < 1e-9, 10,
                       f"the settings file to hold the nudged box at x {saved}")
    app.screenshot("frame-keys.png")
    seam_by_keyboard(app)
    check_sheet_keys(app, "#frame-sheet", fe.MAIN_FRAME_BUTTON, tabs=12)


def seam_by_keyboard(app):
    """Tab reaches the seam between camera band and gameplay; Down presses
    give the camera a step more room each, Shift+Up a larger step less, and
    the share is saved."""
    check(shown(app, "#fr-seam"), "the seam is not shown")
    tab_to(app, "#fr-seam", limit=20)
    share = lambda: app.run("return GEO.cam_fraction;")  # noqa: E731
    start = share()
    app.keys("Down", "Down", "Down")
    harness.wait_until(lambda: abs(share() - round(start + 0.03, 3)) < 1e-9, 5, "three Down presses to move the seam")
    app.keys("Shift+Up")
    want = round(round(start + 0.03, 3) - 0.05, 3)
    harness.wait_until(lambda: abs(share() - want) < 1e-9, 5, "Shift+Up to move the seam a larger step")
    label = app.run("return document.getElementById('fr-seam').getAttribute('aria-valuetext');")
    check(label == f"Camera {round(want * 100)}% · gameplay {100 - round(want * 100)}%", f"the seam says {label!r}")
    app.screenshot("frame-seam-keys.png")
    harness.wait_until(lambda: abs(fe.saved_settings(app)["scenes"]["facecam"]["split_fraction"] - want) < 1e-9, 10,
                       f"the settings file to hold the camera share {want}")


def scene_frame_by_keyboard(app):
    """On the look step, Enter on a scene card's "Frame" opens the frame
    sheet; Escape closes it and the focus goes back to that card's "Frame",
    although closing the sheet draws the scene cards again."""
    app.click("#style-btn")
    app.wait_for("return !document.querySelector('#onboard .pane[data-pane=\"3\"]').classList.contains('hidden')",
                 what="the look step")
    button = "#scenes .scene[data-scene='game'] .scene-foot button"
    tab_to(app, button)
    app.keys("Enter")
    app.wait_for("return !document.getElementById('frame-sheet').classList.contains('hidden')",
                 what="Enter on the scene's Frame to open the frame sheet")
    check_sheet_keys(app, "#frame-sheet", button, tabs=6)
    app.click("#look-next")
    app.wait_for(harness.MAIN_SCREEN, what="the main screen after the look step")


def quick_remake(app, name, slug):
    """A remake that the engine ends at once (the stand-in fails the slug as
    asked, mostly before the page's next status poll): the status line leaves
    "Remaking with your captions…" for the run's end and the history shows
    the clip as edited."""
    app.env["QUILLMOOR_ENGINE_FAIL_SLUGS"] = slug
    app.env.pop("QUILLMOOR_ENGINE_STAGE_DELAY_MS", None)
    app.restart()
    app.wait_for(harness.MAIN_SCREEN, what="the main screen after the restart")
    harness.wait_until(lambda: len(runs.history_rows(app)) >= 1, what="the history after the restart")
    runs.open_captions(app, name)
    runs.type_into(app, "#cap-lines li:first-child textarea", "quick words here")
    app.click("#cap-save")
    harness.wait_until(lambda: not shown(app, "#cap-sheet") or app.text("#cap-err"), what="the save")
    check(app.text("#cap-err") == "", f"save refused: {app.text('#cap-err')!r}")
    # Most often no poll sees this run; the page notices its end all the same.
    harness.wait_until(lambda: app.text("#runstate").startswith("Done"), 30, "the page to notice the remake's end")
    line = app.text("#runstate")
    check(line.startswith("Done") and "1 failed" in line, f"the status line after the remake reads {line!r}")
    harness.wait_until(lambda: next(r for r in runs.history_rows(app) if r["name"] == name)["edited"], 10,
                       "the history to show the clip as edited")
    # The sheet gave the focus back to the row's "Captions"; the history drawn
    # again at the run's end keeps it there.
    opener = runs.row_of(app, name) + " .acts button:not(.cut):not(.danger)"
    check(app.focus_in(opener), f"the focus left the clip's Captions after the remake: {app.focused()!r}")
    app.screenshot("quick-remake.png")


def scenario(app, folder):
    began = time.monotonic()

    def reached(what):
        print(f"{time.monotonic() - began:6.1f}s {what}")

    runs.make_clip(os.path.join(folder, "talk.mp4"), [["keys", "and", "focus"], ["second", "line"]])
    harness.setup_ready(app)
    harness.to_main_screen(app, replay_folder=folder)
    reached("setup ready, main screen")

    clip_rows_by_keyboard(app)
    sheets_by_keyboard(app)
    reached("sheets")
    frame_editor_by_keyboard(app)
    reached("frame editor")
    scene_frame_by_keyboard(app)
    reached("scene frame")
    start_with_keys(app)
    reached("run")
    captions_by_keyboard(app, "talk.mp4")
    slug = next(h for h in app.invoke("history") if h["name"] == "talk.mp4")["slug"]
    quick_remake(app, "talk.mp4", slug)
    reached("quick remake")


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-e2e-clips-")
    replays = tempfile.mkdtemp(prefix="quillmoor-e2e-replays-")
    try:
        facecam = harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))
        harness.main(lambda app: scenario(app, replays),
                     env={"QUILLMOOR_TEST_PICK": facecam, "QUILLMOOR_ENGINE_STAGE_DELAY_MS": STAGE_DELAY_MS})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
        shutil.rmtree(replays, ignore_errors=True)
