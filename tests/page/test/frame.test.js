'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

const CLIP = '/home/u/Videos/play.mp4';
const PROXY = { path: '/data/quillmoor/previews/frame_0123456789abcdef.mp4', width: 960, height: 540 };
const SPLIT = { scene: 'cam_game_split', layout: 'cam_game_split', cam: [0.7, 0.05, 0.25, 0.3], game: [0.2, 0, 0.6, 1] };

function withClip(extra) {
  return Object.assign({
    boot: bootPayload({ account: { signed_in: true, email: 'a@b.c' }, settings: { sample_clip: CLIP } }),
    frame_proxy: PROXY,
    auto_frame: SPLIT,
    save_frame: { warning: null, layout_ref: { w: 1 } },
    snap_box: (args) => args.cam,
  }, extra || {});
}

// The harness serves no media: the copy's file address is refused.
function pageErrors(t) { return t.errors.filter((e) => !e.startsWith('Not allowed to load local resource')); }

function aspect(b) { return (b[2] * 960) / (b[3] * 540); }

test('three quick look clicks draw only the last planner answer', async () => {
  const waits = [];
  let n = 0;
  const delays = [600, 400, 100];
  const t = await L.open(withClip({
    auto_frame: () => {
      const mark = n++;
      const answer = Object.assign({}, SPLIT, { used_cam: SPLIT.cam, used_game: SPLIT.game, mark });
      if (mark === 0) return answer;
      const p = new Promise((r) => setTimeout(() => r(answer), delays[mark - 1]));
      waits.push(p);
      return p;
    },
  }));
  await t.page.evaluate(() => go(3));
  await t.settle();
  assert.equal(await t.page.evaluate(() => LOOK.auto && LOOK.auto.mark), 0);
  for (const label of ['Dark surround', 'Edge to edge', 'Soft surround']) {
    await t.press('#scenes .scene[data-scene="facecam"] .chips button:has-text("' + label + '")');
  }
  for (let i = 0; i < 50 && waits.length < 3; i++) await t.settle();
  assert.equal(waits.length, 3);
  await Promise.all(waits);
  await t.settle();
  assert.equal(t.named('auto_frame').length, 4);
  assert.equal(await t.page.evaluate(() => LOOK.auto.mark), 3);
  assert.equal(await t.text('#look-tag'), 'Instant · Facecam + gameplay');
  assert.equal(await t.page.evaluate(() => LOOK.raf !== 0), true);
  assert.deepEqual(pageErrors(t), []);
  await t.close();
});

test('shape functions and the caption sample follow the panel and the card rule', async () => {
  const t = await L.open({});
  const r = await t.page.evaluate(() => ({
    split: centredGame('split', [960, 540]),
    solo: centredGame('solo', [960, 540]),
    impact: (() => { S.captions = { font: 'Impact', size: 136, words: 4, uppercase: true }; return sampleWords(capStyle()).join(' '); })(),
    arial: (() => { S.captions = { font: 'Arial Black', size: 80, words: 5, uppercase: false }; return sampleWords(capStyle()).join(' '); })(),
    moved: moveBox([0.5, 0.5, 0.3, 0.3], 0.5, 0),
    pinned: resizeBox([0.2, 0.2, 0.3, 0.3], 'se', -0.3, -0.3),
    past: resizeBox([0.2, 0.2, 0.3, 0.3], 'se', -0.5, 0),
  }));
  assert.deepEqual(r.split, [0.236328125, 0, 0.52734375, 1]);
  assert.deepEqual(r.solo, [0.341796875, 0, 0.31640625, 1]);
  assert.equal(r.impact, 'YOUR WORDS LOOK');
  assert.equal(r.arial, 'Your words look like this');
  assert.deepEqual(r.moved, [0.7, 0.5, 0.3, 0.3]);
  assert.deepEqual(r.pinned.map((v) => +v.toFixed(9)), [0.2, 0.2, 0.05, 0.05]);
  // Dragged 0.2 past the pinned corner: 0.2 wide, still on the right of it.
  assert.deepEqual(r.past.map((v) => +v.toFixed(9)), [0.2, 0.2, 0.2, 0.3]);
  await t.close();
});

