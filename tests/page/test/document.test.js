'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Launch } = require('../lib/harness');
const csp = require('../lib/csp');

// [id, tag, text (null: not checked), hidden as served]
const OUTLINE = [
  ['setup-banner', 'div', null, true], ['banner-text', 'span', 'Setting up…', false], ['banner-bar', 'i', '', false],
  ['onboard', 'section', null, true],
  ['sys-setup', 'div', null, false], ['setup-root', 'input', '', false], ['setup-prog', 'div', null, true],
  ['setup-bar', 'i', '', false], ['setup-step', 'span', '', false], ['setup-err', 'p', '', false],
  ['setup-anyway', 'button', 'Try anyway', true], ['setup-later', 'button', 'Continue while it downloads', true],
  ['setup-btn', 'button', 'Download & set up', false],
  ['auth-host-onboard', 'div', null, false], ['onboard-in', 'div', null, true], ['onboard-email', 'b', '', false],
  ['folder', 'input', '', false], ['obs-guide', 'details', null, false], ['sample', 'input', '', false],
  ['look-tabs', 'div', 'LayoutCaptions', false], ['scenes', 'div', '', false], ['no-cam-row', 'label', 'No facecam', false],
  ['no-cam', 'input', '', false], ['capstyle', 'div', null, true],
  ['cs-font', 'div', '', false], ['cs-size', 'div', '', false], ['cs-color', 'div', '', false], ['cs-highlight', 'div', '', false],
  ['cs-outline', 'div', '', false], ['cs-position', 'div', '', false], ['cs-words', 'div', '', false], ['cs-upper', 'div', '', false],
  ['preview-live', 'canvas', '', true], ['preview', 'img', '', true], ['look-src', 'video', '', true],
  ['preview-empty', 'div', 'Pick a clip in step 2 to see it here', false], ['preview-busy', 'div', null, true],
  ['look-tag', 'span', 'Instant layout', false], ['preview-note', 'p', '', false],
  ['look-back', 'button', 'Back', false], ['preview-btn', 'button', 'Preview on my clip', false], ['look-next', 'button', 'Finish', false],
  ['main', 'section', null, true], ['update-chip', 'span', 'Update', true], ['acct-chip', 'span', 'Not signed in', false],
  ['msg-btn', 'button', 'Messages', false], ['msg-badge', 'b', '', true],
  ['notice', 'div', null, true], ['notice-title', 'b', '', false], ['notice-body', 'span', '', false],
  ['replay-row', 'div', null, false], ['folder2', 'input', '', false], ['view-row', 'div', null, true], ['view-name', 'b', '', false],
  ['subfolders', 'input', '', false], ['clear-sel', 'button', 'Clear', true], ['cliplist', 'ul', '', false],
  ['clips-empty', 'div', 'No clips found yet.', false], ['sel-note', 'span', 'All new clips', false],
  ['style-btn', 'button', 'Style', false], ['variants', 'select', null, false], ['bodymode', 'select', null, false],
  ['start', 'button', 'Start', false], ['stop', 'button', 'Stop', true],
  ['runstate', 'div', 'Idle — nothing is using your CPU or GPU.', false], ['runbar', 'div', null, true],
  ['run-bar', 'i', '', false], ['run-eta', 'span', '', false], ['outlist', 'ul', '', false], ['out-empty', 'div', 'Nothing yet.', false],
  ['frame-sheet', 'div', null, true], ['fr-host-sheet', 'div', '', false], ['fr-park', 'div', null, true], ['framer', 'div', null, false],
  ['fr-scene', 'div', 'Facecam + gameplayGameplay only', false], ['fr-stage', 'div', null, false], ['fr-video', 'video', '', false],
  ['fr-msg', 'div', 'Preparing clip…', false], ['fr-play', 'button', '❚❚', false], ['fr-seek', 'input', '', false],
  ['fr-mode', 'span', '', false], ['fr-auto', 'button', 'Auto', false], ['fr-note', 'p', '', true],
  ['fr-canvas', 'canvas', '', false], ['fr-seam', 'div', '', true], ['fr-exact', 'img', '', true], ['fr-exact-busy', 'div', null, true],
  ['fr-tag', 'span', 'Live', false], ['fr-render', 'button', 'Exact preview', false],
  ['cap-sheet', 'div', null, true], ['cap-title', 'h1', 'Captions', false], ['cap-note', 'span', '', false],
  ['cap-video', 'video', '', false], ['cap-lines', 'ol', '', false], ['cap-err', 'p', '', false],
  ['cap-revert', 'button', 'Undo my edits', true], ['cap-save', 'button', 'Save & remake', false],
  ['sys-sheet', 'div', null, true], ['sys-sheet-body', 'div', null, false],
  ['auth-park', 'div', null, true], ['auth', 'form', null, false], ['auth-tabs', 'div', 'Sign inCreate account', false],
  ['auth-title', 'b', '', false], ['auth-off', 'p', "Sign-in isn't set up in this build.", true], ['auth-reason', 'p', '', true],
  ['auth-note', 'p', '', true], ['auth-email', 'input', '', false], ['auth-pass-label', 'label', 'Password', false],
  ['auth-pass', 'input', '', false], ['auth-code', 'input', '', false], ['auth-err', 'p', '', false], ['auth-offers', 'div', '', false],
  ['auth-links', 'span', '', false], ['auth-skip', 'button', 'Skip for now', false], ['auth-go', 'button', 'Sign in', false],
  ['sheet', 'div', null, true], ['acct-email', 'span', '', false], ['auth-host-sheet', 'div', '', false], ['acct-main', 'div', null, true],
  ['acct-offline', 'p', "quillmoor's server is unreachable.", true], ['acct-err', 'p', '', false],
  ['cp-form', 'form', null, false], ['cp-current', 'input', '', false], ['cp-new', 'input', '', false],
  ['ce-form', 'form', null, false], ['ce-email', 'input', '', false], ['ce-pass', 'input', '', false],
  ['ce-code-form', 'form', null, true], ['ce-sent', 'p', '', false], ['ce-code', 'input', '', false],
  ['ce-resend', 'button', 'Resend code', false], ['ce-cancel', 'button', 'Cancel', false],
  ['del-form', 'form', null, false], ['del-confirm', 'input', '', false], ['del-pass', 'input', '', false],
  ['del-code', 'button', 'Use an emailed code instead', false], ['del-go', 'button', 'Delete account', false],
  ['del-code-form', 'form', null, true], ['del-sent', 'p', '', false], ['del-code-in', 'input', '', false],
  ['del-resend', 'button', 'Resend code', false], ['del-cancel', 'button', 'Cancel', false],
  ['signout-btn', 'button', 'Sign out', true],
  ['ask-sheet', 'div', null, true], ['ask-text', 'p', '', false], ['ask-no', 'button', 'Cancel', false], ['ask-yes', 'button', 'OK', false],
  ['msg-sheet', 'div', null, true], ['msg-tabs', 'div', 'AnnouncementsChat', false], ['news-badge', 'b', '', true], ['chat-badge', 'b', '', true],
  ['msg-news', 'div', null, false], ['ann-list', 'ul', '', false], ['ann-empty', 'p', 'No announcements.', false],
  ['msg-chat', 'div', null, true], ['thread', 'ul', '', false], ['thread-empty', 'p', 'Questions, bugs, ideas: write to the developer.', false],
  ['msg-form', 'div', null, false], ['msg-body', 'textarea', '', false], ['msg-email', 'input', '', false], ['msg-off', 'p', '', true],
  ['msg-err', 'p', '', false], ['msg-state', 'span', '', false], ['msg-send', 'button', 'Send', true],
];

