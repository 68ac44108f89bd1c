"""End-to-end harness: the real quillmoor-app window driven through WebKitWebDriver.

Each scenario is one file `tests/e2e/<name>_e2e.py`; ctest finds it by that
name (label "e2e") and runs it as `python3 <file> <build dir>`. A scenario:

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
    app.wait_for(js, seconds)   polls until the script returns a truthy value
    app.url(), app.text(css)    the page's address; an element's text
    app.screenshot(name)        PNG of the view, answers its path

Scenarios that need the app without a driver (window size, second start) use
`Display`, `isolated_env` and `wait_until` directly.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

STEP_SECONDS = 60
BROWSER_NAME = "quillmoor-app"


class Rejected(Exception):
    """An invoke whose promise was rejected; `.error` holds the value unchanged."""

    def __init__(self, error):
        super().__init__(json.dumps(error))
        self.error = error


class HarnessError(Exception):
    pass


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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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


class App:
    """The app started by WebKitWebDriver with --automation, and one session on it."""

    def __init__(self, build_dir, env=None, args=None, keep=None, binary="quillmoor-app"):
        self.build_dir = os.path.abspath(build_dir)
        self.binary = os.path.join(self.build_dir, binary)
        self.home = tempfile.mkdtemp(prefix="quillmoor-e2e-")
        self.out = keep or os.path.join(self.build_dir, "e2e-out", os.path.basename(self.home))
        os.makedirs(self.out, exist_ok=True)
        self.display = Display()
        self.env = isolated_env(self.home, env)
        self.env["DISPLAY"] = self.display.name
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.driver_log = open(os.path.join(self.out, "driver.log"), "wb")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.session = None
        try:
            wait_until(self._driver_ready, what="WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": BROWSER_NAME,
                "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"] + list(args or [])},
            }}}
            reply = self._request("POST", "/session", caps)
            self.session = reply["sessionId"]
            self.wait_for("return location.href.startsWith('app://localhost/') && "
                          "document.readyState === 'complete' && !!window.__SHELL__", what="the page")
        except BaseException:
            self.close()
            raise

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
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=STEP_SECONDS) as r:
                payload = json.load(r)
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise HarnessError(f"{method} {path}: HTTP {e.code}: {detail}") from None
        return payload.get("value")

    def _session_path(self, tail):
        return f"/session/{self.session}{tail}"

    # -- page access
    def run(self, script, *args):
        return self._request("POST", self._session_path("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._request("POST", self._session_path("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        outcome = self.run_async(
            "var done = arguments[arguments.length - 1];"
            "window.__SHELL__.invoke(arguments[0], arguments[1]).then("
            "  function (v) { done({ok: true, value: v}); },"
            "  function (e) { done({ok: false, error: e}); });",
            name, {} if args is None else args)
        if not outcome["ok"]:
            raise Rejected(outcome["error"])
        return outcome["value"]

    def wait_for(self, script, seconds=STEP_SECONDS, what=None):
        return wait_until(lambda: self.run(script), seconds, what or script)

    def url(self):
        return self._request("GET", self._session_path("/url"))

    def text(self, css):
        return self.run("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def screenshot(self, name="screenshot.png"):
        png = base64.b64decode(self._request("GET", self._session_path("/screenshot")))
        path = os.path.join(self.out, name)
        with open(path, "wb") as f:
            f.write(png)
        return path

    def close(self):
        if self.session:
            try:
                self._request("DELETE", self._session_path(""))
            except Exception:
                pass
            self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(15)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.driver_log.close()
        self.display.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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


def main(scenario, env=None, args=None, binary="quillmoor-app"):
    """Runs `scenario(app)` against a fresh app (`binary` in the build folder);
    exit status 0 on success."""
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILLMOOR_BUILD_DIR", "build")
    try:
        with App(build_dir, env=env, args=args, binary=binary) as app:
            try:
                scenario(app)
            except BaseException:
                try:
                    print("screenshot at failure:", app.screenshot("failure.png"), file=sys.stderr)
                except Exception:
                    pass
                raise
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
    print("ok")
