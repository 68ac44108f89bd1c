"""The main road in the real window, from an empty HOME: the system check and
setup to "Ready", onboarding (the replay folder of generated clips, one with a
face camera inset, a look per scene, the caption style), the frame editor on
the facecam clip, Start with two cuts followed to the end, the history with
both clips and their cuts, a corrected caption remade, a clip deleted; a
second start raises the first window, and closing during a run asks first,
after which "Quit" leaves no process behind. Screenshots of every screen are
kept in the scenario's output folder. ctest runs it a second time under a
German locale (harness.py, QUILLMOOR_E2E_LOCALE)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402
import close_run_e2e as close_run  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402
import run_e2e as runs  # noqa: E402
from setup_e2e import set_up_through_page  # noqa: E402

# The facecam clip: short, at the width the light copy keeps.
FACECAM_SECONDS = 3
FACECAM_WIDTH = 960


def shown(app, css):
    return runs.shown(app, css)


def pane(app, n):
    app.wait_for("return !document.getElementById('onboard').classList.contains('hidden') &&"
                 f" !document.querySelector('[data-pane=\"{n}\"]').classList.contains('hidden')",
                 what=f"onboarding pane {n}")


def engine_pids(root):
    """Processes whose command line names the data root: the engine's."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and root in close_run.cmdline(int(entry)) and close_run.alive(int(entry)):
            found.append(int(entry))
    return found


