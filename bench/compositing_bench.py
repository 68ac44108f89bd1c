#!/usr/bin/env python3
"""The window's drawing with and without composited rendering.

For each policy ("never": no compositing; "always": the web view composites
every page; "shipped": the window's own, no compositing until the page shows
its first video, compositing from then on) the real quillmoor-app window under
Xvfb (tests/e2e/harness.py) goes through setup to its main screen, then:

- main screen idle: frames the page paints (requestAnimationFrame count)
  over SAMPLE_SECONDS, and the CPU of the app and its WebKit processes;
- frame editor open on a facecam clip: the same, plus the editor's playing
  copy's playback speed (seconds of the clip played per second, sampled
  at each painted frame) and its dropped frames (getVideoPlaybackQuality);
- PSS of all processes at the idle main screen and with the editor open.

Prints one line per policy and screen. No bound: the figures and why
the window draws as it does are at held_compositing_policy in
platform/linux/gtk/shell.cpp.
"""
import os
import shutil
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import harness  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402
from startup_bench import _all_pids, _ppid, descendants, memory  # noqa: E402

SAMPLE_SECONDS = 4


def app_pid(app):
    """The app process: the driver's child running the app's binary."""
    def find():
        for pid in _all_pids():
            try:
                if _ppid(pid) == app.driver.pid and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(app.binary):
                    return pid
            except OSError:
                pass
        return None
    return harness.wait_until(find, what="the app process")

TICKS = os.sysconf("SC_CLK_TCK")

FRAMES = """
var seconds = arguments[0], done = arguments[arguments.length - 1];
var v = document.getElementById('fr-video');
var q0 = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
var n = 0, played = 0, last = v ? v.currentTime : 0, start = performance.now();
function tick() {
  n += 1;
  if (v) {
    // A loop back to the start counts nothing for that step.
    if (v.currentTime > last) played += v.currentTime - last;
    last = v.currentTime;
  }
  if (performance.now() - start < seconds * 1000) return requestAnimationFrame(tick);
  var q1 = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
  done({raf: n / seconds,
        played: v ? played / ((performance.now() - start) / 1000) : null,
        dropped: q0 && q1 && q1.droppedVideoFrames >= q0.droppedVideoFrames ? q1.droppedVideoFrames - q0.droppedVideoFrames : null,
        playing: !!(v && !v.paused)});
}
requestAnimationFrame(tick);
"""


def cpu_seconds(root):
    total = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def sample(app, pid):
    before, began = cpu_seconds(pid), time.monotonic()
    frames = app.run_async(FRAMES, SAMPLE_SECONDS)
    cpu = (cpu_seconds(pid) - before) / (time.monotonic() - began)
    return frames, cpu


def measure(policy, build_dir, clip):
    env = {"QUILLMOOR_TEST_PICK": clip}
    if policy != "shipped":
        env["QUILLMOOR_TEST_COMPOSITING"] = policy
    with harness.App(build_dir, env=env) as app:
        harness.setup_ready(app)
        harness.to_main_screen(app)
        app.wait_for(harness.MAIN_SCREEN, what="the main screen")
        pid = app_pid(app)
        time.sleep(3)
        pss = memory(pid)[2]
        idle = sample(app, pid)
        fe.open_frame_editor(app)
        editor = sample(app, pid)
        editor_pss = memory(pid)[2]
        app.screenshot(f"compositing-{policy}-editor.png")
        return pss, idle, editor, editor_pss


def main():
    sys.stdout.reconfigure(line_buffering=True)
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILLMOOR_BUILD_DIR", "build"))
    clips = tempfile.mkdtemp(prefix="quillmoor-bench-clips-")
    try:
        clip = harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))
        for policy in ("never", "always", "shipped"):
            pss, idle, editor, editor_pss = measure(policy, build_dir, clip)
            print(f"compositing {policy:7}  main screen:  PSS {pss:6.1f} MiB, {idle[0]['raf']:5.1f} frames/s, "
                  f"CPU {idle[1] * 100:5.1f}%")
            f = editor[0]
            print(f"compositing {policy:7}  frame editor: PSS {editor_pss:6.1f} MiB, {f['raf']:5.1f} frames/s, "
                  f"clip played at {f['played']:4.2f}x, {f['dropped']} dropped, playing {f['playing']}, "
                  f"CPU {editor[1] * 100:5.1f}%")
    except Exception as e:  # one clear line; the runner counts the failure
        print(f"compositing benchmark failed: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(clips, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
