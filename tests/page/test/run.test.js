'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload, IDLE_JOB } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

function clip(name, over) {
  return Object.assign({ path: '/r/' + name + '.mp4', name: name + '.mp4', rel: name + '.mp4', slug: 'slug-' + name, size_mb: 12.6, modified: 0, duration: 30, done: false, same_name: false }, over || {});
}

// Newest first, as the backend lists them.
const ABC = [clip('C', { modified: 3 }), clip('B', { modified: 2, done: true }), clip('A', { modified: 1 })];

function mainWith(handlers) {
  return L.open(Object.assign({
    boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }),
    list_clips: { clips: ABC, truncated: false },
    start_run: { started: true, space: null, parts: 1 },
  }, handlers));
}

function rows(t) {
  return t.page.$$eval('#cliplist li', (ns) => ns.map((n) => [n.querySelector('.nm').textContent, n.querySelector('.meta').textContent,
    n.querySelector('.tick') ? n.querySelector('.tick').className : '', n.classList.contains('sel')]));
}

test('Start without ticks makes the fresh clips, oldest first, with their slugs', async () => {
  const t = await mainWith({});
  assert.deepEqual(await rows(t), [['C.mp4', '13 MB', '', false], ['B.mp4', '13 MB', 'tick', false], ['A.mp4', '13 MB', '', false]]);
  assert.equal(await t.text('#sel-note'), 'All new clips · 2');
  assert.deepEqual(t.named('list_clips')[0].args, { folder: '/r', deep: false });
  await t.click('#start');
  const run = t.named('start_run');
  assert.equal(run.length, 1);
  assert.deepEqual(run[0].args, { clips: ['/r/A.mp4', '/r/C.mp4'], slugs: ['slug-A', 'slug-C'], variants: 1, force: false });
  assert.equal(await t.hidden('#start'), true);
  assert.equal(await t.hidden('#stop'), false);
  assert.equal(await t.text('#runstate'), 'Working… you can leave this running.');
  await t.close();
});

test('Enter on Start leaves the focus on Stop; Enter on Stop leaves it on Start', async () => {
  const t = await mainWith({ stop_run: null });
  await t.page.focus('#start');
  await t.page.keyboard.press('Enter');
  await t.settle();
  assert.equal(await t.hidden('#stop'), false);
  assert.equal(await t.page.evaluate(() => document.activeElement.id), 'stop');
  await t.page.keyboard.press('Enter');
  await t.settle();
  assert.equal(await t.hidden('#start'), false);
  assert.equal(await t.page.evaluate(() => document.activeElement.id), 'start');
  await t.close();
});

test('ticked clips go in list order reversed, not in the order ticked', async () => {
  const t = await mainWith({});
  await t.click('#cliplist li:nth-child(1)');
  await t.click('#cliplist li:nth-child(3)');
  assert.equal(await t.text('#sel-note'), '2 clips selected');
  assert.equal(await t.hidden('#clear-sel'), false);
  await t.page.selectOption('#variants', '3');
  await t.click('#start');
  assert.deepEqual(t.named('start_run')[0].args, { clips: ['/r/A.mp4', '/r/C.mp4'], slugs: ['slug-A', 'slug-C'], variants: 3, force: false });
  await t.close();
});

test('an uploaded clip runs alone and without slugs', async () => {
  const t = await mainWith({ pick_clip: '/elsewhere/up.mp4' });
  await t.click('#cliplist li:nth-child(1)');
  await t.click('button:text-is("Upload a clip instead…")');
  assert.equal(await t.text('#sel-note'), 'up.mp4');
  assert.equal(t.named('save_settings').pop().args.settings.sample_clip, '/elsewhere/up.mp4');
  await t.click('#start');
  assert.deepEqual(t.named('start_run')[0].args, { clips: ['/elsewhere/up.mp4'], slugs: null, variants: 1, force: false });
  await t.close();
});

test('the note counts same-name clips and truncation; nothing new means nothing starts', async () => {
  const clips = [clip('C', { same_name: true }), clip('B', { done: true })];
  const t = await mainWith({ list_clips: { clips, truncated: true } });
  assert.equal(await t.text('#sel-note'), 'No new clips · 1 already made (same name) · First 3000 only');
  const titles = await t.page.$$eval('#cliplist li', (ns) => ns.map((n) => n.title));
  assert.deepEqual(titles, ['Made before from a file with this name. Tick it to make this one too.', 'B.mp4']);
  assert.deepEqual((await rows(t)).map((r) => r[2]), ['tick same', 'tick']);
  await t.click('#start');
  assert.equal(await t.text('#runstate'), 'No new clips to make.');
  assert.equal(t.named('start_run').length, 0);
  // Ticking the same-name clip includes it.
  await t.click('#cliplist li:nth-child(1)');
  await t.click('#start');
  assert.deepEqual(t.named('start_run')[0].args.clips, ['/r/C.mp4']);
  await t.close();
});

