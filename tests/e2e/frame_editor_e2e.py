"""The frame editor in the real window with the real backend, on the facecam
clip: it opens with the automatic boxes around the face inset, a moved box is
saved by the page and comes back after a restart, "Exact preview" shows the
rendered 1080×1920 still, and the screenshots show a blurred surround around
the camera.

The steps are plain functions over a running `harness.App`, so other
scenarios import them:

    import frame_editor_e2e as fe
    e = fe.open_frame_editor(app)        # the "Frame" button, picking the clip when asked
    fe.check_auto_boxes(app, e)
    saved = fe.move_and_save_box(app, "game")
    saved = fe.snap_camera_box(app)      # a corner dragged near the webcam's edge
    fe.check_saved_boxes(app, saved)     # e.g. after app.restart()
    still = fe.exact_preview(app)
    fe.check_blurred_surround(app, "name.png", still=still["path"])
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# Making the light copy and finding the face run ffmpeg and the sidecar.
EDITOR_SECONDS = 240
# One exact frame: a probe, an excerpt and one render.
PREVIEW_SECONDS = 300
# How far the automatic camera box may reach past the inset's sides, as a
# fraction of the frame.
EDGE_TOLERANCE = 0.03
# The automatic camera window's pixel aspect (the engine's default portrait).
PORTRAIT = 0.72

EDITOR = """
const v = document.getElementById('fr-video');
const msg = document.getElementById('fr-msg');
return {
  sheet: !document.getElementById('frame-sheet').classList.contains('hidden'),
  msg: msg.classList.contains('hidden') ? null : msg.textContent,
  buttons: [...msg.querySelectorAll('button, a')].map(b => b.textContent),
  boxes: FR.boxes, clip: FR.clip, proxy: FR.proxy, vw: FR.vw, vh: FR.vh, auto: FR.auto, scene: FR.scene,
  mode: document.getElementById('fr-mode').textContent,
  video: v.readyState, playing: !v.paused, live: !!FR.raf,
  tag: document.getElementById('fr-tag').textContent,
  shown: ['cam', 'game'].map(k => !document.querySelector('#fr-stage .fr-box.' + k).classList.contains('hidden')),
};
"""

RECT = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return [r.left, r.top, r.width, r.height];
"""


def editor(app):
    """What the editor holds and shows now."""
    return app.run(EDITOR)


def settings_file(app):
    return os.path.join(app.home, "config", "com.quillmoor.app", "settings.json")


def saved_settings(app):
    with open(settings_file(app), encoding="utf-8") as f:
        return json.load(f)


MAIN_FRAME_BUTTON = "#main button[onclick='openFrameSheet()']"


def open_frame_editor(app, scene="facecam", button=MAIN_FRAME_BUTTON):
    """Opens the frame sheet with a "Frame" button (the main screen's by
    default); when the editor has no clip for the scene it picks one with
    "Pick one…" (the picker answers $QUILLMOOR_TEST_PICK). Waits until the
    boxes are in place over the playing copy and the live output draws;
    answers `editor` with "picked" telling whether a clip was picked."""
    app.click(button)
    app.wait_for("return !document.getElementById('frame-sheet').classList.contains('hidden')", what="the frame sheet")

    picked = []

    def settled():
        e = editor(app)
        if e["msg"] and "Pick one…" in e["buttons"]:
            # The picker answers once; the overlay may still show while it does.
            if not picked and app.run("const b = [...document.querySelectorAll('#fr-msg button')]"
                                      ".find(b => b.textContent === 'Pick one…'); if (b) b.click(); return !!b;"):
                picked.append(True)
            return False
        check(not e["msg"] or e["msg"] in ("Preparing clip…", "Finding your cam…"), f"the editor says {e['msg']!r}")
        return e if e["msg"] is None and e["boxes"]["game"] and e["video"] >= 2 and e["live"] else False
    e = harness.wait_until(settled, EDITOR_SECONDS, "the frame editor to open")
    e["picked"] = bool(picked)
    check(e["scene"] == scene, f"the editor frames {e['scene']!r}")
    check(e["tag"] == "Live", f"the output tag reads {e['tag']!r}")
    check(e["shown"] == [scene == "facecam", True], f"box elements shown {e['shown']}")
    return e


def _pixel_aspect(box, e):
    return box[2] * e["vw"] / (box[3] * e["vh"])


