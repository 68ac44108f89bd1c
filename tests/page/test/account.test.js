'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Launch, bootPayload } = require('../lib/harness');

let L;
before(async () => { L = await new Launch().start(); });
after(async () => { await L.stop(); });

const view = (over) => Object.assign({ rev: 1, signed_in: false, sign_in_ready: true, email: '', legacy: false, signed_out_text: '', pending: '', pending_email: '' }, over);

function onMain(account, extra) {
  return Object.assign({ boot: bootPayload({ account, settings: { onboarded: true } }) }, extra || {});
}

test('sign-in from the welcome step moves on; an older event is ignored, an equal one taken', async () => {
  const t = await L.open({
    account_signin: { step: 'done', account: view({ rev: 8, signed_in: true, email: 'a@b.c' }) },
  });
  assert.equal(await t.visible('#auth-host-onboard #auth'), true);
  assert.equal(await t.text('#auth-go'), 'Create account');
  await t.click('#auth-tabs [data-m="signin"]');
  await t.page.fill('#auth-email', ' a@b.c ');
  await t.click('#auth-go');
  assert.equal(await t.text('#auth-err'), 'Type your password.');
  assert.equal(t.named('account_signin').length, 0);
  await t.page.fill('#auth-pass', 'hunter22');
  await t.page.press('#auth-pass', 'Enter');
  await t.settle();
  assert.deepEqual(t.named('account_signin')[0].args, { email: 'a@b.c', password: 'hunter22' });
  assert.equal(await t.page.evaluate(() => PANE), 2);
  assert.equal(await t.text('#acct-chip'), 'a@b.c');
  assert.equal(await t.page.$eval('#auth-pass', (n) => n.value), '');
  await t.emit('account-changed', view({ rev: 7, signed_in: false }));
  assert.equal(await t.text('#acct-chip'), 'a@b.c');
  await t.emit('account-changed', view({ rev: 8, signed_in: true, email: 'new@b.c' }));
  assert.equal(await t.text('#acct-chip'), 'new@b.c');
  // Nothing the page wrote anywhere holds the password.
  assert.ok(!JSON.stringify(await t.page.evaluate(() => [AUTH, ACCT, ACC])).includes('hunter22'));
  await t.close();
});

test('without events account_get runs every 3 s; a sign-out elsewhere opens the form with its reason', async () => {
  let next = view({ rev: 1, signed_in: true, email: 'a@b.c' });
  const t = await L.open(onMain(next, { account_get: () => next }), { listen: false });
  assert.equal(t.named('account_get').length, 0);
  await t.advance(3000);
  assert.equal(t.named('account_get').length, 1);
  await t.advance(2999);
  assert.equal(t.named('account_get').length, 1);
  await t.advance(1);
  assert.equal(t.named('account_get').length, 2);
  assert.equal(await t.hidden('#sheet'), true);
  next = view({ rev: 2, signed_in: false, email: 'a@b.c', signed_out_text: 'You were signed out on another device.' });
  await t.advance(3000);
  assert.equal(await t.hidden('#sheet'), false);
  assert.equal(await t.visible('#auth-host-sheet #auth'), true);
  assert.equal(await t.text('#auth-reason'), 'You were signed out on another device.');
  assert.equal(await t.text('#acct-chip'), 'Sign in');
  assert.equal(await t.hidden('#auth-skip'), true);
  await t.close();
});

test('a pasted code keeps its first six digits and verifies once; five digits call nothing', async () => {
  const t = await L.open({
    boot: bootPayload({ account: { pending: 'code', pending_email: 'a@b.c', email: 'a@b.c' } }),
    account_code_verify: { step: 'done', account: view({ rev: 2, signed_in: true, email: 'a@b.c' }) },
  });
  assert.equal(await t.text('#auth-title'), 'Check your email');
  assert.equal(await t.text('#auth-note'), 'Code sent to a@b.c.');
  await t.page.fill('#auth-code', '12345');
  await t.click('#auth-go');
  assert.equal(await t.text('#auth-err'), 'Type the 6-digit code.');
  assert.equal(t.named('account_code_verify').length, 0);
  await t.page.fill('#auth-code', '12 3-45a678');
  await t.settle();
  assert.deepEqual(t.named('account_code_verify').map((c) => c.args), [{ code: '123456' }]);
  assert.equal(await t.page.evaluate(() => PANE), 2);
  await t.close();
});