test('frame editor: a resize near the panel shape snaps on release; arrow presses save once', async () => {
  const t = await L.open(withClip());
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  assert.equal(await t.hidden('#fr-msg'), true);
  let game = await t.page.evaluate(() => FR.boxes.game);
  // The planner's window at the panel's shape, moved left to clear the camera at x 0.7.
  assert.deepEqual(game.map((v) => +v.toFixed(9)), [0.17265625, 0, 0.52734375, 1]);
  assert.equal(await t.text('#fr-mode'), 'Auto · per clip');

  const stage = await t.page.$eval('#fr-stage', (n) => { const r = n.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  const h = await t.page.$eval('#fr-stage .fr-box.game i[data-h="se"]', (n) => { const r = n.getBoundingClientRect(); return { x: r.x + 6, y: r.y + 3 }; });
  // Height for a pixel aspect of 0.95 at the same width.
  const target = (game[2] * 960) / (540 * 0.95);
  await t.page.mouse.move(h.x, h.y);
  await t.page.mouse.down();
  await t.page.mouse.move(h.x, h.y - (1 - target) * stage.h, { steps: 3 });
  const during = await t.page.evaluate(() => FR.boxes.game);
  assert.ok(Math.abs(aspect(during) - 0.95) < 0.02, 'dragged to about 0.95: ' + aspect(during));
  assert.ok(Math.abs(aspect(during) - 0.9375) > 0.001);
  await t.page.mouse.up();
  await t.settle();
  game = await t.page.evaluate(() => FR.boxes.game);
  assert.ok(Math.abs(aspect(game) - 0.9375) < 1e-9, 'snapped: ' + aspect(game));
  assert.ok(game[3] <= during[3] + 1e-12 && game[2] <= during[2] + 1e-12, 'inside the old outline');
  const saves = t.named('save_frame');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.proxy, PROXY.path);
  assert.deepEqual(saves[0].args.game, game.map((v) => Math.round(v * 10000) / 10000));
  assert.equal(await t.text('#fr-mode'), 'Your frame · facecam clips');
  assert.deepEqual(await t.page.evaluate(() => S.scenes.facecam.frame_ref), { w: 1 });

  t.forget();
  for (let i = 0; i < 5; i++) await t.page.keyboard.press('ArrowRight');
  await t.settle();
  const moved = await t.page.evaluate(() => FR.boxes.game);
  assert.ok(Math.abs(moved[0] - (game[0] + 5 / 960)) < 1e-9);
  await t.advance(499);
  assert.equal(t.named('save_frame').length, 0);
  await t.advance(1);
  assert.equal(t.named('save_frame').length, 1);
  assert.equal(t.named('save_frame')[0].args.game[0], Math.round(moved[0] * 10000) / 10000);
  await t.advance(2000);
  assert.equal(t.named('save_frame').length, 1);
  assert.deepEqual(pageErrors(t), []);
  await t.close();
});

test('the seam moves by arrow keys, Shift for a larger step, and says its value', async () => {
  const t = await L.open(withClip());
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  await t.page.evaluate(() => { GEO.cam_fraction = 0.4; placeSeam(); });
  await t.page.focus('#fr-seam');
  t.forget();
  const state = () => t.page.evaluate(() => {
    const s = document.querySelector('#fr-seam');
    return [GEO.cam_fraction, S.scenes.facecam.split_fraction, s.getAttribute('aria-valuenow'), s.getAttribute('aria-valuetext')];
  });
  const boxes = await t.page.evaluate(() => JSON.stringify(FR.boxes));
  for (const [key, want] of [['ArrowDown', 0.41], ['Shift+ArrowDown', 0.46], ['ArrowUp', 0.45], ['Shift+ArrowUp', 0.4], ['End', 0.65], ['ArrowDown', 0.65], ['Home', 0.2], ['Shift+ArrowUp', 0.2]]) {
    await t.page.keyboard.press(key);
    const [f, stored, now, text] = await state();
    assert.equal(f, want, key);
    assert.equal(stored, want, key);
    assert.equal(now, String(Math.round(want * 100)));
    assert.equal(text, 'Camera ' + Math.round(want * 100) + '% · gameplay ' + (100 - Math.round(want * 100)) + '%');
  }
  assert.equal(await t.page.evaluate(() => JSON.stringify(FR.boxes)), boxes, 'the arrows moved a box too');
  assert.equal(await t.page.evaluate(() => document.activeElement.id), 'fr-seam');
  await t.advance(200);
  assert.equal(t.named('save_settings').pop().args.settings.scenes.facecam.split_fraction, 0.2);
  await t.close();
});

test('the seam stores the camera share to 0.001 and stops at 0.2 and 0.65', async () => {
  const t = await L.open(withClip());
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  assert.equal(await t.hidden('#fr-seam'), false);
  t.forget();
  const drag = (fractions) => t.page.evaluate((fs) => {
    const seam = document.querySelector('#fr-seam');
    const r = document.querySelector('.fr-out').getBoundingClientRect();
    const at = (type, f) => seam.dispatchEvent(new PointerEvent(type, { pointerId: 9, bubbles: true, clientX: r.x + 10, clientY: r.top + f * r.height }));
    at('pointerdown', 0.4);
    const seen = [];
    for (const f of fs) {
      at('pointermove', f);
      seen.push([GEO.cam_fraction, S.scenes.facecam.split_fraction]);
    }
    at('pointerup', fs[fs.length - 1]);
    return seen;
  }, fractions);
  const seen = await drag([0.41234, 0.05, 0.9]);
  assert.ok(Math.abs(seen[0][0] - 0.41234) < 1e-6);
  assert.equal(seen[0][1], 0.412);
  assert.deepEqual(seen[1], [0.2, 0.2]);
  assert.deepEqual(seen[2], [0.65, 0.65]);
  await t.advance(199);
  assert.equal(t.named('save_settings').length, 0);
  await t.advance(1);
  assert.equal(t.named('save_settings').pop().args.settings.scenes.facecam.split_fraction, 0.65);
  await t.close();
});

test('composite: the dark band around the camera is #0d0d12, the soft one is the blurred game', async () => {
  const t = await L.open({});
  const px = await t.page.evaluate(() => {
    const src = document.createElement('canvas');
    src.width = 960;
    src.height = 540;
    const s = src.getContext('2d');
    s.fillStyle = '#3060c0';
    s.fillRect(0, 0, 960, 540);
    const out = {};
    for (const mode of ['fill_dark', 'fill_game', 'stretch', 'no_filter']) {
      CANVAS_FILTER = mode !== 'no_filter';
      const cv = document.createElement('canvas');
      cv.width = 540;
      cv.height = 960;
      const ctx = cv.getContext('2d');
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, 540, 960);
      drawComposite(ctx, src, 540, 960, { cam: DEFAULT_CAM, game: centredGame('split', [960, 540]) }, 'split', mode === 'no_filter' ? 'fill_game' : mode);
      out[mode] = Array.from(ctx.getImageData(10, 100, 1, 1).data);
    }
    return out;
  });
  assert.deepEqual(px.fill_dark, [0x0d, 0x0d, 0x12, 255]);
  // Blurred and a little darker than the source, never the dark band.
  assert.notDeepEqual(px.fill_game, px.fill_dark);
  assert.ok(px.fill_game[2] > 100 && px.fill_game[2] < 0xc0);
  assert.deepEqual(px.stretch, [0x30, 0x60, 0xc0, 255]);
  // Without a canvas filter the surround is scaled down and up, and darkened.
  assert.ok(px.no_filter[2] > 100 && px.no_filter[2] < 0xc0, String(px.no_filter));
  await t.close();
});

