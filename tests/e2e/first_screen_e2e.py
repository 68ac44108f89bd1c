"""The first screen of a fresh configuration in the real window: the system
check and setup (pane 0), at the smallest window size 940×680, dark and with
nothing cut off."""
import time
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# The parts of pane 0 that must be fully on screen, by selector.
KEY_ELEMENTS = [
    '[data-pane="0"]',
    '[data-pane="0"] h1',
    '#sys-setup .sys',
    '#sys-setup .sys-headline',
    '#setup-root',
    '[data-pane="0"] .row button',
    '#setup-btn',
]

# For every selector: its box, whether it shows, and the first ancestor that
# clips it (overflow other than visible) without containing it.
BOXES = """
const out = {};
for (const sel of arguments[0]) {
  const e = document.querySelector(sel);
  if (!e) { out[sel] = null; continue; }
  const r = e.getBoundingClientRect();
  let clip = null;
  for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const cs = getComputedStyle(a);
    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
    const p = a.getBoundingClientRect();
    if (r.left < p.left - 0.5 || r.top < p.top - 0.5 || r.right > p.right + 0.5 || r.bottom > p.bottom + 0.5) {
      clip = (a.id ? '#' + a.id : a.className || a.tagName) + ' ' + JSON.stringify([p.left, p.top, p.right, p.bottom]);
      break;
    }
  }
  out[sel] = { box: [r.left, r.top, r.right, r.bottom], shown: r.width > 0 && r.height > 0, clip };
}
return { boxes: out, w: innerWidth, h: innerHeight };
"""


def scenario(app):
    # The smallest window the app allows.
    app._request("POST", app._session_path("/window/rect"), {"width": 940, "height": 680})
    app.wait_for("return innerWidth <= 940 && innerHeight <= 680", what="the window at 940×680")

    app.wait_for("const p = document.querySelector('[data-pane=\"0\"]');"
                 "return !!p && !p.classList.contains('hidden') && p.getBoundingClientRect().height > 0;",
                 what="pane 0 on a fresh configuration")
    for n in (1, 2, 3):
        check(app.run(f"return document.querySelector('[data-pane=\"{n}\"]').classList.contains('hidden');"),
              f"pane {n} shows next to pane 0")
    check(app.run("return document.getElementById('main').classList.contains('hidden');"), "the main screen shows")
    # The check has answered and the card holds its lines.
    app.wait_for("return document.querySelector('#sys-setup .sys-headline').textContent !== 'Checking this PC…' &&"
                 " document.querySelectorAll('#sys-setup .sys-lines li').length > 0", what="the system check")
    app.wait_for("return document.getElementById('setup-root').value !== ''", what="the data root")

    size = app.run("return [innerWidth, innerHeight, outerWidth, outerHeight];")
    print("viewport and window:", size)
    check(size[2] == 940 and size[3] == 680, f"the window is {size[2]}×{size[3]}, not 940×680")

    got = app.run(BOXES, KEY_ELEMENTS)
    w, h = got["w"], got["h"]
    for sel in KEY_ELEMENTS:
        b = got["boxes"][sel]
        check(b is not None, f"{sel} is missing")
        check(b["shown"], f"{sel} does not show")
        left, top, right, bottom = b["box"]
        check(left >= 0 and top >= 0 and right <= w + 0.5 and bottom <= h + 0.5,
              f"{sel} at {b['box']} lies outside the {w}×{h} view")
        check(b["clip"] is None, f"{sel} at {b['box']} is clipped by {b['clip']}")
    # Every line of the card is inside the view too.
    lines = app.run("return [...document.querySelectorAll('#sys-setup .sys-lines li')].map("
                    "e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });")
    for box in lines:
        check(box[0] >= 0 and box[1] >= 0 and box[2] <= w + 0.5 and box[3] <= h + 0.5,
              f"a check line at {box} lies outside the {w}×{h} view")

    # The dark theme: a black page under light text.
    colours = app.run("return [getComputedStyle(document.body).backgroundColor,"
                      " getComputedStyle(document.body).color];")
    check(colours == ["rgb(0, 0, 0)", "rgb(255, 255, 255)"], f"body colours {colours}")
    # A loaded machine may hand over a frame before the text is painted:
    # take the screenshot again a few times before judging it.
    for attempt in range(6):
        path = app.screenshot("first-screen.png")
        width, height, rows = harness.png_pixels(path)
        check(abs(width - w) <= 1 and abs(height - h) <= 1, f"screenshot {width}×{height}, view {w}×{h}")
        luma = [(r * 299 + g * 587 + b * 114) // 1000 for row in rows[::4] for (r, g, b) in row[::4]]
        mean = sum(luma) / len(luma)
        dark = sum(1 for v in luma if v < 60) / len(luma)
        # Thin text is counted on every pixel, not on the sampled grid.
        bright = sum(1 for row in rows for (r, g, b) in row if (r * 299 + g * 587 + b * 114) // 1000 > 200)
        if bright > 0:
            break
        time.sleep(1)
    print(f"screenshot mean luma {mean:.1f}, dark share {dark:.2f}, bright samples {bright}")
    check(mean < 60 and dark > 0.7, f"the screen is not dark: mean {mean:.1f}, dark share {dark:.2f}")
    check(bright > 0, "no light text on the screen")


harness.main(scenario)