test('an error shows its offers once; a reset link brings the sign-in form back with the note', async () => {
  const t = await L.open({
    boot: bootPayload({ account: { email: 'a@b.c' } }),
    account_signin: () => { throw { error: 'Wrong <b>password</b>.', code: 'wrong_password', offer: ['code', 'forgot', 'password'] }; },
    account_forgot: { step: 'reset_sent', text: 'Check your email for a reset link.', email: 'a@b.c' },
  });
  await t.page.fill('#auth-pass', 'x');
  await t.click('#auth-go');
  assert.equal(await t.text('#auth-err'), 'Wrong <b>password</b>.');
  assert.deepEqual(await t.page.$$eval('#auth-offers button', (ns) => ns.map((n) => n.textContent)), ['Email me a code', 'Forgot password']);
  assert.deepEqual(await t.page.$$eval('#auth-links button', (ns) => ns.map((n) => n.textContent)), []);
  await t.click('#auth-offers button:text-is("Forgot password")');
  assert.equal(await t.text('#auth-title'), 'Forgot password');
  await t.click('#auth-go');
  assert.equal(await t.text('#auth-note'), 'Check your email for a reset link.');
  assert.equal(await t.text('#auth-go'), 'Sign in');
  assert.equal(await t.page.$eval('#auth-email', (n) => n.value), 'a@b.c');
  await t.close();
});

test('during a run Sign out asks first; Cancel changes nothing, "Stop and sign out" repeats with stopJob', async () => {
  const t = await L.open(onMain(view({ signed_in: true, email: 'a@b.c' }), {
    account_signout: (args) => {
      if (!args.stopJob) throw { error: 'Stop the run and sign out?', code: 'job_running' };
      return view({ rev: 3, signed_in: false, email: 'a@b.c', signed_out_text: 'You signed out.' });
    },
  }));
  await t.click('#acct-chip');
  assert.equal(await t.text('#acct-email'), 'a@b.c');
  await t.click('#signout-btn');
  assert.equal(await t.hidden('#ask-sheet'), false);
  assert.equal(await t.text('#ask-text'), 'Stop the run and sign out?');
  assert.equal(await t.text('#ask-yes'), 'Stop and sign out');
  assert.equal(await t.text('#ask-no'), 'Cancel');
  await t.click('#ask-no');
  assert.equal(await t.hidden('#ask-sheet'), true);
  assert.equal(await t.text('#acct-err'), '');
  assert.equal(t.named('account_signout').length, 1);
  // Escape answers no and reaches nothing else: the sheet stays open.
  await t.click('#signout-btn');
  let escSeen = 0;
  await t.page.exposeFunction('__escSeen', () => { escSeen++; });
  await t.page.evaluate(() => document.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escSeen(); }));
  await t.page.keyboard.press('Escape');
  await t.settle();
  assert.equal(await t.hidden('#ask-sheet'), true);
  assert.equal(escSeen, 0);
  assert.equal(t.named('account_signout').length, 2);
  await t.click('#signout-btn');
  await t.click('#ask-yes');
  const calls = t.named('account_signout');
  assert.equal(calls.length, 4);
  assert.deepEqual(calls[3].args, { stopJob: true });
  assert.equal(await t.visible('#auth-host-sheet #auth'), true);
  assert.equal(await t.text('#auth-reason'), 'You signed out.');
  await t.close();
});

