'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload, IDLE_JOB } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

function item(i, over) {
  return Object.assign({ slug: 's' + i, clip: '/r/' + i + '.mp4', name: 'clip ' + i + '.mp4', created: '2026-05-0' + ((i % 9) + 1) + 'T10:00:00Z', outputs: ['/o/s' + i + '_9x16.mp4'], titles: [], edited: false }, over || {});
}

function mainWith(handlers) {
  return L.open(Object.assign({ boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }) }, handlers));
}

const CAPTIONS = {
  lines: [
    { start: 8, end: 9, text: 'before the trim', low: false, cut: false },
    { start: 12.4, end: 13, text: 'hello there', low: true, cut: false },
    { start: 20, end: 21, text: 'dead air', low: false, cut: true },
    { start: 75.9, end: 77, text: '<img src=x onerror=alert(1)>', low: false, cut: false },
  ],
  body_offset: 3.2,
  trim_start: 10,
  video: '/o/s1_9x16.mp4',
  edited: false,
};

test('history: the first 30 of 45, newest first, with play buttons and marks', async () => {
  const items = Array.from({ length: 45 }, (_, i) => item(i));
  items[0] = item(0, { name: '<b>bold</b>.mp4', edited: true, titles: ['First hook', 'Second hook'], outputs: ['/o/a_9x16.mp4', '/o/a_v2_9x16.mp4'] });
  items[1] = item(1, { created: '', titles: ['Only hook'] });
  const t = await mainWith({ history: items });
  assert.equal(await t.page.$$eval('#outlist li', (ns) => ns.length), 30);
  assert.equal(await t.hidden('#out-empty'), true);
  const first = await t.page.$eval('#outlist li', (n) => ({
    nm: n.querySelector('.nm').textContent,
    bold: n.querySelectorAll('.nm b').length,
    meta: n.querySelector('.meta').textContent,
    cuts: [...n.querySelectorAll('.cut')].map((b) => [b.textContent, b.title]),
    del: n.querySelector('.danger').title,
  }));
  assert.equal(first.nm, '<b>bold</b>.mp4 · edited');
  assert.equal(first.bold, 0);
  assert.match(first.meta, /2026.* · “First hook”$/);
  assert.deepEqual(first.cuts, [['▶ 1', 'First hook'], ['▶ 2', 'Second hook']]);
  assert.equal(first.del, 'Delete this clip for good');
  const second = await t.page.$eval('#outlist li:nth-child(2)', (n) => [n.querySelector('.meta').textContent, [...n.querySelectorAll('.cut')].map((b) => [b.textContent, b.title])]);
  assert.deepEqual(second, [' · “Only hook”', [['▶', 'Only hook']]]);
  await t.click('#outlist li:nth-child(1) .cut:nth-child(2)');
  assert.deepEqual(t.named('open_path').pop().args, { path: '/o/a_v2_9x16.mp4' });
  await t.close();

  const u = await mainWith({ history: [] });
  assert.equal(await u.hidden('#out-empty'), false);
  await u.close();
});

test('delete asks, names the cuts, reports the bytes freed and lists again', async () => {
  const items = [item(1, { name: 'two.mp4', outputs: ['/o/a', '/o/b'] }), item(2, { name: 'one.mp4' })];
  let answer = 2.34e9;
  const t = await mainWith({ history: () => items, delete_clip: () => answer });
  t.answerDialogs.push(false);
  await t.click('#outlist li:nth-child(1) .danger');
  assert.equal(t.dialogs.pop().message, 'Delete “two.mp4” (2 cuts) for good?\n\nYour original recording is kept.');
  assert.equal(t.named('delete_clip').length, 0);
  t.forget();
  await t.click('#outlist li:nth-child(1) .danger');
  assert.deepEqual(t.named('delete_clip')[0].args, { slug: 's1' });
  assert.equal(await t.text('#runstate'), 'Deleted “two.mp4” · 2.3 GB freed.');
  assert.equal(t.named('history').length, 1);
  assert.equal(t.named('list_clips').length, 1);
  answer = 0;
  await t.click('#outlist li:nth-child(2) .danger');
  assert.equal(t.dialogs.pop().message, 'Delete “one.mp4” for good?\n\nYour original recording is kept.');
  assert.equal(await t.text('#runstate'), 'Deleted “one.mp4” · 1 MB freed.');
  await t.close();

  const u = await mainWith({ history: items, delete_clip: () => { throw 'Clips are being made right now. Delete once the run is done.'; } });
  await u.click('#outlist li:nth-child(2) .danger');
  assert.deepEqual(u.dialogs.map((d) => d.type), ['confirm', 'alert']);
  assert.equal(u.dialogs[1].message, 'Clips are being made right now. Delete once the run is done.');
  assert.equal(u.named('history').length, 2, 'listed again after a refusal too');
  await u.close();
});

