// The frame editor's canvas drawing: a video's pictures placed into the
// vertical frame, cropped, fitted or blurred behind.
'use strict';

// --- live composite ---

// WebKitGTK's canvas has no `filter`; the blurred surround then takes another road.
let CANVAS_FILTER = typeof CanvasRenderingContext2D !== 'undefined' && 'filter' in CanvasRenderingContext2D.prototype;
let BLUR_CANVAS = null;

function srcSize(v) {
  return [v.videoWidth || v.width || 0, v.videoHeight || v.height || 0];
}

function toPixels(box, size) {
  return [box[0] * size[0], box[1] * size[1], box[2] * size[0], box[3] * size[1]];
}

// The middle of a source rectangle at the shape of a w by h panel.
function coverRect(s, w, h) {
  const [sx, sy, sw, sh] = s;
  if (sw / sh > w / h) {
    const nw = sh * (w / h);
    return [sx + (sw - nw) / 2, sy, nw, sh];
  }
  const nh = sw * (h / w);
  return [sx, sy + (sh - nh) / 2, sw, nh];
}

function drawBlurred(ctx, v, s, x, y, w, h) {
  const c = coverRect(s, w, h);
  const X = x - 24;
  const Y = y - 24;
  const Wd = w + 48;
  const Ht = h + 48;
  if (CANVAS_FILTER) {
    ctx.filter = 'blur(16px) brightness(0.88) saturate(0.9)';
    ctx.drawImage(v, c[0], c[1], c[2], c[3], X, Y, Wd, Ht);
    ctx.filter = 'none';
    return;
  }
  // Without a canvas filter: scale down and up again with smoothing, then
  // darken a little, which blurs about as much.
  if (!BLUR_CANVAS) BLUR_CANVAS = document.createElement('canvas');
  const bw = Math.max(2, Math.round(Wd / 24));
  const bh = Math.max(2, Math.round(Ht / 24));
  BLUR_CANVAS.width = bw;
  BLUR_CANVAS.height = bh;
  const b = BLUR_CANVAS.getContext('2d');
  b.imageSmoothingEnabled = true;
  b.imageSmoothingQuality = 'high';
  b.drawImage(v, c[0], c[1], c[2], c[3], 0, 0, bw, bh);
  ctx.save();
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(BLUR_CANVAS, 0, 0, bw, bh, X, Y, Wd, Ht);
  ctx.fillStyle = 'rgba(0,0,0,0.12)';
  ctx.fillRect(X, Y, Wd, Ht);
  ctx.restore();
}

function drawFit(ctx, v, s, x, y, w, h) {
  const sa = s[2] / s[3];
  if (Math.abs(sa / (w / h) - 1) < 0.02) {
    ctx.drawImage(v, s[0], s[1], s[2], s[3], x, y, w, h);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
  drawBlurred(ctx, v, s, x, y, w, h);
  drawWhole(ctx, v, s, x, y, w, h);
  ctx.restore();
}

// The source whole and as large as the panel allows, centred.
function drawWhole(ctx, v, s, x, y, w, h) {
  const sa = s[2] / s[3];
  let dw;
  let dh;
  if (sa > w / h) {
    dw = w;
    dh = w / sa;
  } else {
    dh = h;
    dw = h * sa;
  }
  ctx.drawImage(v, s[0], s[1], s[2], s[3], x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
}

function drawComposite(ctx, v, W, H, boxes, kind, mode, a) {
  if (!boxes || !boxes.game) return;
  const size = srcSize(v);
  if (!size[0] || !size[1]) return;
  const G = toPixels(boxes.game, size);
  if (kind === 'face' && a && a.block_height !== undefined && a.block_height !== null && Number(a.block_height) < GEO.out_h) {
    const k = H / GEO.out_h;
    if (a.background === 'black') {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, W, H);
    } else {
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, 0, W, H);
      ctx.clip();
      drawBlurred(ctx, v, [0, 0, size[0], size[1]], 0, 0, W, H);
      ctx.restore();
    }
    drawFit(ctx, v, G, 0, (Number(a.block_y) || 0) * k, W, Number(a.block_height) * k);
    return;
  }
  if (kind !== 'split' || !boxes.cam) {
    drawFit(ctx, v, G, 0, 0, W, H);
    return;
  }
  const camH = Math.round(H * GEO.cam_fraction);
  drawFit(ctx, v, G, 0, camH, W, H - camH);
  const C = toPixels(boxes.cam, size);
  if (mode === 'stretch') {
    const band = W / camH;
    let c;
    if (C[2] / C[3] > band) {
      const nw = C[3] * band;
      c = [C[0] + (C[2] - nw) / 2, C[1], nw, C[3]];
    } else {
      const nh = C[2] / band;
      c = [C[0], C[1] + (C[3] - nh) / 2, C[2], nh];
    }
    ctx.drawImage(v, c[0], c[1], c[2], c[3], 0, 0, W, camH);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, W, camH);
  ctx.clip();
  if (mode === 'fill_dark') {
    ctx.fillStyle = '#0d0d12';
    ctx.fillRect(0, 0, W, camH);
  } else {
    drawBlurred(ctx, v, G, 0, 0, W, camH);
  }
  drawWhole(ctx, v, C, 0, 0, W, camH);
  ctx.restore();
}