def _overlap(a, b):
    """The share of box a's area that lies inside box b."""
    w = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    h = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    return w * h / (a[2] * a[3])


def check_auto_boxes(app, e, inset=None):
    """The editor's boxes are where automatic framing puts them: the camera
    box on the face inset, cut to the inset's frame, and beside it a
    gameplay box at the gameplay panel's shape that keeps clear of the
    camera."""
    inset = inset or harness.face_inset(e["vw"])
    check(e["auto"] and e["auto"]["layout"] == "cam_game_split" and e["auto"]["scene"] == "cam_game_split",
          f"automatic framing answered {e['auto']!r}")
    check(e["mode"] == "Auto · per clip", f"the mode line reads {e['mode']!r}")
    cam, game = e["boxes"]["cam"], e["boxes"]["game"]
    check(cam == e["auto"]["cam"], f"camera box {cam} is not the planner's {e['auto']['cam']}")
    centre = (cam[0] + cam[2] / 2, cam[1] + cam[3] / 2)
    check(inset[0] < centre[0] < inset[0] + inset[2] and inset[1] < centre[1] < inset[1] + inset[3],
          f"camera box {cam} is not centred on the inset {inset}")
    check(cam[0] >= inset[0] - EDGE_TOLERANCE and cam[0] + cam[2] <= inset[0] + inset[2] + EDGE_TOLERANCE,
          f"camera box {cam} is wider than the inset {inset}")
    check(_overlap(cam, inset) >= 0.75, f"camera box {cam} lies mostly off the inset {inset}")
    # The inset has a frame of its own, so the camera box is that frame's
    # picture: nearly all of the webcam and little of the game (the inset has
    # no line of its own on the side along the picture's edge, so the box may
    # reach that edge across the margin).
    check(_overlap(inset, cam) >= 0.95, f"camera box {cam} leaves out part of the webcam {inset}")
    check(_overlap(cam, inset) >= 0.90, f"camera box {cam} carries gameplay beside the webcam {inset}")
    geo = app.run("return GEO;")
    panel = geo["out_w"] / (geo["out_h"] * (1 - geo["cam_fraction"]))
    check(abs(_pixel_aspect(game, e) / panel - 1) < 1e-6, f"gameplay box {game} is not at the panel's shape {panel}")
    check(all(0 <= v <= 1 for v in game) and game[0] + game[2] <= 1 + 1e-9 and game[1] + game[3] <= 1 + 1e-9,
          f"gameplay box {game} leaves the frame")
    check(game[0] + game[2] <= cam[0] + 1e-9 or game[0] >= cam[0] + cam[2] - 1e-9,
          f"gameplay box {game} overlaps the camera box {cam}")
    # The boxes lie over the clip where their numbers say.
    stage = app.run(RECT, "#fr-stage")
    for which, box in (("cam", cam), ("game", game)):
        r = app.run(RECT, f"#fr-stage .fr-box.{which}")
        want = [stage[0] + box[0] * stage[2], stage[1] + box[1] * stage[3], box[2] * stage[2], box[3] * stage[3]]
        check(all(abs(a - b) <= 2 for a, b in zip(r, want)), f"the {which} box shows at {r}, not {want}")


def _grab_point(app, which):
    """A point of the view inside the box element's body that the box itself
    receives (not a handle, not the other box)."""
    r = app.run(RECT, f"#fr-stage .fr-box.{which}")
    for fx, fy in ((0.5, 0.5), (0.3, 0.3), (0.3, 0.7), (0.7, 0.3), (0.7, 0.7)):
        x, y = round(r[0] + r[2] * fx), round(r[1] + r[3] * fy)
        hit = app.run("const n = document.elementFromPoint(arguments[0], arguments[1]);"
                      "const b = n && n.closest('.fr-box'); return b && !n.dataset.h ? b.dataset.box : null;", x, y)
        if hit == which:
            return x, y
    raise AssertionError(f"no point of the {which} box at {r} can be grabbed")