// A delete during a run would only be refused: the page says so at once and
// asks nothing first.
test('delete during a run: no question, the refusal at once, nothing sent', async () => {
  const t = await mainWith({ history: [item(1)], job_status: Object.assign({}, IDLE_JOB, { running: true, total: 1, current: 'clip 2.mp4' }) });
  await t.click('#outlist li:nth-child(1) .danger');
  assert.deepEqual(t.dialogs.map((d) => [d.type, d.message]), [['alert', 'Clips are being made right now. Delete once the run is done.']]);
  assert.equal(t.named('delete_clip').length, 0);
  await t.close();
});

// The sentence is the backend's own answer when the system finds no program
// for the file (open_path): it says so and where the file is.
test('▶ and "Output folder" that the system could not open say so and where', async () => {
  const noPlayer = "Couldn't open “s1_9x16.mp4”: no program on this computer is set to open it. The file is in /o.";
  const noBrowser = "Couldn't open the folder /data/quillmoor/out: no program on this computer is set to open it.";
  const t = await mainWith({
    history: [item(1)],
    out_dir: '/data/quillmoor/out',
    open_path: (args) => { throw args.path === '/o/s1_9x16.mp4' ? noPlayer : noBrowser; },
  });
  await t.click('#outlist li:nth-child(1) .cut');
  await t.click('#main button[onclick="openOut()"]');
  assert.deepEqual(t.dialogs.map((d) => [d.type, d.message]), [['alert', noPlayer], ['alert', noBrowser]]);
  await t.close();
});

test('size texts', async () => {
  const t = await mainWith({});
  const got = await t.page.evaluate(() => [0, 499999, 1.5e6, 999.6e6, 1e9, 2.34e9].map(fmtSize));
  assert.deepEqual(got, ['1 MB', '1 MB', '2 MB', '1000 MB', '1.0 GB', '2.3 GB']);
  await t.close();
});

test('the caption editor: timed rows, unsure marks, cut lines left out, text kept as text', async () => {
  const t = await mainWith({ history: [item(1)], get_captions: CAPTIONS });
  await t.click('#outlist .acts button:text-is("Captions")');
  assert.equal(await t.hidden('#cap-sheet'), false);
  assert.equal(await t.text('#cap-title'), 'clip 1.mp4');
  assert.equal(await t.text('#cap-note'), '');
  assert.equal(await t.hidden('#cap-revert'), true);
  const rows = await t.page.$$eval('#cap-lines li', (ns) => ns.map((n) => [n.dataset.index, n.className, n.querySelector('.t').textContent, n.querySelector('.t').title, n.querySelector('textarea').value]));
  assert.deepEqual(rows, [
    ['0', '', '0:03', 'Play from here', 'before the trim'],
    ['1', 'low', '0:05', 'Play from here', 'hello there'],
    ['3', '', '1:09', 'Play from here', '<img src=x onerror=alert(1)>'],
  ]);
  assert.equal(await t.page.$$eval('#cap-lines img', (ns) => ns.length), 0);
  const src = await t.page.$eval('#cap-video', (n) => n.getAttribute('src'));
  assert.equal(src, 'file:///o/s1_9x16.mp4?t=' + new Date('2026-05-04T10:00:01Z').getTime());
  // The made clip plays with the video's own controls.
  assert.equal(await t.page.$eval('#cap-video', (n) => n.controls), true);
  // Seeking: the second row's time is 3.2 + (12.4 - 10) = 5.6 s into the made clip.
  await t.page.evaluate(() => {
    window.__seeks = [];
    Object.defineProperty(HTMLMediaElement.prototype, 'currentTime', { set(v) { window.__seeks.push(v); }, get() { return 0; }, configurable: true });
    HTMLMediaElement.prototype.play = function () { window.__seeks.push('play'); return Promise.resolve(); };
  });
  await t.click('#cap-lines li:nth-child(2) .t');
  await t.page.focus('#cap-lines li:nth-child(1) textarea');
  const seeks = await t.page.evaluate(() => window.__seeks);
  assert.equal(seeks.length, 3);
  assert.ok(Math.abs(seeks[0] - 5.6) < 1e-9, String(seeks[0]));
  assert.equal(seeks[1], 'play');
  assert.equal(seeks[2], 3.2);
  await t.close();
});