test('a sign-out whose events arrive before its reply still opens the form on its first mode', async () => {
  const t = await L.open(onMain(view({ signed_in: true, email: 'a@b.c' }), {
    account_signout: async (args, call, tt) => {
      const after = view({ rev: 3, signed_in: false, email: '', signed_out_text: 'You signed out.' });
      await tt.page.evaluate(([a]) => {
        window.__shellEmit('signed-out', { reason: 'user', text: 'You signed out.' });
        window.__shellEmit('account-changed', a);
      }, [after]);
      return after;
    },
  }));
  await t.click('#acct-chip');
  await t.click('#signout-btn');
  assert.equal(await t.visible('#auth-host-sheet #auth'), true);
  // No e-mail is known any more: the form offers an account, not a sign-in.
  assert.equal(await t.text('#auth-go'), 'Create account');
  await t.close();
});

test('"Delete account" waits for DELETE and a password; a wrong e-mail code keeps the code form', async () => {
  const t = await L.open(onMain(view({ signed_in: true, email: 'a@b.c' }), {
    account_change_email: { step: 'code', email: 'n@b.c' },
    account_code_verify: () => { throw { error: 'That code is wrong.', code: 'wrong_code' }; },
  }));
  await t.click('#acct-chip');
  await t.click('details[data-sec="delete"] summary');
  const go = () => t.page.$eval('#del-go', (n) => n.disabled);
  for (const [confirm, pass, disabled] of [['delete', 'pw', true], ['DELETE ', '', true], ['  DELETE ', 'pw', false]]) {
    await t.page.fill('#del-confirm', confirm);
    await t.page.fill('#del-pass', pass);
    assert.equal(await go(), disabled, JSON.stringify([confirm, pass]));
  }
  await t.click('details[data-sec="email"] summary');
  // Sections open and close through the browser's toggle events, which come as tasks.
  const openSecs = () => t.page.$$eval('#acct-main details', (ns) => ns.filter((n) => n.open).map((n) => n.dataset.sec));
  for (let i = 0; i < 20 && (await openSecs()).length !== 1; i++) await t.settle();
  assert.deepEqual(await openSecs(), ['email']);
  await t.page.fill('#ce-email', 'n@b.c');
  await t.page.fill('#ce-pass', 'pw');
  await t.click('#ce-form button[type=submit]');
  assert.equal(await t.text('#ce-sent'), 'Code sent to n@b.c.');
  assert.equal(await t.hidden('#ce-code-form'), false);
  await t.page.fill('#ce-code', '654321');
  await t.settle();
  assert.equal(await t.text('details[data-sec="email"] > .err'), 'That code is wrong.');
  assert.equal(await t.page.$eval('#ce-code', (n) => n.value), '');
  assert.equal(await t.hidden('#ce-code-form'), false);
  await t.close();
});

const INBOX = {
  announcements: [{ id: 3, title: 'New <i>look</i>', body: 'Line one\nline two', created_at: 1777888000 }],
  thread: [{ id: 1, body: 'hi', created_at: 1777888000, from_dev: false }, { id: 2, body: 'hello <b>there</b>', created_at: 1777888100, from_dev: true }],
  unread: 12, news_unread: 1, chat_unread: 11, banner: null, blocked: false, paused: false, contact_email: '', seen_announcement: 2, offline: false,
};

