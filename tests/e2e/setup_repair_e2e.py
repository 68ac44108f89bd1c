"""A data folder whose sidecar environment links into a Python that is gone
(carried to another system, or its interpreter removed): after a restart
the main screen asks for setup, setup started from the page ends "Ready"
with an environment that imports OpenCV again, and boot reports ready."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

SETUP_SECONDS = harness.SETUP_SECONDS


def imports_cv2(root):
    python = os.path.join(root, "sidecars", ".venv", "bin", "python")
    try:
        ran = subprocess.run([python, "-c", "import cv2, numpy"], capture_output=True, text=True,
                             timeout=harness.STEP_SECONDS)
    except OSError:
        return False
    return ran.returncode == 0


def scenario(app):
    root = harness.setup_ready(app)
    check(imports_cv2(root), "the environment setup made does not import cv2")
    harness.to_main_screen(app)

    # Every name of the interpreter now points at a Python that was removed.
    bin_dir = os.path.join(root, "sidecars", ".venv", "bin")
    for name in ("python", "python3", "python3.11"):
        path = os.path.join(bin_dir, name)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink("/opt/python-that-was-removed/bin/python3.11", path)
    check(not imports_cv2(root), "the broken environment still runs")

    app.restart()
    app.wait_for(harness.MAIN_SCREEN, what="the main screen after the restart")
    boot = app.invoke("boot", {})
    check(boot["setup"]["ready"] is False, f"a broken environment reads as ready: {boot['setup']!r}")
    line = app.text("#runstate")
    check(line.startswith("Setup needed"), f"the status line reads {line!r}")
    app.screenshot("broken-main.png")

    # The way to setup, and setup itself, through the page.
    app.click("#setup-banner")
    app.wait_for("return !document.querySelector('[data-pane=\"0\"]').classList.contains('hidden')", what="pane 0")
    app.wait_for("return document.querySelector('#sys-setup .sys-headline').textContent !== 'Checking this PC…'",
                 seconds=120, what="the system check")
    button = "#setup-anyway" if app.run("return document.getElementById('setup-btn').disabled;") else "#setup-btn"
    app.click(button)
    app.wait_for("return !document.getElementById('setup-prog').classList.contains('hidden') ||"
                 " document.getElementById('setup-err').textContent !== ''", what="setup to start")

    def finished():
        err = app.text("#setup-err")
        check(err == "", f"setup failed: {err!r}")
        return app.run("return SETUP.ready;")
    harness.wait_until(finished, SETUP_SECONDS, "setup to finish")
    app.screenshot("repaired.png")

    check(imports_cv2(root), "setup ended without an environment that imports cv2")
    progress = app.invoke("setup_progress", {})
    check(progress["done"] is True and progress["step"] == "Ready", f"progress {progress!r}")
    boot = app.invoke("boot", {})
    check(boot["setup"]["ready"] is True and boot["ready"] is True, f"boot after the repair {boot['setup']!r}")


if __name__ == "__main__":
    harness.main(scenario)
