'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

const NEEDS_SETUP = { installed: true, ready: false };

function check(verdict, fails) {
  const labels = ['Windows', 'Memory', 'Processor', 'Graphics', 'NVIDIA driver', 'Space'];
  return {
    verdict, headline: 'Headline ' + verdict, detail: 'Detail', gpus: [],
    lines: labels.map((label) => ({ label, value: label + ' value', state: fails.includes(label) ? 'fail' : 'pass' })),
  };
}

function progress(over) {
  return Object.assign({ running: true, done: false, error: null, step: '', bytes_done: 0, bytes_total: 0 }, over);
}

test('setup progress shows on both bars and as a banner on the main screen; a failure returns to pane 0', async () => {
  let p = progress({ step: 'Downloading FFmpeg', bytes_done: 1e8, bytes_total: 15.2e9 });
  const t = await L.open({
    boot: bootPayload({ setup: NEEDS_SETUP, settings: { onboarded: true } }),
    setup_progress: () => p,
  });
  // Onboarded: the main screen shows and setup follows in the background.
  assert.equal(await t.hidden('#main'), false);
  const want = 'Downloading FFmpeg · 0.1 GB / 15.2 GB';
  assert.equal(await t.text('#setup-step'), want);
  assert.equal(await t.text('#banner-text'), want);
  const widths = await t.page.evaluate(() => ['setup-bar', 'banner-bar'].map((id) => parseFloat(document.getElementById(id).style.width)));
  widths.forEach((w) => assert.ok(Math.abs(w - (1e8 / 15.2e9) * 100) < 1e-6, String(w)));
  assert.equal(await t.hidden('#setup-banner'), false);
  assert.equal(await t.hidden('#setup-later'), false);
  assert.equal(await t.hidden('#setup-btn'), true);

  // The banner leads to pane 0, where it hides.
  await t.click('#setup-banner');
  assert.equal(await t.hidden('#setup-banner'), true);
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  await t.click('#setup-later');
  assert.equal(await t.hidden('#main'), false);
  assert.equal(await t.hidden('#setup-banner'), false);

  p = progress({ running: false, error: 'Download failed: FFmpeg', step: 'Downloading FFmpeg', bytes_done: 2e8, bytes_total: 15.2e9 });
  await t.advance(1000);
  assert.equal(await t.hidden('#main'), true);
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  assert.equal(await t.text('#setup-err'), 'Download failed: FFmpeg');
  assert.equal(await t.text('#setup-btn'), 'Continue');
  assert.equal(await t.hidden('#setup-btn'), false);
  assert.equal(await t.hidden('#setup-later'), true);
  assert.equal(await t.hidden('#setup-banner'), true);
  const n = t.named('setup_progress').length;
  await t.advance(5000);
  assert.equal(t.named('setup_progress').length, n, 'following stops after the failure');

  // "Continue" resumes.
  p = progress({ step: 'Resuming' });
  await t.click('#setup-btn');
  assert.deepEqual(t.named('setup_start').pop().args, { root: '/data/quillmoor' });
  // No size known yet: the step without figures.
  assert.equal(await t.text('#setup-step'), 'Resuming');
  assert.equal(await t.page.$eval('#setup-bar', (n) => n.style.width), '0%');
  await t.close();
});

test('finished setup moves pane 0 on and marks the page ready', async () => {
  for (const [signedIn, pane] of [[false, '1'], [true, '2']]) {
    let p = progress({ running: false });
    const t = await L.open({
      boot: bootPayload({ setup: NEEDS_SETUP, account: { signed_in: signedIn, email: 'a@b.c' } }),
      setup_progress: () => p,
    });
    assert.equal(await t.hidden('[data-pane="0"]'), false);
    p = progress({ step: 'Installing' });
    await t.click('#setup-btn');
    p = progress({ running: false, done: true });
    await t.advance(1000);
    assert.equal(await t.hidden('[data-pane="' + pane + '"]'), false);
    assert.equal(await t.page.evaluate(() => SETUP.ready), true);
    assert.equal(await t.page.evaluate(() => needsSetup(null)), false);
    await t.close();
  }
});

