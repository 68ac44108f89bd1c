"""A run in the real window with the real backend and the engine stand-in:
"Batch a folder…" of two generated clips, Start, the progress line moves,
both clips appear in the history, a made clip plays in the caption editor,
a corrected caption remakes the clip, and Delete frees its bytes.

The steps are functions of their own; the road scenario walks them too."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402
# Each stage of the engine stand-in waits this long, so that a run lasts
# several polls of the page and its progress line can be seen to move.
STAGE_DELAY_MS = "600"
# A run of two short clips, its remake, and a loaded machine.
RUN_SECONDS = 300


# ------------------------------------------------------------------ media

def make_clip(path, words, seconds=2, mtime=None):
    """A short, small clip of a moving pattern with a tone, and its transcript
    fixture (`write_transcript`); `mtime` sets its modification time."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin",
                    "-f", "lavfi", "-i", f"testsrc2=size=640x360:rate=25:duration={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
                    "-map", "0:v", "-map", "1:a", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac", "-shortest", path], check=True, timeout=harness.STEP_SECONDS, capture_output=True)
    write_transcript(path, words, seconds)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def write_transcript(path, words, seconds):
    """Beside the clip, the transcript fixture the engine stand-in takes its
    captions from: one segment per list of words, the words spread evenly
    over the clip."""
    count = sum(len(segment) for segment in words)
    step = (seconds - 0.2) / max(count, 1)
    at, segments = 0.1, []
    for i, segment in enumerate(words):
        timed = []
        for word in segment:
            timed.append({"start": round(at, 3), "end": round(at + step, 3), "word": word, "probability": 0.95})
            at += step
        segments.append({"id": i, "start": timed[0]["start"], "end": timed[-1]["end"], "text": " ".join(segment),
                         "avg_logprob": 0, "no_speech_prob": 0, "words": timed})
    fixture = {"engine": "fixture", "model": "none", "device": "cpu", "compute_type": "none", "language": "en",
               "language_probability": 1, "duration": seconds, "segments": segments}
    with open(path + ".transcript.json", "w") as f:
        json.dump(fixture, f)


def tree_bytes(path):
    """Bytes below a folder, links counted as themselves (as deletion counts them)."""
    total = 0
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if not os.path.isdir(os.path.join(dirpath, name)) or os.path.islink(os.path.join(dirpath, name)):
                total += st.st_size
    return total


def fmt_size(n):
    """The page's size text."""
    if n >= 1e9:
        return f"{n / 1e9:.1f} GB"
    return f"{max(1, round(n / 1e6))} MB"


# ------------------------------------------------------------------ page reads

def shown(app, css):
    return app.run("const e = document.querySelector(arguments[0]);"
                   " return !!e && !e.classList.contains('hidden') && e.getBoundingClientRect().height > 0;", css)


HISTORY = """
return [...document.querySelectorAll('#outlist li')].map(li => ({
  name: li.querySelector('.nm').firstChild.textContent,
  edited: !!li.querySelector('.nm .muted'),
  meta: li.querySelector('.meta').textContent,
  plays: [...li.querySelectorAll('.acts button.cut')].map(b => ({text: b.textContent, title: b.title})),
}));
"""

CLIPS = """
return [...document.querySelectorAll('#cliplist li')].map(li => ({
  name: li.querySelector('.nm').textContent,
  made: !!li.querySelector('.tick:not(.same)'),
}));
"""


def history_rows(app):
    return app.run(HISTORY)


def row_of(app, name):
    """The CSS selector of the history row showing `name`."""
    index = next((i for i, row in enumerate(history_rows(app)) if row["name"] == name), None)
    check(index is not None, f"{name} is not in the history: {history_rows(app)!r}")
    return f"#outlist li:nth-child({index + 1})"


# ------------------------------------------------------------------ steps

def check_controls_dark(app, shots):
    """The cut-count and body-mode boxes are drawn dark like the rest of the
    page (the web view's own theme paints select boxes white unless told
    otherwise, leaving their light text unreadable)."""
    shot = app.screenshot(f"{shots}-controls.png")
    for css in ("#variants", "#bodymode"):
        luma = harness.mean_luma(shot, app.box(css))
        check(luma < 100, f"{css} is drawn light (mean luma {luma:.0f}): its light text is unreadable")


