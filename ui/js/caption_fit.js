// Sample captions drawn the way the made clip shows them: the words,
// their fit to the width and the drawing on a canvas.
'use strict';

const SAMPLE_WORDS = ['Your', 'words', 'look', 'like', 'this'];
const FONT_WIDTH = { Impact: 1.25, Bahnschrift: 1.2, 'Segoe UI Black': 1.05 };

// The renderer's card rule: how many characters fit on one caption line.
function captionBudget(font, size) {
  const f = FONT_WIDTH[font] || 1.0;
  const n = Math.round(((22 * 96) / (Number(size) || 96)) * f);
  return Math.max(8, Math.min(30, n));
}

function sampleWords(st) {
  const budget = captionBudget(st.font, st.size);
  const words = [];
  for (const w of SAMPLE_WORDS) {
    if (words.length >= (Number(st.words) || 4)) break;
    if (words.concat(w).join(' ').length > budget) break;
    words.push(w);
  }
  if (!words.length) words.push('Your');
  return st.uppercase ? words.map((w) => w.toUpperCase()) : words;
}

// GEO.caption_style: the caption style as the writer draws it (side margins,
// outline and shadow in output pixels, the spoken word's scale in percent),
// the one table ui/caption_style.json that the backend sends with the output
// geometry at boot.

// The caption writer's fit rule: a line of words may not be wider than the
// space between the side margins. A line too wide is split into the fewest
// lines whose every word can be spoken within that width, the most even such
// split winning (least squared room left over); a word too wide alone gets
// the largest whole percent scale at which it fits. `ext` holds each word's
// advance and ink edges at font size 1, `space` the space's advance; `k` is
// pixels per output pixel. Answers the lines as {first, count, scale}.
function fitCaption(ext, space, size, k) {
  const cs = GEO.caption_style;
  const room = (GEO.out_w - 2 * cs.side_margin) * k;
  const n = ext.length;
  const needed = (first, count, popped, scale) => {
    let pen = 0;
    let left = Infinity;
    let right = -Infinity;
    for (let j = first; j < first + count; j++) {
      const s = size * (j === popped ? scale / 100 : 1);
      left = Math.min(left, pen + ext[j].left * s);
      right = Math.max(right, pen + ext[j].right * s);
      pen += ext[j].advance * s;
      if (j + 1 < first + count) pen += space * s;
    }
    const grow = Math.max(1, scale / 100);
    const border = cs.outline * k * grow;
    const shadow = cs.shadow * k * grow;
    return 2 * Math.max(pen / 2 - left + border, right - pen / 2 + border + shadow);
  };
  const widest = (first, count) => {
    let most = 0;
    for (let p = first; p < first + count; p++) most = Math.max(most, needed(first, count, p, cs.pop_scale));
    return most;
  };
  let best = null;
  let bestCost = 0;
  // Bit i of `cuts`: a new line after word i.
  for (let cuts = 0; n > 0 && cuts < 2 ** (n - 1); cuts++) {
    const lines = [];
    let cost = 0;
    let fits = true;
    let first = 0;
    for (let i = 0; i < n && fits; i++) {
      if (i + 1 < n && !((cuts >> i) & 1)) continue;
      const count = i + 1 - first;
      const width = widest(first, count);
      if (width > room && count > 1) fits = false;
      cost += Math.max(0, room - width) ** 2;
      lines.push({ first, count, scale: cs.pop_scale });
      first = i + 1;
    }
    if (!fits) continue;
    if (!best || lines.length < best.length || (lines.length === best.length && cost < bestCost)) {
      best = lines;
      bestCost = cost;
    }
  }
  for (const line of best || []) {
    if (line.count !== 1) continue;
    while (line.scale > 1 && needed(line.first, 1, line.first, line.scale) > room) line.scale--;
  }
  return best || [];
}

function drawCaptionSample(ctx, W, H, align, margin) {
  const st = capStyle();
  const cs = GEO.caption_style;
  const k = W / GEO.out_w;
  const family = '"' + st.font + '", "Arial Black", sans-serif';
  ctx.save();
  ctx.font = '900 100px ' + family;
  const m = ctx.measureText('Hg');
  const sum = (m.fontBoundingBoxAscent || 0) + (m.fontBoundingBoxDescent || 0);
  const fit = sum > 0 ? 100 / sum : 1;
  const size = (Number(st.size) || 96) * k * fit;
  const sample = sampleWords(st);
  const spoken = sample.length > 1 ? 1 : 0;
  // The still shows the spoken word's line as the writer splits it.
  const ext = sample.map((w) => {
    const e = ctx.measureText(w);
    return { advance: e.width / 100, left: -(e.actualBoundingBoxLeft || 0) / 100, right: (e.actualBoundingBoxRight || e.width) / 100 };
  });
  const lines = fitCaption(ext, ctx.measureText(' ').width / 100, size, k);
  const line = lines.find((l) => spoken >= l.first && spoken < l.first + l.count);
  const words = sample.slice(line.first, line.first + line.count);
  const hi = spoken - line.first;
  const fontAt = (i) => '900 ' + (i === hi ? (size * line.scale) / 100 : size) + 'px ' + family;
  const widths = words.map((w, i) => {
    ctx.font = fontAt(i);
    return ctx.measureText(w).width;
  });
  ctx.font = fontAt(-1);
  const space = ctx.measureText(' ').width;
  const total = widths.reduce((s, w) => s + w, 0) + space * (words.length - 1);
  let y;
  if (align === 8) {
    ctx.textBaseline = 'top';
    y = margin * (H / GEO.out_h);
  } else if (align === 5) {
    ctx.textBaseline = 'middle';
    y = H / 2;
  } else {
    ctx.textBaseline = 'alphabetic';
    y = H - margin * (H / GEO.out_h);
  }
  let x = (W - total) / 2;
  ctx.lineJoin = 'round';
  words.forEach((w, i) => {
    ctx.font = fontAt(i);
    ctx.shadowColor = 'rgba(0,0,0,0.7)';
    ctx.shadowOffsetX = cs.shadow * k;
    ctx.shadowOffsetY = cs.shadow * k;
    ctx.shadowBlur = 0;
    ctx.lineWidth = 2 * cs.outline * k;
    ctx.strokeStyle = '#' + st.outline;
    ctx.strokeText(w, x, y);
    ctx.shadowColor = 'transparent';
    ctx.fillStyle = '#' + (i === hi ? st.highlight : st.color);
    ctx.fillText(w, x, y);
    x += widths[i] + space;
  });
  ctx.restore();
}
