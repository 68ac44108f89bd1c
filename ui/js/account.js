// Account: signing in and up in the onboarding and the sheet, the account
// sheet with its password, e-mail and deletion forms, and the two events.
//
// The one sign-in form (moved between the welcome step and the account
// sheet), the account sheet and the page's own yes/no question.
// Passwords stay in their inputs: nothing here keeps, logs or shows one.
'use strict';

const AUTH = { mode: '', base: '', busy: false, codeEmail: '', resent: false, note: '', reason: '', err: null, host: '' };
const ACC = { busy: false, shown: '', sub: '', poll: null };
const FLOW_STEPS = ['code', 'password', 'retry'];
const AUTH_UI = {
  signin: { title: '', go: 'Sign in' },
  signup: { title: '', go: 'Create account' },
  legacy: { title: 'Create a password for your account', go: 'Continue' },
  forgot: { title: 'Forgot password', go: 'Email me a link' },
  code: { title: 'Check your email', go: 'Confirm' },
  password: { title: 'Choose a password', go: 'Save password' },
  retry: { title: "Sign-in didn't finish", go: 'Try again' },
};
const OFFER_TEXT = { signin: 'Sign in', forgot: 'Forgot password', code: 'Email me a code', retry: 'Try again' };
const AUTH_LINKS = {
  signin: ['code', 'forgot'],
  signup: [],
  legacy: ['signin'],
  forgot: ['back-signin'],
  code: ['resend', 'back'],
  password: ['back'],
  retry: ['back'],
};
const LINK_TEXT = {
  code: 'Email me a code', forgot: 'Forgot password?', signin: 'Sign in instead', 'back-signin': 'Back to sign in',
  resend: 'Resend code', back: 'Back',
};

function errOf(e) {
  if (e && typeof e === 'object' && e.error) return e;
  return { error: errText(e), code: '' };
}

// Accepts a view unless it is older than the one held.
function setAcct(v) {
  if (!v || typeof v !== 'object' || !('signed_in' in v)) return;
  if (ACCT && ACCT.rev && Number(v.rev) < Number(ACCT.rev)) return;
  ACCT = v;
}

function setNote(node, text) {
  const n = typeof node === 'string' ? $(node) : node;
  n.textContent = text || '';
  show(n, !!text);
}

function submitter(id, fn) {
  $('#' + id).addEventListener('submit', (ev) => {
    ev.preventDefault();
    fn();
  });
}

// Code inputs keep only their first six digits; a full code may act.
function bindCode(input, onFull) {
  input.addEventListener('input', () => {
    const digits = input.value.replace(/\D/g, '').slice(0, 6);
    if (digits !== input.value) input.value = digits;
    if (digits.length === 6 && onFull) onFull();
  });
}

const isCode = (v) => /^\d{6}$/.test(v);

function listenAccount() {
  const shell = window.__SHELL__;
  const fallback = () => {
    if (ACC.poll) return;
    ACC.poll = setInterval(async () => {
      const v = await invokeOrNull('account_get');
      if (!v || typeof v !== 'object' || v.rev === ACCT.rev) return;
      const was = !!ACCT.signed_in;
      setAcct(v);
      if (was && !ACCT.signed_in) onSignedOut({ text: v.signed_out_text });
      else paintAccount();
    }, 3000);
  };
  if (!shell || typeof shell.listen !== 'function') return fallback();
  let subs;
  try {
    subs = Promise.all([
      shell.listen('account-changed', (ev) => {
        setAcct(ev && ev.payload);
        paintAccount();
      }),
      shell.listen('signed-out', (ev) => onSignedOut((ev && ev.payload) || {})),
    ]);
  } catch (e) {
    return fallback();
  }
  subs.catch(fallback);
}

function paintAccount() {
  setText('#acct-chip', ACCT.signed_in ? ACCT.email || 'Account' : 'Sign in');
  if (sheetOpen()) renderSheet();
  else if (onboardAccountShowing() && !AUTH.busy) paintOnboardAccount();
  if (msgOpen()) show('#msg-email', !ACCT.signed_in);
}