test('only the newest of two listings in flight is drawn, and vanished ticks are dropped', async () => {
  const answers = [];
  const t = await mainWith({ list_clips: () => new Promise((r) => answers.push(r)) });
  answers.shift()({ clips: ABC, truncated: false });
  await t.settle();
  await t.click('#cliplist li:nth-child(3)');
  await t.press('#replay-row button:text-is("Refresh")');
  await t.press('#replay-row button:text-is("Refresh")');
  await t.settle();
  assert.equal(answers.length, 2);
  answers[1]({ clips: [clip('Z')], truncated: false });
  await t.settle();
  answers[0]({ clips: ABC, truncated: false });
  await t.settle();
  assert.deepEqual((await rows(t)).map((r) => r[0]), ['Z.mp4']);
  assert.deepEqual(await t.page.evaluate(() => [...picked]), []);
  await t.close();
});

test('a batch folder is listed with subfolders and "Back to replays" returns', async () => {
  const t = await mainWith({ pick_folder: '/media/old clips' });
  await t.click('button:text-is("Batch a folder…")');
  assert.deepEqual(t.named('list_clips').pop().args, { folder: '/media/old clips', deep: true });
  assert.equal(await t.hidden('#view-row'), false);
  assert.equal(await t.hidden('#replay-row'), true);
  assert.equal(await t.text('#view-name'), 'old clips');
  assert.equal(await t.page.$eval('#subfolders', (n) => n.checked), true);
  await t.click('#subfolders');
  assert.deepEqual(t.named('list_clips').pop().args, { folder: '/media/old clips', deep: false });
  assert.equal(t.named('save_settings').length, 0, 'the batch folder choice is not stored');
  await t.click('#view-row .linkbtn');
  assert.deepEqual(t.named('list_clips').pop().args, { folder: '/r', deep: false });
  await t.click('#subfolders');
  assert.equal(t.named('save_settings').pop().args.settings.include_subfolders, true);
  assert.deepEqual(t.named('list_clips').pop().args, { folder: '/r', deep: true });
  await t.close();
});

test('a space warning asks; Cancel keeps the text, OK starts again with force', async () => {
  const space = 'Only 1.0 GB free where clips are made. This batch may need about 4.2 GB.';
  const t = await mainWith({ start_run: (a) => (a.force ? { started: true, space: null, parts: 1 } : { started: false, space, parts: 0 }) });
  t.answerDialogs.push(false);
  await t.click('#start');
  assert.equal(t.dialogs.pop().message, space + '\n\nStart anyway?');
  assert.equal(await t.text('#runstate'), space);
  assert.equal(await t.page.$eval('#start', (n) => n.disabled), false);
  // Started from the keyboard: after "Start anyway" the focus is on Stop, as
  // after a start that did not ask. The window's engine takes the focus off a
  // button when it is disabled (this browser keeps it there); so does it here.
  await t.page.evaluate(() => {
    const start = document.getElementById('start');
    new MutationObserver(() => start.disabled && start.blur()).observe(start, { attributes: true });
  });
  t.answerDialogs.push(true);
  await t.page.focus('#start');
  await t.page.keyboard.press('Enter');
  await t.settle();
  assert.deepEqual(t.named('start_run').map((c) => c.args.force), [false, false, true]);
  assert.equal(await t.text('#runstate'), 'Working… you can leave this running.');
  assert.equal(await t.page.evaluate(() => document.activeElement && document.activeElement.id), 'stop');
  await t.close();
});

test('a refused start shows the refusal and enables Start again', async () => {
  const t = await mainWith({ start_run: () => { throw 'Clips are being made right now. Try again once the run is done.'; } });
  await t.click('#start');
  assert.equal(await t.text('#runstate'), 'Clips are being made right now. Try again once the run is done.');
  assert.equal(await t.page.$eval('#start', (n) => n.disabled), false);
  assert.equal(await t.hidden('#start'), false);
  await t.close();
});