def move_and_save_box(app, which="game", travel=0.08):
    """Drags the box by `travel` of the stage's width (to the side with room)
    with a real mouse, waits for the page's own save to settle, and checks
    the settings file holds what the editor shows. Answers the saved boxes."""
    before = editor(app)
    box = before["boxes"][which]
    stage = app.run(RECT, "#fr-stage")
    start = _grab_point(app, which)
    sign = -1 if box[0] > travel else 1
    end = (start[0] + sign * round(travel * stage[2]), start[1])
    app.drag(start, end)

    after = harness.wait_until(lambda: (lambda e: e if e["boxes"][which] != box else False)(editor(app)),
                               what=f"the {which} box to move")
    moved = after["boxes"][which]
    want_x = min(max(box[0] + (end[0] - start[0]) / stage[2], 0), 1 - box[2])
    check(abs(moved[0] - want_x) < 0.01 and moved[1:] == box[1:],
          f"the {which} box {box} dragged by {end[0] - start[0]}px became {moved}, expected x {want_x}")
    check(app.run("return FR.sel;") == which, "the dragged box is not selected")
    app.screenshot(f"moved-{which}.png")

    # The save follows the drag's end; waiting for it is the page's own wait.
    facecam = _wait_saved(app)
    e = editor(app)
    check(facecam["frame_ref"] is not None and facecam["frame_ref"]["face_rel"] is not None,
          f"no reference measured with the face: {facecam['frame_ref']!r}")
    check(e["mode"] == "Your frame · facecam clips", f"the mode line reads {e['mode']!r} after the save")
    return {"cam": facecam["cam_box"], "game": facecam["game_box"]}


def _wait_saved(app):
    """Waits for the page's running saves (its own wait) and answers the
    facecam boxes of the settings file after checking they are the editor's."""
    app.run_async("const done = arguments[arguments.length - 1]; flushSaves().then(() => done(true), done);")
    e = editor(app)
    # Rounded as the page rounds (Math.round: halves up), not to the even neighbour.
    r4 = lambda b: [math.floor(v * 10000 + 0.5) / 10000 for v in b]  # noqa: E731
    facecam = saved_settings(app)["scenes"]["facecam"]
    check(facecam["cam_box"] == r4(e["boxes"]["cam"]) and facecam["game_box"] == r4(e["boxes"]["game"]),
          f"settings file holds {facecam['cam_box']} / {facecam['game_box']}, the editor shows {e['boxes']}")
    return facecam


def snap_camera_box(app, beyond=4):
    """Drags the camera box's bottom-right handle to `beyond` pixels of the
    clip past the inset's corner; on release the backend pulls those sides
    onto the webcam's edges, the editor takes the snapped box and saves it.
    Answers the saved boxes."""
    e = editor(app)
    inset = harness.face_inset(e["vw"])
    stage = app.run(RECT, "#fr-stage")
    r = app.run(RECT, "#fr-stage .fr-box.cam")
    start = (round(r[0] + r[2]), round(r[1] + r[3]))
    hit = app.run("const n = document.elementFromPoint(arguments[0], arguments[1]);"
                  "return n && n.dataset.h && n.closest('.fr-box').dataset.box;", *start)
    check(hit == "cam", f"the camera box's corner at {start} is not its handle ({hit!r})")
    corner = ((inset[0] + inset[2]) * e["vw"] + beyond, (inset[1] + inset[3]) * e["vh"] + beyond)
    end = (stage[0] + corner[0] / e["vw"] * stage[2], stage[1] + corner[1] / e["vh"] * stage[3])
    app.drag(start, end)
    facecam = _wait_saved(app)
    cam = editor(app)["boxes"]["cam"]
    edges = ((cam[0] + cam[2]) * e["vw"], (cam[1] + cam[3]) * e["vh"])
    want = ((inset[0] + inset[2]) * e["vw"], (inset[1] + inset[3]) * e["vh"])
    print(f"camera box released at {corner}, snapped to {edges}; the webcam's corner is at {want}")
    # The light copy's lossy encoding may move the strongest line by a pixel.
    check(all(abs(a - b) <= 2 for a, b in zip(edges, want)), f"the camera box {cam} did not snap to the webcam's "
          f"edges: its corner is at {edges}, the webcam's at {want}")
    check(cam[:2] == e["boxes"]["cam"][:2], f"the pinned corner moved: {e['boxes']['cam']} became {cam}")
    return {"cam": facecam["cam_box"], "game": facecam["game_box"]}


def check_saved_boxes(app, saved):
    """The editor (opened again) shows exactly the saved boxes."""
    e = editor(app)
    check(e["boxes"] == saved, f"the editor shows {e['boxes']}, saved were {saved}")
    check(e["mode"] == "Your frame · facecam clips", f"the mode line reads {e['mode']!r}")