function onSignedOut(p) {
  p = p || {};
  Object.assign(AUTH, { mode: '', base: '', err: null, note: '', reason: String(p.text || '') });
  ACC.sub = '';
  ACCT = Object.assign({}, ACCT, { signed_in: false, pending: '', pending_email: '' });
  if (onboardAccountShowing() && !sheetOpen()) {
    paintOnboardAccount();
  } else {
    ACC.shown = '';
    show('#sheet', true);
  }
  paintAccount();
}

function onboardAccountShowing() {
  return paneOnScreen() === 1;
}

function paintOnboardAccount() {
  const signedIn = !!ACCT.signed_in;
  show('#onboard-in', signedIn);
  setText('#onboard-email', ACCT.email || '');
  const host = $('#auth-host-onboard');
  show(host, !signedIn);
  if (signedIn || sheetOpen()) return;
  if (AUTH.host !== host.id || $('#auth').parentElement !== host) mountAuth(host);
  else paintAuth();
}

function firstMode() {
  if (ACCT.legacy) return 'legacy';
  return ACCT.email ? 'signin' : 'signup';
}

// Puts the form on the step a sign-in waiting on the service asks for;
// answers false where none waits.
function followPending() {
  const p = ACCT.pending;
  if (p === 'code') {
    AUTH.mode = 'code';
    if (ACCT.pending_email) AUTH.codeEmail = ACCT.pending_email;
    return true;
  }
  if (p === 'password' || p === 'retry') {
    AUTH.mode = p;
    return true;
  }
  return false;
}

function mountAuth(host) {
  host.appendChild($('#auth'));
  AUTH.host = host.id;
  if (!followPending() && (!AUTH.mode || FLOW_STEPS.includes(AUTH.mode))) AUTH.mode = AUTH.base || firstMode();
  if (AUTH.mode === 'legacy' && !ACCT.legacy) AUTH.mode = 'signin';
  const email = $('#auth-email');
  if (!email.value && ACCT.email) email.value = ACCT.email;
  paintAuth();
}

function authAction(key) {
  if (key === 'signin' || key === 'back-signin') setMode('signin');
  else if (key === 'forgot') setMode('forgot');
  else if (key === 'code') emailCode();
  else if (key === 'retry') authSubmit();
  else if (key === 'resend') resendCode();
  else if (key === 'back') backOut();
}

function authButton(text, key, cls) {
  const b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', () => authAction(key));
  return b;
}

function paintAuth() {
  const off = ACCT.sign_in_ready === false;
  const mode = AUTH_UI[AUTH.mode] ? AUTH.mode : 'signin';
  const ui = AUTH_UI[mode];
  $$('#auth [data-show]').forEach((b) => show(b, !off && b.dataset.show.split(' ').includes(mode)));
  show('#auth-tabs', !off && (mode === 'signin' || mode === 'signup'));
  $$('#auth-tabs button').forEach((b) => b.classList.toggle('on', b.dataset.m === mode));
  setText('#auth-title', off ? '' : ui.title);
  show('#auth-off', off);
  const reason = FLOW_STEPS.includes(mode) || ACCT.signed_in ? '' : ACCT.signed_out_text || AUTH.reason;
  setNote('#auth-reason', reason);
  let note = '';
  if (!off) note = mode === 'code' ? (AUTH.resent ? 'New code sent to ' : 'Code sent to ') + AUTH.codeEmail + '.' : AUTH.note;
  setNote('#auth-note', note);
  setText('#auth-pass-label', mode === 'signin' ? 'Password' : 'Password (8+ characters)');
  $('#auth-pass').autocomplete = mode === 'signin' ? 'current-password' : 'new-password';
  setText('#auth-err', AUTH.err ? AUTH.err.error : '');
  const offers = $('#auth-offers');
  offers.textContent = '';
  const offered = [];
  if (!off && AUTH.err && Array.isArray(AUTH.err.offer)) {
    for (const key of AUTH.err.offer) {
      if (!OFFER_TEXT[key] || key === mode || offered.includes(key)) continue;
      offered.push(key);
      offers.appendChild(authButton(OFFER_TEXT[key], key, 'linkbtn'));
    }
  }
  const links = $('#auth-links');
  links.textContent = '';
  if (!off) {
    for (const key of AUTH_LINKS[mode]) {
      if (offered.includes(key)) continue;
      links.appendChild(authButton(LINK_TEXT[key], key, 'linkbtn'));
    }
  }
  show('#auth-skip', AUTH.host === 'auth-host-onboard');
  const go = $('#auth-go');
  go.textContent = ui.go;
  show(go, !off);
  $$('#auth button').forEach((b) => (b.disabled = AUTH.busy));
  $$('#auth input').forEach((i) => (i.readOnly = AUTH.busy));
}

