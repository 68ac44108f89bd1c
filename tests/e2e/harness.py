"""End-to-end harness: the real quillmoor-app window driven through WebKitWebDriver.

Each scenario is one file `tests/e2e/<name>_e2e.py`; ctest finds it by that
name (label "e2e") and runs it as `/usr/bin/python3 <file> <build dir>` (the
distribution's Python, which sees Debian's python3-* modules). A scenario:

    import harness

    def scenario(app):
        app.wait_for("return document.readyState === 'complete'")
        value = app.invoke("boot", {})              # resolves or raises harness.Rejected
        app.screenshot("boot.png")                  # written under app.out

    harness.main(scenario, env={"QUILLMOOR_TEST_PICK": "/some/clip.mp4"})

Every run gets its own Xvfb display, its own WebKitWebDriver and a fresh
temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
XDG_RUNTIME_DIR inside it, so scenarios run in parallel and never touch the
user's files. Every step is bounded (STEP_SECONDS); nothing waits on a sleep
where a condition can be polled. `app.home` is the temporary HOME; `app.out`
is a folder kept for screenshots and logs. Useful calls:

    app.run(js, *args)          synchronous script in the page (use `return`)
    app.run_async(js, *args)    async script; call arguments[arguments.length-1](value)
    app.invoke(name, args)      __SHELL__.invoke; raises Rejected(error) on a rejection
    rejection(app, name, args)  the error of an invoke that must reject (fails if it resolves)
    app.wait_for(js, seconds, args=())  polls until the script returns a truthy value
    app.url(), app.text(css)    the page's address; an element's text
    app.dialog()                the page's open alert/confirm box, a desktop dialog of its
                                own: {title, text, detail, buttons, default}, or None
    app.alert_text()            the open box's message as the page wrote it, or None
    app.answer_alert(accept)    OK (or Cancel) on the open box, by real keys (XTEST)
    app.press_in_dialog(*keys)  real key presses ("Return", "Escape", "Tab") on the open box
    app.answering(fn, accept)   fn() while any box that opens meanwhile is answered by
                                accept(dialog) (a box holds the page's script, so a
                                WebDriver call waits until it is answered)
    app.run_started(started)    `started()` for a wait after Start, with the box a disk
                                short of space brings answered "Start anyway"
    app.screenshot(name)        PNG of the view, answers its path
    app.screenshot_until(name, judge)  again until judge(width, height, rows) is truthy
    app.box(css)                the element's box in the view [left, top, right, bottom]
    app.click(css), app.drag(start, end)  a real mouse click / drag (a click waits until
                                the element can be clicked)
    app.keys("Tab", "Shift+Tab", "Escape", "Right")  real key presses on the focused element
    app.focused(), app.focus_in(css)  what has the keyboard focus
    app.type(css, text)         WebDriver keystrokes into an input (waits until it takes them)
    app.clear(css)              empties an input through WebDriver
    app.restart()               ends the app and starts it again on the same HOME
    app.program_running()       whether the app's process still lives (a failed run
                                says so when it has ended: a crash)

Shared steps: `make_facecam_clip` (the facecam test clip with its known
inset, `face_inset`), `setup_ready` (real setup on the default data root),
`to_main_screen` (onboarding marked done, the page on its main screen) and
`png_pixels` (a screenshot's pixels) with `mean_luma` (its brightness).

`main(scenario, prepare=fn)` calls `fn(home)` with the fresh HOME before the
app starts (for files the app must find at start, such as its settings).
Settings that name no portal get CLOSED_PORTAL, so no test reaches beyond
loopback.
`FakePeers` runs quillmoor-fake-peers, the loopback sign-in service and portal;
scenarios that talk to them run the `quillmoor-app-test` build of the app with
`peers.app_env()`.

Scenarios that need the app without a driver (window size, second start) use
`Display`, `isolated_env` and `wait_until` directly.

With QUILLMOOR_E2E_LOCALE set (a locale name such as "de_DE.UTF-8"; ctest
sets it for a second run of some scenarios) the app runs under that locale:
`LocaleRun` compiles it into the run's own LOCPATH, sets LANG and LC_ALL, and
logs every ffmpeg and ffprobe command through wrappers that
QUILLMOOR_FFMPEG / QUILLMOOR_FFPROBE name; once the scenario has passed,
`main` fails it when no command was logged or any holds a decimal comma.
"""

