"""A user who finished onboarding before but whose data folder is gone: the
main screen says in words why setup is needed and shows a way to it; Start
does not promise a download that is not happening; the way leads to pane 0,
where the real setup runs; while it downloads on the main screen its banner
leaves the header's controls clickable; once it is done the main screen
returns without "Setup needed"."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

SETUP_SECONDS = harness.SETUP_SECONDS
HEADER_CONTROLS = ["#acct-chip", "#msg-btn", "#main header button[onclick='openOut()']"]


def shown(app, css):
    return app.run("const e = document.querySelector(arguments[0]);"
                   " return !!e && !e.classList.contains('hidden') && e.getBoundingClientRect().height > 0;", css)


def check_header_clear(app):
    """No part of the header's controls lies under the setup banner: the
    element at the top edge, the middle and the bottom edge of each control
    (inside its rounded corners) is the control itself."""
    for css in HEADER_CONTROLS:
        hits = app.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
                       " const x = (r.left + r.right) / 2;"
                       " return [[x, r.top + 1], [x, (r.top + r.bottom) / 2], [x, r.bottom - 1]]"
                       "   .map(([x, y]) => { const n = document.elementFromPoint(x, y); return !!n && e.contains(n); });",
                       css)
        check(all(hits), f"the setup banner covers {css} (corners reachable: {hits})")


def scenario(app):
    root = app.invoke("boot", {})["setup"]["root"]
    check(not os.path.exists(root), f"{root} exists before the scenario")
    harness.to_main_screen(app)
    app.screenshot("missing-main.png")

    # The status line tells why, in words, not "Setup needed: " alone.
    line = app.text("#runstate")
    print("status line:", line)
    check(line.startswith("Setup needed: ") and len(line) > len("Setup needed: ") + 10,
          f"the status line gives no reason: {line!r}")
    # A visible control leads to setup, and it leaves the header usable.
    check(shown(app, "#setup-banner"), "nothing on the main screen leads to setup")
    banner = app.text("#setup-banner")
    check("Set up" in banner, f"the banner reads {banner!r}")
    check_header_clear(app)

    # Start and Frame do not claim a download is under way (Start answers
    # within its click); Frame offers setup.
    app.click("#start")
    said = app.text("#runstate")
    check("download finishes" not in said and "Setup needed" in said, f"Start says {said!r}")
    app.click("#main button[onclick='openFrameSheet()']")
    app.wait_for("return !document.getElementById('fr-msg').classList.contains('hidden') &&"
                 " document.getElementById('frame-sheet').contains(document.getElementById('fr-msg'));",
                 what="the frame editor's message")
    said = app.text("#fr-msg")
    check("download finishes" not in said and "Setup needed" in said, f"Frame says {said!r}")
    check(app.run("return [...document.querySelectorAll('#fr-msg button')].some(b => b.textContent === 'Set up now…');"),
          "Frame offers no way to setup")
    app.screenshot("missing-frame.png")
    app.keys("Escape")
    app.wait_for("return document.getElementById('frame-sheet').classList.contains('hidden');", what="Escape")

    # The banner leads to pane 0, where setup starts for real.
    app.click("#setup-banner")
    app.wait_for("return !document.querySelector('[data-pane=\"0\"]').classList.contains('hidden')", what="pane 0")
    check(not shown(app, "#setup-banner"), "the banner still shows over pane 0")
    app.wait_for("return document.querySelector('#sys-setup .sys-headline').textContent !== 'Checking this PC…'",
                 seconds=120, what="the system check")
    button = "#setup-anyway" if app.run("return document.getElementById('setup-btn').disabled;") else "#setup-btn"
    app.click(button)
    app.wait_for("return !document.getElementById('setup-prog').classList.contains('hidden') ||"
                 " document.getElementById('setup-err').textContent !== ''", what="setup to start")
    check(app.text("#setup-err") == "", f"setup refused: {app.text('#setup-err')!r}")

    # Back on the main screen while it downloads: the banner follows it and
    # the header's controls stay clickable.
    app.click("#setup-later")
    app.wait_for("return !document.getElementById('main').classList.contains('hidden')", what="the main screen")
    if shown(app, "#setup-banner"):
        app.screenshot("setup-banner.png")
        check_header_clear(app)
        app.click("#msg-btn")
        app.wait_for("return !document.getElementById('msg-sheet').classList.contains('hidden')",
                     what="Messages to open under the banner")
        check(not shown(app, "[data-pane=\"0\"]") or not shown(app, "#onboard"), "the click opened setup")
        app.click("#msg-sheet button[onclick='closeMessages()']")

    def finished():
        err = app.text("#setup-err")
        check(err == "", f"setup failed: {err!r}")
        return app.run("return SETUP.ready;") and not shown(app, "#setup-banner")
    harness.wait_until(finished, SETUP_SECONDS, "setup to finish")
    check(shown(app, "#main"), "the main screen went away when setup finished")
    line = app.text("#runstate")
    check("Setup needed" not in line, f"the status line still reads {line!r} after setup")
    app.screenshot("after-setup-main.png")


if __name__ == "__main__":
    harness.main(scenario)
