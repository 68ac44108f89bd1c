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

    # An H.264 file plays and seeks through toSrc().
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

    path = app.screenshot("shell.png")
    with open(path, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot is not a PNG")


harness.main(scenario)