def batch_folder(app, folder, names):
    """"Batch a folder…" answered with `folder` (the test picker): the list
    shows `names` (newest first), none made, and Start would make them all."""
    app.click("button[onclick='chooseBatchFolder()']")
    harness.wait_until(lambda: app.text("#view-name") == os.path.basename(folder) and
                       len(app.run(CLIPS)) == len(names), what="the batch folder's clips")
    check(shown(app, "#view-row") and not shown(app, "#replay-row"), "the batch-folder row does not show")
    listed = app.run(CLIPS)
    check([c["name"] for c in listed] == names, f"clip list {listed!r}")
    check(not any(c["made"] for c in listed), f"a clip shows as made before the run: {listed!r}")
    check(app.text("#sel-note") == f"All new clips · {len(names)}", f"note {app.text('#sel-note')!r}")


def run_to_the_end(app, variants=1, shot=None):
    """Start with `variants` cuts; follows the run in the page until its
    "Done" line. Answers the progress samples seen (text, bar width)."""
    app.run("const s = document.getElementById('variants'); s.value = String(arguments[0]);"
            " s.dispatchEvent(new Event('change'));", variants)
    app.click("#start")
    harness.wait_until(lambda: app.run_started(lambda: shown(app, "#stop") or app.text("#runstate").startswith("Done")),
                       what="the run to start")
    samples = []
    deadline = time.monotonic() + RUN_SECONDS
    while True:
        state = app.run("return {line: document.getElementById('runstate').textContent,"
                        " bar: document.getElementById('runbar').classList.contains('hidden') ? null :"
                        "   parseFloat(document.getElementById('run-bar').style.width),"
                        " eta: document.getElementById('run-eta').textContent,"
                        " start: !document.getElementById('start').classList.contains('hidden'),"
                        " stop: !document.getElementById('stop').classList.contains('hidden')};")
        if state["bar"] is not None and state["stop"] and (not samples or samples[-1] != (state["line"], state["bar"])):
            samples.append((state["line"], state["bar"]))
            if shot and len(samples) == 2:
                app.screenshot(shot)
        if state["start"] and not state["stop"]:
            break
        check(time.monotonic() < deadline, f"the run did not end within {RUN_SECONDS}s: {state!r}")
        time.sleep(0.25)
    line = app.text("#runstate")
    print("progress seen:", samples)
    print("end of run:", line)
    check(line.startswith("Done") and line.endswith(". Nothing is using your CPU or GPU now.") and
          "failed" not in line, f"the run did not end well: {line!r}")
    check(not shown(app, "#runbar"), "the run bar still shows")
    return samples


def check_progress_moved(samples):
    bars = [bar for _, bar in samples]
    check(len(set(bars)) >= 2, f"the run bar did not move: {samples!r}")
    check(bars == sorted(bars), f"the run bar went back: {bars!r}")
    check(len({line for line, _ in samples}) >= 2, f"the progress line did not change: {samples!r}")
    # Before the first part has begun the line says only "Starting"; every
    # later line names its part and step.
    stepped = [line for line, _ in samples if line != "Starting"]
    check(samples[:len(samples) - len(stepped)] == [s for s in samples if s[0] == "Starting"],
          f"'Starting' after a step: {samples!r}")
    for line in stepped:
        check(" — " in line, f"progress line {line!r} lacks its step")


def check_history(app, names, variants):
    """The history lists `names` (in any order) with `variants` play buttons each."""
    harness.wait_until(lambda: len(history_rows(app)) == len(names), what="the made clips in the history")
    rows = history_rows(app)
    check(sorted(r["name"] for r in rows) == sorted(names), f"history {rows!r}")
    for row in rows:
        expect = ["▶"] if variants == 1 else [f"▶ {n}" for n in range(1, variants + 1)]
        check([p["text"] for p in row["plays"]] == expect, f"play buttons of {row!r}")
        check(all(p["title"] for p in row["plays"]), f"a play button without a title: {row!r}")
        check(row["meta"] != "" and not row["edited"], f"history row {row!r}")
    check(not shown(app, "#out-empty"), "'Nothing yet.' still shows")
    listed = app.run(CLIPS)
    check(all(c["made"] for c in listed if c["name"] in names), f"made clips without their mark: {listed!r}")
    return rows