test('a chatting clip opened for facecam asks first; "Frame anyway" opens it with a note', async () => {
  const t = await L.open(withClip({ auto_frame: { scene: 'face_fill', game: [0, 0, 1, 1] } }));
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  assert.equal(await t.hidden('#fr-msg'), false);
  assert.equal(await t.page.$eval('#fr-msg', (n) => n.firstChild.textContent), 'This is a Just chatting clip.');
  assert.deepEqual(await t.page.$$eval('#fr-msg button, #fr-msg a', (ns) => ns.map((n) => n.textContent)), ['Pick a facecam clip…', 'Frame anyway']);
  await t.click('#fr-msg a');
  await t.settle();
  assert.equal(await t.hidden('#fr-msg'), true);
  assert.equal(await t.text('#fr-note'), 'This is a Just chatting clip.');
  assert.equal(await t.hidden('#fr-note'), false);
  await t.click('#frame-sheet .row.end button');
  assert.equal(await t.hidden('#frame-sheet'), true);
  assert.equal(await t.page.evaluate(() => document.querySelector('#framer').parentElement.id), 'fr-park');
  await t.close();
});

function held() {
  const calls = [];
  const handler = (args) => new Promise((resolve) => calls.push({ args, resolve }));
  return { calls, handler };
}

async function dragBody(t, sel, dx, dy) {
  const r = await t.page.$eval(sel, (n) => { const b = n.getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; });
  await t.page.mouse.move(r.x, r.y);
  await t.page.mouse.down();
  await t.page.mouse.move(r.x + dx, r.y + dy, { steps: 2 });
  await t.page.mouse.up();
  await t.settle();
}

