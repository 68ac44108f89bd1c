"""The window as a user starts it on a plain X server with no session bus:
it comes, and it starts no message bus of its own (a bus launched for it
would outlive it while the X server runs, and a start that waits for one can
stall). Closing the window leaves no process of this run behind."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from Xlib import X
from Xlib import display as xdisplay
from Xlib.protocol import event as xevent

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402

build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
binary = os.path.join(build_dir, "quillmoor-app")


def processes_of(home):
    """(pid, command) of every living process started with this HOME."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:
            continue
    return found


def window_of(display, pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^quillmoor$"],
                         env={**os.environ, "DISPLAY": display}, capture_output=True, text=True,
                         timeout=harness.STEP_SECONDS).stdout.split()
    return out[0] if out else None


def close_window(display, wid):
    """The close request a window manager sends for the title-bar button."""
    x = xdisplay.Display(display)
    window = x.create_resource_object("window", int(wid))
    message = xevent.ClientMessage(window=window, client_type=x.intern_atom("WM_PROTOCOLS"),
                                   data=(32, [x.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    x.sync()
    x.close()


def main():
    home = tempfile.mkdtemp(prefix="quillmoor-e2e-")
    display = harness.Display()
    env = harness.isolated_env(home)
    # As a user's plain X session has it: no bus address, and accessibility
    # left as it comes.
    for key in ("NO_AT_BRIDGE", "GTK_A11Y"):
        env.pop(key, None)
    env["DISPLAY"] = display.name
    app = None
    try:
        app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = wait_until(lambda: window_of(display.name, app.pid), what="the window")
        # The page has loaded and called the backend: the web process is up.
        time.sleep(3)
        buses = [p for p in processes_of(home) if "dbus" in p[1]]
        check(not buses, f"the app started message buses: {buses}")
        close_window(display.name, wid)
        check(app.wait(timeout=60) == 0, "the app did not end with 0 after its window closed")
        wait_until(lambda: not processes_of(home), what="every process of the run to end")
    finally:
        for pid, _ in processes_of(home):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if app:
            harness.end_process(app, 15)
        display.close()
        shutil.rmtree(home, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