def open_captions(app, name):
    """"Captions" of the history row `name`: the sheet shows the clip's lines."""
    app.click(row_of(app, name) + " .acts button:not(.cut):not(.danger)")
    app.wait_for("return !document.getElementById('cap-sheet').classList.contains('hidden') &&"
                 " document.querySelectorAll('#cap-lines li').length > 0", what="the caption editor")
    check(app.text("#cap-title") == name, f"caption title {app.text('#cap-title')!r}")


def play_in_editor(app, shot=None):
    """Clicking a line's time plays the made video from there."""
    app.wait_for("const v = document.getElementById('cap-video'); return v.readyState >= 1 && !v.error;",
                 what="the made video to load")
    app.click("#cap-lines li:first-child .t")
    playing = app.wait_for("const v = document.getElementById('cap-video');"
                           "return !v.paused && v.currentTime > 0.3 && v.videoWidth > 0 &&"
                           " [v.videoWidth, v.videoHeight, v.currentTime];",
                           what="the made video to play")
    print("caption editor video plays:", playing)
    check(playing[:2] == [1080, 1920], f"the made video is {playing[:2]}, not 1080×1920")
    # The frame on show is a picture, not black (screenshots may miss video layers).
    spread = app.run("const v = document.getElementById('cap-video');"
                     "const c = document.createElement('canvas'); c.width = 108; c.height = 192;"
                     "const g = c.getContext('2d'); g.drawImage(v, 0, 0, 108, 192);"
                     "const d = g.getImageData(0, 0, 108, 192).data; let lo = 255, hi = 0;"
                     "for (let i = 0; i < d.length; i += 4) { lo = Math.min(lo, d[i + 1]); hi = Math.max(hi, d[i + 1]); }"
                     "return hi - lo;")
    check(spread > 100, f"the playing video shows a flat picture (green spread {spread})")
    if shot:
        app.screenshot(shot)


def type_into(app, css, text):
    found = app._request("POST", app._session_path("/element"), {"using": "css selector", "value": css})
    element = next(iter(found.values()))
    app._request("POST", app._session_path(f"/element/{element}/clear"), {})
    app._request("POST", app._session_path(f"/element/{element}/value"), {"text": text})


def correct_caption(app, root, name, slug, line, text):
    """Types `text` into line `line` of the open editor, "Save & remake", and
    follows the remake to its end: the clip is edited, its captions hold the
    new words and its video was made again."""
    out = [os.path.join(root, "out", f) for f in os.listdir(os.path.join(root, "out")) if f.startswith(slug)]
    before = {p: os.stat(p).st_mtime_ns for p in out}
    css = f"#cap-lines li:nth-child({line + 1}) textarea"
    type_into(app, css, text)
    check(app.run("return document.querySelector(arguments[0]).parentElement.classList.contains('changed');", css),
          "the corrected line is not marked changed")
    app.click("#cap-save")
    harness.wait_until(lambda: not shown(app, "#cap-sheet") or app.text("#cap-err"), what="the save")
    check(app.text("#cap-err") == "", f"save refused: {app.text('#cap-err')!r}")
    harness.wait_until(lambda: shown(app, "#stop") or app.text("#runstate").startswith("Done"),
                       what="the remake to show as a run")
    harness.wait_until(lambda: app.text("#runstate").startswith("Done"), RUN_SECONDS, "the remake to end")
    line_text = app.text("#runstate")
    check("failed" not in line_text, f"the remake failed: {line_text!r}")

    work = os.path.join(root, "work", slug)
    with open(os.path.join(work, "transcript_edited.json")) as f:
        edited = json.load(f)
    words = " ".join(w["word"] for w in edited["segments"][line]["words"])
    check(words == text, f"saved words {words!r}, typed {text!r}")
    with open(os.path.join(work, "captions.ass"), encoding="utf-8") as f:
        ass = f.read()
    for word in text.split():
        # The caption style may write words in capitals.
        check(word.upper() in ass.upper(), f"the remade captions lack {word!r}")
    for path, stamp in before.items():
        check(os.stat(path).st_mtime_ns > stamp, f"{path} was not made again")
    harness.wait_until(lambda: next(r for r in history_rows(app) if r["name"] == name)["edited"],
                       what="the history to mark the clip edited")