test('a late webcam-edge snap never moves a box the user moved again; the commit saves what shows', async () => {
  const snap = held();
  const t = await L.open(withClip({ snap_box: snap.handler }));
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  await dragBody(t, '#fr-stage .fr-box.cam', -20, 0);
  assert.equal(snap.calls.length, 1);
  assert.equal(t.named('save_frame').length, 0, 'the save waits for the snap');
  await t.page.keyboard.press('ArrowUp');
  const shown = await t.page.evaluate(() => FR.boxes.cam);
  const sent = snap.calls[0].args.cam;
  snap.calls[0].resolve([sent[0] + 0.01, sent[1], sent[2], sent[3]]);
  await t.settle();
  assert.deepEqual(await t.page.evaluate(() => FR.boxes.cam), shown);
  assert.notEqual(await t.text('#fr-mode'), 'Snapped to your webcam edge');
  assert.deepEqual(t.named('save_frame')[0].args.cam, shown.map((v) => Math.round(v * 10000) / 10000));
  await t.close();
});

test('"Auto" waits for a running save, then clears the set and starts from the planner again', async () => {
  const save = held();
  const t = await L.open(withClip({ save_frame: save.handler, clear_frame: null, auto_frame: { scene: 'game_only', game: [0.1, 0.2, 0.3, 0.6] } }));
  await t.page.evaluate(() => openFrameSheet('game'));
  await t.settle();
  assert.equal(await t.hidden('#fr-stage .fr-box.cam'), true);
  await dragBody(t, '#fr-stage .fr-box.game', 15, 0);
  assert.equal(save.calls.length, 1);
  assert.equal(await t.text('#fr-mode'), 'Your frame · gameplay clips');
  await t.click('#fr-auto');
  assert.equal(t.named('clear_frame').length, 0);
  save.calls[0].resolve({ warning: 'Your box cuts the action.', layout_ref: null });
  await t.settle();
  assert.deepEqual(t.named('clear_frame').map((c) => c.args), [{ set: 'solo' }]);
  assert.equal(await t.text('#fr-mode'), 'Auto · per clip');
  assert.equal(await t.page.evaluate(() => S.scenes.game.solo_box), null);
  const game = await t.page.evaluate(() => FR.boxes.game);
  // The planner's window at the panel's shape, its height and centre kept.
  assert.deepEqual(game.map((v) => +v.toFixed(9)), [0.155078125, 0.2, 0.18984375, 0.6]);
  await t.close();
});

