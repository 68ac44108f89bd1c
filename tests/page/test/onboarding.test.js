'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload, defaultSettings } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

async function captionsTab(t) {
  await t.page.evaluate(() => go(3));
  await t.click('#look-tabs [data-t="captions"]');
}

test('size chips clicked quickly save once, 300 ms after the last click', async () => {
  const t = await L.open({});
  await captionsTab(t);
  assert.equal(await t.hidden('#capstyle'), false);
  assert.equal(await t.hidden('#scenes'), true);
  for (const label of ['S', 'M', 'L']) {
    await t.press('#cs-size button:text-is("' + label + '")');
    await t.advance(100);
  }
  assert.equal(t.named('save_settings').length, 0);
  await t.advance(199);
  assert.equal(t.named('save_settings').length, 0);
  await t.advance(1);
  assert.equal(t.named('save_settings').length, 1);
  assert.equal(t.named('save_settings')[0].args.settings.captions.size, 116);
  assert.equal(await t.page.$eval('#cs-size button.on', (n) => n.textContent), 'L');
  await t.advance(2000);
  assert.equal(t.named('save_settings').length, 1);
  await t.close();
});

test('a custom colour is stored as six upper-case hex digits and marks the custom swatch', async () => {
  const t = await L.open({});
  await captionsTab(t);
  await t.page.$eval('#cs-color input[type=color]', (n) => {
    n.value = '#1e90ff';
    n.dispatchEvent(new Event('change'));
  });
  await t.advance(300);
  assert.equal(t.named('save_settings').pop().args.settings.captions.color, '1E90FF');
  assert.equal(await t.page.$eval('#cs-color button.on', (n) => n.className), 'custom on');
  // A listed colour marks its swatch instead.
  await t.press('#cs-color button[title="#FFD400"]');
  await t.advance(300);
  assert.equal(t.named('save_settings').pop().args.settings.captions.color, 'FFD400');
  assert.equal(await t.page.$eval('#cs-color button.on', (n) => n.title), '#FFD400');
  // Every row draws with the style in force.
  const on = await t.page.$$eval('.capstyle .on', (ns) => ns.map((n) => n.textContent || n.title));
  assert.deepEqual(on, ['Bold', 'M', '#FFD400', '#FFD400', '#000000', 'Auto', '4', 'CAPS']);
  await t.close();
});

test('pane 2: folder, guide and sample clip are stored and saved', async () => {
  const t = await L.open({
    boot: bootPayload({ account: { signed_in: true, email: 'a@b.c' } }),
    pick_folder: '/home/u/Videos',
    pick_clip: '/home/u/Videos/x.mp4',
  });
  assert.equal(await t.hidden('[data-pane="2"]'), false);
  await t.click('[data-pane="2"] button:text-is("Choose…")');
  assert.equal(await t.page.$eval('#folder', (n) => n.value), '/home/u/Videos');
  assert.equal(await t.page.$eval('#folder2', (n) => n.value), '/home/u/Videos');
  assert.equal(t.named('save_settings').pop().args.settings.replay_folder, '/home/u/Videos');
  await t.click('#obs-guide summary');
  await t.click('#obs-guide button');
  assert.deepEqual(t.named('skip_guide')[0].args, { name: 'obs' });
  assert.equal(await t.hidden('#obs-guide'), true);
  assert.deepEqual(await t.page.evaluate(() => S.skipped_guides), ['obs']);
  await t.click('[data-pane="2"] button:text-is("Upload clip…")');
  assert.equal(await t.page.$eval('#sample', (n) => n.value), '/home/u/Videos/x.mp4');
  assert.equal(t.named('save_settings').pop().args.settings.sample_clip, '/home/u/Videos/x.mp4');
  await t.close();

  const u = await L.open({ boot: bootPayload({ settings: { skipped_guides: ['obs'], sample_clip: '/s.mp4', replay_folder: '/r' } }) });
  assert.equal(await u.hidden('#obs-guide'), true);
  assert.equal(await u.page.$eval('#sample', (n) => n.value), '/s.mp4');
  assert.equal(await u.page.$eval('#folder', (n) => n.value), '/r');
  await u.close();
});

