'use strict';
// Small things a user sees on the way: the run line at its start, the account
// sheet opened again, the wait for a clip's copy, the setup pane's step dot.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload, IDLE_JOB } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

test('a run that has no clip name yet reads "Starting", not " — Starting"', async () => {
  for (const [current, total, want] of [['', 1, 'Starting'], ['', 3, '1/3 · Starting'], ['A.mp4', 1, 'A.mp4 — Starting']]) {
    const t = await L.open({
      boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }),
      job_status: Object.assign({}, IDLE_JOB, { running: true, current, total, done: 0, step: 'Starting' }),
    });
    await t.advance(1500);
    assert.equal(await t.text('#runstate'), want);
    await t.close();
  }
});

test('the account sheet opened again shows no earlier error and no typed password', async () => {
  const t = await L.open({
    boot: bootPayload({ settings: { onboarded: true } }),
    account_signin: () => { throw { error: 'Wrong password.', code: 'wrong_password', offer: [] }; },
  });
  await t.click('#acct-chip');
  await t.click('#auth-tabs button[data-m="signin"]');
  await t.page.fill('#auth-email', 'a@b.c');
  await t.page.fill('#auth-pass', 'secret-1');
  await t.click('#auth-go');
  assert.equal(await t.text('#auth-err'), 'Wrong password.');
  await t.click('#sheet .acct-foot button:text-is("Close")');
  await t.click('#acct-chip');
  assert.equal(await t.text('#auth-err'), '');
  assert.equal(await t.page.$eval('#auth-pass', (n) => n.value), '');
  assert.equal(await t.page.$eval('#auth-email', (n) => n.value), 'a@b.c');
  await t.close();
});

test('"Getting your clip ready…" shows a spinner while the copy is made', async () => {
  let made;
  const t = await L.open({
    boot: bootPayload({ account: { signed_in: true, email: 'a@b.c' }, settings: { sample_clip: '/v/a.mp4' } }),
    frame_proxy: () => new Promise((r) => { made = r; }),
  });
  await t.page.evaluate(() => go(3));
  await t.settle();
  assert.equal(await t.text('#preview-empty'), 'Getting your clip ready…');
  assert.equal(await t.page.$$eval('#preview-empty .spin', (ns) => ns.length), 1);
  made({ path: '/p/a.mp4', width: 960, height: 540 });
  await t.close();
});

test('the setup pane lights the first step dot', async () => {
  const t = await L.open({
    boot: bootPayload({ setup: { installed: true, ready: false, root: '/d' } }),
    setup_progress: { running: false, done: false, error: null, step: '', bytes_done: 0, bytes_total: 0 },
  });
  assert.equal(await t.hidden('#onboard .pane[data-pane="0"]'), false);
  assert.deepEqual(await t.page.$$eval('#onboard .dot', (ns) => ns.map((n) => n.classList.contains('on'))), [true, false, false]);
  await t.close();
});

const CLIP = '/home/u/Videos/play.mp4';
const PROXY = { path: '/data/quillmoor/previews/frame_0123456789abcdef.mp4', width: 960, height: 540 };

function editorWith(extra) {
  return Object.assign({
    boot: bootPayload({ account: { signed_in: true, email: 'a@b.c' }, settings: { onboarded: true, sample_clip: CLIP } }),
    frame_proxy: PROXY,
    // The camera box on the clip's left edge, so its handles meet the stage's edge.
    auto_frame: { scene: 'cam_game_split', layout: 'cam_game_split', cam: [0, 0.05, 0.2, 0.35], game: [0.4, 0, 0.527, 1] },
    save_frame: { warning: null, layout_ref: null },
  }, extra || {});
}

test('frame editor at 940×680: handles show whole at the stage edge, the seam stays under the progress, tags on one line', async () => {
  let rendered;
  const t = await L.open(editorWith({ make_preview: () => new Promise((r) => { rendered = r; }) }));
  await t.click('#main button[onclick="openFrameSheet()"]');
  await t.settle();
  // The top-left handle of the camera box pokes 6 px out of the stage; the pointer finds it there.
  const hit = await t.page.evaluate(() => {
    const h = document.querySelector('#fr-stage .fr-box.cam i[data-h="nw"]').getBoundingClientRect();
    const stage = document.querySelector('#fr-stage').getBoundingClientRect();
    const n = document.elementFromPoint(h.left + 2, h.top + h.height / 2);
    return { outside: h.left < stage.left, handle: !!n && n.dataset.h === 'nw' };
  });
  assert.deepEqual(hit, { outside: true, handle: true });

  const placesUnderOutput = () => ['#fr-render', '#frame-sheet .row.end .primary'].map((css) => {
    const r = document.querySelector(css).getBoundingClientRect();
    return [css, Math.round(r.left), Math.round(r.top), Math.round(r.width)];
  });
  const before = await t.page.evaluate(placesUnderOutput);
  await t.click('#fr-render');
  assert.equal(await t.hidden('#fr-exact-busy'), false);
  const over = await t.page.evaluate(() => {
    const s = document.querySelector('#fr-seam i').getBoundingClientRect();
    const n = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
    return !!n && !!n.closest('#fr-exact-busy');
  });
  assert.equal(over, true, 'the seam shows through the progress overlay');

  rendered({ output: '/data/quillmoor/previews/still_1.jpg', seconds: 2, scene: 'cam_game_split' });
  await t.settle();
  assert.equal(await t.text('#fr-tag'), 'Exact frame · back to live');
  const tag = await t.page.evaluate(() => {
    const n = document.querySelector('#fr-tag');
    const bar = n.parentElement.getBoundingClientRect();
    const r = n.getBoundingClientRect();
    return { lines: n.getClientRects().length, inside: r.left >= bar.left - 0.5 && r.right <= bar.right + 0.5 };
  });
  assert.deepEqual(tag, { lines: 1, inside: true });
  // The bar under the output keeps its shape: the longer tag of the exact
  // frame moves neither the button nor the Done row.
  const after = await t.page.evaluate(placesUnderOutput);
  await t.shot('frame-exact-940.png');
  assert.deepEqual(after, before, 'the bar under the output changed its shape with the exact frame');
  await t.close();
});