test('the progress line: count prefix, step, ETA or percent', async () => {
  let st = IDLE_JOB;
  const t = await mainWith({ job_status: () => st });
  const cases = [
    [{ current: 'A.mp4', total: 1, done: 0, step: 'Transcribing', fraction: 0.374, eta_secs: null, elapsed_secs: 42 },
      'A.mp4 — Transcribing', '0:42 elapsed · 37%', '37.4%'],
    [{ current: 'Clips 51–100 of 150', total: 3, done: 1, step: '', fraction: 0.5, eta_secs: 95, elapsed_secs: 725 },
      'Clips 51–100 of 150 — Working', '12:05 elapsed · about 2 min left', '50.0%'],
    [{ current: '2 clips', total: 3, done: 1, step: 'Rendering', fraction: 0.9, eta_secs: 0.3, elapsed_secs: 3800 },
      '2/3 · 2 clips — Rendering', '1:03:20 elapsed · about 1 s left', '90.0%'],
  ];
  for (const [over, line, eta, width] of cases) {
    st = Object.assign({}, IDLE_JOB, { running: true }, over);
    await t.advance(1500);
    assert.equal(await t.text('#runstate'), line);
    assert.equal(await t.text('#run-eta'), eta);
    assert.equal(await t.page.$eval('#run-bar', (n) => parseFloat(n.style.width)), parseFloat(width));
    assert.equal(await t.hidden('#runbar'), false);
    assert.equal(await t.hidden('#stop'), false);
  }
  st = Object.assign({}, IDLE_JOB, { elapsed_secs: 724, failed: 1 });
  t.forget();
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), 'Done in 12 min 4 s, 1 failed. Nothing is using your CPU or GPU now.');
  assert.equal(await t.hidden('#runbar'), true);
  assert.equal(await t.hidden('#start'), false);
  assert.equal(t.named('list_clips').length, 1);
  assert.equal(t.named('history').length, 1);
  // Idle with Stop hidden: nothing changes.
  await t.page.evaluate(() => { document.getElementById('runstate').textContent = 'kept'; });
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), 'kept');
  await t.close();
});

test('a run the system stopped shows its reason; a plain end says Done', async () => {
  for (const [over, want] of [
    [{ reason: 'You were signed out. Finished clips are kept.', elapsed_secs: 30 }, 'You were signed out. Finished clips are kept.'],
    [{ elapsed_secs: 0 }, 'Done. Nothing is using your CPU or GPU now.'],
    [{ elapsed_secs: 45 }, 'Done in 45 s. Nothing is using your CPU or GPU now.'],
  ]) {
    let st = Object.assign({}, IDLE_JOB, { running: true, current: 'A.mp4', total: 1 });
    const t = await mainWith({ job_status: () => st });
    await t.advance(1500);
    st = Object.assign({}, IDLE_JOB, over);
    await t.advance(1500);
    assert.equal(await t.text('#runstate'), want);
    await t.close();
  }
});

test('a stopped run ends in "Stopped. …", never "Done"', async () => {
  let st = Object.assign({}, IDLE_JOB, { running: true, current: 'A.mp4', total: 1, fraction: 0.2, elapsed_secs: 10 });
  const t = await mainWith({ job_status: () => st });
  await t.advance(1500);
  assert.equal(await t.hidden('#stop'), false);
  await t.click('#stop');
  assert.equal(t.named('stop_run').length, 1);
  const stopped = 'Stopped. Nothing is using your CPU or GPU.';
  assert.equal(await t.text('#runstate'), stopped);
  // The engine takes a moment to die: the status still says running.
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), stopped);
  assert.equal(await t.hidden('#stop'), true);
  assert.equal(await t.hidden('#runbar'), true);
  st = Object.assign({}, IDLE_JOB, { elapsed_secs: 12 });
  await t.advance(1500);
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), stopped);
  // A later run is followed again.
  await t.click('#start');
  st = Object.assign({}, IDLE_JOB, { running: true, current: 'C.mp4', total: 1, step: 'Rendering' });
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), 'C.mp4 — Rendering');
  st = Object.assign({}, IDLE_JOB, { elapsed_secs: 5 });
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), 'Done in 5 s. Nothing is using your CPU or GPU now.');
  await t.close();
});

test('a page loaded during a run shows it at the first poll', async () => {
  const t = await mainWith({ job_status: Object.assign({}, IDLE_JOB, { running: true, current: 'A.mp4', total: 1, step: 'Vision' }) });
  await t.advance(1500);
  assert.equal(await t.hidden('#start'), true);
  assert.equal(await t.text('#runstate'), 'A.mp4 — Vision');
  await t.close();
});