function focusIfShown(n) {
  if (n && n.offsetParent !== null) n.focus();
}

function authFocus() {
  const m = AUTH.mode;
  if (m === 'code') focusIfShown($('#auth-code'));
  else if (m === 'password') focusIfShown($('#auth-pass'));
  else if (m === 'retry') focusIfShown($('#auth-go'));
  else if (!$('#auth-email').value.trim() || m === 'forgot') focusIfShown($('#auth-email'));
  else focusIfShown($('#auth-pass'));
}

function setMode(mode) {
  if (AUTH.busy) return;
  AUTH.mode = mode;
  AUTH.err = null;
  AUTH.note = '';
  paintAuth();
  authFocus();
}

function authLocalError(text, input) {
  AUTH.err = { error: text, code: 'local' };
  paintAuth();
  focusIfShown(input);
}

function noteBase() {
  if (!FLOW_STEPS.includes(AUTH.mode)) AUTH.base = AUTH.mode === 'forgot' ? 'signin' : AUTH.mode;
}

function authSubmit() {
  if (AUTH.busy || ACCT.sign_in_ready === false) return;
  const mode = AUTH_UI[AUTH.mode] ? AUTH.mode : 'signin';
  const email = $('#auth-email').value.trim();
  const password = $('#auth-pass').value;
  const code = $('#auth-code').value;
  if (['signin', 'signup', 'legacy', 'forgot'].includes(mode) && !email) return authLocalError('Type your email.', $('#auth-email'));
  if (mode === 'signin' && !password) return authLocalError('Type your password.', $('#auth-pass'));
  if (mode === 'code' && !isCode(code)) return authLocalError('Type the 6-digit code.', $('#auth-code'));
  AUTH.mode = mode;
  noteBase();
  const calls = {
    signin: () => invoke('account_signin', { email, password }),
    signup: () => invoke('account_signup', { email, password }),
    legacy: () => invoke('account_signup', { email, password }),
    forgot: () => invoke('account_forgot', { email }),
    code: () => invoke('account_code_verify', { code }),
    password: () => invoke('account_set_password', { password }),
    retry: () => invoke('account_retry'),
  };
  return authRun(calls[mode]);
}

async function authRun(run) {
  if (AUTH.busy) return false;
  AUTH.busy = true;
  AUTH.err = null;
  paintAuth();
  let r;
  let failed = null;
  try {
    r = await run();
  } catch (e) {
    failed = errOf(e);
  }
  AUTH.busy = false;
  if (failed) {
    await authFail(failed);
    return false;
  }
  authStep(r);
  return true;
}

function authStep(r) {
  AUTH.err = null;
  AUTH.note = '';
  r = r || {};
  if (r.step === 'done') {
    setAcct(r.account);
    if (ACCT.signed_in) return signedIn();
  } else if (r.step === 'code') {
    AUTH.mode = 'code';
    AUTH.codeEmail = String(r.email || '');
    AUTH.resent = false;
    $('#auth-code').value = '';
  } else if (r.step === 'password') {
    AUTH.mode = 'password';
    AUTH.note = String(r.text || '');
    $('#auth-pass').value = '';
  } else if (r.step === 'reset_sent') {
    AUTH.mode = 'signin';
    AUTH.note = String(r.text || '');
    if (r.email) $('#auth-email').value = String(r.email);
    $('#auth-pass').value = '';
  }
  paintAuth();
  authFocus();
}

