"""The window answers straight, in the real window with the real backend:

- after "Preview on my clip", a change of caption style shows at once: the
  old exact still gives way to the live look, which draws the new style;
- "Delete" in History asks with a desktop dialog titled with the app's name
  (not WebKit's box titled with the page's address), in the app's own words,
  with Cancel as its default: Enter keeps the clip, OK deletes it;
- ▶ of a made clip on a machine where no program plays videos says so, and
  where the file is, instead of doing nothing.

The HOME here has no program for videos: its system data folders are the
machine's own less their applications. The dialogs are found through X and
answered with real keys (XTEST); what they show comes from the app's
automation report on each dialog window."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402

TITLE = "quillmoor"
PREVIEW_SECONDS = 300
SLUG = "long_recording_name"
NAME = "Friday night ranked session with the squad - part 3.mp4"

LOOK_LIVE = """
const v = document.getElementById('look-src');
return !document.getElementById('preview-live').classList.contains('hidden') && !!LOOK.raf && v.readyState >= 2;
"""
STILL_SHOWN = """
const i = document.getElementById('preview');
return !i.classList.contains('hidden') && i.complete && i.naturalWidth > 0 &&
  !document.getElementById('preview-btn').disabled;
"""
HISTORY = """
return [...document.querySelectorAll('#outlist li')].map(li => li.querySelector('.nm').textContent);
"""


def share_without_players(folder):
    """The machine's /usr/share less its applications, as XDG_DATA_DIRS: the
    file types are known, but no program is set to open a video."""
    for name in os.listdir("/usr/share"):
        if name != "applications":
            os.symlink(os.path.join("/usr/share", name), os.path.join(folder, name))
    return folder


def screen_picture(app, name):
    """The whole screen: a dialog is a window of its own, outside the view."""
    path = os.path.join(app.out, name)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "x11grab", "-i", app.display.name,
                    "-frames:v", "1", path], check=True, timeout=harness.STEP_SECONDS)
    return path


def make_video(path, seconds=1):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i",
                    f"testsrc2=size=360x640:rate=25:duration={seconds}", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", path], check=True, timeout=120)


def made_clip(root, source):
    """A made clip as a run leaves it: its video in out/ and its work folder
    with the manifest (and corrected captions, so History marks it edited)."""
    out = os.path.join(root, "out")
    os.makedirs(out, exist_ok=True)
    video = os.path.join(out, SLUG + "_9x16.mp4")
    make_video(video)
    work = os.path.join(root, "work", SLUG)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "transcript_edited.json"), "w") as f:
        json.dump({"segments": []}, f)
    with open(os.path.join(work, "manifest.json"), "w") as f:
        json.dump({"clip": source, "outputs": [video], "created": "2026-12-18T12:00:00Z"}, f)
    return video, work


def wait_dialog(app, what):
    return wait_until(app.dialog, what=what)


def check_caption_change_shows_at_once(app):
    app.click("#style-btn")
    app.wait_for(LOOK_LIVE, PREVIEW_SECONDS, what="the live look")
    app.click("#preview-btn")
    app.wait_for(STILL_SHOWN, PREVIEW_SECONDS, what="the exact still")
    check(app.text("#look-tag").startswith("Exact · "), f"tag {app.text('#look-tag')!r}")
    app.screenshot("look-exact.png")
    app.click("#look-tabs button[data-t='captions']")
    for css, what in (("#cs-font button:nth-child(2)", "Impact"), ("#cs-size button:nth-child(4)", "XL"),
                      ("#cs-words button:nth-child(1)", "2 words")):
        app.click(css)
        state = app.run("return {still: !document.getElementById('preview').classList.contains('hidden'),"
                        " live: !document.getElementById('preview-live').classList.contains('hidden'),"
                        " tag: document.getElementById('look-tag').textContent};")
        check(not state["still"] and state["live"], f"after {what} the old still stays: {state!r}")
        check(state["tag"].startswith("Instant · "), f"after {what} the tag reads {state['tag']!r}")
    app.wait_for(LOOK_LIVE, what="the live look drawing the new style")
    style = app.run("return capStyle();")
    check((style["font"], style["size"], style["words"]) == ("Impact", 136, 2), f"style {style!r}")
    app.screenshot("look-live-new-style.png")
    app.click("#look-next")
    app.wait_for(harness.MAIN_SCREEN, what="the main screen")


def check_play_without_player(app, video):
    app.wait_for("return document.querySelectorAll('#outlist li').length === 1", what="the made clip in History")
    app.click("#outlist li .acts button.cut")
    d = wait_dialog(app, "a word that the clip could not be opened")
    shot = screen_picture(app, "play-no-player.png")
    print("▶ without a player:", d, shot)
    check(d["title"] == TITLE, f"dialog title {d['title']!r}")
    want = (f"Couldn't open “{os.path.basename(video)}”: no program on this computer is set to open it. "
            f"The file is in {os.path.dirname(video)}.")
    check(d["text"] == want, f"dialog text {d['text']!r}, not {want!r}")
    check(d["buttons"] == ["OK"], f"buttons {d['buttons']!r}")
    app.press_in_dialog("Return")
    wait_until(lambda: app.dialog() is None, what="the dialog to go")


def check_delete_dialog(app, video, work):
    app.click("#outlist li .acts button.danger")
    d = wait_dialog(app, "the deletion question")
    shot = screen_picture(app, "delete-question.png")
    print("deletion question:", d, shot)
    check(d["title"] == TITLE, f"dialog title {d['title']!r}: not the app's own")
    check(d["text"] == f"Delete “{NAME}” for good?" and d["detail"] == "Your original recording is kept.",
          f"question {d!r}")
    check(d["buttons"] == ["Cancel", "OK"] and d["default"] == "Cancel", f"buttons {d!r}")
    # Enter, as a hurried user presses it: Cancel, nothing is deleted.
    app.press_in_dialog("Return")
    wait_until(lambda: app.dialog() is None, what="the dialog to go after Enter")
    time.sleep(1)
    check(os.path.isfile(video) and os.path.isdir(work), "Enter deleted the clip")
    check(app.run(HISTORY) == [NAME + " · edited"], f"history after Enter {app.run(HISTORY)!r}")
    # OK deletes it.
    app.click("#outlist li .acts button.danger")
    wait_dialog(app, "the deletion question again")
    app.answer_alert(True)
    app.wait_for("return document.getElementById('runstate').textContent.startsWith('Deleted “')",
                 what="the deletion's status line")
    check(not os.path.exists(video) and not os.path.exists(work), "OK did not delete the clip")


NAME_SHOWN = """
const nm = document.querySelector('#outlist li .nm');
const mark = nm.querySelector('.muted').getBoundingClientRect(), box = nm.getBoundingClientRect();
return nm.scrollWidth <= nm.clientWidth && nm.scrollHeight <= nm.clientHeight && mark.width > 0 &&
  mark.right <= box.right + 0.5 && mark.bottom <= box.bottom + 0.5;