test('scenes: a chatting clip is filed and other kinds ask for their own clip', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { sample_clip: '/c/talk.mp4' } }) });
  await t.page.evaluate(() => noteScene('/c/talk.mp4', 'face_fill').then(renderScenes));
  await t.settle();
  const rows = await t.page.$$eval('.scene', (ns) => ns.map((n) => [n.dataset.scene, n.querySelector('.scene-clip').textContent]));
  assert.deepEqual(rows, [
    ['chat', 'talk.mp4 · Change×'],
    ['facecam', 'No facecam clip · Pick one'],
    ['game', 'No gameplay clip · Pick one'],
  ]);
  assert.equal(t.named('save_settings').pop().args.settings.scenes.chat.sample_clip, '/c/talk.mp4');
  assert.equal(await t.page.evaluate(() => noteScene('/c/talk.mp4', 'nothing')), null);
  await t.close();
});

test('scenes: "No facecam" leaves only gameplay, on the general clip whatever its kind', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { sample_clip: '/c/talk.mp4' } }) });
  await t.page.evaluate(() => { UI.seen['/c/talk.mp4'] = 'chat'; go(3); });
  await t.click('#no-cam');
  const rows = await t.page.$$eval('.scene', (ns) => ns.map((n) => [n.dataset.scene, n.className, n.querySelector('.scene-clip').textContent]));
  assert.deepEqual(rows, [['game', 'scene on', 'talk.mp4 · Change']]);
  assert.equal(t.named('save_settings').pop().args.settings.scenes.no_cam, true);
  assert.equal(await t.page.$eval('#style-btn', (n) => n.title), 'No facecam · Gameplay: On the action');
  await t.close();
});

test('scenes: looks, frame buttons and the style summary', async () => {
  const settings = defaultSettings();
  settings.cam_box = [0, 0, 0.2, 0.2];
  const t = await L.open({ boot: bootPayload({ settings }) });
  await t.page.evaluate(() => go(3));
  const foot = () => t.page.$$eval('.scene-foot', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(await foot(), ['FrameAutoUse my old frame', 'FrameOn the action']);
  await t.click('.scene[data-scene="facecam"] .chips button:has-text("Gameplay only")');
  assert.deepEqual(await foot(), ['Framed automatically', 'FrameOn the action']);
  assert.equal(t.named('save_settings').pop().args.settings.scenes.facecam.look, 'gameplay');
  assert.equal(await t.page.$eval('.scene.on', (n) => n.dataset.scene), 'facecam');
  await t.click('.scene[data-scene="chat"] .chips button:has-text("Full frame")');
  assert.equal(await t.page.$eval('#style-btn', (n) => n.title), 'Chat: Full frame · Facecam: Gameplay only · Gameplay: On the action');
  assert.deepEqual(await t.page.$$eval('.scene[data-scene="chat"] .chips i', (ns) => ns.map((n) => n.className)), ['lk lk-auto', 'lk lk-full_bleed', 'lk lk-band']);
  await t.close();
});

test('style from the main screen: "Back" hidden, "Done" returns without touching onboarding', async () => {
  const t = await L.open({ boot: bootPayload({ settings: { onboarded: true } }) });
  await t.click('#style-btn');
  assert.equal(await t.hidden('[data-pane="3"]'), false);
  assert.equal(await t.hidden('#look-back'), true);
  assert.equal(await t.text('#look-next'), 'Done');
  await t.click('#look-next');
  assert.equal(await t.hidden('#main'), false);
  assert.equal(await t.hidden('#look-back'), false);
  assert.equal(await t.text('#look-next'), 'Finish');
  assert.equal(t.named('save_settings').length, 0);
  await t.close();
});

test('finishing onboarding saves it, then shows the main screen', async () => {
  const t = await L.open({ boot: bootPayload({ account: { signed_in: true } }) });
  await t.click('[data-pane="2"] button.primary');
  assert.equal(await t.hidden('[data-pane="3"]'), false);
  assert.deepEqual(await t.page.$$eval('.dot.on', (ns) => ns.map((n) => n.dataset.step)), ['1', '2', '3']);
  await t.click('#look-next');
  assert.equal(t.named('save_settings').pop().args.settings.onboarded, true);
  assert.equal(await t.hidden('#main'), false);
  assert.equal(t.named('list_clips').length, 0, 'no folder, nothing to list');
  assert.equal(await t.text('#clips-empty'), 'Choose a folder to watch.');
  await t.close();
});