test('saving: characters no caption font has are named once before the remake', async () => {
  const gaps = [];
  const t = await mainWith({
    history: [item(1)], get_captions: () => JSON.parse(JSON.stringify(CAPTIONS)), save_captions: 1, regenerate: null,
    caption_font_gaps: (args) => { gaps.push(args); return args.lines.some((l) => l.includes('\u0378')) ? ['\u0378'] : []; },
  });
  await t.click('#outlist .acts button:text-is("Captions")');
  await t.page.fill('#cap-lines li:nth-child(1) textarea', 'odd \u0378 sign');
  await t.click('#cap-save');
  assert.equal(gaps[0].font, 'Arial Black');
  assert.equal(gaps[0].lines[0], 'odd \u0378 sign');
  assert.equal(await t.text('#cap-err'), 'No caption font has \u0378 (U+0378) \u2014 the clip would show empty boxes there. Save again to remake anyway.');
  assert.equal(t.named('save_captions').length, 0);
  assert.equal(t.named('regenerate').length, 0);
  assert.equal(await t.hidden('#cap-sheet'), false);
  await t.shot('caption-font-gaps');
  // Saving the same text again goes ahead.
  await t.click('#cap-save');
  assert.equal(t.named('save_captions').length, 1);
  assert.deepEqual(t.named('regenerate')[0].args, { slug: 's1' });
  await t.close();
});

test('saving: untrimmed texts for every line, remake only when edited', async () => {
  let changed = 0;
  const t = await mainWith({ history: [item(1)], get_captions: () => JSON.parse(JSON.stringify(CAPTIONS)), save_captions: () => changed, regenerate: null });
  const open = () => t.click('#outlist .acts button:text-is("Captions")');

  // Nothing changed on a never-edited clip: the sheet closes, nothing is remade.
  await open();
  await t.click('#cap-save');
  assert.equal(await t.hidden('#cap-sheet'), true);
  assert.deepEqual(t.named('save_captions')[0].args, { slug: 's1', lines: ['before the trim', 'hello there', 'dead air', '<img src=x onerror=alert(1)>'] });
  assert.equal(t.named('regenerate').length, 0);

  // Spaces around a word do not mark the row, but are sent as typed.
  await open();
  await t.page.fill('#cap-lines li:nth-child(2) textarea', '  hello there ');
  assert.equal(await t.page.$eval('#cap-lines li:nth-child(2)', (n) => n.classList.contains('changed')), false);
  await t.page.fill('#cap-lines li:nth-child(1) textarea', 'after the fix');
  assert.equal(await t.page.$eval('#cap-lines li:nth-child(1)', (n) => n.classList.contains('changed')), true);
  changed = 1;
  await t.click('#cap-save');
  assert.deepEqual(t.named('save_captions')[1].args.lines, ['after the fix', '  hello there ', 'dead air', '<img src=x onerror=alert(1)>']);
  assert.deepEqual(t.named('regenerate')[0].args, { slug: 's1' });
  assert.equal(await t.hidden('#cap-sheet'), true);
  assert.equal(await t.text('#runstate'), 'Remaking with your captions…');
  await t.close();

  // An edited clip saved without a change this time is not remade: its
  // video already shows the saved captions.
  const u = await mainWith({ history: [item(1)], get_captions: Object.assign({}, CAPTIONS, { edited: true }), save_captions: 0, regenerate: null });
  await u.click('#outlist .acts button:text-is("Captions")');
  assert.equal(await u.text('#cap-note'), 'edited');
  assert.equal(await u.hidden('#cap-revert'), false);
  await u.click('#cap-save');
  assert.equal(u.named('save_captions').length, 1);
  assert.equal(u.named('regenerate').length, 0);
  assert.equal(await u.hidden('#cap-sheet'), true);
  await u.close();
});