// After the seam gave the camera 65 % of the height, the gameplay panel is
// wide: "Auto" plans again for that share (the first answer was for 0.4),
// and its gameplay box never lies over the camera box it proposes, also when
// the planner has no answer and the editor starts from its defaults.
test('"Auto" after the seam moved to 0.65 keeps the gameplay box clear of the camera box', async () => {
  const WIDE = { scene: 'cam_game_split', layout: 'cam_game_split', cam: SPLIT.cam, game: [0.05, 0.2, 0.6, 0.6637] };
  for (const [name, later] of [['planner', WIDE], ['no planner', null]]) {
    let n = 0;
    const t = await L.open(withClip({
      clear_frame: null,
      auto_frame: () => {
        if (!later) throw 'planner down';
        return n++ === 0 ? SPLIT : later;
      },
    }));
    await t.page.evaluate(() => openFrameSheet('facecam'));
    await t.settle();
    await t.page.evaluate(() => {
      const seam = document.querySelector('#fr-seam');
      const r = document.querySelector('.fr-out').getBoundingClientRect();
      const at = (type, f) => seam.dispatchEvent(new PointerEvent(type, { pointerId: 9, bubbles: true, clientX: r.x + 10, clientY: r.top + f * r.height }));
      at('pointerdown', 0.4);
      at('pointermove', 0.8);
      at('pointerup', 0.8);
    });
    await t.click('#fr-auto');
    await t.advance(250);
    await t.settle();
    assert.equal(t.named('save_settings').pop().args.settings.scenes.facecam.split_fraction, 0.65, name);
    assert.equal(t.named('auto_frame').length, 2, name);
    const { cam, game, lock } = await t.page.evaluate(() => ({ cam: FR.boxes.cam, game: FR.boxes.game, lock: lockAspect('game') }));
    if (!later) assert.deepEqual(cam, [0.03, 0.55, 0.22, 0.4], name);
    assert.ok(game[0] + game[2] <= cam[0] + 1e-9 || game[0] >= cam[0] + cam[2] - 1e-9, name + ': gameplay ' + game + ' overlaps camera ' + cam);
    assert.ok(game[0] >= 0 && game[1] >= 0 && game[0] + game[2] <= 1 + 1e-9 && game[1] + game[3] <= 1 + 1e-9, name + ': ' + game);
    assert.ok(Math.abs(aspect(game) / lock - 1) < 1e-6, name + ': gameplay ' + game + ' is not at the panel shape ' + lock);
    await t.close();
  }
});

// The clip players never loop on their own (the player's own seek back
// races the page's drawing and pausing); a player that its view no longer
// shows is let go, so at most one plays; the look stops drawing while its
// exact still shows and starts again from the tag.
test('players: no self-looping, one player at a time, no drawing behind the exact still', async () => {
  const t = await L.open(withClip({ make_preview: { output: '/data/quillmoor/previews/still_1.jpg', seconds: 1.5, scene: 'cam_game_split' } }));
  const players = () => t.page.evaluate(() => ['#look-src', '#fr-video'].map((s) => {
    const v = document.querySelector(s);
    return { loop: v.loop || v.hasAttribute('loop'), src: !!v.getAttribute('src') };
  }).concat([{ look: !!LOOK.raf, frame: !!FR.raf }]));
  await t.page.evaluate(() => go(3));
  await t.settle();
  assert.deepEqual(await players(), [{ loop: false, src: true }, { loop: false, src: false }, { look: true, frame: false }]);
  await t.press('#scenes .scene[data-scene="facecam"] .scene-foot button');
  await t.settle();
  assert.deepEqual(await players(), [{ loop: false, src: false }, { loop: false, src: true }, { look: false, frame: true }]);
  await t.click('#frame-sheet .row.end .primary');
  await t.settle();
  assert.deepEqual(await players(), [{ loop: false, src: true }, { loop: false, src: false }, { look: true, frame: false }]);
  await t.click('#preview-btn');
  await t.settle();
  assert.equal(await t.hidden('#preview'), false);
  assert.deepEqual(await players(), [{ loop: false, src: false }, { loop: false, src: false }, { look: false, frame: false }]);
  await t.click('#look-tag');
  await t.settle();
  assert.equal(await t.hidden('#preview-live'), false);
  assert.deepEqual(await players(), [{ loop: false, src: true }, { loop: false, src: false }, { look: true, frame: false }]);
  await t.close();
});