// [selector, expected handler text]: the handlers whose arguments matter.
const HANDLERS = [
  ['#setup-banner', 'showSetup()'], ['.help-link', "openMessages('chat')"], ['#setup-anyway', 'startSetup(true)'],
  ['#setup-btn', 'startSetup()'], ['#setup-later', 'setupContinue()'], ['#auth-skip', 'go(2)'],
  ['#notice-title', "openMessages('news')"], ['#msg-btn', 'openMessages()'], ['#look-tag', 'showLookLive()'],
  ['#look-next', 'afterLook()'], ['#start', 'startRun()'], ['#stop', 'stopRun()'], ['#cap-revert', 'revertCaptions()'],
  ['#cap-save', 'saveCaptions()'], ['#msg-send', 'sendMessage()'], ['#update-chip', 'doUpdate()'], ['#acct-chip', 'openAccount()'],
];

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

test('the document as served holds every id with its tag, text and hidden flag', async () => {
  const ctx = await L.browser.newContext({ javaScriptEnabled: false });
  const page = await ctx.newPage();
  await page.goto(L.ui.url);
  const got = await page.evaluate((ids) => ids.map((id) => {
    const n = document.getElementById(id);
    return n && [id, n.tagName.toLowerCase(), n.textContent.replace(/\s*\n\s*/g, '').trim(), n.classList.contains('hidden')];
  }), OUTLINE.map((o) => o[0]));
  got.forEach((g, i) => {
    const [id, tag, text, hidden] = OUTLINE[i];
    assert.ok(g, 'missing #' + id);
    assert.equal(g[1], tag, '#' + id + ' tag');
    if (text !== null) assert.equal(g[2], text, '#' + id + ' text');
    assert.equal(g[3], hidden, '#' + id + ' hidden');
  });
  const dupes = await page.evaluate(() => {
    const seen = new Map();
    document.querySelectorAll('[id]').forEach((n) => seen.set(n.id, (seen.get(n.id) || 0) + 1));
    return [...seen].filter(([, c]) => c > 1).map(([id]) => id);
  });
  assert.deepEqual(dupes, []);
  // Screens start hidden; only pane 1 and the first dot are active.
  const panes = await page.$$eval('[data-pane]', (ns) => ns.map((n) => [n.dataset.pane, n.classList.contains('hidden')]));
  assert.deepEqual(panes, [['0', true], ['1', false], ['2', true], ['3', true]]);
  assert.deepEqual(await page.$$eval('.dot.on', (ns) => ns.map((n) => n.dataset.step)), ['1']);
  assert.equal(await page.$$eval('.steps-list li', (ns) => ns.length), 6);
  assert.equal(await page.$$eval('.sys', (ns) => ns.length), 2);
  assert.equal(await page.$$eval('.busy-box', (ns) => ns.length), 2);
  assert.deepEqual(await page.$$eval('#variants option', (ns) => ns.map((n) => [n.value, n.textContent])),
    [['1', '1 cut'], ['2', '2 cuts, different hooks'], ['3', '3 cuts'], ['4', '4 cuts']]);
  assert.deepEqual(await page.$$eval('#bodymode option', (ns) => ns.map((n) => [n.value, n.textContent])),
    [['whole', 'Hook + whole clip'], ['context', 'Hook + smart edit']]);
  // The script is the last element of the body and a classic script.
  const last = await page.evaluate(() => {
    const s = document.body.lastElementChild;
    return [s.tagName, s.getAttribute('src'), s.getAttribute('type')];
  });
  assert.deepEqual(last, ['SCRIPT', 'js/boot.js', null]);
  for (const [sel, want] of HANDLERS) assert.equal(await page.getAttribute(sel, 'onclick'), want, sel);
  await ctx.close();
});

test('every inline handler calls functions the script defines, and the policy allows exactly them', async () => {
  const t = await L.open({});
  const missing = await t.page.evaluate(() => {
    const bad = [];
    document.querySelectorAll('[onclick]').forEach((n) => {
      const code = n.getAttribute('onclick');
      const names = [...code.matchAll(/(?:^|[^.\w$])([A-Za-z_$][\w$]*)\s*\(/g)].map((m) => m[1]);
      if (!names.length) bad.push(code);
      for (const name of names) if (typeof window[name] !== 'function') bad.push(code);
    });
    return bad;
  });
  assert.deepEqual(missing, []);
  const html = fs.readFileSync(csp.INDEX, 'utf8');
  assert.equal(csp.currentScriptSrc(html), csp.scriptSrc(html), 'run `node lib/csp.js --write` in tests/page');
  // A handler really runs under the policy.
  await t.page.evaluate(() => document.getElementById('sys-sheet').classList.remove('hidden'));
  await t.click('#sys-sheet .row.end button');
  assert.equal(await t.hidden('#sys-sheet'), true);
  assert.deepEqual(t.errors, []);
  await t.close();
});