test('the check gates the download: Space alone hides "Try anyway", Memory shows it', async () => {
  const cases = [
    [check('no', ['Space']), true, true],
    [check('no', ['Space', 'Memory']), true, false],
    [check('no', ['Memory']), true, false],
    [check('ok', []), false, true],
  ];
  for (const [r, disabled, anywayHidden] of cases) {
    const t = await L.open({ boot: bootPayload({ setup: NEEDS_SETUP }), system_check: r });
    assert.equal(await t.page.$eval('#setup-btn', (n) => n.disabled), disabled, r.lines.filter((l) => l.state === 'fail').map((l) => l.label).join());
    assert.equal(await t.hidden('#setup-anyway'), anywayHidden);
    assert.equal(await t.page.$eval('#sys-setup .sys', (n) => n.className), 'sys ' + r.verdict);
    await t.close();
  }
});

test('choosing another folder rates it again; a closed dialog changes nothing', async () => {
  let pick = null;
  const t = await L.open({
    boot: bootPayload({ setup: NEEDS_SETUP }),
    system_check: (a) => (a.root === '/big/quillmoor' ? check('great', []) : check('no', ['Space'])),
    setup_pick: () => pick,
  });
  assert.equal(await t.page.$eval('#setup-btn', (n) => n.disabled), true);
  assert.deepEqual(t.named('system_check')[0].args, { root: '/data/quillmoor' });
  await t.click('[data-pane="0"] .row button');
  assert.equal(await t.page.$eval('#setup-root', (n) => n.value), '/data/quillmoor');
  assert.equal(t.named('system_check').length, 1);
  pick = { root: '/big/quillmoor', free_bytes: 2e12 };
  await t.click('[data-pane="0"] .row button');
  assert.equal(await t.page.$eval('#setup-root', (n) => n.value), '/big/quillmoor');
  assert.equal(await t.page.$eval('#setup-btn', (n) => n.disabled), false);
  assert.equal(await t.text('#sys-setup .sys-headline'), 'Headline great');
  await t.close();
});

test('a failed start or check is reported as text and blocks nothing', async () => {
  const t = await L.open({
    boot: bootPayload({ setup: NEEDS_SETUP }),
    system_check: () => { throw 'probe failed'; },
    setup_start: () => { throw "Can't use that folder: <b>Permission denied</b>"; },
  });
  assert.equal(await t.text('#sys-setup .sys-headline'), "Couldn't check this PC");
  assert.equal(await t.page.$eval('#setup-btn', (n) => n.disabled), false);
  await t.click('#setup-btn');
  assert.equal(await t.text('#setup-err'), "Can't use that folder: <b>Permission denied</b>");
  assert.equal(await t.hidden('#setup-prog'), true);
  assert.equal(await t.hidden('#setup-btn'), false);
  await t.close();
});

test('a reload during setup shows the running state at once', async () => {
  const t = await L.open({
    boot: bootPayload({ setup: NEEDS_SETUP }),
    setup_progress: progress({ step: 'Downloading models', bytes_done: 5e9, bytes_total: 10e9 }),
  });
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  assert.equal(await t.hidden('#setup-prog'), false);
  assert.equal(await t.hidden('#setup-btn'), true);
  assert.equal(await t.text('#setup-step'), 'Downloading models · 5.0 GB / 10.0 GB');
  assert.equal(await t.hidden('#setup-banner'), true, 'no banner over pane 0');
  await t.close();
});

// A download under a gigabyte counts in megabytes: this build's Python environment is
// about 25 MB, which gigabytes showed as "0.0 GB / 0.0 GB".
test('setup progress sizes: megabytes under a gigabyte', async () => {
  const cases = [
    [progress({ step: 'Installing Python', bytes_done: 0, bytes_total: 25e6 }), 'Installing Python · 0 MB / 25 MB'],
    [progress({ step: 'Installing Python', bytes_done: 25e6, bytes_total: 25e6 }), 'Installing Python · 25 MB / 25 MB'],
    [progress({ step: 'Downloading models', bytes_done: 420e6, bytes_total: 1.67e9 }), 'Downloading models · 0.4 GB / 1.7 GB'],
  ];
  for (const [p, want] of cases) {
    const t = await L.open({ boot: bootPayload({ setup: NEEDS_SETUP }), setup_progress: p });
    assert.equal(await t.text('#setup-step'), want);
    await t.close();
  }
});

