"""The caption fonts in the real window: the web view resolves the four
offered caption font names through the fontconfig mapping the app ships
(the app points FONTCONFIG_FILE at it before the window starts; this test
does not), so each draws its own installed face, none the fallback."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# Each offered font at the captions' weight on one canvas shown over the
# page, with its measured width and the fallback's for comparison.
DRAW = """
const names = ['Arial Black', 'Impact', 'Segoe UI Black', 'Bahnschrift'];
const cv = document.createElement('canvas');
cv.width = 900; cv.height = 520;
cv.style.cssText = 'position:fixed;left:0;top:0;z-index:99;background:#808080';
document.body.appendChild(cv);
const ctx = cv.getContext('2d');
ctx.fillStyle = '#808080';
ctx.fillRect(0, 0, 900, 520);
ctx.fillStyle = '#ffffff';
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
return { fonts: out, ui, devanagari: ctx.measureText('Download & set up, Change').width };
"""


def scenario(app):
    check("FONTCONFIG_FILE" not in os.environ, "the test environment must not set FONTCONFIG_FILE itself")
    app.wait_for("return document.readyState === 'complete'")
    drawn = app.run(DRAW)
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


harness.main(scenario)
