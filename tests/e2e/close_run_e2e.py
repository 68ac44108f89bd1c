"""Closing the window during a run, the way a window manager asks
(WM_DELETE_WINDOW): the quit question appears over the window, a second close
while it is open asks a second time, "Keep running" leaves the window and the
run as they were, a later close asks again, and
"Quit" ends the app with status 0 and takes the run's whole process group
with it, a child in a session of its own included.

The driver starts the app through a small wrapper here so the scenario can see
the app's pid and exit status. The questions are answered with pointer clicks
(XTEST) on their buttons."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from Xlib import X
from Xlib import display as xdisplay
from Xlib import error as xerror
from Xlib.ext import xtest
from Xlib.protocol import event as xevent

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402

TITLE = "quillmoor"
# The question's two buttons share its bottom row, "Keep running" on the
# left half and "Quit" on the right; a click goes to the middle of each half,
# this many pixels above the lower edge.
KEEP_RUNNING, QUIT = 0.25, 0.75
BUTTON_ROW = 10
# Long enough that the run is still in its first stage when the test ends it.
STAGE_DELAY_MS = 600_000


class Screen:
    """The test's own X display as a window manager and a pointer use it."""

    def __init__(self, name):
        self.name = name
        self.x = xdisplay.Display(name)
        self.root = self.x.screen().root
        self.wm_protocols = self.x.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.x.intern_atom("WM_DELETE_WINDOW")
        self.net_wm_name = self.x.intern_atom("_NET_WM_NAME")
        self.utf8 = self.x.intern_atom("UTF8_STRING")

    def _title(self, window):
        prop = window.get_full_property(self.net_wm_name, self.utf8)
        if prop is None:
            return window.get_wm_name()
        value = prop.value
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)

    def windows(self):
        """The app's mapped top-level windows, bottom to top, each with the
        id of the window it belongs to (WM_TRANSIENT_FOR) or None."""
        found = []
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable or self._title(window) != TITLE:
                    continue
                owner = window.get_wm_transient_for()
            except xerror.XError:
                continue  # destroyed while we looked
            found.append((window, owner.id if owner else None))
        return found

    def main_window(self):
        mains = [w for w, owner in self.windows() if owner is None]
        return mains[0] if len(mains) == 1 else None

    def questions(self, main):
        return [w for w, owner in self.windows() if owner == main.id]

    def viewable(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except xerror.XError:
            return False

    def close(self, window):
        """The close request a window manager sends for the title-bar button."""
        message = xevent.ClientMessage(window=window, client_type=self.wm_protocols,
                                       data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        self.x.sync()

    def click(self, window, x_fraction, from_bottom):
        """A left click at a point of `window`: `x_fraction` of its width
        across, `from_bottom` pixels above its lower edge."""
        box = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        x = -origin.x + int(box.width * x_fraction)
        y = -origin.y + box.height - from_bottom
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        self.x.sync()
        wait_until(lambda: self.root.query_pointer().child == window, what="the pointer over the question")
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()

    def picture(self, path):
        """A PNG of the whole screen: the question is a window of its own,
        outside what the web view's screenshot shows."""
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "x11grab", "-i", self.name,
                        "-frames:v", "1", path], check=True, timeout=harness.STEP_SECONDS)
        return path

    def close_connection(self):
        self.x.close()