def save_unchanged(app, root, name, slug):
    """Opens the captions of an edited clip and saves them without a change:
    the sheet closes and the clip is not made again."""
    out = [os.path.join(root, "out", f) for f in os.listdir(os.path.join(root, "out")) if f.startswith(slug)]
    before = {p: os.stat(p).st_mtime_ns for p in out}
    open_captions(app, name)
    check(app.text("#cap-note") == "edited", f"the editor's note reads {app.text('#cap-note')!r}")
    app.click("#cap-save")
    harness.wait_until(lambda: not shown(app, "#cap-sheet") or app.text("#cap-err"), what="the save")
    check(app.text("#cap-err") == "", f"save refused: {app.text('#cap-err')!r}")
    time.sleep(3)
    check(not shown(app, "#stop"), "an unchanged save started a run")
    check(not app.text("#runstate").startswith("Remaking"), f"an unchanged save remakes: {app.text('#runstate')!r}")
    for path, stamp in before.items():
        check(os.stat(path).st_mtime_ns == stamp, f"{path} was made again by an unchanged save")


def delete_from_history(app, root, name, slug, source):
    """"Delete" of the history row `name`: the confirmation names it, the
    status line tells the bytes freed, which are its videos and work files;
    the source recording stays and the clip list loses the made mark."""
    out_dir = os.path.join(root, "out")
    videos = [os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.startswith(slug + "_")]
    work = os.path.join(root, "work", slug)
    expected = sum(os.path.getsize(v) for v in videos) + tree_bytes(work)
    rows = len(history_rows(app))
    app.click(row_of(app, name) + " .acts button.danger")
    question = harness.wait_until(lambda: app.alert_text(), what="the deletion question")
    cuts = f" ({len(videos)} cuts)" if len(videos) > 1 else ""
    check(question == f"Delete “{name}”{cuts} for good?\n\nYour original recording is kept.",
          f"deletion question {question!r}")
    app.answer_alert(True)
    want = f"Deleted “{name}” · {fmt_size(expected)} freed."
    harness.wait_until(lambda: app.text("#runstate") == want, what=f"{want!r} (line {app.text('#runstate')!r})")
    for v in videos:
        check(not os.path.exists(v), f"{v} is still there")
    check(not os.path.exists(work), f"{work} is still there")
    check(os.path.isfile(source), "the source recording was deleted")
    harness.wait_until(lambda: len(history_rows(app)) == rows - 1, what="the row to leave the history")
    harness.wait_until(lambda: not next(c for c in app.run(CLIPS) if c["name"] == os.path.basename(source))["made"],
                       what="the clip list to lose the made mark")
    return expected


# ------------------------------------------------------------------ scenario

def scenario(app):
    folder = app.env["QUILLMOOR_TEST_PICK"]
    now = time.time()
    # Oldest first: the batch makes alpha, then bravo; the list shows bravo first.
    alpha = make_clip(os.path.join(folder, "alpha.mp4"), [["hello", "from", "alpha"], ["second", "line"]],
                      mtime=now - 60)
    bravo = make_clip(os.path.join(folder, "bravo.mp4"), [["bravo", "talks", "here"]], mtime=now - 30)

    root = harness.setup_ready(app)
    harness.to_main_screen(app)
    app.screenshot("run-main.png")
    check_controls_dark(app, "run")

    batch_folder(app, folder, ["bravo.mp4", "alpha.mp4"])
    samples = run_to_the_end(app, variants=1, shot="run-progress.png")
    check_progress_moved(samples)
    check(any(line.startswith("2 clips — ") for line, _ in samples), f"no '2 clips' label: {samples!r}")
    rows = check_history(app, ["alpha.mp4", "bravo.mp4"], 1)
    app.screenshot("run-history.png")
    print("history:", rows)

    items = {h["name"]: h for h in app.invoke("history")}
    slug = items["alpha.mp4"]["slug"]
    open_captions(app, "alpha.mp4")
    play_in_editor(app, shot="run-captions.png")
    correct_caption(app, root, "alpha.mp4", slug, 1, "second LINE fixed")
    app.screenshot("run-remade.png")

    freed = delete_from_history(app, root, "alpha.mp4", slug, alpha)
    print("freed bytes:", freed)
    check(os.path.isfile(bravo), "the other source went missing")
    check([r["name"] for r in history_rows(app)] == ["bravo.mp4"], f"history after delete {history_rows(app)!r}")
    app.screenshot("run-deleted.png")


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-e2e-clips-")
    try:
        harness.main(scenario, env={"QUILLMOOR_TEST_PICK": clips, "QUILLMOOR_ENGINE_STAGE_DELAY_MS": STAGE_DELAY_MS})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