async function authFail(err) {
  try {
    setAcct(await invoke('account_get'));
  } catch (e) {
    /* keep the view held */
  }
  if (!followPending() && FLOW_STEPS.includes(AUTH.mode)) AUTH.mode = AUTH.base || firstMode();
  AUTH.err = err;
  if (err.code === 'wrong_code') $('#auth-code').value = '';
  paintAuth();
  if (AUTH.mode === 'code') focusIfShown($('#auth-code'));
  else if (Array.isArray(err.offer) && err.offer.includes('password')) focusIfShown($('#auth-pass'));
}

function emailCode() {
  const email = $('#auth-email').value.trim() || AUTH.codeEmail;
  if (!email) {
    if (AUTH.busy) return;
    AUTH.mode = 'signin';
    AUTH.note = '';
    return authLocalError('Type your email.', $('#auth-email'));
  }
  noteBase();
  return authRun(() => invoke('account_code_send', { email }));
}

async function resendCode() {
  const ok = await authRun(() => invoke('account_code_resend'));
  if (ok && AUTH.mode === 'code') {
    AUTH.resent = true;
    paintAuth();
  }
}

async function backOut() {
  if (AUTH.busy) return;
  AUTH.busy = true;
  paintAuth();
  try {
    setAcct(await invoke('account_cancel_flow'));
  } catch (e) {
    /* nothing was waiting */
  }
  AUTH.busy = false;
  AUTH.mode = AUTH.base || firstMode();
  AUTH.err = null;
  AUTH.note = '';
  $('#auth-code').value = '';
  paintAuth();
  authFocus();
}

function signedIn() {
  Object.assign(AUTH, { mode: '', base: '', err: null, note: '', reason: '' });
  for (const id of ['#auth-email', '#auth-pass', '#auth-code']) $(id).value = '';
  paintAccount();
  if (!sheetOpen() && onboardAccountShowing()) go(2);
}

// --- account sheet ---

function sheetOpen() {
  return isShown('#sheet');
}

function openAccount() {
  forgetAuthAttempt();
  show('#sheet', true);
  ACC.shown = '';
  renderSheet();
}

// A sheet opened again starts clean: no error of an earlier attempt and no
// password typed then (a sign-in waiting for its code keeps its step).
function forgetAuthAttempt() {
  if (AUTH.busy || ACCT.signed_in) return;
  AUTH.err = null;
  $('#auth-pass').value = '';
}

function closeAccount() {
  show('#sheet', false);
  if (onboardAccountShowing()) paintOnboardAccount();
}

function renderSheet() {
  const want = ACCT.signed_in ? 'acct' : 'auth';
  if (want !== ACC.shown) {
    ACC.shown = want;
    show('#acct-main', want === 'acct');
    show('#signout-btn', want === 'acct');
    show('#auth-host-sheet', want === 'auth');
    if (want === 'acct') resetAcctForms();
    else mountAuth($('#auth-host-sheet'));
  }
  setText('#acct-email', ACCT.signed_in ? ACCT.email || '' : '');
  if (want === 'acct') paintAcct();
  else paintAuth();
}

function section(name) {
  return $('#acct-main details[data-sec="' + name + '"]');
}

function showCodeForm(name, on, text) {
  const pre = name === 'email' ? 'ce' : 'del';
  show('#' + pre + '-form', !on);
  show('#' + pre + '-code-form', on);
  const input = $(name === 'email' ? '#ce-code' : '#del-code-in');
  input.value = '';
  if (on) {
    setText('#' + pre + '-sent', text);
    if (sheetOpen()) input.focus();
  }
}

function resetAcctForms() {
  $$('#acct-main details').forEach((d) => (d.open = false));
  $$('#acct-main input').forEach((i) => (i.value = ''));
  $$('#acct-main .okmsg, #acct-main .err').forEach((n) => (n.textContent = ''));
  $$('#acct-main .offers').forEach((n) => (n.textContent = ''));
  setText('#acct-err', '');
  const sub = ACCT.pending === 'code' && (ACC.sub === 'email' || ACC.sub === 'delete') ? ACC.sub : '';
  showCodeForm('email', false);
  showCodeForm('delete', false);
  ACC.sub = sub;
  if (sub) {
    section(sub).open = true;
    showCodeForm(sub, true, 'Code sent to ' + (ACCT.pending_email || '') + '.');
  }
}