// The exact still shows one frame in the style it was made with: a change of
// caption style or look gives way to the live look at once, which draws the
// new one, instead of leaving the old still standing until its tag is clicked.
test('after an exact preview, a caption style or look change shows live at once', async () => {
  const still = { output: '/data/quillmoor/previews/still_1.jpg', seconds: 1.5, scene: 'cam_game_split' };
  const changes = [
    ['caption font', async (t) => { await t.click('#look-tabs button[data-t="captions"]'); await t.click('#cs-font button:has-text("Impact")'); }],
    ['caption size', async (t) => { await t.click('#look-tabs button[data-t="captions"]'); await t.click('#cs-size button:has-text("XL")'); }],
    ['caption words', async (t) => { await t.click('#look-tabs button[data-t="captions"]'); await t.click('#cs-words button:text-is("2")'); }],
    ['look', async (t) => { await t.press('#scenes .scene[data-scene="facecam"] .chips button:has-text("Dark surround")'); }],
  ];
  for (const [what, change] of changes) {
    const t = await L.open(withClip({ make_preview: still }));
    await t.page.evaluate(() => go(3));
    await t.settle();
    await t.click('#preview-btn');
    await t.settle();
    assert.equal(await t.hidden('#preview'), false, what);
    await change(t);
    assert.equal(await t.hidden('#preview'), true, what + ': the old still stays');
    assert.equal(await t.hidden('#preview-live'), false, what);
    assert.match(await t.text('#look-tag'), /^Instant · /, what);
    await t.settle();
    assert.equal(await t.page.evaluate(() => LOOK.raf !== 0), true, what + ': the live look does not draw');
    await t.close();
  }
});

// The backend's own answer for a clip that is gone (frame_proxy): the code
// decides, so the look and the frame editor offer to pick another.
test('a clip that is gone: the look and the frame editor offer to pick another', async () => {
  const gone = { error: 'clip not found: ' + CLIP, code: 'clip_missing' };
  const t = await L.open(withClip({ frame_proxy: () => { throw gone; } }));
  await t.page.evaluate(() => go(3));
  await t.settle();
  assert.equal(await t.text('#preview-empty'), 'Clip not found · Pick another');
  await t.press('#scenes .scene[data-scene="facecam"] .scene-foot button');
  await t.settle();
  assert.equal(await t.text('#fr-msg'), 'Clip not found.Pick another…');
  await t.close();

  // Any other failure shows its own words.
  const u = await L.open(withClip({ frame_proxy: () => { throw 'clip has no video stream'; } }));
  await u.page.evaluate(() => go(3));
  await u.settle();
  assert.equal(await u.text('#preview-empty'), 'clip has no video stream');
  await u.close();
});

// The window starts without composited rendering, in which a video can
// freeze the page; the shell turns it on when the page asks. The page asks
// before its first video gets a source, whichever screen shows it first.
test('the first video of each screen gets its source only after the window was asked to draw video', async () => {
  const made = { slug: 's1', clip: '/r/1.mp4', name: 'clip 1.mp4', created: '2026-05-01T10:00:00Z', outputs: ['/o/s1_9x16.mp4'], titles: [], edited: false };
  const cases = [
    { screen: 'the look', video: '#look-src', handlers: withClip(), open: async (t) => { await t.page.evaluate(() => go(3)); } },
    {
      screen: 'the frame editor', video: '#fr-video', handlers: withClip(),
      open: async (t) => {
        await t.page.evaluate(() => { go(3); });
        // Straight to the editor, before the look's player was given its clip.
        await t.press('#scenes .scene[data-scene="facecam"] .scene-foot button');
      },
    },
    {
      screen: 'the caption sheet', video: '#cap-video',
      handlers: {
        boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }),
        history: [made],
        get_captions: { lines: [{ start: 1, end: 2, text: 'hi', low: false, cut: false }], body_offset: 0, trim_start: 0, video: '/o/s1_9x16.mp4', edited: false },
      },
      open: async (t) => { await t.click('#outlist .acts button:text-is("Captions")'); },
    },
  ];
  for (const c of cases) {
    const asked = [];
    const t = await L.open(Object.assign({}, c.handlers, c.screen === 'the frame editor' ? {
      frame_proxy: () => new Promise((r) => asked.push(r)),
    } : {}));
    await c.open(t);
    while (asked.length) asked.shift()(PROXY);
    await t.settle();
    const asks = t.calls.filter((call) => call.video);
    assert.ok(asks.length >= 1, c.screen + ': the window was never asked to draw video');
    assert.deepEqual(asks[0].sourced, [], c.screen + ': a video had its source before the window was asked');
    assert.ok(await t.page.$eval(c.video, (v) => !!v.getAttribute('src')), c.screen + ': its video has no source');
    await t.close();
  }
});

