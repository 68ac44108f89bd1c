"""The frame editor after the seam gave the camera its largest share: "Auto"
proposes a gameplay box beside the camera box, never over it (the face would
show twice), at the wide panel's shape. On the way the editor is looked at
as a user sees it: the boxes' corner handles show whole at the clip's edge,
the exact preview's progress lies over the seam, and the exact tag stays on
one line."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402
import frame_editor_e2e as fe  # noqa: E402


def scenario(app):
    harness.setup_ready(app)
    harness.to_main_screen(app)
    e = fe.open_frame_editor(app)
    app.screenshot("editor-open.png")

    # The seam dragged to the bottom stops at 0.65 of the output's height.
    seam = app.box("#fr-seam i")
    out = app.box(".fr-out")
    x = (seam[0] + seam[2]) / 2
    app.drag((x, (seam[1] + seam[3]) / 2), (x, out[3] - 4))
    app.wait_for("return GEO.cam_fraction === 0.65", what="the seam at 0.65")
    app.click("#fr-auto")
    app.wait_for("return S.scenes.facecam.split_fraction === 0.65 && document.getElementById('fr-mode').textContent"
                 " === 'Auto · per clip'", what="Auto")
    # Auto asks the planner again; wait until the boxes have its answer for 0.65.
    lock = app.run("return lockAspect('game');")
    e = harness.wait_until(lambda: (lambda v: v if v["boxes"]["game"] and abs(
        v["boxes"]["game"][2] * v["vw"] / (v["boxes"]["game"][3] * v["vh"]) / lock - 1) < 1e-6 else False)(fe.editor(app)),
        what="the gameplay box at the 0.65 panel's shape")
    app.screenshot("auto-065.png")
    cam, game = e["boxes"]["cam"], e["boxes"]["game"]
    print("camera box", cam, "gameplay box", game)
    check(game[0] + game[2] <= cam[0] + 1e-9 or game[0] >= cam[0] + cam[2] - 1e-9,
          f"the gameplay box {game} lies over the camera box {cam}")
    check(all(v >= 0 for v in game) and game[0] + game[2] <= 1 + 1e-9 and game[1] + game[3] <= 1 + 1e-9,
          f"the gameplay box {game} leaves the frame")

    # Handles that reach past the clip's edge show whole: the pointer finds
    # them on their part outside the stage.
    stage = app.box("#fr-stage")
    outside = 0
    for which in ("cam", "game"):
        for h in ("nw", "ne", "sw", "se"):
            r = app.box(f"#fr-stage .fr-box.{which} i[data-h='{h}']")
            px = r[0] + 1 if r[0] < stage[0] else r[2] - 1 if r[2] > stage[2] else None
            py = r[1] + 1 if r[1] < stage[1] else r[3] - 1 if r[3] > stage[3] else None
            if px is None and py is None:
                continue
            outside += 1
            point = (px if px is not None else (r[0] + r[2]) / 2, py if py is not None else (r[1] + r[3]) / 2)
            hit = app.run("const n = document.elementFromPoint(arguments[0], arguments[1]);"
                          "return n && n.dataset.h && n.closest('.fr-box').dataset.box + ' ' + n.dataset.h;", *point)
            check(hit == f"{which} {h}", f"the {which} box's {h} handle at {r} is cut: {point} hits {hit!r}")
    check(outside > 0, "no handle reaches the clip's edge to look at")

    app.click("#fr-render")
    app.wait_for("return !document.getElementById('fr-exact-busy').classList.contains('hidden')",
                 what="the exact preview's progress")
    grip = app.box("#fr-seam i")
    under = app.run("const n = document.elementFromPoint(arguments[0], arguments[1]);"
                    "return !!n && !!n.closest('#fr-exact-busy');", (grip[0] + grip[2]) / 2, (grip[1] + grip[3]) / 2)
    app.screenshot("exact-busy.png")
    check(under, "the seam lies over the exact preview's progress")
    still = harness.wait_until(lambda: fe.shown_still(app), fe.PREVIEW_SECONDS, "the exact still")
    fe.screenshot_exact(app, "exact.png", still)
    tag = app.run("const n = document.getElementById('fr-tag'); return [n.textContent, n.getClientRects().length];")
    check(tag == ["Exact frame · back to live", 1], f"the exact tag reads {tag}")


if __name__ == "__main__":
    clips = tempfile.mkdtemp(prefix="quillmoor-e2e-clips-")
    try:
        harness.main(scenario, env={"QUILLMOOR_TEST_PICK": harness.make_facecam_clip(os.path.join(clips, "facecam.mp4"))})
    finally:
        shutil.rmtree(clips, ignore_errors=True)