function paintAcct() {
  show('#acct-offline', !!ACCT.offline);
  const busy = ACC.busy;
  $$('#acct-main button').forEach((b) => (b.disabled = busy));
  $$('#acct-main input').forEach((i) => (i.readOnly = busy));
  $('#signout-btn').disabled = busy;
  const confirmed = $('#del-confirm').value.trim() === 'DELETE';
  $('#del-go').disabled = busy || !confirmed || !$('#del-pass').value;
  $('#del-code').disabled = busy || !confirmed;
}

function secLine(name, cls) {
  return name ? section(name).querySelector(':scope > .' + cls) : cls === 'err' ? $('#acct-err') : null;
}

async function acctRun(name, run) {
  if (ACC.busy) return {};
  for (const cls of ['err', 'okmsg', 'offers']) {
    const n = secLine(name, cls);
    if (n) n.textContent = '';
  }
  ACC.busy = true;
  paintAcct();
  const out = {};
  try {
    out.r = await run();
  } catch (e) {
    out.e = errOf(e);
    if (out.e.code !== 'job_running' && out.e.code !== 'signed_out') {
      setText(secLine(name, 'err'), out.e.error);
      const offers = secLine(name, 'offers');
      if (offers && Array.isArray(out.e.offer) && out.e.offer.includes('forgot')) {
        const b = el('button', 'linkbtn', 'Forgot password');
        b.type = 'button';
        b.addEventListener('click', () => sendReset(name));
        offers.appendChild(b);
      }
    }
  }
  ACC.busy = false;
  paintAcct();
  return out;
}

async function sendReset(name) {
  const out = await acctRun(name, () => invoke('account_forgot', { email: ACCT.email || '' }));
  if (out.r) setText(secLine(name, 'okmsg'), out.r.text);
}

// The page's own yes/no question; Escape answers no and goes no further.
function ask(question, yesText) {
  return new Promise((resolve) => {
    setText('#ask-text', question);
    setText('#ask-yes', yesText || 'OK');
    show('#ask-sheet', true);
    const yes = $('#ask-yes');
    const no = $('#ask-no');
    const done = (answer) => {
      yes.removeEventListener('click', onYes);
      no.removeEventListener('click', onNo);
      document.removeEventListener('keydown', onKey, true);
      show('#ask-sheet', false);
      resolve(answer);
    };
    const onYes = () => done(true);
    const onNo = () => done(false);
    const onKey = (ev) => {
      if (ev.key !== 'Escape') return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      done(false);
    };
    yes.addEventListener('click', onYes);
    no.addEventListener('click', onNo);
    document.addEventListener('keydown', onKey, true);
    no.focus();
  });
}

async function withJobCheck(name, cmd, args, yesText) {
  const out = await acctRun(name, () => invoke(cmd, args));
  if (!out.e || out.e.code !== 'job_running') return out;
  if (!(await ask(out.e.error, yesText))) return {};
  return acctRun(name, () => invoke(cmd, Object.assign({}, args || {}, { stopJob: true })));
}

function sectionError(name, text, input) {
  setText(secLine(name, 'err'), text);
  if (input) input.focus();
}

async function changePassword() {
  const current = $('#cp-current');
  const fresh = $('#cp-new');
  if (!current.value) return sectionError('password', 'Type your current password.', current);
  const out = await acctRun('password', () => invoke('account_change_password', { current: current.value, new: fresh.value }));
  if (!out.r) return;
  current.value = '';
  fresh.value = '';
  setText(secLine('password', 'okmsg'), out.r.text);
}

function codeStep(name, email) {
  ACC.sub = name;
  showCodeForm(name, true, 'Code sent to ' + (email || '') + '.');
}

function endCodeStep(name) {
  ACC.sub = '';
  showCodeForm(name, false);
}

// A failed code check: a wrong code tries again, a gone flow starts over.
function codeFailed(name, e) {
  if (!e) return;
  if (e.code === 'wrong_code') {
    const input = $(name === 'email' ? '#ce-code' : '#del-code-in');
    input.value = '';
    input.focus();
  } else if (e.code === 'flow_expired' || e.code === 'no_flow') {
    endCodeStep(name);
  }
}

