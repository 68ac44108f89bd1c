'use strict';
// The caption fonts as the page draws them (web fonts served from the faces
// the shipped fontconfig mapping names) and the sample caption's fit rule.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Launch } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

test('the four caption font chips draw four different faces, none the fallback', async () => {
  const t = await L.open({});
  await t.page.evaluate(() => go(3));
  await t.settle();
  await t.press('#look-tabs button:has-text("Captions")');
  await t.page.evaluate(() => document.fonts.ready.then(() => null));
  const chips = await t.page.$$eval('#cs-font button', (bs) => bs.map((b) => {
    const style = getComputedStyle(b);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = style.fontWeight + ' 100px ' + style.fontFamily;
    const face = ctx.measureText('Your words look like this').width;
    ctx.font = style.fontWeight + ' 100px sans-serif';
    return { label: b.textContent, face, fallback: ctx.measureText('Your words look like this').width };
  }));
  assert.deepEqual(chips.map((c) => c.label), ['Bold', 'Impact', 'Clean', 'Narrow']);
  const widths = new Set(chips.map((c) => Math.round(c.face)));
  assert.equal(widths.size, 4, JSON.stringify(chips));
  for (const c of chips) assert.ok(Math.abs(c.face - c.fallback) > 20, c.label + ' falls back: ' + JSON.stringify(c));
  await t.shot('caption-font-chips');
  await t.close();
});

test('the sample caption stays between the side margins at every font, size, capitals and word count', async () => {
  const t = await L.open({});
  const report = await t.page.evaluate(() => {
    const out = [];
    const W = 540;
    const H = 960;
    for (const [font] of CS.find((r) => r.key === 'font').choices) {
      for (const [size] of CS.find((r) => r.key === 'size').choices) {
        for (const uppercase of [true, false]) {
          for (const words of [2, 3, 4, 5]) {
            S.captions = { font, size, uppercase, words };
            const cv = document.createElement('canvas');
            cv.width = W;
            cv.height = H;
            const ctx = cv.getContext('2d');
            ctx.fillStyle = '#808080';
            ctx.fillRect(0, 0, W, H);
            drawCaptionSample(ctx, W, H, 2, 210);
            const px = ctx.getImageData(0, 0, W, H).data;
            let left = W;
            let right = -1;
            for (let y = 0; y < H; y++) {
              for (let x = 0; x < W; x++) {
                const i = (y * W + x) * 4;
                if (Math.abs(px[i] - 128) + Math.abs(px[i + 1] - 128) + Math.abs(px[i + 2] - 128) > 36) {
                  left = Math.min(left, x);
                  right = Math.max(right, x);
                }
              }
            }
            out.push({ font, size, uppercase, words, left, right });
          }
        }
      }
    }
    return out;
  });
  assert.equal(report.length, 4 * 4 * 2 * 4);
  for (const r of report) {
    assert.ok(r.right > r.left, 'drawn: ' + JSON.stringify(r));
    // The margins are 30 canvas pixels; one pixel of antialiasing slack.
    assert.ok(r.left >= 29 && r.right <= 540 - 29, 'inside the margins: ' + JSON.stringify(r));
  }
  await t.close();
});

test('fit rule: the fewest lines that fit, as even as they can be; a lone word too wide shrinks', async () => {
  const t = await L.open({});
  const r = await t.page.evaluate(() => {
    // Words of 0.5 and 0.25 font sizes, no overhang; at size 200 on the full
    // 1080 frame the room is 960.
    const e = (a) => ({ advance: a, left: 0, right: a });
    return {
      fits: fitCaption([e(0.5), e(0.5), e(0.5)], 0.25, 200, 1),
      splits: fitCaption([e(1.5), e(1.5), e(1.5)], 0.25, 200, 1),
      even: fitCaption([e(1.5), e(1.5), e(1.5), e(0.5)], 0.25, 200, 1),
      shrinks: fitCaption([e(6)], 0.25, 200, 1),
    };
  });
  assert.deepEqual(r.fits, [{ first: 0, count: 3, scale: 112 }]);
  // Three equal words: 1 + 2 and 2 + 1 are as even; the first found stays.
  assert.deepEqual(r.splits, [{ first: 0, count: 1, scale: 112 }, { first: 1, count: 2, scale: 112 }]);
  // Two lines, 3 + 1 too wide and 1 + 3 less even than 2 + 2.
  assert.deepEqual(r.even, [{ first: 0, count: 2, scale: 112 }, { first: 2, count: 2, scale: 112 }]);
  // 1200 wide at 100 %: 1200 s / 100 + 2 × 7 + 2 × 5 ≤ 960 up to s = 78.
  assert.deepEqual(r.shrinks, [{ first: 0, count: 1, scale: 78 }]);
  await t.close();
});

// The engine's caption fit runs the same table (caption_fit_test), so the
// live sample caption splits and sizes a line as the exact still does.
test('fit rule: the case table shared with the engine', async () => {
  const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'support', 'caption_fit_cases.json'), 'utf8'));
  const t = await L.open({});
  const got = await t.page.evaluate((cases) => cases.map((c) => {
    const ext = c.words.map(([advance, left, right]) => ({ advance, left, right }));
    return fitCaption(ext, c.space, c.size, 1).map((g) => [g.first, g.count, g.scale]);
  }), table.cases);
  table.cases.forEach((c, i) => assert.deepEqual(got[i], c.groups, c.name));
  await t.close();
});
