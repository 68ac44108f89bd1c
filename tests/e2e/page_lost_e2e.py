"""The page's web process lost while the app runs: the window shows the page
again with a note, and the app keeps running; lost three times within a
minute, the window shows a plain page naming the log folder instead of
reloading for ever.

The web process is ended with SIGKILL (its own fault handlers catch a
SIGSEGV sent from outside). WebKitWebDriver
drops its session when the page's process ends, so the window is judged from
the X screen and the shell's log of lost pages."""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import close_run_e2e as close_run  # noqa: E402
from harness import check, wait_until  # noqa: E402

# A loaded machine may take long to paint the page into the X screen.
PAINT_SECONDS = 240


def web_processes(home):
    """The WebKit web processes of the app that runs with this HOME."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        if close_run.alive(int(entry)):
            found.append(int(entry))
    return found


def log_lines(app):
    path = os.path.join(app.home, ".local", "state", "com.quillmoor.app", "logs", "web-process.log")
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def crash_page(app, n):
    """Ends the page's web process; waits for the shell to note it."""
    pids = wait_until(lambda: web_processes(app.home), what="the page's web process")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: len(log_lines(app)) >= n, what=f"loss {n} in the log")


def screen_colours(app, screen, name):
    """Of the screen's pixels (at half size, quick to count on a busy
    machine): how many show the page's accent blue, how many are near white,
    how many are dark text on white (dark, after a white pixel)."""
    path = os.path.join(app.out, name)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "x11grab", "-i", screen.name,
                    "-frames:v", "1", "-vf", "scale=iw/2:ih/2", path], check=True, timeout=harness.STEP_SECONDS)
    _, _, rows = harness.png_pixels(path)
    accent = white = ink = 0
    for row in rows[::2]:
        last = None
        for r, g, b in row:
            if r < 130 and g > 170 and b > 220:
                accent += 1
            if r > 235 and g > 235 and b > 235:
                white += 1
                if last == "dark":
                    ink += 1
                last = "white"
            elif r < 140 and g < 140 and b < 140:
                last = "dark"
    return {"accent": accent, "white": white, "ink": ink}


def page_painted(app, screen, name):
    """The app's page is on screen: its accent-blue button shows."""
    seen = screen_colours(app, screen, name)
    return seen if seen["accent"] > 300 and seen["white"] < 1000 else None


def scenario(app):
    def app_pids():
        return [int(e) for e in os.listdir("/proc") if e.isdigit() and
                close_run.cmdline(int(e))[:1] == [app.binary] and close_run.alive(int(e))]

    check(app_pids(), "the app is not running")
    screen = close_run.Screen(app.display.name)
    wait_until(screen.main_window, what="the main window")
    app.wait_for("const h = document.querySelector('#sys-setup .sys-headline');"
                 " return !!h && !!h.textContent && h.textContent !== 'Checking this PC…';", what="the system check")
    before = wait_until(lambda: page_painted(app, screen, "lost-0-before.png"), PAINT_SECONDS, "the page painted")
    print("before:", before)

    crash_page(app, 1)
    check("crashed (1 in the last minute)" in log_lines(app)[-1], f"log {log_lines(app)!r}")
    # A new web process paints the page again (a lost page leaves the view blank).
    wait_until(lambda: web_processes(app.home), what="a new web process")
    # Painted again, with the accent-blue note that it was restored.
    restored = wait_until(lambda: (seen := page_painted(app, screen, "lost-1-restored.png")) and
                          seen["accent"] > before["accent"] + 1500 and seen, PAINT_SECONDS,
                          "the page again with its note")
    print("restored:", restored)
    check(app_pids(), "the app ended with its page")

    # Twice more within the minute: the plain page, light, with the log folder.
    crash_page(app, 2)
    wait_until(lambda: web_processes(app.home), what="a new web process")
    # The page's own process, not one still starting: the page shows again first.
    wait_until(lambda: page_painted(app, screen, "lost-2-restored.png"), PAINT_SECONDS, "the page again")
    crash_page(app, 3)
    check("(3 in the last minute)" in log_lines(app)[-1], f"log {log_lines(app)!r}")
    def plain_page():
        seen = screen_colours(app, screen, "lost-3-stopped.png")
        return seen if seen["white"] > 40000 and seen["ink"] > 50 and seen["accent"] < 50 else None
    print("stopped:", wait_until(plain_page, PAINT_SECONDS, "the plain page with its text after three losses"))
    time.sleep(3)
    check(len(log_lines(app)) == 3, f"the page was loaded again after three losses: {log_lines(app)!r}")
    check(app_pids(), "the app ended")
    app.session = None  # WebKitWebDriver dropped it with the first loss


if __name__ == "__main__":
    harness.main(scenario)
