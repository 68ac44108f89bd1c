'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

async function screenOf(t) {
  if (!(await t.hidden('#main'))) return 'main';
  if (await t.hidden('#onboard')) return 'none';
  const shown = await t.page.$$eval('[data-pane]', (ns) => ns.filter((n) => !n.classList.contains('hidden')).map((n) => n.dataset.pane));
  return 'pane ' + shown.join(',');
}

test('boot chooses the first screen', async () => {
  const cases = [
    // [setup installed, setup ready, onboarded, signed in] -> screen
    [true, false, false, false, 'pane 0'],
    [true, false, false, true, 'pane 0'],
    [true, false, true, false, 'main'],
    [true, true, true, false, 'main'],
    [false, false, true, false, 'main'],
    [true, true, false, true, 'pane 2'],
    [true, true, false, false, 'pane 1'],
    [false, false, false, false, 'pane 1'],
    [false, false, false, true, 'pane 2'],
  ];
  for (const [installed, ready, onboarded, signedIn, want] of cases) {
    const t = await L.open({
      boot: bootPayload({ setup: { installed, ready }, settings: { onboarded }, account: { signed_in: signedIn, email: 'a@b.c' } }),
    });
    assert.equal(await screenOf(t), want, JSON.stringify({ installed, ready, onboarded, signedIn }));
    // Setup is prepared whenever it is still needed, whichever screen shows.
    assert.equal(t.named('setup_suggest').length, installed && !ready ? 1 : 0);
    const dots = await t.page.$$eval('.dot.on', (ns) => ns.length);
    // The setup pane (0) lights the first dot as well.
    if (want.startsWith('pane ')) assert.equal(dots, Math.max(1, Number(want.slice(5))));
    assert.deepEqual(t.errors, []);
    await t.close();
  }
});

test('the page asks for boot once, before its main scripts have arrived, and they take that answer', async () => {
  let bootBeforeScript = null;
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }) }, {
    beforeLoad: (page, tester) => page.route('**/js/*.js', async (route) => {
      // Holds the scripts under js/ back until boot is asked, for at most a few seconds.
      for (let i = 0; i < 50 && tester.named('boot').length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      bootBeforeScript = tester.named('boot').length > 0;
      await route.continue();
    }),
  });
  assert.equal(await t.hidden('#main'), false);
  assert.equal(bootBeforeScript, true, 'boot was asked only after the main scripts arrived');
  assert.equal(t.named('boot').length, 1);
  assert.equal(t.calls[0].name, 'boot');
  assert.deepEqual(t.errors, []);
  await t.close();
});

test('a boot that is not ready names its issues as text, and the rest still runs', async () => {
  const t = await L.open({ boot: bootPayload({ ready: false, issues: ['a', '<b>b</b>'], settings: { onboarded: true } }) });
  assert.equal(await t.text('#runstate'), 'Setup needed: a · <b>b</b>');
  assert.equal(await t.page.$$eval('#runstate b', (ns) => ns.length), 0);
  assert.equal(t.named('check_update').length, 1);
  assert.equal(t.named('inbox_check').length, 1);
  await t.close();

  const u = await L.open({ boot: bootPayload({ ready: false, issues: ['a', 'b'] }) });
  assert.equal(await u.text('#runstate'), 'Setup needed: a · b');
  await u.close();
});

test('the camera band share comes from the settings when they set one', async () => {
  const cases = [
    [{ scenes: { facecam: { split_fraction: 0.5 } } }, { out_w: 1080, out_h: 1920, cam_fraction: 0.4 }, 0.5],
    [{ scenes: undefined }, { out_w: 720, out_h: 1280, cam_fraction: 0.3 }, 0.3],
  ];
  for (const [settings, geometry, want] of cases) {
    const t = await L.open({ boot: bootPayload({ settings, geometry }) });
    assert.equal(await t.page.evaluate(() => GEO.cam_fraction), want);
    await t.close();
  }
});

test('with onboarding done the job status is polled every 1.5 s, and never before the main screen', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }) });
  t.forget();
  await t.advance(1500);
  assert.equal(t.named('job_status').length, 1);
  await t.advance(1500 * 4);
  assert.equal(t.named('job_status').length, 5);
  await t.close();

  const u = await L.open({});
  await u.advance(6000);
  assert.equal(u.named('job_status').length, 0);
  await u.close();
});

test('the inbox is checked at start, every 4 minutes, and on focus after a minute', async () => {
  const t = await L.open({});
  assert.equal(t.named('inbox_check').length, 1);
  await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await t.settle();
  assert.equal(t.named('inbox_check').length, 1, 'focus within 60 s of the last check');
  await t.advance(61000);
  await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await t.settle();
  assert.equal(t.named('inbox_check').length, 2);
  await t.advance(4 * 60000);
  assert.equal(t.named('inbox_check').length, 3);
  await t.close();
});

test('without the event interface the account view is polled every 3 s', async () => {
  const t = await L.open({}, { listen: false });
  t.forget();
  await t.advance(3000);
  assert.equal(t.named('account_get').length, 1);
  await t.close();

  const u = await L.open({});
  assert.deepEqual(u.calls.filter((c) => c.listen).map((c) => c.listen).sort(), ['account-changed', 'signed-out']);
  await u.advance(9000);
  assert.equal(u.named('account_get').length, 0);
  await u.close();
});

