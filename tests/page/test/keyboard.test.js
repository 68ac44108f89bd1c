'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

function clip(name) {
  return { path: '/r/' + name + '.mp4', name: name + '.mp4', rel: name + '.mp4', slug: 'slug-' + name, size_mb: 12, modified: 0, duration: 30, done: false, same_name: false };
}

function mainWith(handlers) {
  return L.open(Object.assign({
    boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }),
    list_clips: { clips: [clip('A'), clip('B')], truncated: false },
    history: [{ slug: 's1', clip: '/r/1.mp4', name: 'one.mp4', created: '2026-05-01T10:00:00Z', outputs: ['/o/s1.mp4'], titles: [], edited: false }],
    get_captions: { lines: [{ start: 1, end: 2, text: 'hello', low: false, cut: false }], body_offset: 0, trim_start: 0, video: '', edited: false },
  }, handlers));
}

const focusId = (t) => t.page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.textContent.trim()));
const focusIn = (t, sel) => t.page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);

async function press(t, key, times) {
  for (let i = 0; i < (times || 1); i++) await t.page.keyboard.press(key);
  await t.settle();
}

// Each sheet takes the focus, keeps Tab in, closes on Escape and gives the
// focus back to its opener.
const SHEETS = [
  ['account chip', '#acct-chip', '#sheet'],
  ['Messages', '#msg-btn', '#msg-sheet'],
  ['Frame', '#main button[onclick="openFrameSheet()"]', '#frame-sheet'],
  ['Captions', '#outlist .acts button:text-is("Captions")', '#cap-sheet'],
];

for (const [name, opener, sheet] of SHEETS) {
  test(`the ${name} sheet by keyboard: focus in, Tab kept inside, Escape back to the opener`, async () => {
    const t = await mainWith();
    await t.page.focus(opener);
    await press(t, 'Enter');
    assert.equal(await t.hidden(sheet), false);
    assert.ok(await focusIn(t, sheet), `focus on ${await focusId(t)}`);
    for (let i = 0; i < 20; i++) {
      await press(t, i % 4 === 3 ? 'Shift+Tab' : 'Tab');
      assert.ok(await focusIn(t, sheet), `Tab ${i} left the sheet for ${await focusId(t)}`);
    }
    await press(t, 'Escape');
    assert.equal(await t.hidden(sheet), true);
    assert.ok(await t.page.evaluate((s) => document.activeElement === document.querySelector(s), opener.replace(':text-is("Captions")', ':not(.cut):not(.danger)')),
      `focus on ${await focusId(t)} after Escape`);
    await t.close();
  });
}

test('"This PC" over the account sheet: Escape closes the top sheet only, and focus returns to "Check my PC"', async () => {
  const t = await mainWith();
  await t.page.focus('#acct-chip');
  await press(t, 'Enter');
  await t.page.focus('#sheet button[onclick="openSysSheet()"]');
  await press(t, 'Enter');
  assert.equal(await t.hidden('#sys-sheet'), false);
  assert.ok(await focusIn(t, '#sys-sheet'));
  await press(t, 'Escape');
  assert.equal(await t.hidden('#sys-sheet'), true);
  assert.equal(await t.hidden('#sheet'), false);
  assert.equal(await t.page.evaluate(() => document.activeElement.textContent), 'Check my PC');
  await press(t, 'Escape');
  assert.equal(await t.hidden('#sheet'), true);
  assert.equal(await focusId(t), 'acct-chip');
  await t.close();
});

test('clip rows tick and untick by keyboard, keeping the focus; the update chip installs on Enter', async () => {
  const t = await mainWith({ check_update: '0.3.0', install_update: () => new Promise(() => {}) });
  await t.page.focus('#cliplist li:first-child');
  await press(t, ' ');
  assert.equal(await t.text('#sel-note'), '1 clip selected');
  assert.equal(await t.page.evaluate(() => document.activeElement.dataset.path), '/r/A.mp4');
  assert.equal(await t.page.$eval('#cliplist li:first-child', (n) => n.getAttribute('aria-checked')), 'true');
  await press(t, 'Enter');
  assert.equal(await t.text('#sel-note'), 'All new clips · 2');
  await t.page.focus('#update-chip');
  await press(t, 'Enter');
  assert.equal(t.named('install_update').length, 1);
  await t.close();
});

test('scene cards, their links, Help and the Instant tag are reached with Tab and work with Enter', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { sample_clip: '/c/x.mp4' } }), pick_clip: null });
  await t.page.evaluate(() => go(3));
  await t.settle();
  const reachable = await t.page.evaluate(() =>
    ['#scenes .scene', '#scenes .scene-clip a', '.help-link', '#look-tag'].map((s) => [s, [...document.querySelectorAll(s)].every((n) => n.tabIndex >= 0)]));
  for (const [sel, ok] of reachable) assert.ok(ok, sel + ' cannot take the focus');
  await t.page.focus('#scenes .scene-clip a');
  await press(t, 'Enter');
  assert.equal(t.named('pick_clip').length, 1);
  await t.page.focus('#scenes .scene[data-scene="game"]');
  await press(t, 'Enter');
  assert.ok(await t.page.$eval('#scenes .scene[data-scene="game"]', (n) => n.classList.contains('on')));
  await t.page.focus('.help-link');
  await press(t, 'Enter');
  assert.equal(await t.hidden('#msg-sheet'), false);
  await t.close();
});