test('the check card: marks, value titles and the GPU list', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }) });
  const paint = (r) => t.page.evaluate((res) => {
    const scope = document.getElementById('sys-sheet-body');
    paintSys(scope, res);
    return {
      lines: [...scope.querySelectorAll('.sys-lines li')].map((li) => [li.className, li.querySelector('.k').textContent, li.querySelector('.v').title, li.querySelector('.s').textContent]),
      gpus: [...scope.querySelectorAll('.sys-gpus li')].map((li) => [li.className, li.textContent]),
    };
  }, r);
  let got = await paint({
    verdict: 'ok', headline: 'h', detail: 'd',
    lines: [{ label: 'Memory', value: '<i>8 GB</i>', state: 'warn' }, { label: 'Space', value: '1 GB', state: 'fail' }, { label: 'X', value: 'y', state: 'other' }],
    gpus: [{ name: 'Radeon', vram_mb: 3072, kind: 'integrated', vendor: 'amd', used: false }, { name: 'RTX', vram_mb: 8192, kind: 'dedicated', vendor: 'nvidia', used: true }],
  });
  assert.deepEqual(got.lines, [['warn', 'Memory', '<i>8 GB</i>', '!'], ['fail', 'Space', '1 GB', '✕'], ['other', 'X', 'y', '']]);
  assert.deepEqual(got.gpus, [['', 'Radeon · 3.0 GBintegrated'], ['used', 'RTX · 8 GBdedicatedquillmoor uses this']]);
  got = await paint({ verdict: 'great', headline: 'h', detail: 'd', lines: [], gpus: [{ name: 'RTX', vram_mb: 8192, kind: 'dedicated', used: true }] });
  assert.deepEqual(got.gpus, []);
  got = await paint({ verdict: 'great', headline: 'h', detail: 'd', lines: [], gpus: [{ name: 'Iris', vram_mb: 0, kind: 'integrated', used: true }] });
  assert.deepEqual(got.gpus, [['used', 'Irisintegratedquillmoor uses this']]);
  await t.close();
});

test('"This PC" sheet rates the current data root', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }), system_check: check('great', []) });
  await t.page.evaluate(() => openSysSheet());
  await t.settle();
  assert.equal(await t.hidden('#sys-sheet'), false);
  assert.deepEqual(t.named('system_check').pop().args, {});
  assert.equal(await t.text('#sys-sheet-body .sys-headline'), 'Headline great');
  await t.close();
});

test('the update chip: offered version, one install at a time, errors cut to 60 characters', async () => {
  let finish;
  const t = await L.open({
    boot: bootPayload({ settings: { onboarded: true } }),
    check_update: '0.3.0',
    install_update: () => new Promise((_, reject) => { finish = reject; }),
  });
  assert.equal(await t.hidden('#update-chip'), false);
  assert.equal(await t.text('#update-chip'), 'Update to 0.3.0');
  await t.press('#update-chip');
  await t.press('#update-chip');
  await t.page.evaluate(() => 0);
  assert.equal(await t.text('#update-chip'), 'Updating…');
  assert.equal(t.named('install_update').length, 1);
  finish('x'.repeat(80));
  await t.settle();
  assert.equal(await t.text('#update-chip'), 'x'.repeat(60));
  await t.close();

  const u = await L.open({ boot: bootPayload({ settings: { onboarded: true } }), check_update: () => { throw 'offline'; } });
  assert.equal(await u.hidden('#update-chip'), true);
  await u.close();
});

test('runs wait for setup; only a running download is promised', async () => {
  const running = await L.open({
    boot: bootPayload({ setup: NEEDS_SETUP, settings: { onboarded: true, replay_folder: '/c' } }),
    setup_progress: progress({ step: 'Downloading FFmpeg' }),
  });
  await running.click('#start');
  assert.equal(await running.text('#runstate'), 'Still setting up — this works once the download finishes.');
  assert.equal(running.named('start_run').length, 0);
  await running.close();

  const t = await L.open({ boot: bootPayload({ setup: NEEDS_SETUP, settings: { onboarded: true, replay_folder: '/c' } }) });
  await t.click('#start');
  const said = await t.text('#runstate');
  assert.ok(said.startsWith('Setup needed') && !said.includes('download finishes'), said);
  assert.equal(t.named('start_run').length, 0);
  await t.close();
});

test('setup needed and not under way: the look step promises no download', async () => {
  const t = await L.open({
    boot: bootPayload({ ready: false, setup: NEEDS_SETUP, settings: { onboarded: true } }),
    setup_progress: progress({ running: false }),
  });
  await t.click('#style-btn');
  const said = await t.text('#preview-empty');
  assert.ok(said.startsWith('Setup needed') && !said.includes('download finishes'), said);
  await t.close();

  const running = await L.open({
    boot: bootPayload({ ready: false, setup: NEEDS_SETUP, settings: { onboarded: true } }),
    setup_progress: progress({ step: 'Downloading FFmpeg' }),
  });
  await running.click('#style-btn');
  assert.equal(await running.text('#preview-empty'), 'Still setting up — previews work once the download finishes.');
  await running.close();
});

