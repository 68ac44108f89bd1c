"""The caption fonts in the real window: the page declares the offered
caption font names as web fonts served by the app from the files the
shipped fontconfig mapping gives them, so each draws its own face, none the
fallback, while the app and its web view keep the user's own
FONTCONFIG_FILE (which programs the app opens inherit) untouched."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# Each offered font at the captions' weight on one canvas shown over the
# page, with its measured width and the fallback's for comparison.
DRAW = """
const done = arguments[arguments.length - 1];
const names = ['Arial Black', 'Impact', 'Segoe UI Black', 'Bahnschrift'];
const cv = document.createElement('canvas');
cv.width = 900; cv.height = 520;
cv.style.cssText = 'position:fixed;left:0;top:0;z-index:99;background:#808080';
document.body.appendChild(cv);
const ctx = cv.getContext('2d');
ctx.fillStyle = '#808080';
ctx.fillRect(0, 0, 900, 520);
ctx.fillStyle = '#ffffff';
Promise.all(names.map((n) => document.fonts.load('900 60px "' + n + '"'))).then(() => {
const out = [];
names.forEach((name, i) => {
  ctx.font = '900 60px "' + name + '", sans-serif';
  ctx.fillText('YOUR WORDS LOOK', 20, 90 + i * 110);
  const face = ctx.measureText('Your words look like this').width;
  ctx.font = '900 60px sans-serif';
  out.push({ name, face, fallback: ctx.measureText('Your words look like this').width });
});
ctx.font = '14px "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif';
const ui = ctx.measureText('Download & set up, Change').width;
ctx.font = '14px "Annapurna SIL", serif';
done({ fonts: out, ui, devanagari: ctx.measureText('Download & set up, Change').width });
}, (e) => done({ error: String(e) }));
"""

# The user's own fontconfig file: the system's configuration under another
# name, so fonts resolve as they do without it.
USER_CONF = os.path.join(tempfile.mkdtemp(prefix="quillmoor-fc-"), "user-fonts.conf")
with open(USER_CONF, "w") as f:
    f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
            '<fontconfig><include ignore_missing="yes">/etc/fonts/fonts.conf</include></fontconfig>\n')


def environments_of_run(home):
    """{pid: (program name, environment)} of every process of this run."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                pairs = [p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p]
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        env = {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}
        if env.get("HOME") == home:
            found[int(entry)] = (name, env)
    return found


def scenario(app):
    app.wait_for("return document.readyState === 'complete'")
    drawn = app.run_async(DRAW)
    check("error" not in drawn, f"the caption fonts did not load: {drawn}")
    fonts = drawn["fonts"]
    print("caption fonts in the web view:", drawn)
    widths = {round(f["face"]) for f in fonts}
    check(len(widths) == 4, f"the four caption fonts do not draw four different faces: {fonts}")
    for f in fonts:
        check(abs(f["face"] - f["fallback"]) > 10, f"{f['name']} draws the fallback face: {f}")
    # The mapping touches only the caption names: the page's own text font
    # is not the Devanagari caption face that the system's UI list names.
    check(abs(drawn["ui"] - drawn["devanagari"]) > 1, f"the page's text is drawn in a caption face: {drawn}")
    app.screenshot("caption-fonts.png")
    # The web view's processes start with the app's environment as it is
    # when the window opens (what /proc shows of the app itself is only its
    # start), so they show whether the app changed the user's own file.
    procs = environments_of_run(app.home)
    names = sorted(name for name, _ in procs.values())
    check(any(n.startswith("quillmoor-app") for n in names), f"the app process was not found: {names}")
    check(any(n.startswith("WebKitWebProces") for n in names), f"the web process was not found: {names}")
    for pid, (name, env) in procs.items():
        if name.startswith("WebKit") and name != "WebKitWebDrive":
            check(env.get("FONTCONFIG_FILE") == USER_CONF,
                  f"{name} ({pid}) has FONTCONFIG_FILE={env.get('FONTCONFIG_FILE')!r}, not the user's own")


harness.main(scenario, env={"FONTCONFIG_FILE": USER_CONF})
