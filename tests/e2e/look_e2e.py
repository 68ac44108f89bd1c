"""The live composite in the real window. WebKitGTK's canvas may lack the
`filter` property; the blurred surround around the camera must still be
blurred and a little darker there, both from a drawn source (read back
pixel by pixel) and from a playing clip (screenshot)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# A sharp striped source, composited with the soft surround; answers the
# largest jump between neighbouring pixels along a row of the surround and
# its mean level, with the stripes' own jump for comparison.
SURROUND = """
const src = document.createElement('canvas');
src.width = 960; src.height = 540;
const s = src.getContext('2d');
for (let x = 0; x < 960; x += 16) {
  s.fillStyle = (x / 16) % 2 ? '#f0f0f0' : '#101010';
  s.fillRect(x, 0, 16, 540);
}
const cv = document.createElement('canvas');
cv.width = 540; cv.height = 960;
const ctx = cv.getContext('2d');
drawComposite(ctx, src, 540, 960, { cam: [0.4, 0.3, 0.1, 0.4], game: centredGame('split', [960, 540]) }, 'split', 'fill_game');
const row = ctx.getImageData(0, 60, 120, 1).data;
let jump = 0, sum = 0;
for (let i = 0; i < 120; i++) {
  sum += row[i * 4];
  if (i) jump = Math.max(jump, Math.abs(row[i * 4] - row[(i - 1) * 4]));
}
return { filter: CANVAS_FILTER, jump, mean: sum / 120 };
"""

SHOW_CLIP = """
const done = arguments[arguments.length - 1];
const v = document.createElement('video');
v.muted = true; v.loop = true; v.playsInline = true;
const cv = document.createElement('canvas');
cv.width = 540; cv.height = 960;
cv.style.cssText = 'position:fixed;left:0;top:0;height:100vh;z-index:99;background:#000';
document.body.appendChild(cv);
v.addEventListener('loadeddata', () => {
  v.pause();
  const size = [v.videoWidth, v.videoHeight];
  drawComposite(cv.getContext('2d'), v, 540, 960, { cam: DEFAULT_CAM, game: centredGame('split', size) }, 'split', 'fill_game');
  done(size);
});
v.addEventListener('error', () => done('video error ' + (v.error && v.error.code)));
// The source the way the page gives every video its source: once the window
// draws video safely.
videoSrc(arguments[0]).then((src) => {
  v.src = src;
  v.play().catch(() => {});
}, (e) => done('no source: ' + e));
"""


def scenario(app):
    app.wait_for("return document.readyState === 'complete' && typeof drawComposite === 'function'")
    r = app.run(SURROUND)
    print("canvas filter in this web view:", r["filter"])
    check(r["jump"] < 40, f"the surround is not blurred: {r}")
    check(20 < r["mean"] < 0xf0 * 0.92, f"the surround is not the darkened game: {r}")

    clip = os.path.join(app.home, "facecam.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=960x540:rate=30:duration=2",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", clip], check=True, timeout=120)
    size = app.run_async(SHOW_CLIP, clip)
    check(size == [960, 540], f"the clip did not play: {size}")
    app.screenshot("surround.png")


harness.main(scenario)