def proc_stat(pid):
    """(state, parent pid, process group) of a process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[2])


def alive(pid):
    """Whether a process still exists and has not ended (a zombie has ended;
    only its parent's wait is left)."""
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def group_members(pgid):
    return [int(name) for name in os.listdir("/proc") if name.isdigit() and (s := proc_stat(int(name))) and
            s[2] == pgid and s[0] != "Z"]


def read_number(path):
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []


class Files:
    """What the wrapper and the engine stand-in write for the scenario."""

    def __init__(self, folder):
        self.folder = folder
        self.wrapper = os.path.join(folder, "quillmoor-app")
        self.app_pid = os.path.join(folder, "app.pid")
        self.status = os.path.join(folder, "status")
        self.left = os.path.join(folder, "left.pid")
        self.detached = os.path.join(folder, "detached.pid")

    def write_wrapper(self, app):
        with open(self.wrapper, "w") as f:
            f.write(f"""#!/bin/sh
# Starts the app with the driver's arguments and keeps its pid and exit status.
"{app}" "$@" &
echo $! > "{self.app_pid}"
wait $!
echo $? > "{self.status}.tmp"
mv "{self.status}.tmp" "{self.status}"
""")
        os.chmod(self.wrapper, 0o755)


def scenario(app, files):
    screen = Screen(app.display.name)
    spawned = {}
    try:
        run_and_close(app, files, screen, spawned)
    except BaseException:
        try:
            print("screen at failure:", screen.picture(os.path.join(app.out, "failure-screen.png")), file=sys.stderr)
            print("windows at failure:", [(hex(w.id), owner and hex(owner)) for w, owner in screen.windows()],
                  "focus:", screen.x.get_input_focus().focus, file=sys.stderr)
        except Exception:
            pass
        end_leftovers(spawned)
        raise
    finally:
        screen.close_connection()


def run_and_close(app, files, screen, spawned):
    app_pid = wait_until(lambda: read_number(files.app_pid), what="the app's pid")
    spawned["app"] = app_pid
    check(alive(app_pid), "the app is not running")
    main = wait_until(screen.main_window, what="the main window")

    os.makedirs(os.path.join(app.home, "clips"))
    # The run works in the data folder, which setup would have made.
    os.makedirs(os.path.join(app.home, "data", "quillmoor"), exist_ok=True)
    clip = harness.make_facecam_clip(os.path.join(app.home, "clips", "match.mp4"), seconds=2, width=320)
    started = app.invoke("start_run", {"clips": [clip], "variants": 1, "force": True})
    check(started["started"] is True, f"start_run answered {started!r}")
    check(app.invoke("job_status")["running"] is True, "no run after start_run")

    # The engine leads a process group of its own; its left-behind child is
    # in that group, the detached one in a session of its own.
    left = wait_until(lambda: read_number(files.left), what="the engine's child")
    detached = wait_until(lambda: read_number(files.detached), what="the engine's detached child")
    spawned["detached"] = detached
    stat = proc_stat(left)
    check(stat is not None, "the engine's child ended early")
    pgid = stat[2]
    spawned["pgid"] = pgid
    check(pgid != os.getpgid(app_pid), "the engine runs in the app's process group")
    check(alive(pgid) and "run" in cmdline(pgid), f"the group leader {pgid} is not the engine: {cmdline(pgid)!r}")
    # Between the two stands the engine's keeper, the app's own child.
    keeper = proc_stat(pgid)[1]
    check(proc_stat(keeper)[1] == app_pid, "the engine's keeper is not the app's child")
    check(proc_stat(detached)[2] != pgid, "the detached child stayed in the engine's group")

    # Close: the question, and the window stays.
    screen.close(main)
    question = wait_until(lambda: (q := screen.questions(main)) and q[0], what="the quit question")
    screen.picture(os.path.join(app.out, "quit-question.png"))
    check(screen.viewable(main), "the window went away behind the question")
    # The page's commands are still answered while the question is open.
    check(app.invoke("job_status")["running"] is True, "the run is not active while the question is open")

    # A second close request while the question is open (the title-bar
    # button pressed twice) asks a second time.
    screen.close(main)
    wait_until(lambda: len(screen.questions(main)) == 2, what="a second quit question")
    screen.picture(os.path.join(app.out, "quit-question-twice.png"))

    # "Keep running" on each: the questions go, the window, the app and the
    # run stay.
    for remaining in (1, 0):
        screen.click(screen.questions(main)[-1], KEEP_RUNNING, BUTTON_ROW)
        wait_until(lambda: len(screen.questions(main)) == remaining, what="a question to go after Keep running")
    check(alive(app_pid) and screen.viewable(main), "the app or its window went away after Keep running")
    status = app.invoke("job_status")
    check(status["running"] is True and status["failed"] == 0, f"the run changed after Keep running: {status!r}")
    check(alive(pgid) and alive(left) and alive(detached), "engine processes ended after Keep running")
    check(read_number(files.status) is None, "the app ended after Keep running")

    # A later close asks again; "Quit" ends the app with status 0 and the
    # run with it.
    screen.close(main)
    question = wait_until(lambda: (q := screen.questions(main)) and q[0], what="the quit question again")
    screen.click(question, QUIT, BUTTON_ROW)
    wait_until(lambda: os.path.exists(files.status), what="the app to end after Quit")
    code = read_number(files.status)
    check(code == 0, f"the app ended with status {code}")
    wait_until(lambda: not group_members(pgid), what=f"process group {pgid} to end")
    wait_until(lambda: not alive(detached), what="the detached child to end")
    check(not alive(app_pid), "the app is still running")


def end_leftovers(spawned):
    """After a failure nothing the scenario started outlives it."""
    pids = [spawned.get("app"), spawned.get("detached")]
    if "pgid" in spawned:
        pids += group_members(spawned["pgid"])
    for pid in pids:
        if pid and alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    files = Files(tempfile.mkdtemp(prefix="quillmoor-close-"))
    files.write_wrapper(os.path.join(build_dir, "quillmoor-app"))
    env = {
        "QUILLMOOR_ENGINE_STAGE_DELAY_MS": str(STAGE_DELAY_MS),
        "QUILLMOOR_ENGINE_LEAVE_CHILD": files.left,
        "QUILLMOOR_ENGINE_SETSID_CHILD": files.detached,
    }
    try:
        harness.main(lambda app: scenario(app, files), env=env, binary=files.wrapper)
    finally:
        shutil.rmtree(files.folder, ignore_errors=True)


if __name__ == "__main__":
    main()
