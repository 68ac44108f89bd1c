"""Setup in the real window on this machine: the check card rates it from the
real system check, "Download & set up" on an empty data root ends "Ready"
(the marker, the shipped files and the sidecar environment), the page moves
on from pane 0 and its status line stops asking for setup, and boot then
reports setup ready."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# Setup builds a Python environment; on a loaded machine that takes minutes.
SETUP_SECONDS = 480

CARD = """
const card = document.querySelector('#sys-setup .sys');
return {
  cls: card.className,
  headline: card.querySelector('.sys-headline').textContent,
  lines: [...card.querySelectorAll('.sys-lines li')].map(li => ({
    state: li.className,
    label: li.querySelector('.k').textContent,
    value: li.querySelector('.v').textContent,
  })),
};
"""


def set_up_through_page(app):
    """Walks pane 0 of a fresh configuration: waits for the system check,
    presses "Download & set up" (or "Try anyway" where the machine is rated
    "no"), follows setup to "Ready" and the page on to the sign-in pane.
    Answers the data root and the backend's rating."""
    app.wait_for("return !document.querySelector('[data-pane=\"0\"]').classList.contains('hidden')",
                 what="pane 0 on a fresh configuration")
    app.wait_for("return document.querySelector('#sys-setup .sys-headline').textContent !== 'Checking this PC…'",
                 seconds=120, what="the system check")

    # The folder field comes from the suggestion: the data home of this run,
    # not yet made.
    root = app.run("return document.getElementById('setup-root').value;")
    check(root == os.path.join(app.home, "data", "quillmoor"), f"data root field {root!r}")
    check(not os.path.exists(root) or not os.listdir(root), f"{root} is not empty")

    # The card shows what the backend's check says about this machine.
    card = app.run(CARD)
    print("check card:", card)
    app.screenshot("system-check.png")
    rated = app.invoke("system_check", {"root": root})
    check(rated["verdict"] in ("no", "ok", "great"), f"verdict {rated['verdict']!r}")
    check(card["cls"] == "sys " + rated["verdict"], f"card class {card['cls']!r}, verdict {rated['verdict']!r}")
    check(card["headline"] == rated["headline"], f"card headline {card['headline']!r}, check {rated['headline']!r}")
    check(len(card["lines"]) > 0, "the card has no lines")
    check([(l["label"], l["state"]) for l in card["lines"]] == [(l["label"], l["state"]) for l in rated["lines"]],
          f"card lines {card['lines']!r}, check lines {rated['lines']!r}")

    # Start; where the machine is rated "no" for something other than space,
    # "Try anyway" is the way on.
    if rated["verdict"] == "no":
        check(app.run("return document.getElementById('setup-btn').disabled;"), "a 'no' leaves the button enabled")
        check(app.run("return !document.getElementById('setup-anyway').classList.contains('hidden');"),
              f"this machine cannot be set up: {rated['lines']!r}")
        app.run("document.getElementById('setup-anyway').click();")
    else:
        check(not app.run("return document.getElementById('setup-btn').disabled;"), "the set-up button is disabled")
        app.run("document.getElementById('setup-btn').click();")
    app.wait_for("return !document.getElementById('setup-prog').classList.contains('hidden') ||"
                 " document.getElementById('setup-err').textContent !== ''", what="setup to start")
    check(app.text("#setup-err") == "", f"setup refused: {app.text('#setup-err')!r}")

    # The page follows the progress until done, then leaves pane 0 for the
    # sign-in pane (nobody is signed in here).
    def finished():
        state = app.run("return {err: document.getElementById('setup-err').textContent, ready: SETUP.ready,"
                        " pane1: !document.querySelector('[data-pane=\"1\"]').classList.contains('hidden')};")
        check(state["err"] == "", f"setup failed: {state['err']!r}")
        return state["ready"] and state["pane1"]
    harness.wait_until(finished, SETUP_SECONDS, "setup to finish in the page")

    return root, rated


def scenario(app):
    root, _ = set_up_through_page(app)
    # The main screen's status line no longer asks for setup.
    line = app.text("#runstate")
    check("Setup needed" not in line, f"the status line still reads {line!r} after setup")
    progress = app.invoke("setup_progress", {})
    check(progress["done"] is True and progress["running"] is False and progress["step"] == "Ready",
          f"progress {progress!r}")
    check(os.path.exists(os.path.join(root, ".quillmoor-data")), "no data root marker")
    for name in ("config/default.toml", "sidecars/vision/analyze.py"):
        check(os.path.isfile(os.path.join(root, name)), f"{name} was not copied")
    python = os.path.join(root, "sidecars", ".venv", "bin", "python")
    check(os.access(python, os.X_OK), "no sidecar Python environment")
    ran = subprocess.run([python, "-c", "import cv2, numpy; print('ok')"], capture_output=True, text=True,
                         timeout=harness.STEP_SECONDS)
    check(ran.returncode == 0 and ran.stdout.strip() == "ok", f"the sidecar environment fails: {ran.stderr}")

    boot = app.invoke("boot", {})
    print("boot after setup:", {k: boot[k] for k in ("ready", "issues", "setup")})
    check(boot["setup"]["ready"] is True and boot["setup"]["installed"] is True, f"setup status {boot['setup']!r}")
    check(boot["setup"]["root"] == root, f"setup root {boot['setup']['root']!r}")
    check(boot["ready"] is True and boot["issues"] == [], f"boot ready {boot['ready']!r}, issues {boot['issues']!r}")
    app.screenshot("after-setup.png")


if __name__ == "__main__":
    harness.main(scenario)
