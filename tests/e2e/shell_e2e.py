"""The real window: the command bridge, local video through toSrc, navigation
kept on the app origin, and a screenshot."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

media = tempfile.mkdtemp(prefix="quillmoor-e2e-media-")
# A name with characters that must be escaped in a file:// address.
CLIP = os.path.join(media, "replay #1 100% ?.mp4")
subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=320x240:rate=25:duration=30", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                "-g", "25", "-movflags", "+faststart", CLIP], check=True, timeout=120)


CORNER_MARKS = """
[['left', 'top', '#f00'], ['right', 'top', '#0f0'], ['left', 'bottom', '#00f'], ['right', 'bottom', '#ff0']]
  .forEach(([h, v, colour]) => {
    const mark = document.createElement('div');
    mark.style.cssText = `position: fixed; ${h}: 0; ${v}: 0; width: 12px; height: 12px; z-index: 99999;`
      + `background: ${colour};`;
    document.body.appendChild(mark);
  });
"""


def scenario(app):
    # Unknown commands reject with the text unchanged.
    try:
        app.invoke("nope", {})
        raise AssertionError("invoke('nope') resolved")
    except harness.Rejected as rejected:
        check(rejected.error == "Command nope not found", f"rejection was {rejected.error!r}")

    # listen resolves with an unlisten function.
    kind = app.run_async("var done = arguments[0];"
                         "window.__SHELL__.listen('account-changed', function () {}).then("
                         "function (f) { done(typeof f); }, function (e) { done('rejected: ' + e); });")
    check(kind == "function", f"listen answered {kind!r}")

    # An H.264 file plays and seeks through toSrc(), once the window was
    # asked to draw video (as the page asks before every first video).
    ready = app.run_async("var done = arguments[0];"
                          "window.__SHELL__.readyForVideo().then(done, function (e) { done('rejected: ' + e); });")
    check(ready is None, f"readyForVideo answered {ready!r}")
    src = app.run("return window.__SHELL__.toSrc(arguments[0]);", CLIP)
    check(src.startswith("file:///") and "%23" in src and "%3F" in src, f"toSrc gave {src!r}")
    app.run("""
        var v = document.createElement('video');
        v.id = 'e2e-video'; v.muted = true; v.src = arguments[0];
        window.__e2eVideo = {error: null, seeked: false};
        v.addEventListener('error', function () { window.__e2eVideo.error = v.error ? v.error.code : -1; });
        v.addEventListener('seeked', function () { window.__e2eVideo.seeked = true; });
        document.body.appendChild(v);
        v.play();
    """, src)
    # Paused by the same script that sees it playing, so a slow machine never
    # plays it to the end first.
    app.wait_for("var v = document.getElementById('e2e-video');"
                 "if (window.__e2eVideo.error !== null) throw new Error('media error ' + window.__e2eVideo.error);"
                 "if (v.currentTime > 0.3 && v.videoWidth === 320) { v.pause(); return true; }"
                 "return false;", what="the video to play")
    duration = app.run("return document.getElementById('e2e-video').duration;")
    check(abs(duration - 30.0) < 0.2, f"duration {duration}")
    app.run("var v = document.getElementById('e2e-video'); window.__e2eVideo.seeked = false;"
            "v.currentTime = 20.0;")
    app.wait_for("var v = document.getElementById('e2e-video');"
                 "return window.__e2eVideo.seeked && !v.seeking && v.readyState >= 2;", what="the seek")
    position = app.run("return document.getElementById('e2e-video').currentTime;")
    check(abs(position - 20.0) < 0.1, f"position after seek {position}")

    # Leaving the app origin is refused; the page stays and still answers.
    app.run("window.__e2eSameDocument = true; location.href = 'https://example.com/';")
    app.run("window.open('https://example.com/');")
    for _ in range(20):
        check(app.url().startswith("app://localhost/"), f"page left to {app.url()}")
    check(app.run("return window.__e2eSameDocument === true;"), "the document was replaced")
    try:
        app.invoke("still-here", {})
        raise AssertionError("invoke('still-here') resolved")
    except harness.Rejected as rejected:
        check(rejected.error == "Command still-here not found", f"rejection was {rejected.error!r}")

    # The screenshot is the view as the screen shows it, whole and in place,
    # with the page's last change painted: four marks put in the view's
    # corners just before it show there in their colours.
    app.run(CORNER_MARKS)
    path = app.screenshot("shell.png")
    with open(path, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot is not a PNG")
    width, height, rows = harness.png_pixels(path)
    inner = app.run("return [innerWidth, innerHeight];")
    check([width, height] == inner, f"screenshot {width}×{height}, view {inner}")
    for (x, y), colour in [((2, 2), (255, 0, 0)), ((width - 3, 2), (0, 255, 0)),
                           ((2, height - 3), (0, 0, 255)), ((width - 3, height - 3), (255, 255, 0))]:
        got = rows[y][x]
        check(all(abs(a - b) <= 8 for a, b in zip(got, colour)), f"the screenshot shows {got} at {x},{y}, not {colour}")
        # The mark is 12 px wide: 20 px further in is the page itself.
        inside = rows[y][x + 20 if x < 10 else x - 20]
        check(inside != got, f"the mark at {x},{y} is wider than drawn: {inside}")


harness.main(scenario)