import fcntl
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import zlib

from PIL import Image
from Xlib import X, XK
from Xlib import display as xdisplay
from Xlib import error as xerror
from Xlib.ext import xtest

STEP_SECONDS = 60
# The page's warning before a run when the disk looks too small for it.
SPACE_WARNING = "free where clips are made. This batch may need about"
BROWSER_NAME = "quillmoor-app"
# When the app's page counts as loaded: its own address, done, and the bridge in.
APP_PAGE_READY = ("return location.href.startsWith('app://localhost/') && "
                  "document.readyState === 'complete' && !!window.__SHELL__")


# WebDriver's codes of the keys `App.keys` presses by name.
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "Space": " ", "Left": "\ue012", "Up": "\ue013",
        "Right": "\ue014", "Down": "\ue015"}


class Rejected(Exception):
    """An invoke whose promise was rejected; `.error` holds the value unchanged."""

    def __init__(self, error):
        super().__init__(json.dumps(error))
        self.error = error


class HarnessError(Exception):
    pass


class BoxOpen(HarnessError):
    """A call met an alert or confirm box of the page (WebDriver's
    "unexpected alert open", or a script cut short by a box opening)."""


def _json_request(url, method, body, what, seconds=STEP_SECONDS):
    """Sends `body` as JSON to a loopback `url` and answers the decoded reply;
    an HTTP error fails with `what` and the server's text, no reply within
    `seconds` with a socket timeout."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=seconds) as r:
            return json.load(r)
    except urllib.error.HTTPError as e:
        detail = e.read().decode(errors="replace")
        kind = BoxOpen if '"unexpected alert open"' in detail else HarnessError
        raise kind(f"{what}: HTTP {e.code}: {detail}") from None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def isolated_env(home, extra=None):
    """The environment of a run with every per-user folder inside `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND_"))}
    runtime = os.path.join(home, "runtime")
    for sub in ("config", "data", "cache"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    keep_portal_local(home)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        "GDK_BACKEND": "x11",
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    env.update(extra or {})
    return env


# Where the app finds its portal unless a scenario names one: a loopback
# port nothing listens on, so the inbox check the page makes at start (and
# any other portal call) fails at once instead of reaching the maker's
# portal from a test.
CLOSED_PORTAL = "https://127.0.0.1:9"


def keep_portal_local(home):
    """Gives the settings of `home` the closed portal when they name none
    (the file is written when missing; one that is not a JSON object, a
    scenario's own, is left as it is)."""
    folder = os.path.join(home, "config", "com.quillmoor.app")
    path = os.path.join(folder, "settings.json")
    settings = {"version": 1}
    if os.path.exists(path):
        try:
            with open(path) as f:
                settings = json.load(f)
        except ValueError:
            return
        if not isinstance(settings, dict) or "portal_url" in settings:
            return
    settings["portal_url"] = CLOSED_PORTAL
    os.makedirs(folder, exist_ok=True)
    with open(path, "w") as f:
        json.dump(settings, f)


LOCALE_VARIABLE = "QUILLMOOR_E2E_LOCALE"


def make_locales(folder, names):
    """Compiles each locale named as "de_DE.UTF-8" (source, then character
    map) from the system's locale sources into `folder`, which LOCPATH can
    then name, so that no locale has to be installed on the machine."""
    for name in names:
        source, charmap = name.split(".", 1)
        # localedef exits with 1 on mere warnings about the sources; what
        # counts is the compiled locale.
        made = subprocess.run(["localedef", "-i", source, "-f", charmap, os.path.join(folder, name)],
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        check(os.path.exists(os.path.join(folder, name, "LC_NUMERIC")),
              f"localedef made no {name}: {made.stderr.strip()}")


# A digit, a comma and a digit. Commas between filters and between function
# arguments in a filter graph never stand between two digits.
DECIMAL_COMMA = re.compile(r"[0-9],[0-9]")

# A wrapper that writes its command into a file of its own (one command per
# file, so that runs at the same moment never mix their lines), then becomes
# the real tool.
TOOL_WRAPPER = """#!/bin/sh
record=$(mktemp '{folder}/{name}.XXXXXX')
printf '%s\\0' {name} "$@" > "$record"
exec '{tool}' "$@"
"""


class LocaleRun:
    """The app under `name`: the compiled locale, the variables that select
    it, and the log of every ffmpeg and ffprobe command."""

    def __init__(self, name, home, out):
        self.name = name
        self.locales = os.path.join(home, "locales")
        os.makedirs(self.locales, exist_ok=True)
        make_locales(self.locales, [name])
        self.commands_folder = os.path.join(out, "tool-commands")
        os.makedirs(self.commands_folder, exist_ok=True)
        self.wrappers = {}
        for tool in ("ffmpeg", "ffprobe"):
            real = shutil.which(tool)
            check(real, f"no {tool} on the search path")
            path = os.path.join(home, "tool-wrappers", tool)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(TOOL_WRAPPER.format(folder=self.commands_folder, name=tool, tool=real))
            os.chmod(path, 0o755)
            self.wrappers[tool] = path

    def env(self):
        return {"LANG": self.name, "LC_ALL": self.name, "LOCPATH": self.locales,
                "QUILLMOOR_FFMPEG": self.wrappers["ffmpeg"], "QUILLMOOR_FFPROBE": self.wrappers["ffprobe"]}

    def commands(self):
        """Every logged command as [tool, arg, ...]."""
        found = []
        for entry in sorted(os.listdir(self.commands_folder)):
            with open(os.path.join(self.commands_folder, entry), "rb") as f:
                found.append(f.read().decode(errors="replace").split("\0")[:-1])
        return found

    def check_commands(self):
        """The scenario ran the tools, and every argument they were given
        writes its numbers with a point."""
        commands = self.commands()
        tools = {c[0] for c in commands if c}
        check({"ffmpeg", "ffprobe"} <= tools, f"under {self.name} the tools ran as {sorted(tools)} only")
        bad = [c for c in commands if any(DECIMAL_COMMA.search(arg) for arg in c[1:])]
        check(not bad, f"{len(bad)} of {len(commands)} commands under {self.name} hold a decimal comma, "
              f"the first: {bad[:1]}")
        print(f"{len(commands)} ffmpeg/ffprobe commands under {self.name}, none with a decimal comma")


class Display:
    """A private Xvfb server; `.name` is its DISPLAY value."""

    def __init__(self, width=1920, height=1080):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + STEP_SECONDS
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise HarnessError("Xvfb did not start")
                chunk = pipe.read(1)
                if not chunk:
                    self.close()
                    raise HarnessError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def close(self):
        end_process(self.proc, 10)


def end_process(proc, seconds):
    """Asks a started process to end, and kills it when it has not within `seconds`."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(predicate, seconds=STEP_SECONDS, what="condition"):
    deadline = time.monotonic() + seconds
    delay = 0.05
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {seconds}s waiting for {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.5)


# Grabs one screenshot may take while it waits for the view to stop changing.
SETTLE_GRABS = 12

# The view's place on the screen in device pixels, answered after two more
# painted frames. With no window manager the view fills its toplevel window,
# which sits at screenX/screenY.
VIEW_ON_SCREEN = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => {
  const r = devicePixelRatio;
  done([screenX * r, screenY * r, innerWidth * r, innerHeight * r].map(Math.round));
}));
"""


def grab_screen(display_name, box):
    """The pixels of `box` (left, top, width, height) of the screen of
    `display_name`, as an RGB PIL image."""
    left, top, width, height = box
    x = xdisplay.Display(display_name)
    try:
        screen = x.screen()
        check(0 <= left and 0 <= top and width > 0 and height > 0 and left + width <= screen.width_in_pixels
              and top + height <= screen.height_in_pixels,
              f"the view at {box} lies outside the {screen.width_in_pixels}×{screen.height_in_pixels} screen")
        image = screen.root.get_image(left, top, width, height, X.ZPixmap, 0xffffffff)
        # Xvfb's 24-bit screen: 32 bits a pixel, blue first (the visual's red mask 0xff0000).
        visual = next(v for d in screen.allowed_depths for v in d.visuals if v.visual_id == screen.root_visual)
        check(image.depth == 24 and visual.red_mask == 0xff0000 and x.display.info.image_byte_order == X.LSBFirst,
              f"unexpected X image format: depth {image.depth}, red mask {visual.red_mask:#x}")
        return Image.frombytes("RGB", (width, height), image.data, "raw", "BGRX")
    finally:
        x.close()


# Where the app (in automation mode) writes what a box of the page shows,
# on the box's own X window.
DIALOG_PROPERTY = "_QUILLMOOR_TEST_DIALOG"


class Dialogs:
    """The page's alert and confirm boxes on a display: desktop dialogs of
    their own, found through X as a window manager would and answered with
    real key presses (XTEST)."""

    def __init__(self, display_name):
        self.x = xdisplay.Display(display_name)
        self.root = self.x.screen().root
        self.prop = self.x.intern_atom(DIALOG_PROPERTY)
        self.utf8 = self.x.intern_atom("UTF8_STRING")

    def open(self):
        """(window, description) of the mapped box, or None."""
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                prop = window.get_full_property(self.prop, self.utf8)
            except xerror.XError:
                continue  # gone while we looked
            if prop is not None:
                value = prop.value
                return window, json.loads(value.decode() if isinstance(value, bytes) else value)
        return None

    def press(self, window, *keys):
        """Gives `window` the keyboard focus, as a window manager gives it a
        new dialog, and presses `keys` (X key names) one after another."""
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.x.sync()
        for key in keys:
            code = self.x.keysym_to_keycode(XK.string_to_keysym(key))
            xtest.fake_input(self.x, X.KeyPress, code)
            xtest.fake_input(self.x, X.KeyRelease, code)
            self.x.sync()
            time.sleep(0.05)

    def close(self):
        self.x.close()


class App:
    """The app started by WebKitWebDriver with --automation, and one session on it.
    `binary` (relative to the build folder), `browser_name` and `page_ready`
    let the start-up benchmark drive its bare reference window the same way."""

    def __init__(self, build_dir, env=None, args=None, keep=None, binary="quillmoor-app", prepare=None,
                 browser_name=BROWSER_NAME, page_ready=APP_PAGE_READY):
        self.build_dir = os.path.abspath(build_dir)
        self.binary = os.path.join(self.build_dir, binary)
        self.browser_name = browser_name
        self.page_ready = page_ready
        self.home = tempfile.mkdtemp(prefix="quillmoor-e2e-")
        self.out = keep or os.path.join(self.build_dir, "e2e-out", os.path.basename(self.home))
        os.makedirs(self.out, exist_ok=True)
        self.display = Display()
        self.locale = None
        if os.environ.get(LOCALE_VARIABLE):
            self.locale = LocaleRun(os.environ[LOCALE_VARIABLE], self.home, self.out)
            env = {**(env or {}), **self.locale.env()}
        self.env = isolated_env(self.home, env)
        self.env["DISPLAY"] = self.display.name
        self.args = list(args or [])
        self.driver = None
        self.driver_log = None
        self.session = None
        self._dialogs = None
        # How long one WebDriver call may take before it counts as failed.
        self.call_seconds = STEP_SECONDS
        self.started_at = None
        try:
            if prepare:
                prepare(self.home)
                keep_portal_local(self.home)  # settings the scenario wrote
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        """A fresh WebKitWebDriver and a session on a newly started app."""
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.driver_log = open(os.path.join(self.out, "driver.log"), "ab")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_until(self._driver_ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": self.browser_name,
            # An open box stays open when a call meets it (the call still
            # fails), so that a wait can answer it (`run_started`).
            "unhandledPromptBehavior": "ignore",
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"] + self.args},
        }}}
        # The driver starts the app on this request: the wall-clock start of its run.
        self.started_at = time.time()
        try:
            reply = self._request("POST", "/session", caps)
        except (HarnessError, OSError):
            self._report_failed_start()
            raise
        self.session = reply["sessionId"]
        self.wait_for(self.page_ready, what="the page")

    def reattach(self):
        """A new session on the app that still runs, after WebKitWebDriver
        dropped the old one (it does when the page's web process is lost).
        The driver reaches the running app where it reached it at start: the
        automation server named in the app's environment."""
        pids = self.program_pids()
        check(pids, "the app is not running")
        with open(f"/proc/{pids[0]}/environ", "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        address = env.get(b"WEBKIT_INSPECTOR_SERVER")
        check(address, "the app was started without an automation server")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": self.browser_name,
            "unhandledPromptBehavior": "ignore",
            "webkitgtk:browserOptions": {"targetAddress": address.decode()},
        }}}
        # The driver may still count the lost session as active until it is
        # ended.
        try:
            self._request("DELETE", self._session_path(""))
        except (HarnessError, OSError):
            pass
        self.session = None
        self.session = wait_until(lambda: self._try_session(caps), what="a new session on the running app")

    def _try_session(self, caps):
        try:
            return self._request("POST", "/session", caps)["sessionId"]
        except HarnessError as e:
            print(f"no session yet: {e}", file=sys.stderr)
            return None

    def _stop(self):
        if self.session:
            try:
                self._request("DELETE", self._session_path(""))
            except Exception:
                pass
            self.session = None
        if self.driver:
            end_process(self.driver, 15)
        if self.driver_log:
            self.driver_log.close()
            self.driver_log = None

    def _instance_gone(self):
        """True once no process holds the single-instance lock of this HOME."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "quillmoor-app.lock")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def restart(self):
        """Closes the window, waits until the app has ended, and starts it
        again with the same HOME, display and environment."""
        self._stop()
        wait_until(self._instance_gone, what="the app to end")
        self._start()

    # -- WebDriver wire
    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=5) as r:
                return json.load(r).get("value", {}).get("ready", True)
        except (OSError, ValueError):
            if self.driver.poll() is not None:
                raise HarnessError("WebKitWebDriver ended at start")
            return False

    def _request(self, method, path, body=None):
        return _json_request(self.base + path, method, body, f"{method} {path}", self.call_seconds).get("value")

    def _session_path(self, tail):
        return f"/session/{self.session}{tail}"

    # -- page access
    def run(self, script, *args):
        return self._request("POST", self._session_path("/execute/sync"), {"script": script, "args": list(args)})

    def reload(self):
        """Loads the page again and waits for the new one; a script run just
        after a reload started by the page itself may meet the old one
        unloading ("no such frame")."""
        self._request("POST", self._session_path("/refresh"), {})

    def run_async(self, script, *args):
        return self._request("POST", self._session_path("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        outcome = self.run_async(
            "var done = arguments[arguments.length - 1];"
            "window.__SHELL__.invoke(arguments[0], arguments[1]).then("
            "  function (v) { done({ok: true, value: v}); },"
            "  function (e) { done({ok: false, error: e}); });",
            name, {} if args is None else args)
        if outcome is None:
            # WebDriver ends a script with no value when a box opens meanwhile.
            raise BoxOpen(f"a box opened while {name} was called")
        if not outcome["ok"]:
            raise Rejected(outcome["error"])
        return outcome["value"]

    def wait_for(self, script, seconds=STEP_SECONDS, what=None, args=()):
        return wait_until(lambda: self.run(script, *args), seconds, what or script)

    def url(self):
        return self._request("GET", self._session_path("/url"))

    def text(self, css):
        return self.run("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def box(self, css):
        return self.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        " return [r.left, r.top, r.right, r.bottom];", css)

    # -- user input through WebDriver: the element must be shown and enabled,
    # so these wait (bounded) while the page is still painting it.
    def _element(self, css):
        found = self._request("POST", self._session_path("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def _on_element(self, css, tail, body, what):
        def attempt():
            try:
                self._request("POST", self._session_path(f"/element/{self._element(css)}{tail}"), body)
                return True
            except HarnessError as e:
                if any(s in str(e) for s in ("no such element", "not interactable", "stale element",
                                             "element click intercepted", "invalid element state")):
                    return False
                raise
        wait_until(attempt, what=f"{what} {css}")

    def click(self, css):
        """A real click on the first element matching `css`, as a user makes it."""
        self._on_element(css, "/click", {}, "a click on")

    def type(self, css, text):
        self._on_element(css, "/value", {"text": text}, "typing into")

    def clear(self, css):
        self._on_element(css, "/clear", {}, "clearing")

    def drag(self, start, end, steps=8):
        """Presses the mouse at `start` (x, y in CSS pixels of the view), moves
        it to `end` in `steps` moves and releases it there."""
        moves = [{"type": "pointerMove", "origin": "viewport", "duration": 0,
                  "x": round(start[0]), "y": round(start[1])},
                 {"type": "pointerDown", "button": 0}]
        for i in range(1, steps + 1):
            moves.append({"type": "pointerMove", "origin": "viewport", "duration": 20,
                          "x": round(start[0] + (end[0] - start[0]) * i / steps),
                          "y": round(start[1] + (end[1] - start[1]) * i / steps)})
        moves.append({"type": "pointerUp", "button": 0})
        self._request("POST", self._session_path("/actions"), {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": moves}]})
        self._request("DELETE", self._session_path("/actions"))

    def keys(self, *presses):
        """Real key presses on whatever has the focus, one after another: a
        name of `KEYS` ("Tab", "Escape", "Right", …), "Shift+" before one of
        them, or a single character."""
        actions = []
        for press in presses:
            held = ["\ue008"] if press.startswith("Shift+") else []
            name = press[len("Shift+"):] if held else press
            key = KEYS.get(name, name)
            actions += [{"type": "keyDown", "value": k} for k in held + [key]]
            actions += [{"type": "keyUp", "value": k} for k in [key] + held]
        self._request("POST", self._session_path("/actions"), {"actions": [
            {"type": "key", "id": "keyboard", "actions": actions}]})
        self._request("DELETE", self._session_path("/actions"))

    def focused(self):
        """The element that has the keyboard focus, described: its id,
        classes, text and whether it lies inside `css` (see `focus_in`)."""
        return self.run("const e = document.activeElement;"
                        " return e && e !== document.body ? {id: e.id, cls: e.className,"
                        " text: (e.textContent || '').trim().slice(0, 40), tag: e.tagName} : null;")

    def focus_in(self, css):
        """Whether the keyboard focus lies on or inside the element `css`."""
        return self.run("const c = document.querySelector(arguments[0]), e = document.activeElement;"
                        " return !!c && !!e && e !== document.body && c.contains(e);", css)

    # -- the page's boxes: desktop dialogs, not WebDriver alerts
    def _dialog_screen(self):
        if self._dialogs is None:
            self._dialogs = Dialogs(self.display.name)
        return self._dialogs

    def dialog(self):
        found = self._dialog_screen().open()
        return found[1] if found else None

    def alert_text(self):
        d = self.dialog()
        if d is None:
            return None
        return d["text"] + ("\n\n" + d["detail"] if d["detail"] else "")

    def press_in_dialog(self, *keys):
        """Real key presses on the open box; waits until it has gone when the
        last key answers it."""
        found = self._dialog_screen().open()
        check(found is not None, "no box is open")
        window, _ = found
        self._dialog_screen().press(window, *keys)

    def answer_alert(self, accept=True):
        """OK (Tab from the default Cancel to OK, then Return) or Cancel
        (Escape); waits until the box has gone."""
        d = self.dialog()
        check(d is not None, "no box is open")
        keys = ("Escape",) if not accept else ("Tab", "Return") if d["default"] != "OK" else ("Return",)
        self.press_in_dialog(*keys)
        wait_until(lambda: self.dialog() is None, what="the box to go")

    def answering(self, fn, accept):
        """fn() on a thread of its own while every box that opens meanwhile
        is answered with accept(dialog) (True: OK); answers fn's value."""
        outcome = {}

        def work():
            try:
                outcome["value"] = fn()
            except BaseException as e:  # handed to the caller below
                outcome["error"] = e
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        while worker.is_alive():
            d = self.dialog()
            if d is not None:
                self.answer_alert(accept(d))
            worker.join(0.1)
        if "error" in outcome:
            raise outcome["error"]
        return outcome.get("value")

    def run_started(self, started):
        """`started()`, for a wait after Start. On a machine short of disk
        where clips are made the page first asks "Start anyway?"; the test
        clips need little, so the answer is yes, as a user who knows the batch
        is small would give it. Any other box fails the wait."""
        def space_warning(d):
            text = d["text"] + "\n\n" + d["detail"]
            check(SPACE_WARNING in text and text.endswith("Start anyway?"), f"an unexpected box is open: {text!r}")
            print(f"short of disk space; answered yes to {text!r}", file=sys.stderr)
            return True
        return self.answering(started, space_warning)

    def screenshot(self, name="screenshot.png"):
        """A PNG of the web view as the screen shows it, read from this run's
        X server once the page has painted its last change: once three grabs,
        each two painted frames after the one before, show the same pixels (a
        composited view on a loaded machine reaches the screen some frames
        after the page painted), or after SETTLE_GRABS grabs for a page that
        keeps moving. (The window starts without compositing, and
        WebKitWebDriver's own screenshot, a snapshot of the view, never
        answers then.)"""
        shots, same = [], 0
        while len(shots) < SETTLE_GRABS and same < 2:
            box = self.run_async(VIEW_ON_SCREEN)
            shot = (box, grab_screen(self.display.name, box))
            same = same + 1 if shots and shots[-1][0] == box and shots[-1][1].tobytes() == shot[1].tobytes() else 0
            shots.append(shot)
        path = os.path.join(self.out, name)
        shots[-1][1].save(path)
        return path

    def screenshot_until(self, name, judge, seconds=STEP_SECONDS):
        """Takes the screenshot again until `judge(width, height, rows)`
        answers a truthy value, and answers that: a loaded machine may hand
        over a picture painted before the page's last change."""
        def attempt():
            return judge(*png_pixels(self.screenshot(name)))
        return wait_until(attempt, seconds, f"the screenshot {name} to show the expected picture")

    def program_pids(self):
        """The living processes of this run's program (found by its HOME)."""
        name = os.path.basename(self.binary)[:15].encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/comm", "rb") as f:
                    if f.read().strip() != name:
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"HOME={self.home}".encode() in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def program_running(self):
        return bool(self.program_pids())

    def _report_failed_start(self):
        """Says why no session came: the program ended before its window
        reached the driver (the driver's log holds what it printed), or it
        still runs without getting there (every thread's stack, by gdb)."""
        pids = self.program_pids()
        if not pids:
            print(f"the program {self.binary} is not running: it ended before its window reached the driver",
                  file=sys.stderr)
        for pid in pids:
            print(f"the program runs (pid {pid}) but its window never reached the driver; its threads:",
                  file=sys.stderr)
            try:
                stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                        capture_output=True, text=True, timeout=120).stdout
                print(stacks[-20000:], file=sys.stderr)
            except (OSError, subprocess.TimeoutExpired) as e:
                print(f"(no stacks: {e})", file=sys.stderr)
        if self.driver_log:
            self.driver_log.flush()
            with open(self.driver_log.name, "rb") as f:
                print("driver log:\n" + f.read()[-8000:].decode(errors="replace"), file=sys.stderr)

    def close(self):
        self._stop()
        if self._dialogs is not None:
            self._dialogs.close()
        self.display.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def png_pixels(path):
    """(width, height, rows of RGB triples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "screenshot is not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour in (2, 6), f"unexpected PNG format {depth}/{colour}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                cur[i] = (cur[i] + a) & 255
            elif kind == 2:
                cur[i] = (cur[i] + b) & 255
            elif kind == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(cur[x * channels:x * channels + 3]) for x in range(width)])
        prev = cur
    return width, height, rows


def mean_luma(path, box=None):
    """The mean brightness (0–255) of a PNG, or of the part of it inside
    `box` ([left, top, right, bottom] in pixels)."""
    width, height, rows = png_pixels(path)
    left, top, right, bottom = [int(round(v)) for v in (box or [0, 0, width, height])]
    luma = [(r * 299 + g * 587 + b * 114) // 1000
            for row in rows[max(top, 0):min(bottom, height)] for (r, g, b) in row[max(left, 0):min(right, width)]]
    check(luma, f"box {box} lies outside the {width}×{height} picture")
    return sum(luma) / len(luma)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def rejection(app, name, args=None):
    """The error value of an invoke that must be rejected; fails when it resolves."""
    try:
        value = app.invoke(name, args or {})
    except Rejected as rejected:
        return rejected.error
    raise AssertionError(f"{name} resolved with {value!r}")


# The face photograph of the facecam clip (Debian's python3-skimage).
FACE_PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def _facecam_sizes(width):
    height = width * 9 // 16
    return height, height * 5 // 9, width // 64  # frame height, photo side, margin


def face_inset(width=960):
    """Where the photograph sits in a facecam clip `width` wide: [x, y, w, h]
    as fractions of the frame (about x 0.672 … 0.984, y 0.417 … 0.972)."""
    height, side, margin = _facecam_sizes(width)
    return [(width - side - margin) / width, (height - side - margin) / height, side / width, side / height]


def make_facecam_clip(path, seconds=6, width=960):
    """A moving test pattern `width` wide at 16:9 and 25 frames per second
    with the face photograph inset in the bottom right corner (`face_inset`),
    as the C++ tests make it; at the light copy's own width by default, so
    the copy keeps the face findable. Answers the absolute path."""
    height, side, margin = _facecam_sizes(width)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin",
                    "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=25:duration={seconds}",
                    "-loop", "1", "-i", FACE_PHOTO, "-filter_complex",
                    f"[1:v]scale={side}:{side}[f];[0:v][f]overlay=W-w-{margin}:H-h-{margin}:shortest=1,format=yuv420p",
                    "-c:v", "libx264", "-preset", "ultrafast", os.path.abspath(path)],
                   check=True, timeout=300)
    return os.path.abspath(path)


# Setup builds the sidecar's Python environment; minutes on a loaded machine.
SETUP_SECONDS = 480


def setup_ready(app):
    """Runs the real setup on the default data root through the backend's
    own commands and waits until it reports "Ready"; answers the root."""
    root = app.invoke("boot", {})["setup"]["root"]
    app.invoke("setup_start", {"root": root})

    def finished():
        progress = app.invoke("setup_progress", {})
        check(progress["error"] is None, f"setup failed: {progress!r}")
        return progress["done"] and not progress["running"] and progress["step"] == "Ready"
    wait_until(finished, SETUP_SECONDS, "setup to finish")
    return root


MAIN_SCREEN = "return !document.getElementById('main').classList.contains('hidden') && typeof FR === 'object'"


def to_main_screen(app, **changes):
    """Marks the onboarding done (and sets `changes`) with the page's own
    settings command and reloads the page, which then opens on its main
    screen."""
    settings = app.invoke("boot", {})["settings"]
    settings["onboarded"] = True
    settings.update(changes)
    app.invoke("save_settings", {"settings": settings})
    app.reload()
    app.wait_for("return document.readyState === 'complete' && !!window.__SHELL__ && (function () {"
                 + MAIN_SCREEN + "})()", what="the main screen")


class FakePeers:
    """quillmoor-fake-peers from the build folder: the loopback sign-in service
    and portal with a test-only CA. `.service`, `.project`, `.portal`,
    `.control` and `.ca` are what the program printed; it stops with `close()`
    or when this process ends (its standard input closes)."""

    def __init__(self, build_dir):
        self.proc = subprocess.Popen([os.path.join(os.path.abspath(build_dir), "quillmoor-fake-peers")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(STEP_SECONDS)
        if not line or not line[0]:
            self.close()
            raise HarnessError("quillmoor-fake-peers did not start")
        ready = json.loads(line[0])
        self.service, self.project, self.portal = ready["service"], ready["project"], ready["portal"]
        self.control, self.ca = ready["control"], ready["ca"]

    def app_env(self):
        """The switches of the quillmoor-app-test build that point it at these peers."""
        return {"QUILLMOOR_TEST_CA": self.ca, "QUILLMOOR_TEST_SIGNIN_ENDPOINT": self.service,
                "QUILLMOOR_TEST_SIGNIN_PROJECT": self.project}

    def _call(self, method, path, body=None):
        return _json_request(self.control + path, method, body, f"fake peers {method} {path}")

    def code(self, email):
        """The code last e-mailed to `email` (fails when none is waiting)."""
        return self._call("GET", "/code?" + urllib.parse.urlencode({"email": email}))["code"]

    def reply(self, body):
        """The maker answers in the thread; the next sync brings it."""
        return self._call("POST", "/reply", {"body": body})["id"]

    def offer_update(self, version):
        """The portal offers the update `version` from now on (None: none)."""
        self._call("POST", "/update", {"version": version})

    def requests(self):
        """{"service": [...], "portal": [...]}, each request as {"method", "target", "headers", "body"}."""
        return self._call("GET", "/requests")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def build_dir():
    """The build folder a scenario was started with."""
    return sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILLMOOR_BUILD_DIR", "build")


def main(scenario, env=None, args=None, binary="quillmoor-app", prepare=None):
    """Runs `scenario(app)` against a fresh app (`binary` in the build folder);
    exit status 0 on success."""
    try:
        with App(build_dir(), env=env, args=args, binary=binary, prepare=prepare) as app:
            try:
                scenario(app)
                if app.locale:
                    app.locale.check_commands()
            except BaseException:
                if not app.program_running():
                    # A crash of the program itself: its core, where the system
                    # keeps one, names the cause.
                    print(f"the program {app.binary} is no longer running: it ended during the scenario",
                          file=sys.stderr)
                try:
                    print("screenshot at failure:", app.screenshot("failure.png"), file=sys.stderr)
                except Exception:
                    pass
                raise
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
    print("ok")