test('a data folder deleted while the app runs leads back to setup, as one missing at start does', async () => {
  const gone = 'The data folder is gone (/data/quillmoor). Set up quillmoor again to choose a folder.';
  const t = await L.open({
    boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' }, setup: { installed: true, ready: true, root: '/data/quillmoor' } }),
    list_clips: { clips: [{ path: '/r/A.mp4', name: 'A.mp4', size: 1, modified: 1, done: false, slug: 'slug-A' }], truncated: false },
    start_run: () => { throw gone; },
    setup_progress: progress({ running: false }),
  });
  assert.equal(await t.hidden('#setup-banner'), true);
  await t.click('#start');
  await t.settle();
  assert.equal(await t.text('#runstate'), gone);
  assert.equal(await t.hidden('#setup-banner'), false);
  assert.match(await t.text('#setup-banner'), /Set up/);
  await t.click('#setup-banner');
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  await t.close();
});

test('setup needed and not under way: the status line says why and the banner leads to setup', async () => {
  let p = progress({ running: false });
  const t = await L.open({
    boot: bootPayload({ ready: false, setup: NEEDS_SETUP, settings: { onboarded: true } }),
    setup_progress: () => p,
  });
  assert.equal(await t.hidden('#main'), false);
  const line = await t.text('#runstate');
  assert.ok(line.startsWith('Setup needed: ') && line.includes('/data/quillmoor'), line);
  assert.equal(await t.hidden('#setup-banner'), false);
  assert.match(await t.text('#setup-banner'), /Set up/);
  // The banner takes its own room: the header starts below it.
  const [bannerBottom, headerTop] = await t.page.evaluate(() => [
    document.getElementById('setup-banner').getBoundingClientRect().bottom,
    document.querySelector('#main > header').getBoundingClientRect().top]);
  assert.ok(headerTop >= bannerBottom - 0.5, `header at ${headerTop}, banner down to ${bannerBottom}`);

  await t.click('#setup-banner');
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  assert.equal(await t.hidden('#setup-banner'), true);
  await t.click('#setup-btn');
  p = progress({ step: 'Downloading FFmpeg' });
  await t.advance(1000);
  await t.click('#setup-later');
  assert.equal(await t.hidden('#main'), false);
  assert.equal(await t.text('#banner-text'), 'Downloading FFmpeg');

  // Done: no stale "Setup needed", and the banner goes with the space it took.
  p = progress({ running: false, done: true, step: 'Ready' });
  await t.advance(1000);
  assert.equal(await t.hidden('#setup-banner'), true);
  assert.ok(!(await t.text('#runstate')).includes('Setup needed'), await t.text('#runstate'));
  assert.equal(await t.page.evaluate(() => document.querySelector('#main > header').getBoundingClientRect().top), 0);
  await t.close();
});

test('first-run setup done on pane 0: the sign-in pane, and no "Setup needed" left on the main screen', async () => {
  let p = progress({ step: 'Downloading FFmpeg' });
  const t = await L.open({ boot: bootPayload({ ready: false, setup: NEEDS_SETUP }), setup_progress: () => p });
  assert.equal(await t.hidden('[data-pane="0"]'), false);
  p = progress({ running: false, done: true, step: 'Ready' });
  await t.advance(1000);
  assert.equal(await t.hidden('[data-pane="1"]'), false);
  assert.ok(!(await t.text('#runstate')).includes('Setup needed'), await t.text('#runstate'));
  await t.close();
});

test('install_update answering nothing: the chip leaves "Updating…" for what the portal offers now', async () => {
  let offer = '0.3.0';
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }), check_update: () => offer, install_update: null });
  await t.click('#update-chip');
  assert.equal(await t.text('#update-chip'), 'Update to 0.3.0');
  assert.equal(await t.hidden('#update-chip'), false);
  // Withdrawn: the offer goes.
  offer = null;
  await t.click('#update-chip');
  assert.equal(await t.hidden('#update-chip'), true);
  assert.equal(t.named('install_update').length, 2);
  await t.close();
});