test('leaving pane 3 while the copy is made: the late copy changes nothing', async () => {
  const proxy = held();
  const t = await L.open(withClip({ frame_proxy: proxy.handler }));
  await t.page.evaluate(() => go(3));
  await t.settle();
  assert.equal(await t.text('#preview-empty'), 'Getting your clip ready…');
  await t.page.evaluate(() => go(2));
  proxy.calls[0].resolve(PROXY);
  await t.settle();
  assert.equal(t.named('auto_frame').length, 0);
  assert.equal(await t.page.evaluate(() => LOOK.clip), null);
  // Top captions without a planner answer sit under the camera band.
  assert.deepEqual(await t.page.evaluate(() => { S.captions = { position: 'top' }; return captionPlace({ kind: 'split', a: null }); }), [8, 844.8]);
  await t.close();
});

test('scenes: the "gameplay" look opens on Gameplay only; two quick switches end on the last', async () => {
  const proxies = held();
  const t = await L.open(withClip({
    boot: bootPayload({ settings: { sample_clip: CLIP, onboarded: true, scenes: { no_cam: false, chat: {}, facecam: { look: 'gameplay' }, game: { sample_clip: '/c/game.mp4' } } } }),
    frame_proxy: proxies.handler,
    auto_frame: (args) => ({ scene: args.proxy.includes('game') ? 'game_only' : 'cam_game_split', game: [0, 0, 1, 1] }),
  }));
  await t.click('#main button:text-is("Frame")');
  assert.equal(await t.page.evaluate(() => FR.scene), 'game');
  assert.equal(await t.page.$eval('#fr-scene [data-s="facecam"]', (n) => n.disabled), true);
  assert.equal(await t.page.$eval('#fr-scene [data-s="facecam"]', (n) => n.title), 'Framed automatically');
  // With a split look, switch to facecam and back before any copy arrives.
  await t.page.evaluate(() => { closeFrameSheet(); S.scenes.facecam.look = 'split_fill'; openFrameSheet('game'); });
  await t.click('#fr-scene [data-s="facecam"]');
  await t.click('#fr-scene [data-s="game"]');
  const game = proxies.calls.find((c) => c.args.clip === '/c/game.mp4');
  const face = proxies.calls.find((c) => c.args.clip === CLIP);
  game.resolve({ path: '/p/frame_00000000000game0.mp4', width: 960, height: 540 });
  await t.settle();
  face.resolve(PROXY);
  await t.settle();
  assert.equal(await t.page.evaluate(() => FR.scene), 'game');
  assert.equal(await t.page.evaluate(() => FR.clip), '/c/game.mp4');
  assert.equal(await t.page.$eval('#fr-scene [data-s="game"]', (n) => n.className), 'on');
  assert.equal(await t.hidden('#fr-stage .fr-box.cam'), true);
  assert.equal(await t.hidden('#fr-msg'), true);
  await t.close();
});

// A clip that ends while the editor waits for the planner starts over, and
// Play / pause follows its button even while a finished clip starts over.
test('the editor\'s clip loops before its drawing starts; Play / pause follows the button', async () => {
  let answer;
  const t = await L.open(withClip({ auto_frame: () => new Promise((r) => { answer = r; }) }));
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  assert.equal(await t.page.evaluate(() => FR.raf), 0);
  const seeks = () => t.page.evaluate(() => {
    const v = document.querySelector('#fr-video');
    let n = 0;
    v.addEventListener('seeking', () => n++);
    Object.defineProperty(v, 'currentTime', { configurable: true, set() { n++; }, get() { return 0; } });
    v.dispatchEvent(new Event('ended'));
    return n;
  });
  assert.equal(await seeks(), 1, 'the ended clip was not taken back to its start');
  answer(SPLIT);
  await t.settle();
  // While the clip starts over the player reports itself paused; the button still pauses.
  await t.page.evaluate(() => Object.defineProperty(document.querySelector('#fr-video'), 'paused', { configurable: true, get: () => true }));
  await t.click('#fr-play');
  assert.equal(await t.text('#fr-play'), '▶');
  await t.close();
});