async function changeEmail() {
  const input = $('#ce-email');
  const email = input.value.trim();
  if (!email) return sectionError('email', 'Type your new email.', input);
  const out = await acctRun('email', () => invoke('account_change_email', { email, password: $('#ce-pass').value }));
  if (!out.r) return;
  $('#ce-pass').value = '';
  if (out.r.step === 'code') codeStep('email', out.r.email);
}

async function confirmEmail() {
  const code = $('#ce-code').value;
  if (!isCode(code)) return sectionError('email', 'Type the 6-digit code.');
  const out = await acctRun('email', () => invoke('account_code_verify', { code }));
  if (!out.r) return codeFailed('email', out.e);
  endCodeStep('email');
  $('#ce-email').value = '';
  setAcct(out.r.account);
  paintAccount();
  setText(secLine('email', 'okmsg'), 'Email changed.');
}

function afterDelete(out) {
  if (out.r && out.r.step === 'deleted') return deleted(out.r);
  if (out.r && out.r.step === 'code') codeStep('delete', out.r.email);
}

async function deleteWithPassword() {
  if ($('#del-go').disabled) return;
  afterDelete(await withJobCheck('delete', 'account_delete', { password: $('#del-pass').value }, 'Stop and delete'));
}

async function deleteWithCode() {
  afterDelete(await withJobCheck('delete', 'account_delete_code', undefined, 'Stop and delete'));
}

async function confirmDelete() {
  const code = $('#del-code-in').value;
  if (!isCode(code)) return sectionError('delete', 'Type the 6-digit code.');
  const out = await withJobCheck('delete', 'account_code_verify', { code }, 'Stop and delete');
  if (out.e) return codeFailed('delete', out.e);
  afterDelete(out);
}

function deleted(r) {
  setAcct(r.account);
  Object.assign(AUTH, { mode: '', base: '', err: null, note: '', reason: String(r.text || '') });
  ACC.sub = '';
  paintAccount();
}

async function resendSheetCode(name) {
  const out = await acctRun(name, () => invoke('account_code_resend'));
  if (out.r) setText(name === 'email' ? '#ce-sent' : '#del-sent', 'New code sent to ' + (out.r.email || '') + '.');
  else codeFailed(name, out.e);
}

async function cancelSheetCode(name) {
  await acctRun(name, () => invoke('account_cancel_flow'));
  endCodeStep(name);
}

async function signOut() {
  const out = await withJobCheck(null, 'account_signout', undefined, 'Stop and sign out');
  if (!out.r) return;
  setAcct(out.r);
  Object.assign(AUTH, { mode: '', base: '', err: null, note: '' });
  ACC.sub = '';
  // The "signed-out" event may have mounted the form already; mount it again
  // so the cleared mode is chosen afresh from the signed-out view.
  ACC.shown = '';
  paintAccount();
}

function bindAccount() {
  submitter('auth', authSubmit);
  $$('#auth-tabs button').forEach((b) => b.addEventListener('click', () => setMode(b.dataset.m)));
  bindCode($('#auth-code'), authSubmit);
  submitter('cp-form', changePassword);
  submitter('ce-form', changeEmail);
  submitter('ce-code-form', confirmEmail);
  bindCode($('#ce-code'), confirmEmail);
  $('#ce-resend').addEventListener('click', () => resendSheetCode('email'));
  $('#ce-cancel').addEventListener('click', () => cancelSheetCode('email'));
  submitter('del-form', deleteWithPassword);
  $('#del-code').addEventListener('click', deleteWithCode);
  submitter('del-code-form', confirmDelete);
  bindCode($('#del-code-in'));
  $('#del-resend').addEventListener('click', () => resendSheetCode('delete'));
  $('#del-cancel').addEventListener('click', () => cancelSheetCode('delete'));
  for (const id of ['#del-confirm', '#del-pass']) $(id).addEventListener('input', paintAcct);
  $('#signout-btn').addEventListener('click', signOut);
  $$('#acct-main details').forEach((d) =>
    d.addEventListener('toggle', () => {
      if (d.open) $$('#acct-main details').forEach((o) => o !== d && (o.open = false));
    }),
  );
}