test('12 unread show "9+"; the open chat tab marks read; Ctrl+Enter held sends once', async () => {
  const seen = Object.assign({}, INBOX, { unread: 0, news_unread: 0, chat_unread: 0 });
  const t = await L.open(onMain(view({ signed_in: true, email: 'a@b.c' }), {
    inbox_check: INBOX,
    inbox_mark: seen,
    inbox_send: (args) => Object.assign({}, seen, { thread: seen.thread.concat([{ id: 3, body: args.body, created_at: 1777888200, from_dev: false }]) }),
  }));
  assert.equal(await t.text('#msg-badge'), '9+');
  await t.click('#msg-btn');
  assert.equal(await t.hidden('#msg-chat'), false);
  assert.deepEqual(t.named('inbox_mark')[0].args, { tab: 'chat' });
  assert.equal(await t.hidden('#msg-badge'), true);
  assert.deepEqual(await t.page.$$eval('#thread li', (ns) => ns.map((n) => [n.className, n.querySelector('p').textContent])),
    [['me', 'hi'], ['dev', 'hello <b>there</b>']]);
  assert.match(await t.text('#thread li.dev .time'), /^Developer · /);
  assert.equal(await t.hidden('#msg-email'), true);
  await t.page.fill('#msg-body', '  it works  ');
  await t.page.focus('#msg-body');
  await t.page.keyboard.down('Control');
  for (let i = 0; i < 4; i++) await t.page.keyboard.down('Enter');
  await t.page.keyboard.up('Enter');
  await t.page.keyboard.up('Control');
  await t.settle();
  assert.deepEqual(t.named('inbox_send').map((c) => c.args), [{ body: 'it works', email: '' }]);
  // The held key's repeats were ignored, not refused as empty messages.
  assert.equal(await t.text('#msg-err'), '');
  assert.equal(await t.page.$eval('#msg-body', (n) => n.value), '');
  assert.equal(await t.text('#thread li:last-child p'), 'it works');
  await t.close();
});

test('announcements keep their new mark while open; a blocked inbox hides writing', async () => {
  const t = await L.open(onMain(view({}), {
    inbox_check: Object.assign({}, INBOX, { blocked: true }),
    inbox_mark: (args) => Object.assign({}, INBOX, { blocked: true },
      args.tab === 'news' ? { news_unread: 0, seen_announcement: 3 } : { chat_unread: 0 }),
  }));
  await t.click('#msg-btn');
  await t.click('#msg-tabs [data-t="news"]');
  assert.equal(await t.hidden('#msg-news'), false);
  assert.deepEqual(await t.page.$$eval('#ann-list li', (ns) => ns.map((n) => [n.className, n.querySelector('b').textContent, n.querySelector('p').textContent])),
    [['new', 'New <i>look</i>', 'Line one\nline two']]);
  await t.click('#msg-tabs [data-t="chat"]');
  assert.equal(await t.text('#msg-off'), 'Messages are off.');
  assert.equal(await t.hidden('#msg-form'), true);
  assert.equal(await t.hidden('#msg-send'), true);
  await t.close();
});

test('the chat follows new messages only when read to its end; times are local', async () => {
  const many = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, body: 'message ' + (i + 1), created_at: 1777888000 + i, from_dev: i % 2 === 1 }));
  let inbox = Object.assign({}, INBOX, { unread: 0, news_unread: 0, chat_unread: 0, thread: many(30) });
  const t = await L.open(onMain(view({}), { inbox_check: () => inbox, inbox_mark: () => inbox }));
  await t.page.evaluate(() => openMessages('chat'));
  await t.settle();
  const pos = () => t.page.$eval('#thread', (n) => ({ top: n.scrollTop, end: n.scrollHeight - n.clientHeight }));
  let p = await pos();
  assert.ok(p.end > 100, 'the thread overflows');
  assert.equal(p.top, p.end);
  await t.page.$eval('#thread', (n) => { n.scrollTop = 0; });
  inbox = Object.assign({}, inbox, { thread: many(31) });
  await t.advance(20000);
  p = await pos();
  assert.equal(p.top, 0);
  await t.page.$eval('#thread', (n) => { n.scrollTop = n.scrollHeight; });
  inbox = Object.assign({}, inbox, { thread: many(32) });
  await t.advance(20000);
  p = await pos();
  assert.equal(p.top, p.end);
  const times = await t.page.evaluate(() => [msgTime(Date.now() / 1000), msgTime(Date.now() / 1000 - 40 * 86400)]);
  assert.match(times[0], /^\d{1,2}:\d{2}/);
  assert.doesNotMatch(times[0], / · /);
  assert.match(times[1], /^.+ · \d{1,2}:\d{2}/);
  // Signed out, the reply address shows.
  assert.equal(await t.hidden('#msg-email'), false);
  await t.close();
});
