'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

// Every shown element of interest lies inside the 940×680 window.
async function outside(t, sels) {
  return t.page.evaluate((list) => {
    const bad = [];
    for (const sel of list) {
      document.querySelectorAll(sel).forEach((n) => {
        const r = n.getBoundingClientRect();
        if (!r.width && !r.height) return;
        if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) bad.push(sel + ' ' + JSON.stringify([r.left, r.top, r.right, r.bottom]));
      });
    }
    return bad;
  }, sels);
}

test('the dark theme at the smallest window: main screen and setup pane fit', async () => {
  const clips = Array.from({ length: 4 }, (_, i) => ({
    path: '/c/' + i + '.mp4', name: i + '.mp4', rel: 'a very long replay name that goes on and on ' + i + '.mp4', slug: 's' + i,
    size_mb: 50, modified: i, duration: 30, done: i === 1, same_name: false,
  }));
  const t = await L.open({
    boot: bootPayload({ settings: { onboarded: true, replay_folder: '/c' } }),
    list_clips: { clips, truncated: false },
    history: [{ slug: 's1', clip: '/c/1.mp4', name: '1.mp4', created: '2026-05-04T09:00:00Z', outputs: ['/o/s1_9x16.mp4'], titles: ['A hook'], edited: false }],
  });
  const bg = await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(0, 0, 0)');
  assert.deepEqual(await outside(t, ['#main > header', '.columns', '.columns > .card', '#start', '#runstate', '#acct-chip', '#msg-btn']), []);
  assert.equal(await t.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
  await t.shot('main-940x680');
  await t.close();

  const u = await L.open({
    boot: bootPayload({ setup: { installed: true, ready: false } }),
    system_check: {
      verdict: 'ok', headline: 'This PC can run quillmoor', detail: 'Clips take a little longer here.', gpus: [],
      lines: [
        { label: 'Windows', value: 'Debian GNU/Linux 12 (bookworm) with a very long kernel version string 6.1.0-99-amd64 #1 SMP PREEMPT_DYNAMIC', state: 'pass' },
        { label: 'Memory', value: '16 GB', state: 'pass' }, { label: 'Processor', value: '8 cores', state: 'warn' },
        { label: 'Graphics', value: 'No dedicated GPU', state: 'warn' }, { label: 'Space', value: '500 GB free', state: 'pass' },
      ],
    },
  });
  assert.deepEqual(await outside(u, ['[data-pane="0"]', '#setup-btn', '.sys-lines .s']), []);
  await u.shot('setup-940x680');
  await u.close();
});

test('the look pane and the caption editor can be reached whole at the smallest window', async () => {
  const t = await L.open({
    boot: bootPayload({ settings: { onboarded: true } }),
    history: [{ slug: 's1', clip: '/c/1.mp4', name: '1.mp4', created: '', outputs: ['/o/1.mp4'], titles: [], edited: true }],
    get_captions: { lines: Array.from({ length: 40 }, (_, i) => ({ start: i, end: i + 1, text: 'line ' + i, low: false, cut: false })), body_offset: 0, trim_start: 0, video: '', edited: true },
  });
  await t.click('#outlist .acts button:text-is("Captions")');
  assert.deepEqual(await outside(t, ['#cap-sheet .sheet-card', '#cap-save', '#cap-revert']), []);
  await t.shot('captions-940x680');
  await t.click('#cap-sheet button:text-is("Close")');
  await t.click('#style-btn');
  // Taller than the window: the stage scrolls, and its top is never cut off.
  const top = await t.page.$eval('[data-pane="3"]', (n) => { n.parentElement.scrollTop = 0; return n.getBoundingClientRect().top; });
  assert.ok(top >= 0, 'pane top at ' + top);
  await t.page.$eval('#look-next', (n) => n.scrollIntoView());
  assert.deepEqual(await outside(t, ['#look-next']), []);
  await t.shot('look-940x680');
  await t.close();
});

// History at the smallest window: a long name shows whole (on two lines),
// its "· edited" mark with it, beside the row's buttons.
test('History at 940×680: long names show whole with their edited mark', async () => {
  const long = 'Friday night ranked session with the squad - part 3.mp4';
  const items = [
    { slug: 'a', clip: '/r/a.mp4', name: long, created: '2026-12-18T12:00:00Z', outputs: ['/o/a_9x16.mp4'], titles: ['You will not believe this clutch'], edited: true },
    { slug: 'b', clip: '/r/b.mp4', name: 'Replay 2026-12-18 21-13-07.mp4', created: '2026-12-18T12:00:00Z', outputs: ['/o/b_9x16.mp4', '/o/b_v2_9x16.mp4', '/o/b_v3_9x16.mp4'], titles: ['One', 'Two', 'Three'], edited: true },
  ];
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true, replay_folder: '/r' } }), history: items });
  const rows = await t.page.$$eval('#outlist li', (ns) => ns.map((li) => {
    const nm = li.querySelector('.nm');
    const mark = nm.querySelector('.muted').getBoundingClientRect();
    const box = nm.getBoundingClientRect();
    const acts = li.querySelector('.acts').getBoundingClientRect();
    return {
      whole: nm.scrollWidth <= nm.clientWidth && nm.scrollHeight <= nm.clientHeight,
      mark: mark.width > 0 && mark.right <= box.right + 0.5 && mark.bottom <= box.bottom + 0.5,
      clear: box.right <= acts.left,
    };
  }));
  assert.deepEqual(rows, [{ whole: true, mark: true, clear: true }, { whole: true, mark: true, clear: true }]);
  await t.shot('history-940.png');
  await t.close();
});