def scenario(app, folder, facecam, game, files):
    began = time.monotonic()

    def reached(what):
        print(f"{time.monotonic() - began:6.1f}s {what}", flush=True)

    # System check and setup on the empty data root.
    root, rated = set_up_through_page(app)
    reached(f"setup ready ({rated['verdict']})")
    app.screenshot("road-1-signin.png")

    # Onboarding: no account; the replay folder.
    app.click("#auth-skip")
    pane(app, 2)
    app.click("[data-pane='2'] button[onclick='chooseFolder()']")
    wait_until(lambda: app.run("return document.getElementById('folder').value;") == folder, what="the replay folder")
    wait_until(lambda: fe.saved_settings(app).get("replay_folder") == folder, what="the replay folder to be saved")
    app.screenshot("road-2-folder.png")

    # The pickers answer one path per start; the sample clip is picked after
    # a restart, which also shows the onboarding choices survive it.
    app.env["QUILLMOOR_TEST_PICK"] = facecam
    app.restart()
    pane(app, 1)
    app.click("#auth-skip")
    pane(app, 2)
    check(app.run("return document.getElementById('folder').value;") == folder, "the replay folder was lost")
    app.click("[data-pane='2'] button[onclick='chooseSample()']")
    wait_until(lambda: app.run("return document.getElementById('sample').value;") == facecam, what="the sample clip")
    app.click("[data-pane='2'] button[onclick='go(3)']")
    pane(app, 3)
    reached("onboarding: folder and sample")

    # The look pane files the sample under its detected scene, facecam.
    wait_until(lambda: (fe.saved_settings(app).get("scenes") or {}).get("facecam", {}).get("sample_clip") == facecam,
               fe.EDITOR_SECONDS, "the sample to be filed as the facecam clip")
    app.screenshot("road-3-looks.png")
    # "Preview on my clip": one exact frame of the sample in the look's place.
    app.click("#preview-btn")

    def look_still():
        note = app.text("#preview-note")
        check(note == "" or note.startswith("One frame, rendered in "), f"the look preview says {note!r}")
        return app.run("const i = document.getElementById('preview');"
                       "return !i.classList.contains('hidden') && i.complete && i.naturalWidth > 0 &&"
                       " !document.getElementById('preview-btn').disabled && [i.naturalWidth, i.naturalHeight];")
    size = wait_until(look_still, fe.PREVIEW_SECONDS, "the look's exact still")
    check(size == [1080, 1920], f"the look's still is {size}")
    check(app.text("#look-tag").startswith("Exact · "), f"the look tag reads {app.text('#look-tag')!r}")
    app.screenshot("road-3-look-exact.png")
    app.click("#look-tag")
    # A look per scene: chat and facecam have looks to choose.
    for scene, label, value in (("chat", "Face + caption band", "band"), ("facecam", "Dark surround", "split_dark")):
        index = app.run("return [...document.querySelectorAll('#scenes .scene')].findIndex("
                        " s => s.querySelector('b').textContent === arguments[0]);",
                        {"chat": "Just chatting", "facecam": "Facecam + gameplay"}[scene])
        check(index >= 0, f"no {scene} section")
        chip = app.run("const s = document.querySelectorAll('#scenes .scene')[arguments[0]];"
                       "return [...s.querySelectorAll('.chips button')].findIndex(c => c.textContent.trim() === arguments[1]);",
                       index, label)
        check(chip >= 0, f"no {label!r} chip for {scene}")
        app.run("const s = document.querySelectorAll('#scenes .scene')[arguments[0]];"
                "[...s.querySelectorAll('.chips button')][arguments[1]].setAttribute('data-road', 'look');", index, chip)
        app.click("[data-road='look']")
        app.run("const r = document.querySelector('[data-road]'); if (r) r.removeAttribute('data-road');")
        wait_until(lambda: fe.saved_settings(app)["scenes"][scene]["look"] == value, what=f"the {scene} look saved")
    # The caption style.
    app.click("#look-tabs button[data-t='captions']")
    app.wait_for("return !document.getElementById('capstyle').classList.contains('hidden')", what="the caption rows")
    for row, label in (("cs-size", "L"), ("cs-words", "3"), ("cs-upper", "Normal")):
        app.run("const b = [...document.querySelectorAll('#' + arguments[0] + ' button')]"
                ".find(b => b.textContent.trim() === arguments[1]); b.setAttribute('data-road', 'cap');", row, label)
        app.click("[data-road='cap']")
        app.run("const r = document.querySelector('[data-road]'); if (r) r.removeAttribute('data-road');")
    wait_until(lambda: {k: (fe.saved_settings(app).get("captions") or {}).get(k) for k in ("size", "words", "uppercase")}
               == {"size": 116, "words": 3, "uppercase": False}, what="the caption style saved")
    app.screenshot("road-4-captions.png")
    app.click("#look-next")
    app.wait_for(harness.MAIN_SCREEN, what="the main screen after onboarding")
    check(fe.saved_settings(app)["onboarded"] is True, "onboarding is not marked done")
    wait_until(lambda: len(app.run(runs.CLIPS)) == 2, what="the replay folder's clips")
    app.screenshot("road-5-main.png")
    runs.check_controls_dark(app, "road")
    reached("onboarding finished")

    # The frame editor on the facecam clip: automatic boxes, a moved box
    # saved, the exact preview.
    e = fe.open_frame_editor(app)
    check(not e["picked"] and e["clip"] == facecam, f"the editor frames {e['clip']!r} (picked {e['picked']})")
    fe.check_auto_boxes(app, e)
    app.screenshot("road-6-frame.png")
    saved = fe.move_and_save_box(app, "game")
    fe.screenshot_exact(app, "road-7-exact.png", fe.exact_preview(app))
    app.click("#frame-sheet .row.end button")
    app.wait_for("return document.getElementById('frame-sheet').classList.contains('hidden')", what="the sheet to close")
    check(fe.saved_settings(app)["scenes"]["facecam"]["cam_box"] == saved["cam"], "the moved frame was not kept")
    reached("frame editor")

    # Start with two cuts: both new clips, followed to the end.
    samples = runs.run_to_the_end(app, variants=2, shot="road-8-progress.png")
    runs.check_progress_moved(samples)
    names = [os.path.basename(facecam), os.path.basename(game)]
    runs.check_history(app, names, 2)
    app.screenshot("road-9-history.png")
    reached("run of two clips, two cuts")

    items = {h["name"]: h for h in app.invoke("history")}
    runs.open_captions(app, names[0])
    runs.play_in_editor(app, shot="road-10-captions.png")
    runs.correct_caption(app, root, names[0], items[names[0]]["slug"], 0, "face cam words fixed")
    reached("captions corrected and remade")
    runs.save_unchanged(app, root, names[0], items[names[0]]["slug"])
    reached("an unchanged save left the clip alone")

    runs.delete_from_history(app, root, names[1], items[names[1]]["slug"], game)
    app.screenshot("road-11-deleted.png")
    reached("clip deleted")

    screen = close_run.Screen(app.display.name)
    try:
        # Closing during a run asks; "Quit" ends the app and the run.
        main = wait_until(screen.main_window, what="the main window")
        app.click("#start")
        # The state meant is a run under way with its engine: the backend's
        # own word, not a label the page may show only between two polls.
        wait_until(lambda: app.run_started(lambda: app.invoke("job_status").get("running") and engine_pids(root)),
                   what="a run with its engine")
        engines = engine_pids(root)
        app_pid = close_run.read_number(files.app_pid)
        screen.close(main)
        question = wait_until(lambda: (q := screen.questions(main)) and q[0], what="the quit question")
        screen.picture(os.path.join(app.out, "road-12-quit-question.png"))
        screen.click(question, close_run.QUIT, close_run.BUTTON_ROW)
        wait_until(lambda: os.path.exists(files.status), what="the app to end after Quit")
        check(close_run.read_number(files.status) == 0, f"the app ended with {close_run.read_number(files.status)}")
        wait_until(lambda: not any(close_run.alive(p) for p in engines + [app_pid]), what="the engine to end")
        check(not engine_pids(root), f"processes left behind: {engine_pids(root)}")
        app.session = None  # the window went with the app
        reached("quit during a run")

        # Started as a user starts it (the driver's instances keep to
        # themselves): a second start gives way and raises the first window.
        binary = os.path.join(app.build_dir, "quillmoor-app")
        first = subprocess.Popen([binary], env=app.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def hide_main_window():
                # A window seen while GTK and WebKit settle may be gone a
                # moment later; hide the one that is there then.
                main = screen.main_window()
                if main is None:
                    return None
                hidden = subprocess.run(["xdotool", "windowunmap", str(main.id)], env=app.env,
                                        capture_output=True, timeout=harness.STEP_SECONDS)
                return main if hidden.returncode == 0 else None
            main = wait_until(hide_main_window, what="the window of a plain start to be hidden")
            wait_until(lambda: not screen.viewable(main), what="the window to hide")
            second = subprocess.run([binary], env=app.env, capture_output=True, timeout=harness.STEP_SECONDS)
            check(second.returncode == 0, f"the second start ended with {second.returncode}: {second.stderr!r}")
            wait_until(lambda: screen.viewable(main), what="the first window to come back")
            check(first.poll() is None, "the first instance ended")
            screen.picture(os.path.join(app.out, "road-13-raised.png"))
            # Without a run the window closes at once.
            screen.close(main)
            check(first.wait(timeout=harness.STEP_SECONDS) == 0, f"the app ended with {first.returncode}")
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        reached("second start raised the first window")
    finally:
        screen.close_connection()


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    folder = tempfile.mkdtemp(prefix="quillmoor-road-clips-")
    files = close_run.Files(tempfile.mkdtemp(prefix="quillmoor-road-"))
    files.write_wrapper(os.path.join(build_dir, "quillmoor-app"))
    try:
        now = time.time()
        facecam = harness.make_facecam_clip(os.path.join(folder, "facecam.mp4"), FACECAM_SECONDS, FACECAM_WIDTH)
        runs.write_transcript(facecam, [["face", "cam", "words"], ["and", "more"]], FACECAM_SECONDS)
        os.utime(facecam, (now - 60, now - 60))
        game = runs.make_clip(os.path.join(folder, "game.mp4"), [["game", "talk"]], mtime=now - 30)
        env = {"QUILLMOOR_TEST_PICK": folder, "QUILLMOOR_ENGINE_STAGE_DELAY_MS": runs.STAGE_DELAY_MS}
        harness.main(lambda app: scenario(app, folder, facecam, game, files), env=env, binary=files.wrapper)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(files.folder, ignore_errors=True)


if __name__ == "__main__":
    main()
