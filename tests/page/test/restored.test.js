'use strict';
// A page loaded again after its web process was lost ("?restored=1") returns
// to where the user was, as the page kept it in session storage, wherever the
// settings still allow it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

// Opens the page with `kept` in session storage (key → value) as a page
// loaded again after a loss, or as an ordinary load when `restored` is false.
function openKept(boot, kept, restored = true) {
  return L.open({ boot }, {
    query: restored ? '?restored=1' : '',
    beforeLoad: (page) => page.addInitScript((entries) => {
      for (const [k, v] of entries) sessionStorage.setItem(k, JSON.stringify(v));
    }, Object.entries(kept)),
  });
}

function where(t) {
  return t.page.evaluate(() => {
    const shown = (css) => !document.querySelector(css).classList.contains('hidden');
    return {
      main: shown('#main'),
      pane: shown('#onboard') ? PANE : null,
      next: document.getElementById('look-next').textContent,
      sheet: shown('#frame-sheet'),
      scene: FR.scene,
      note: !!document.querySelector('.restored-note'),
    };
  });
}

test('the first screen after a lost page is the one the user was on, where the settings allow it', async () => {
  const NEEDS_SETUP = { installed: true, ready: false };
  const cases = [
    ['clip step, not signed in', {}, { screen: { pane: 2 } }, true, { main: false, pane: 2 }],
    ['look step, signed in', { account: { signed_in: true, email: 'a@b.c' } }, { screen: { pane: 3 } }, true, { main: false, pane: 3 }],
    ['welcome step, signed in', { account: { signed_in: true, email: 'a@b.c' } }, { screen: { pane: 1 } }, true, { main: false, pane: 1 }],
    ['looks opened from the main screen', { settings: { onboarded: true } }, { screen: { pane: 3, fromMain: true } }, true,
      { main: false, pane: 3, next: 'Done' }],
    ['onboarding finished meanwhile', { settings: { onboarded: true } }, { screen: { pane: 2 } }, true, { main: true, pane: null }],
    ['setup still needed', { setup: NEEDS_SETUP }, { screen: { pane: 3 } }, true, { main: false, pane: 0 }],
    ['nothing kept', {}, {}, true, { main: false, pane: 1 }],
    ['an ordinary load', {}, { screen: { pane: 3 } }, false, { main: false, pane: 1 }],
  ];
  for (const [name, boot, kept, restored, want] of cases) {
    const t = await openKept(bootPayload(boot), kept, restored);
    const got = await where(t);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
    assert.equal(got.note, restored, `${name}: the note`);
    assert.equal(got.sheet, false, `${name}: the frame sheet opened`);
    assert.deepEqual(t.errors, [], name);
    await t.close();
  }
});

test('the frame sheet open when the page was lost opens again on its scene; an ordinary load leaves it closed', async () => {
  for (const restored of [true, false]) {
    const t = await openKept(bootPayload(), { screen: { pane: 3 }, frame: { scene: 'game', anyway: {} } }, restored);
    const got = await where(t);
    assert.equal(got.sheet, restored);
    if (restored) assert.equal(got.scene, 'game');
    await t.close();
  }
});

test('the note says what was kept, not that nothing was lost', async () => {
  const t = await openKept(bootPayload(), { screen: { pane: 2 } });
  const note = await t.text('.restored-note');
  assert.match(note, /reloaded where you were/);
  assert.doesNotMatch(note, /Nothing was lost/);
  await t.close();
});