test('the three time formats', async () => {
  const t = await L.open({});
  const got = await t.page.evaluate(() => ({
    clock: [42, 725, 3800, -5, 59.9].map(fmtClock),
    took: [45, 724, 3780, 59.6].map(fmtTook),
    left: [0.3, 89, 95, 59.4].map(fmtLeft),
  }));
  assert.deepEqual(got.clock, ['0:42', '12:05', '1:03:20', '0:00', '0:59']);
  assert.deepEqual(got.took, ['45 s', '12 min 4 s', '1 h 3 min', '1 min 0 s']);
  assert.deepEqual(got.left, ['1 s', '1 min', '2 min', '59 s']);
  await t.close();
});

test('shared helpers: escaping, base names, missing-file errors', async () => {
  const t = await L.open({});
  const got = await t.page.evaluate(() => ({
    esc: [esc(`<a href="x">'&'</a>`), esc(null), esc(undefined), esc(3)],
    base: [baseName('C:\\clips\\a.mp4'), baseName('/home/u/b.mkv'), baseName('/home/u/'), baseName('')],
    // The backend's answer for a clip that is gone carries the code; words alone never count.
    nf: [{ error: 'clip not found: /home/u/gone.mp4', code: 'clip_missing' }, { error: 'clip not found: /x', code: 'internal' },
      'No such file or directory', 'No such file (os error 2)', 'The system cannot find the path', null].map(notFound),
  }));
  assert.deepEqual(got.esc, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '3']);
  assert.deepEqual(got.base, ['a.mp4', 'b.mkv', '', '']);
  assert.deepEqual(got.nf, [true, false, false, false, false, false]);
  await t.close();
});

test('deferred saves: later replaces a waiting call, flushSaves runs it at once and waits', async () => {
  let release;
  const t = await L.open({ save_settings: () => new Promise((r) => { release = r; }) });
  const r = await t.page.evaluate(async () => {
    const ran = [];
    later('x', 300, () => ran.push('first'));
    later('x', 300, () => { ran.push('second'); return saveSettings(); });
    later('y', 5000, () => { throw new Error('swallowed'); });
    window.__flushed = false;
    flushSaves().then(() => { window.__flushed = true; });
    await Promise.resolve();
    return ran;
  });
  assert.deepEqual(r, ['second']);
  assert.equal(await t.page.evaluate(() => window.__flushed), false, 'waits for the save in flight');
  release(null);
  await t.settle();
  assert.equal(await t.page.evaluate(() => window.__flushed), true);
  assert.equal(t.named('save_settings').length, 1);
  await t.advance(6000);
  assert.equal(t.named('save_settings').length, 1, 'flushed timers do not fire again');
  await t.close();
});

test('the preview overlay follows preview_progress every 300 ms', async () => {
  let p = { running: true, fraction: 0.5, step: '', elapsed: 10 };
  const t = await L.open({ preview_progress: () => p });
  await t.page.evaluate(() => { window.__stop = watchPreview(document.getElementById('preview-busy')); });
  assert.equal(await t.text('#preview-busy .busy-step'), 'Starting…');
  await t.advance(300);
  assert.equal(await t.text('#preview-busy .busy-step'), 'Working…');
  assert.equal(await t.text('#preview-busy .busy-eta'), '0:10 elapsed · about 10 s left');
  assert.equal(await t.page.$eval('#preview-busy .bar i', (n) => n.style.width), '50%');
  p = { running: true, fraction: 0.05, step: 'Rendering', elapsed: 1 };
  await t.advance(300);
  assert.equal(await t.text('#preview-busy .busy-eta'), '0:01 elapsed');
  p = { running: false, fraction: 1, step: 'x', elapsed: 3 };
  await t.advance(300);
  assert.equal(await t.text('#preview-busy .busy-step'), 'Rendering', 'an idle answer changes nothing');
  await t.page.evaluate(() => window.__stop());
  assert.equal(await t.hidden('#preview-busy'), true);
  const n = t.named('preview_progress').length;
  await t.advance(1200);
  assert.equal(t.named('preview_progress').length, n);
  await t.close();
});

test('a save the backend could not write is said on the page until a later save works', async () => {
  const failure = "Couldn't save your settings in /home/u/.config/com.quillmoor.app: cannot write settings.json.tmp: No space left on device";
  let answer = () => { throw failure; };
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }), save_settings: () => answer() });
  assert.equal(await t.hidden('#save-error'), true);
  await t.page.selectOption('#bodymode', 'context');
  await t.settle();
  assert.equal(t.named('save_settings').length, 1);
  assert.equal(await t.hidden('#save-error'), false);
  assert.equal(await t.text('#save-error-text'), failure);
  await t.shot('save-failed');
  answer = () => null;
  await t.page.selectOption('#bodymode', 'whole');
  await t.settle();
  assert.equal(await t.hidden('#save-error'), true);
  // Closed by hand, it stays closed.
  answer = () => { throw failure; };
  await t.page.selectOption('#bodymode', 'context');
  await t.settle();
  await t.click('#save-error-close');
  assert.equal(await t.hidden('#save-error'), true);
  await t.close();
});
