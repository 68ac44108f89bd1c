"""A damaged clip in the look step, in the real window: the preview box and
"Preview on my clip" each say in one sentence that the clip could not be
read and what to do, never the tool's path or output, which the preview log
under the data root keeps."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402

UNREADABLE = "This clip could not be read. Pick another clip or check that the file is whole."


def pane(app, n):
    app.wait_for("return !document.getElementById('onboard').classList.contains('hidden') &&"
                 f" !document.querySelector('[data-pane=\"{n}\"]').classList.contains('hidden')",
                 what=f"onboarding pane {n}")


def scenario(app, clip):
    root = harness.setup_ready(app)
    app.reload()
    pane(app, 1)
    app.click("#auth-skip")
    pane(app, 2)
    app.click("[data-pane='2'] button[onclick='chooseSample()']")
    wait_until(lambda: app.run("return document.getElementById('sample').value;") == clip, what="the sample clip")
    app.click("[data-pane='2'] button[onclick='go(3)']")
    pane(app, 3)

    def said(css):
        text = app.text(css) or ""
        check("last output" not in text and "exited with" not in text, f"{css} shows the tool's words: {text!r}")
        # Progress ("Getting your clip ready…") comes first; wait for the answer.
        return text if text and not text.endswith("…") else False
    check(wait_until(lambda: said("#preview-empty"), what="the preview box's message") == UNREADABLE,
          f"the preview box says {app.text('#preview-empty')!r}")
    app.screenshot("damaged-look.png")

    app.click("#preview-btn")
    check(wait_until(lambda: said("#preview-note"), what="the preview's note") == UNREADABLE,
          f"the preview note says {app.text('#preview-note')!r}")
    app.screenshot("damaged-preview.png")

    with open(os.path.join(root, "logs", "preview.log"), encoding="utf-8") as f:
        log = f.read()
    check(f"light copy of {clip}" in log and f"preview of {clip}" in log and "--- last output ---" in log,
          f"the preview log holds {log!r}")


if __name__ == "__main__":
    folder = tempfile.mkdtemp(prefix="quillmoor-e2e-damaged-")
    try:
        clip = os.path.join(folder, "broken.mp4")
        # An MP4 header and then nothing the tools can read.
        with open(clip, "wb") as f:
            f.write(b"\x00\x00\x00\x18ftypmp42" + bytes(range(256)) * 64)
        harness.main(lambda app: scenario(app, clip), env={"QUILLMOOR_TEST_PICK": clip})
    finally:
        shutil.rmtree(folder, ignore_errors=True)