"""


def at_smallest_size(app):
    """The window at 940×680, where History's long name still shows whole
    with its "· edited" mark."""
    app._request("POST", app._session_path("/window/rect"), {"width": 940, "height": 680})
    app.wait_for("return innerWidth <= 940 && innerHeight <= 680", what="the window at 940×680")
    app.wait_for(NAME_SHOWN, what="the whole name with its edited mark at 940×680")
    app.screenshot("main-940.png")


def scenario(app):
    source = harness.make_facecam_clip(os.path.join(app.home, "facecam.mp4"))
    root = harness.setup_ready(app)
    video, work = made_clip(root, os.path.join(app.home, "recordings", NAME))
    harness.to_main_screen(app, sample_clip=source)
    app.wait_for("return document.querySelectorAll('#outlist li').length === 1", what="the made clip in History")
    check(app.run(NAME_SHOWN), "the name in History is cut")
    app.screenshot("main-1180.png")
    check_caption_change_shows_at_once(app)
    # The dialogs over the smallest window.
    at_smallest_size(app)
    check_play_without_player(app, video)
    check_delete_dialog(app, video, work)


if __name__ == "__main__":
    share = tempfile.mkdtemp(prefix="quillmoor-e2e-share-")
    try:
        harness.main(scenario, env={"XDG_DATA_DIRS": share_without_players(share)})
    finally:
        shutil.rmtree(share, ignore_errors=True)
