"""The window as started by a user (no driver): its size limits, and the
single-instance guard with a second start raising the first window."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, wait_until  # noqa: E402

build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
binary = os.path.join(build_dir, "quillmoor-app")


def xprop(display, *args):
    return subprocess.run(list(args), env={**os.environ, "DISPLAY": display}, capture_output=True, text=True,
                          timeout=harness.STEP_SECONDS).stdout


def window_of(display, pid):
    ids = xprop(display, "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^quillmoor$").split()
    return ids[0] if ids else None


def info(display, wid):
    out = {}
    for line in xprop(display, "xwininfo", "-id", wid).splitlines():
        key, _, value = line.strip().partition(":")
        out[key.strip()] = value.strip()
    return out


def size(display, wid):
    i = info(display, wid)
    return int(i["Width"]), int(i["Height"])


def viewable(display, wid):
    return info(display, wid).get("Map State") == "IsViewable"


def main():
    home = tempfile.mkdtemp(prefix="quillmoor-e2e-")
    display = harness.Display()
    env = harness.isolated_env(home)
    env["DISPLAY"] = display.name
    procs = []

    def start():
        p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(p)
        return p

    try:
        first = start()
        wid = wait_until(lambda: window_of(display.name, first.pid), what="the first window")
        check(size(display.name, wid) == (1180, 820), f"window size {size(display.name, wid)}")
        i = info(display.name, wid)
        check((int(i["Absolute upper-left X"]), int(i["Absolute upper-left Y"])) == ((1920 - 1180) // 2,
                                                                                     (1080 - 820) // 2),
              "window not centred")

        icon = xprop(display.name, "xprop", "-notype", "-id", wid, "32c", "_NET_WM_ICON").split("=", 1)[1]
        numbers = [int(n) for n in icon.replace(",", " ").split()]
        check(numbers[:2] == [32, 32], f"first icon is {numbers[:2]}")
        check(set(numbers[2:2 + 32 * 32]) == {0xFF59C7F8}, "icon is not an opaque #59C7F8 square")

        # Too small a size is pushed back to the smallest; larger ones stay.
        xprop(display.name, "xdotool", "windowsize", wid, "800", "600")
        wait_until(lambda: size(display.name, wid) == (940, 680), what="the smallest size to be restored")
        xprop(display.name, "xdotool", "windowsize", wid, "1400", "900")
        wait_until(lambda: size(display.name, wid) == (1400, 900), what="a larger size")

        # A second start gives way with exit 0 and brings the first window back.
        xprop(display.name, "xdotool", "windowunmap", wid)
        wait_until(lambda: not viewable(display.name, wid), what="the window to hide")
        second = start()
        code = second.wait(timeout=30)
        check(code == 0, f"second start ended with {code}: {second.stderr.read()!r}")
        wait_until(lambda: viewable(display.name, wid), what="the first window to come back")
        check(first.poll() is None, "the first instance ended")

        # A start while the first instance ends during the wait takes over.
        # The kill must land inside the 3 s wait; on a very slow machine it can
        # miss, and the start then gives way: try again with a fresh first.
        third = None
        for _ in range(3):
            xprop(display.name, "xdotool", "windowunmap", wid)
            wait_until(lambda: not viewable(display.name, wid), what="the window to hide")
            third = start()
            # The first window reappearing shows the start has signalled and waits.
            wait_until(lambda: viewable(display.name, wid), what="the signal of the new start")
            first.send_signal(signal.SIGKILL)
            first.wait(timeout=30)
            took_over = wait_until(lambda: window_of(display.name, third.pid) or third.poll() is not None,
                                   what="the new start to take over or give way")
            if third.poll() is None and took_over:
                break
            check(third.returncode == 0, f"start ended with {third.returncode}")
            first = start()
            wid = wait_until(lambda: window_of(display.name, first.pid), what="a fresh first window")
        else:
            raise AssertionError("no start took over from an instance killed during its wait")
        check(third.poll() is None, "the start that took over ended")

        # It is now the running instance: yet another start gives way.
        fourth = start()
        check(fourth.wait(timeout=30) == 0, "fourth start did not give way")
        check(third.poll() is None, "the running instance ended")
    finally:
        for p in procs:
            harness.end_process(p, 15)
        display.close()
        shutil.rmtree(home, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
