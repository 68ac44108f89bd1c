"""What the real window shows at its small sizes: at 940×680 no control's
text is cut on the main screen or the look step, the replay-folder field
shows the end of a long path and the whole path on hover, unchecked check
boxes have a visible edge on the dark page, the bright Start button does not
glow through a sheet opened over it, and at 1024×700 the look step's
Back / Preview / Finish buttons are in view without scrolling."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# Visible controls whose text does not fit them: a button or tag whose
# content is wider than its box or wraps onto a second line, a select whose
# chosen option is wider than the room beside its arrow.
CUT = """
const out = [];
const ctx = document.createElement('canvas').getContext('2d');
const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
for (const n of document.querySelectorAll('button, select, .chip, .fr-tag, label.check, .scene-opts')) {
  if (!shown(n)) continue;
  const cs = getComputedStyle(n);
  const name = (n.id ? '#' + n.id : n.tagName.toLowerCase() + '.' + n.className) + ' ' + JSON.stringify(n.textContent.trim().slice(0, 30));
  if (n.tagName === 'SELECT') {
    ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    const text = n.options[n.selectedIndex].text;
    const room = n.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const need = ctx.measureText(text).width;
    if (need > room + 0.5) out.push(name + ' needs ' + need.toFixed(1) + ' px, has ' + room.toFixed(1));
  } else if (n.scrollWidth > n.clientWidth + 1) {
    out.push(name + ' is ' + n.scrollWidth + ' px wide in ' + n.clientWidth);
  } else if (cs.whiteSpace !== 'nowrap' && n.getClientRects().length > 1) {
    out.push(name + ' wraps');
  }
}
return out;
"""

FIELD = """
const n = document.querySelector(arguments[0]);
return { value: n.value, title: n.title, left: n.scrollLeft, width: n.clientWidth, scroll: n.scrollWidth };
"""


def resize(app, width, height):
    app._request("POST", app._session_path("/window/rect"), {"width": width, "height": height})
    app.wait_for(f"return innerWidth <= {width} && innerHeight <= {height}", what=f"the window at {width}×{height}")


def check_box_edge(app, css, shot):
    """The unchecked box's outline is clearly lighter than the page around it."""
    left, top, right, bottom = [round(v) for v in app.box(css)]
    check(not app.run("return document.querySelector(arguments[0]).checked;", css), f"{css} is checked")
    width, height, rows = harness.png_pixels(shot)
    luma = lambda p: (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000  # noqa: E731
    ring = [rows[y][x] for y in range(top, bottom) for x in range(left, right)
            if y in (top, top + 1, bottom - 2, bottom - 1) or x in (left, left + 1, right - 2, right - 1)]
    outside = [rows[y][left - 6] for y in range(top, bottom)]
    edge, page = max(luma(p) for p in ring), max(luma(p) for p in outside)
    print(f"{css}: brightest edge pixel {edge:.0f}, page beside it {page:.0f}")
    check(edge >= page + 60, f"the unchecked box {css} has no visible edge ({edge:.0f} on {page:.0f})")


def check_no_glow(app, under, shot):
    """Inside the open sheet's card, over the box `under` (the Start button
    beneath it), the picture is not tinted blue."""
    card = app.run("const c = [...document.querySelectorAll('.sheet:not(.hidden) .sheet-card')].pop();"
                   "const r = c.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];")
    left, top = max(under[0], card[0]) + 2, max(under[1], card[1]) + 2
    right, bottom = min(under[2], card[2]) - 2, min(under[3], card[3]) - 2
    check(right > left and bottom > top, f"the sheet's card {card} does not lie over {under}")
    width, height, rows = harness.png_pixels(shot)
    tint = [p[2] - p[0] for y in range(round(top), round(bottom)) for p in rows[y][round(left):round(right)]]
    mean = sum(tint) / len(tint)
    print(f"blue tint of the sheet over Start: {mean:.1f}")
    check(mean < 12, f"Start glows through the sheet: blue tint {mean:.1f} over {under}")


def scenario(app):
    folder = os.path.join(app.home, "Videos", "Replays of the long weekend tournament", "OBS Replay Buffer Saves")
    os.makedirs(folder)
    harness.to_main_screen(app, replay_folder=folder)

    resize(app, 940, 680)
    app.wait_for("return document.getElementById('folder2').value !== ''", what="the replay folder")
    start = app.box("#start")
    # A point on the button's fill, left of its label.
    centre = (round(start[0] + 10), round((start[1] + start[3]) / 2))
    # A picture painted before the resize may come first: wait for the bright Start.
    app.screenshot_until("main-940.png", lambda w, h, rows: rows[centre[1]][centre[0]][2] > 150)
    shot = os.path.join(app.out, "main-940.png")
    cut = app.run(CUT)
    check(not cut, f"cut text on the main screen at 940×680: {cut}")
    f = app.run(FIELD, "#folder2")
    check(f["value"] == folder and f["title"] == folder, f"the folder field holds {f}")
    check(f["scroll"] > f["width"] and f["left"] + f["width"] >= f["scroll"] - 1,
          f"the folder field does not show the end of the path: {f}")
    check_box_edge(app, "#subfolders", shot)

    app.click("#acct-chip")
    app.wait_for("return !document.getElementById('sheet').classList.contains('hidden')", what="the account sheet")
    app.screenshot_until("account-940.png", lambda w, h, rows: rows[centre[1]][centre[0]][2] < 150)
    check_no_glow(app, start, os.path.join(app.out, "account-940.png"))
    app.click("#sheet .acct-foot button:last-child")
    app.wait_for("return document.getElementById('sheet').classList.contains('hidden')", what="the sheet to close")

    app.click("#style-btn")
    app.wait_for("return !document.querySelector('#onboard .pane[data-pane=\"3\"]').classList.contains('hidden')",
                 what="the look step")
    app.screenshot("look-940.png")
    cut = app.run(CUT)
    check(not cut, f"cut text on the look step at 940×680: {cut}")

    resize(app, 1024, 700)
    app.screenshot("look-1024.png")
    for css in ("#preview-btn", "#look-next"):
        bottom = app.box(css)[3]
        height = app.run("return innerHeight;")
        check(bottom <= height, f"{css} ends at {bottom}, below the {height} px view")


harness.main(scenario)