// A player meant to be playing that stands still (an end never announced, a
// seek back that never finishes) is played again, then loaded afresh; one
// the user paused is left alone.
test('a clip that stands still while it should play is started again, then reloaded', async () => {
  const t = await L.open(withClip());
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  await t.page.evaluate(() => {
    const v = document.querySelector('#fr-video');
    window.__calls = [];
    Object.defineProperty(v, 'currentTime', { configurable: true, get: () => 5.96, set: (x) => window.__calls.push('seek ' + x) });
    Object.defineProperty(v, 'ended', { configurable: true, get: () => true });
    Object.defineProperty(v, 'paused', { configurable: true, get: () => true });
    v.play = () => { window.__calls.push('play'); return Promise.resolve(); };
    v.load = () => window.__calls.push('load');
  });
  const calls = () => t.page.evaluate(() => window.__calls.splice(0));
  await t.advance(4500);
  assert.deepEqual(await calls(), ['seek 0', 'play'], 'the finished clip was not started again');
  await t.advance(3500);
  assert.deepEqual(await calls(), ['load', 'play'], 'the still clip was not loaded afresh');
  await t.click('#fr-play');
  assert.equal(await t.text('#fr-play'), '▶');
  await calls();
  await t.advance(4500);
  assert.deepEqual(await calls(), [], 'a paused clip was started');
  await t.close();
});

// A copy that reaches its first picture but does not play yet (a busy
// machine decoding slowly) is reloaded less and less often, never on a fixed
// beat; once the clip has played, a later stand-still gets a quick reload again.
test('reloads of a copy that does not play back off by doubling until the clip has moved', async () => {
  const t = await L.open(withClip());
  await t.page.evaluate(() => openFrameSheet('facecam'));
  await t.settle();
  await t.page.evaluate(() => {
    const v = document.querySelector('#fr-video');
    window.__v = { ready: 2, time: 0, loads: [] };
    Object.defineProperty(v, 'readyState', { configurable: true, get: () => window.__v.ready });
    Object.defineProperty(v, 'currentTime', { configurable: true, get: () => window.__v.time, set: () => {} });
    Object.defineProperty(v, 'paused', { configurable: true, get: () => true });
    Object.defineProperty(v, 'ended', { configurable: true, get: () => false });
    v.play = () => Promise.resolve();
    // Each load takes three seconds to its first picture.
    v.load = () => {
      window.__v.loads.push(Date.now());
      window.__v.ready = 0;
      setTimeout(() => { window.__v.ready = 2; }, 3000);
    };
  });
  const loads = () => t.page.evaluate(() => window.__v.loads.slice());
  for (let i = 0; i < 180; i++) await t.advance(1000);
  const seen = await loads();
  const gaps = seen.slice(1).map((at, i) => at - seen[i]);
  assert.ok(seen.length >= 3 && seen.length <= 5, 'loads at ' + JSON.stringify(seen));
  for (let i = 1; i < gaps.length; i++) assert.ok(gaps[i] > gaps[i - 1] * 1.5, 'no back-off: gaps ' + JSON.stringify(gaps));
  // The clip plays for a few seconds, then stands still again.
  await t.advance(5000);
  for (const time of [0.5, 1.5, 2.5]) {
    await t.page.evaluate((x) => { window.__v.time = x; }, time);
    await t.advance(1000);
  }
  const before = (await loads()).length;
  await t.advance(9000);
  assert.equal((await loads()).length, before + 1, 'after playing, a stand-still was not reloaded soon');
  await t.close();
});