def screenshot_exact(app, name, still):
    """A screenshot once the exact still `still` (as `exact_preview` answers
    it) is painted in its place: the middle of the image box shows the
    still's middle colour. The image may have loaded a moment before the
    window paints it, and a loaded machine may hand over an older picture."""
    middle = subprocess.run(["ffmpeg", "-v", "error", "-i", still["path"], "-vf",
                             f"format=rgb24,crop=1:1:{still['width'] // 2}:{still['height'] // 2}", "-f", "rawvideo",
                             "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    box = app.box("#fr-exact")
    x, y = int((box[0] + box[2]) / 2), int((box[1] + box[3]) / 2)
    app.screenshot_until(name, lambda w, h, rows: all(abs(a - b) <= 40 for a, b in zip(rows[y][x][:3], middle)))


def shown_still(app):
    """The exact still once it has loaded in place of the live canvas and the
    button is free again, as {src, path, width, height}; False before."""
    still = app.run("const i = document.getElementById('fr-exact');"
                    "return !i.classList.contains('hidden') && i.complete && i.naturalWidth > 0 &&"
                    " !document.getElementById('fr-render').disabled &&"
                    " {src: i.src, width: i.naturalWidth, height: i.naturalHeight};")
    if still:
        still["path"] = urllib.parse.unquote(still["src"][len("file://"):])
    return still


def exact_preview(app):
    """Clicks "Exact preview" and waits for the rendered still to show in
    place of the live canvas; answers {src, path, width, height}."""
    app.click("#fr-render")

    def shown():
        # A failed preview says so in a box, which holds the page's script
        # until it is answered: look for one before asking the page.
        text = app.alert_text()
        if text is not None:
            raise AssertionError(f"the exact preview failed: {text!r}")
        return shown_still(app)
    still = harness.wait_until(shown, PREVIEW_SECONDS, "the exact still")
    check((still["width"], still["height"]) == (1080, 1920), f"the still is {still['width']}×{still['height']}")
    check(still["src"].startswith("file://") and "/previews/still_" in still["src"] and still["src"].endswith(".jpg"),
          f"the still comes from {still['src']!r}")
    check(os.path.isfile(still["path"]), f"no still file at {still['path']}")
    view = app.run("return {tag: document.getElementById('fr-tag').textContent,"
                   " exact: document.getElementById('fr-tag').classList.contains('exact'),"
                   " canvas: !document.getElementById('fr-canvas').classList.contains('hidden'),"
                   " seam: !document.getElementById('fr-seam').classList.contains('hidden'),"
                   " busy: !document.getElementById('fr-exact-busy').classList.contains('hidden'),"
                   " note: document.getElementById('fr-note').classList.contains('hidden') ? null :"
                   "   document.getElementById('fr-note').textContent};")
    check(view == {"tag": "Exact frame · back to live", "exact": True, "canvas": False, "seam": False, "busy": False,
                   "note": None}, f"the output view after the still: {view}")
    return still


def _edges(rows, box):
    """(largest luma step between neighbouring pixels, luma range) inside
    box = (x0, y0, x1, y1) of a screenshot. A sharp picture steps by about
    its range at an edge; a blurred one spreads the edge over many pixels."""
    x0, y0, x1, y1 = box
    luma = [[(r * 299 + g * 587 + b * 114) / 1000 for (r, g, b) in row[x0:x1]] for row in rows[y0:y1]]
    step = max(max(abs(a - b) for line in luma for a, b in zip(line, line[1:])),
               max(abs(a - b) for up, down in zip(luma, luma[1:]) for a, b in zip(up, down)))
    flat = [v for line in luma for v in line]
    return step, max(flat) - min(flat)


def _scaled_still(path, width, height):
    """The still's pixels at width × height (rows of RGB triples), scaled by
    ffmpeg as the view scales it."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf", f"scale={width}:{height}:flags=area",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True,
                         timeout=harness.STEP_SECONDS).stdout
    check(len(raw) == width * height * 3, f"ffmpeg gave {len(raw)} bytes for {width}×{height}")
    return [[tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)] for y in range(height)]


def check_blurred_surround(app, name, cam=None, still=None):
    """Screenshots the output view (the live canvas, or with `still` the
    exact still's file, which the screenshot must then show) and checks the
    camera band's surround: the camera shows whole at the band's height, the
    sides of the band show the gameplay blurred: their largest step between
    neighbouring pixels is small beside the sharp gameplay panel's, and
    small beside their own range where they hold clear content. Answers the
    measures."""
    e = editor(app)
    cam = cam or e["boxes"]["cam"]
    geo = app.run("return GEO;")
    x, y, w, h = app.run(RECT, ".fr-out")
    inner = app.run("return [innerWidth, innerHeight];")
    band = h * geo["cam_fraction"]
    side = (w - band * _pixel_aspect(cam, e)) / 2
    pad = 4
    check(side - 2 * pad >= 8, f"the camera {cam} leaves no surround to measure beside it")
    sides = [(round(x + pad), round(y + pad), round(x + side - pad), round(y + band - pad)),
             (round(x + w - side + pad), round(y + pad), round(x + w - pad), round(y + band - pad))]
    panel = (round(x + pad), round(y + band + pad), round(x + w - pad), round(y + h - pad))
    frame = (round(x) + pad, round(y) + pad, round(x + w) - pad, round(y + h) - pad)
    expected = None
    if still:
        full = _scaled_still(still, round(w), round(h))
        expected = [row[pad:round(w) - pad] for row in full[pad:round(h) - pad]]

    def judge(width, height, rows):
        check(abs(width - inner[0]) <= 1 and abs(height - inner[1]) <= 1, f"screenshot {width}×{height}, view {inner}")
        m = {"sharp": _edges(rows, panel), "soft": [_edges(rows, box) for box in sides]}
        if expected is not None:
            shown = [row[frame[0]:frame[2]] for row in rows[frame[1]:frame[3]]]
            diffs = [abs(a - b) for got, want in zip(shown, expected) for p, q in zip(got, want) for a, b in zip(p, q)]
            m["still_diff"] = sum(diffs) / len(diffs)
        print(f"{name}: {m}")
        # A camera cut to the webcam's own frame leaves narrow strips of
        # blurred surround beside it: little range, but never a flat fill.
        shows = m["sharp"][1] > 60 and any(s[1] > 10 for s in m["soft"])
        return m if shows and m.get("still_diff", 0) < 16 else False

    m = app.screenshot_until(name, judge)
    sharp, soft = m["sharp"], m["soft"]
    check(sharp[0] > 0.5 * sharp[1], f"the gameplay panel {panel} is not sharp: {sharp}")
    # A sharp surround steps by about its range (150 and more here); the
    # live view's blur (drawn small and scaled up where the canvas has no
    # filter) leaves smooth slopes of up to ~23 a pixel over a bright edge,
    # beside a gameplay step that varies from frame to frame (144 to 155).
    for step, spread in soft:
        check(step < 0.2 * sharp[0] and (spread <= 60 or step < 0.35 * spread),
              f"the surround is not blurred: a step of {step:.0f} in a range of {spread:.0f}, "
              f"the gameplay's {sharp[0]:.0f}")
    return m


def scenario(app):
    clip = app.env["QUILLMOOR_TEST_PICK"]
    began = time.monotonic()

    def reached(what):
        print(f"{time.monotonic() - began:6.1f}s {what}")

    harness.setup_ready(app)
    harness.to_main_screen(app)
    reached("setup ready, main screen")

    e = open_frame_editor(app)
    reached("editor open")
    app.screenshot("editor-auto.png")
    check(e["picked"], "the editor had a clip before one was picked")
    check(e["clip"] == clip, f"the editor frames {e['clip']!r}")
    check_auto_boxes(app, e)
    check_blurred_surround(app, "live-surround.png")

    move_and_save_box(app, "game")
    check(saved_settings(app)["scenes"]["facecam"]["sample_clip"] == clip, "the picked clip was not kept")
    saved = snap_camera_box(app)
    reached("boxes moved, snapped and saved")

    # A new window on the same HOME: the editor opens on the kept clip with
    # the saved boxes, without asking for a clip.
    app.restart()
    app.wait_for(harness.MAIN_SCREEN, what="the main screen after the restart")
    check(not open_frame_editor(app)["picked"], "the editor asked for a clip again after the restart")
    check_saved_boxes(app, saved)
    app.screenshot("editor-restored.png")
    reached("restarted with the saved boxes")

    still = exact_preview(app)
    reached("exact still shown")
    check_blurred_surround(app, "exact-surround.png", saved["cam"], still["path"])


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-e2e-clips-")
    try:
        harness.main(scenario, env={"QUILLMOOR_TEST_PICK": harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