test('a remake that ends before the next status poll still ends on screen, with the history read again', async () => {
  let job = IDLE_JOB;
  let items = [item(1)];
  const t = await mainWith({
    history: () => items, get_captions: CAPTIONS, save_captions: 1, job_status: () => job,
    regenerate: () => {
      // The whole remake happens between two polls.
      items = [item(1, { edited: true })];
      job = Object.assign({}, IDLE_JOB, { done: 1, total: 1, elapsed_secs: 2 });
      return null;
    },
  });
  await t.advance(1500);
  await t.click('#outlist .acts button:text-is("Captions")');
  await t.click('#cap-save');
  assert.equal(await t.text('#runstate'), 'Remaking with your captions…');
  const reads = t.named('history').length;
  await t.advance(1500);
  assert.equal(await t.text('#runstate'), 'Done in 2 s. Nothing is using your CPU or GPU now.');
  assert.ok(t.named('history').length > reads, 'the history is read again');
  assert.equal(await t.text('#outlist li .nm .muted'), ' · edited');
  await t.close();
});

test('a refused save or remake keeps the sheet open; a refused remake still remakes next time', async () => {
  let refuse = true;
  const t = await mainWith({
    history: [item(1)], get_captions: CAPTIONS, save_captions: () => (refuse ? 1 : 0),
    regenerate: () => { if (refuse) throw 'Clips are being made right now. Try again once the run is done.'; return null; },
  });
  await t.click('#outlist .acts button:text-is("Captions")');
  await t.click('#cap-save');
  assert.equal(await t.hidden('#cap-sheet'), false);
  assert.equal(await t.text('#cap-err'), 'Clips are being made right now. Try again once the run is done.');
  refuse = false;
  await t.click('#cap-save');
  assert.equal(t.named('regenerate').length, 2);
  assert.equal(await t.hidden('#cap-sheet'), true);
  await t.close();
});

test('undo my edits reverts, remakes and says so; a missing transcript alerts', async () => {
  const t = await mainWith({ history: [item(1)], get_captions: Object.assign({}, CAPTIONS, { edited: true }), revert_captions: null, regenerate: null });
  await t.click('#outlist .acts button:text-is("Captions")');
  await t.click('#cap-revert');
  assert.deepEqual(t.calls.filter((c) => c.name === 'revert_captions' || c.name === 'regenerate').map((c) => c.name), ['revert_captions', 'regenerate']);
  assert.equal(await t.text('#runstate'), 'Remaking with the original captions…');
  assert.equal(await t.hidden('#cap-sheet'), true);
  await t.close();

  const u = await mainWith({ history: [item(1)], get_captions: () => { throw 'no transcript for that clip'; } });
  await u.click('#outlist .acts button:text-is("Captions")');
  assert.deepEqual(u.dialogs, [{ type: 'alert', message: 'no transcript for that clip' }]);
  assert.equal(await u.hidden('#cap-sheet'), true);
  await u.close();
});

test('the output folder opens through open_path', async () => {
  const t = await mainWith({});
  await t.click('header button:text-is("Output folder")');
  assert.deepEqual(t.named('open_path').pop().args, { path: '/data/quillmoor/out' });
  await t.close();
});
