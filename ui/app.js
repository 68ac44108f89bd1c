// quillmoor page script. One classic script: its top-level functions are
// global so that the document's click handlers can name them.
//
// Sections, in order:
//   1. Shell bridge and small helpers
//   2. Page-wide state
//   3. Deferred saves
//   4. Time formats and the preview progress overlay
//   5. Navigation between screens
//   6. System check, setup and update
//   7. Onboarding: clip source, scenes and looks, caption style
//   8. Look preview
//   9. Clip list, batch and run
//  10. Made clips and caption editor
//  11. Frame editor
//  12. Account
//  13. Messages
//  14. Start sequence
//
// Everything that comes from the backend, the portal or the user goes on
// screen as element text (textContent) or through `esc`, never as markup.
'use strict';

/* ======================================================================
   1. Shell bridge and small helpers
   ====================================================================== */

function invoke(cmd, args) {
  const shell = window.__SHELL__;
  if (!shell) return Promise.reject('The backend is not reachable.');
  return shell.invoke(cmd, args === undefined ? {} : args).catch((e) => {
    if (typeof e === 'string' && e.startsWith('The data folder is gone')) dataRootGone();
    throw e;
  });
}

// The data folder was deleted while the app runs: the same road as a
// folder missing at start, setup needed with the way to it on screen.
function dataRootGone() {
  if (!SETUP.ready && SETUP.installed) return;
  SETUP.ready = false;
  SETUP.installed = true;
  setText('#runstate', setupNeededText());
  paintBanner();
  initSetup();
}

function toSrc(path) {
  const shell = window.__SHELL__;
  return shell ? shell.toSrc(path) : '';
}

function $(sel) { return document.querySelector(sel); }
function $$(sel) { return Array.from(document.querySelectorAll(sel)); }

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function baseName(p) {
  if (p === null || p === undefined) return '';
  const parts = String(p).split(/[\\/]/);
  return parts[parts.length - 1] || '';
}

function notFound(err) {
  const t = String(err === null || err === undefined ? '' : err);
  return /os error [23]\b/i.test(t) || /cannot find/i.test(t);
}

// The text of a rejected command: a sentence, or the `error` of an object.
function errText(e) {
  if (e && typeof e === 'object') return String(e.error !== undefined ? e.error : JSON.stringify(e));
  return String(e === undefined || e === null ? '' : e);
}

// The answer of a command, or null where it fails: for the calls whose failure
// the page passes over (a picker closed, a poll that missed a beat).
async function invokeOrNull(cmd, args) {
  try {
    return await invoke(cmd, args);
  } catch (e) {
    return null;
  }
}

// A new element with a class and a plain text.
function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

function show(sel, on) {
  const n = typeof sel === 'string' ? $(sel) : sel;
  if (!n) return;
  // A hidden control keeps no focus, so Enter cannot press it unseen.
  if (!on && n.contains(document.activeElement) && document.activeElement !== document.body) document.activeElement.blur();
  n.classList.toggle('hidden', !on);
}

// Shows `to` in the place of `from`. When the focus was on `from` (or the
// caller saw it there before the control was disabled), it moves to `to`:
// a keyboard user who pressed Start can press Stop next without a trip
// from the top of the page.
function swapShown(from, to, hadFocus) {
  const a = typeof from === 'string' ? $(from) : from;
  const b = typeof to === 'string' ? $(to) : to;
  if (!a || !b) return;
  const active = document.activeElement;
  const focused = hadFocus || (a.contains(active) && active !== document.body);
  show(b, true);
  show(a, false);
  if (focused && (!active || active === document.body || active === a || a.contains(active))) b.focus();
}

// Makes a clickable element that is no button usable by keyboard: Tab
// reaches it, and Enter or Space clicks it.
function keyable(n, role) {
  n.tabIndex = 0;
  n.setAttribute('role', role || 'button');
  n.addEventListener('keydown', (ev) => {
    if (ev.target !== n || (ev.key !== 'Enter' && ev.key !== ' ')) return;
    ev.preventDefault();
    if (!ev.repeat) n.click();
  });
  return n;
}

function isShown(sel) {
  const n = typeof sel === 'string' ? $(sel) : sel;
  return !!n && !n.classList.contains('hidden');
}

function setText(sel, text) {
  const n = typeof sel === 'string' ? $(sel) : sel;
  if (n) n.textContent = text === undefined || text === null ? '' : String(text);
}

// A read-only path field shows the end of its path (the folder or file
// name matters most) and the whole path on hover.
const PATH_FIELDS = ['#setup-root', '#folder', '#sample', '#folder2'];

function showPath(sel, path) {
  const n = $(sel);
  n.value = path || '';
  n.title = path || '';
  n.scrollLeft = n.scrollWidth;
}

// A field that was hidden when its path was set, or that the window
// resized, scrolls to the end again.
function keepPathEnds() {
  const ends = new ResizeObserver((seen) => seen.forEach((e) => (e.target.scrollLeft = e.target.scrollWidth)));
  PATH_FIELDS.forEach((sel) => ends.observe($(sel)));
}

function pct(fraction) {
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  return (f * 100).toFixed(1) + '%';
}

/* ======================================================================
   2. Page-wide state
   ====================================================================== */

let S = {};
let ACCT = {};
let GEO = { out_w: 1080, out_h: 1920, cam_fraction: 0.4 };
let SETUP = { ready: true, installed: false };
let setupPoll = null;
let selectedClip = null;
let picked = new Set();
let BATCH = { all: [], fresh: [], same: 0, truncated: false };
let VIEW_FOLDER = null;
let VIEW_DEEP = true;
let listSeq = 0;
let poll = null;
let styleFromMain = false;
// The onboarding pane on screen (while the onboarding stage shows).
let PANE = 1;

function saveSettings() {
  return invoke('save_settings', { settings: S });
}

function scenes() {
  if (!S.scenes) S.scenes = {};
  for (const k of ['chat', 'facecam', 'game']) if (!S.scenes[k]) S.scenes[k] = {};
  return S.scenes;
}

/* ======================================================================
   3. Deferred saves
   ====================================================================== */

const WAITING = new Map(); // name -> {timer, fn}
const INFLIGHT = new Set();

function track(p) {
  const q = Promise.resolve(p);
  INFLIGHT.add(q);
  const drop = () => INFLIGHT.delete(q);
  q.then(drop, drop);
  return q;
}

function runQuiet(fn) {
  try {
    return track(Promise.resolve(fn()).catch(() => {}));
  } catch (e) {
    return Promise.resolve();
  }
}

function later(name, ms, fn) {
  const prev = WAITING.get(name);
  if (prev) clearTimeout(prev.timer);
  const timer = setTimeout(() => {
    WAITING.delete(name);
    runQuiet(fn);
  }, ms);
  WAITING.set(name, { timer, fn });
}

async function flushSaves() {
  const due = Array.from(WAITING.values());
  WAITING.clear();
  for (const w of due) {
    clearTimeout(w.timer);
    runQuiet(w.fn);
  }
  while (INFLIGHT.size) {
    await Promise.allSettled(Array.from(INFLIGHT));
  }
}

/* ======================================================================
   4. Time formats and the preview progress overlay
   ====================================================================== */

function fmtClock(secs) {
  const t = Math.max(0, Math.floor(Number(secs) || 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
}

function fmtTook(secs) {
  const t = Math.max(0, Math.round(Number(secs) || 0));
  if (t < 60) return t + ' s';
  if (t >= 3600) return Math.floor(t / 3600) + ' h ' + Math.floor((t % 3600) / 60) + ' min';
  return Math.floor(t / 60) + ' min ' + (t % 60) + ' s';
}

function fmtLeft(secs) {
  const t = Number(secs) || 0;
  if (t < 60) return Math.max(1, Math.round(t)) + ' s';
  return Math.round(t / 60) + ' min';
}

// Shows a preview render's progress in the busy box inside `overlay`;
// answers the function that stops following it.
function watchPreview(overlay) {
  const step = overlay.querySelector('.busy-step');
  const bar = overlay.querySelector('.bar i');
  const eta = overlay.querySelector('.busy-eta');
  setText(step, 'Starting…');
  if (bar) bar.style.width = '0%';
  setText(eta, '');
  show(overlay, true);
  let stopped = false;
  const timer = setInterval(async () => {
    const p = await invokeOrNull('preview_progress');
    if (stopped || !p || !p.running) return;
    const f = Number(p.fraction) || 0;
    const el2 = Number(p.elapsed) || 0;
    setText(step, p.step || 'Working…');
    if (bar) bar.style.width = (f * 100).toFixed(1) + '%';
    let line = fmtClock(el2) + ' elapsed';
    if (f > 0.08 && el2 > 1.5) line += ' · about ' + fmtLeft((el2 * (1 - f)) / f) + ' left';
    setText(eta, line);
  }, 300);
  return function stop() {
    stopped = true;
    clearInterval(timer);
    show(overlay, false);
  };
}

/* ======================================================================
   5. Navigation between screens
   ====================================================================== */

function go(n) {
  PANE = n;
  rememberPane(n);
  show('#main', false);
  show('#onboard', true);
  $$('#onboard .pane').forEach((p) => show(p, Number(p.dataset.pane) === n));
  // The setup pane comes before the first step and lights the first dot.
  $$('#onboard .dot').forEach((d) => d.classList.toggle('on', Number(d.dataset.step) <= Math.max(n, 1)));
  if (n === 1) paintOnboardAccount();
  if (n === 3) prepareLook();
  else stopLook();
  paintBanner();
}

// The onboarding step on screen, kept for the tab's life: a page loaded again
// after its web process was lost returns to it (the rest of the state comes
// from the backend's boot reply).
function rememberPane(n) {
  try {
    sessionStorage.setItem('pane', String(n));
  } catch (e) {
    /* a comfort only */
  }
}

function rememberedPane() {
  try {
    const n = Number(sessionStorage.getItem('pane'));
    return Number.isInteger(n) && n >= 0 && n <= 3 ? n : null;
  } catch (e) {
    return null;
  }
}

// The shell loads the page again with "?restored=1" after its web process
// was lost: a short note says so until the user's next click or key, and a
// later reload does not repeat it.
function noteRestored() {
  if (!/[?&]restored=1\b/.test(location.search)) return false;
  history.replaceState(null, '', location.pathname);
  const note = document.createElement('div');
  note.className = 'restored-note';
  note.setAttribute('role', 'status');
  note.textContent = 'The window had a problem and was reloaded. Nothing was lost.';
  document.body.appendChild(note);
  // It stays until the user does something: a busy machine may show the page late.
  const gone = () => {
    note.remove();
    document.removeEventListener('pointerdown', gone, true);
    document.removeEventListener('keydown', gone, true);
  };
  document.addEventListener('pointerdown', gone, true);
  document.addEventListener('keydown', gone, true);
  return true;
}

// The pane on screen, or null while the onboarding stage is hidden.
function paneOnScreen() {
  return isShown('#onboard') ? PANE : null;
}

function showMain() {
  stopLook();
  show('#onboard', false);
  show('#main', true);
  showPath('#folder2', S.replay_folder);
  refreshClips();
  refreshOut();
  if (!poll) poll = setInterval(tick, 1500);
  paintBanner();
}

function showSetup() {
  show('#main', false);
  go(0);
}

function setupContinue() {
  if (S.onboarded) showMain();
  else go(ACCT.signed_in ? 2 : 1);
}

async function finishOnboarding() {
  closeFramer();
  S.onboarded = true;
  try {
    await saveSettings();
  } catch (e) {
    /* saves are not reported */
  }
  showMain();
}

// --- sheets and the keyboard ---
// An open sheet takes the focus, keeps Tab inside, closes on Escape and
// gives the focus back to what opened it. The yes/no question answers
// Escape itself (`ask`).

const SHEET_CLOSE = {
  'frame-sheet': () => closeFrameSheet(),
  'cap-sheet': () => closeCaptions(),
  'sys-sheet': () => show('#sys-sheet', false),
  sheet: () => closeAccount(),
  'msg-sheet': () => closeMessages(),
};
const SHEET_OPENER = new Map(); // sheet -> the element focused before it opened
let focusNow = null;
let focusBefore = null;

// The open sheet drawn on top, or null.
function topSheet() {
  let top = null;
  let topZ = -Infinity;
  for (const s of $$('.sheet')) {
    if (!isShown(s)) continue;
    const z = Number(getComputedStyle(s).zIndex) || 0;
    if (z >= topZ) {
      top = s;
      topZ = z;
    }
  }
  return top;
}

function focusables(scope) {
  return Array.from(
    scope.querySelectorAll('button, input, select, textarea, summary, video[controls], [tabindex]:not([tabindex="-1"])'),
  ).filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
}

// Scenes, clip rows and made clips are drawn afresh on many events; a
// control inside one is found again by its row's key and its own text.
const ROW_KEYS = ['scene', 'slug', 'path'];

function controlKey(node) {
  if (!node || node === document.body || !node.closest) return null;
  const row = node.closest(ROW_KEYS.map((k) => '[data-' + k + ']').join(','));
  if (!row) return null;
  const attr = ROW_KEYS.find((k) => row.dataset[k] !== undefined);
  const peers = Array.from(row.querySelectorAll(node.tagName)).filter((n) => n.textContent === node.textContent);
  return { attr, value: row.dataset[attr], self: row === node, tag: node.tagName, text: node.textContent, nth: peers.indexOf(node) };
}

function findControl(key) {
  if (!key) return null;
  for (const row of $$('[data-' + key.attr + ']')) {
    if (row.dataset[key.attr] !== key.value) continue;
    if (key.self) return row;
    const peers = Array.from(row.querySelectorAll(key.tag)).filter((n) => n.textContent === key.text);
    return peers[key.nth] || peers[0] || null;
  }
  return null;
}

// Draws `container` again with `draw`; the keyboard focus a control inside
// it had goes to the same control in the new drawing.
function redrawKeepingFocus(container, draw) {
  const a = document.activeElement;
  const key = a && container.contains(a) ? controlKey(a) : null;
  draw();
  const again = findControl(key);
  if (again && again !== document.activeElement && container.contains(again)) again.focus({ preventScroll: true });
}

function sheetOpened(sheet) {
  const inside = sheet.contains(document.activeElement);
  // The code that opened the sheet may have focused a field in it already.
  const opener = inside ? focusBefore : document.activeElement;
  const usable = opener && opener !== document.body && !sheet.contains(opener);
  SHEET_OPENER.set(sheet, usable ? { node: opener, key: controlKey(opener) } : null);
  if (!inside) sheet.querySelector('.sheet-card').focus({ preventScroll: true });
}

function sheetClosed(sheet) {
  const opener = SHEET_OPENER.get(sheet);
  SHEET_OPENER.delete(sheet);
  if (!opener) return;
  const a = document.activeElement;
  const lost = !a || a === document.body || sheet.contains(a);
  // The opener's row may have been drawn again while the sheet was open.
  const node = opener.node.isConnected ? opener.node : findControl(opener.key);
  if (lost && node && node.getClientRects().length > 0) node.focus({ preventScroll: true });
}

function onSheetKey(ev) {
  const sheet = topSheet();
  if (!sheet) return;
  if (ev.key === 'Escape' && SHEET_CLOSE[sheet.id]) {
    ev.preventDefault();
    SHEET_CLOSE[sheet.id]();
  } else if (ev.key === 'Tab' || ev.keyCode === 9) {
    // (WebKitGTK names Shift+Tab, GTK's ISO_Left_Tab, "Unidentified".)
    const list = focusables(sheet);
    if (!list.length) {
      ev.preventDefault();
      return;
    }
    const at = list.indexOf(document.activeElement);
    if (at < 0 || (ev.shiftKey && at === 0) || (!ev.shiftKey && at === list.length - 1)) {
      ev.preventDefault();
      list[ev.shiftKey ? list.length - 1 : 0].focus();
    }
  }
}

function bindSheets() {
  document.addEventListener('focusin', (ev) => {
    focusBefore = focusNow;
    focusNow = ev.target;
  });
  document.addEventListener('focusout', (ev) => {
    if (!ev.relatedTarget) focusNow = null;
  });
  document.addEventListener('keydown', onSheetKey);
  for (const sheet of $$('.sheet')) {
    sheet.querySelector('.sheet-card').tabIndex = -1;
    let open = isShown(sheet);
    new MutationObserver(() => {
      if (open === isShown(sheet)) return;
      open = !open;
      if (open) sheetOpened(sheet);
      else sheetClosed(sheet);
    }).observe(sheet, { attributes: true, attributeFilter: ['class'] });
  }
}

/* ======================================================================
   6. System check, setup and update
   ====================================================================== */

let UPDATING = false;
let LAST_GATE = null;

function gbStr(bytes) {
  return ((Number(bytes) || 0) / 1e9).toFixed(1) + ' GB';
}

function paintSys(scope, r) {
  const card = scope.querySelector('.sys');
  card.className = 'sys ' + (r.verdict || '');
  setText(card.querySelector('.sys-headline'), r.headline);
  setText(card.querySelector('.sys-detail'), r.detail);
  const lines = card.querySelector('.sys-lines');
  lines.textContent = '';
  for (const l of r.lines || []) {
    const li = el('li', l.state || '');
    li.appendChild(el('span', 'k', l.label));
    const v = el('span', 'v', l.value);
    v.title = l.value === undefined || l.value === null ? '' : String(l.value);
    li.appendChild(v);
    const mark = { pass: '✓', warn: '!', fail: '✕' }[l.state] || '';
    li.appendChild(el('span', 's', mark));
    lines.appendChild(li);
  }
  const gpus = card.querySelector('.sys-gpus');
  gpus.textContent = '';
  const list = r.gpus || [];
  if (list.length > 1 || (list.length === 1 && list[0].kind === 'integrated')) {
    for (const g of list) {
      const li = el('li', g.used ? 'used' : '');
      let name = String(g.name === undefined || g.name === null ? '' : g.name);
      const mb = Number(g.vram_mb) || 0;
      if (mb) name += ' · ' + (mb / 1024).toFixed(mb < 4000 ? 1 : 0) + ' GB';
      li.appendChild(el('span', '', name));
      li.appendChild(el('span', 'tag', g.kind));
      if (g.used) li.appendChild(el('span', 'tag use', 'quillmoor uses this'));
      gpus.appendChild(li);
    }
  }
  return r;
}

async function runSysCheck(scope, root) {
  const card = scope.querySelector('.sys');
  card.className = 'sys';
  setText(card.querySelector('.sys-headline'), 'Checking this PC…');
  setText(card.querySelector('.sys-detail'), '');
  card.querySelector('.sys-lines').textContent = '';
  card.querySelector('.sys-gpus').textContent = '';
  try {
    const r = await invoke('system_check', root ? { root } : {});
    return paintSys(scope, r);
  } catch (e) {
    setText(card.querySelector('.sys-headline'), "Couldn't check this PC");
    return undefined;
  }
}

function gateSetupButton(r) {
  LAST_GATE = r || null;
  const blocked = !!r && r.verdict === 'no';
  $('#setup-btn').disabled = blocked;
  const otherFail = blocked && (r.lines || []).some((l) => l.state === 'fail' && l.label !== 'Space');
  // While setup runs the two start buttons stay hidden.
  if (!setupPoll || !isShown('#setup-prog')) show('#setup-anyway', otherFail);
}

async function initSetup() {
  let root = '';
  try {
    const s = await invoke('setup_suggest');
    root = (s && s.root) || '';
  } catch (e) {
    /* never fails; keep the field empty */
  }
  showPath('#setup-root', root);
  try {
    const p = await invoke('setup_progress');
    if (p && p.running) {
      showSetupRunning();
      pollSetup();
    }
  } catch (e) {
    /* nothing to follow */
  }
  gateSetupButton(await runSysCheck($('#sys-setup'), root));
}

async function pickSetupRoot() {
  const r = await invokeOrNull('setup_pick');
  if (!r || !r.root) return;
  showPath('#setup-root', r.root);
  gateSetupButton(await runSysCheck($('#sys-setup'), r.root));
}

async function startSetup() {
  setText('#setup-err', '');
  try {
    await invoke('setup_start', { root: $('#setup-root').value });
  } catch (e) {
    setText('#setup-err', errText(e));
    return;
  }
  showSetupRunning();
  pollSetup();
}

function showSetupRunning() {
  show('#setup-prog', true);
  show('#setup-later', true);
  show('#setup-btn', false);
  show('#setup-anyway', false);
}

let SETUP_RUNNING = false;
const IDLE_TEXT = 'Idle — nothing is using your CPU or GPU.';
const STILL_SETTING_UP = 'Still setting up — this works once the download finishes.';

// Whether the main status line speaks of setup (and goes when setup ends).
function statusOnSetup() {
  const t = $('#runstate').textContent;
  return t.startsWith('Setup needed') || t === STILL_SETTING_UP;
}

// Setup is needed and nothing downloads: an installation whose data folder
// went missing or was emptied, with onboarding done long ago.
function setupWaiting() {
  return SETUP.installed && !SETUP.ready && !SETUP_RUNNING && !setupPoll;
}

function setupNeededText() {
  const where = SETUP.root ? ' in ' + SETUP.root : ' on this PC';
  return "Setup needed: quillmoor's tools and models are not" + where + ' yet. Use "Set up now" at the top to get them.';
}

// The banner follows a running setup, and offers setup while it is needed
// and not running; it takes its own room above the screens.
function paintBanner() {
  const waiting = setupWaiting();
  const on = (SETUP_RUNNING || waiting) && paneOnScreen() !== 0;
  const banner = $('#setup-banner');
  banner.classList.toggle('offer', waiting);
  if (waiting) setText('#banner-text', 'Setup needed — the tools and models are missing. Set up now');
  show(banner, on);
  document.body.classList.toggle('with-banner', on);
}

function pollSetup() {
  if (setupPoll) return;
  const step = async () => {
    const p = await invokeOrNull('setup_progress');
    if (!setupPoll || !p) return;
    const total = Number(p.bytes_total) || 0;
    const done = Number(p.bytes_done) || 0;
    const width = total > 0 ? Math.min(100, (done / total) * 100) : 0;
    // Figures only once the download's size is known: "0.0 GB / 0.0 GB" says nothing true.
    const text = (p.step || 'Setting up') + (total > 0 ? ' · ' + gbStr(done) + ' / ' + gbStr(total) : '');
    for (const b of ['#setup-bar', '#banner-bar']) $(b).style.width = width + '%';
    setText('#setup-step', text);
    setText('#banner-text', text);
    SETUP_RUNNING = !!p.running;
    if (SETUP_RUNNING && statusOnSetup()) setText('#runstate', STILL_SETTING_UP);
    if (p.done) {
      stopSetupPoll();
      SETUP.ready = true;
      if (statusOnSetup()) setText('#runstate', IDLE_TEXT);
      if (paneOnScreen() === 0) setupContinue();
    } else if (p.error && !p.running) {
      stopSetupPoll();
      setText('#setup-err', p.error);
      if (statusOnSetup()) setText('#runstate', setupNeededText());
      const btn = $('#setup-btn');
      btn.textContent = 'Continue';
      show(btn, true);
      show('#setup-later', false);
      if (paneOnScreen() !== 0) showSetup();
    }
    paintBanner();
  };
  setupPoll = setInterval(step, 1000);
  step();
}

function stopSetupPoll() {
  clearInterval(setupPoll);
  setupPoll = null;
  SETUP_RUNNING = false;
  paintBanner();
}

function needsSetup(noteEl) {
  if (SETUP.installed && !SETUP.ready) {
    if (noteEl) noteEl.textContent = setupWaiting() ? setupNeededText() : STILL_SETTING_UP;
    return true;
  }
  return false;
}

function openSysSheet() {
  show('#sys-sheet', true);
  runSysCheck($('#sys-sheet-body'));
}

async function checkUpdate() {
  try {
    const v = await invoke('check_update');
    if (v) {
      setText('#update-chip', 'Update to ' + v);
      show('#update-chip', true);
    }
  } catch (e) {
    /* offline: try again at the next start */
  }
}

// A click while an update installs is ignored, so two installs never run.
async function doUpdate() {
  if (UPDATING) return;
  UPDATING = true;
  setText('#update-chip', 'Updating…');
  try {
    // An install restarts the program; an answer means nothing was installed
    // (the update was withdrawn meanwhile): show what is offered now.
    await invoke('install_update');
    const v = await invokeOrNull('check_update');
    if (v) setText('#update-chip', 'Update to ' + v);
    show('#update-chip', !!v);
  } catch (e) {
    setText('#update-chip', errText(e).slice(0, 60));
  }
  UPDATING = false;
}

/* ======================================================================
   7. Onboarding: clip source, scenes and looks, caption style
   ====================================================================== */

const SCENE_OF = { face_fill: 'chat', cam_game_split: 'facecam', game_only: 'game' };
const SCENE_NAME = { chat: 'Just chatting', facecam: 'Facecam + gameplay', game: 'Gameplay only' };
const SCENE_SHORT = { chat: 'chatting', facecam: 'facecam', game: 'gameplay' };
const LOOKS = {
  chat: [['auto', 'Auto'], ['full_bleed', 'Full frame'], ['band', 'Face + caption band']],
  facecam: [['split_fill', 'Soft surround'], ['split_dark', 'Dark surround'], ['split_wide', 'Edge to edge'], ['gameplay', 'Gameplay only']],
  game: [],
};
const UI = { scene: null, picked: false, seen: {} };

const SWATCHES = ['FFFFFF', 'FFD400', '5AC8FA', '4ADE80', 'FF5DA2', 'FF8A3D'];
const CS = [
  { key: 'font', box: '#cs-font', kind: 'chips', choices: [['Arial Black', 'Bold'], ['Impact', 'Impact'], ['Segoe UI Black', 'Clean'], ['Bahnschrift', 'Narrow']] },
  { key: 'size', box: '#cs-size', kind: 'chips', choices: [[80, 'S'], [96, 'M'], [116, 'L'], [136, 'XL']] },
  { key: 'color', box: '#cs-color', kind: 'swatches', choices: SWATCHES },
  { key: 'highlight', box: '#cs-highlight', kind: 'swatches', choices: SWATCHES },
  { key: 'outline', box: '#cs-outline', kind: 'swatches', choices: ['000000', '1A1A2E', 'FFFFFF'] },
  { key: 'position', box: '#cs-position', kind: 'chips', choices: [['auto', 'Auto'], ['top', 'Top'], ['middle', 'Middle'], ['bottom', 'Bottom']] },
  { key: 'words', box: '#cs-words', kind: 'chips', choices: [[2, '2'], [3, '3'], [4, '4'], [5, '5']] },
  { key: 'uppercase', box: '#cs-upper', kind: 'chips', choices: [[true, 'CAPS'], [false, 'Normal']] },
];
const CAP_DEFAULTS = {
  font: 'Arial Black', size: 96, color: 'FFFFFF', highlight: 'FFD400', outline: '000000',
  uppercase: true, position: 'auto', words: 4,
};

function capStyle() {
  const out = Object.assign({}, CAP_DEFAULTS);
  const c = S.captions || {};
  for (const k of Object.keys(c)) if (c[k] !== undefined) out[k] = c[k];
  return out;
}

async function saveAndWait() {
  try {
    await track(saveSettings());
  } catch (e) {
    /* saves are not reported */
  }
}

// --- pane 2: where the clips come from ---

async function chooseFolder(fromMain) {
  const f = await invokeOrNull('pick_folder');
  if (!f) return;
  S.replay_folder = f;
  showPath('#folder', f);
  showPath('#folder2', f);
  await saveAndWait();
  if (fromMain) refreshClips();
}

async function skipGuide(name) {
  try {
    await invoke('skip_guide', { name });
  } catch (e) {
    /* not reported */
  }
  if (!S.skipped_guides) S.skipped_guides = [];
  if (!S.skipped_guides.includes(name)) S.skipped_guides.push(name);
  if (name === 'obs') show('#obs-guide', false);
}

async function chooseSample() {
  const p = await invokeOrNull('pick_clip');
  if (!p) return;
  S.sample_clip = p;
  showPath('#sample', p);
  await saveAndWait();
}

// --- scenes ---

function generalClip() {
  return S.sample_clip || selectedClip || null;
}

function ownClip(scene) {
  const s = scenes()[scene];
  return (s && s.sample_clip) || '';
}

function knownScene(clip) {
  if (!clip) return null;
  if (UI.seen[clip]) return UI.seen[clip];
  for (const k of ['chat', 'facecam', 'game']) if (ownClip(k) === clip) return k;
  return null;
}

function sampleFor(scene) {
  const own = ownClip(scene);
  if (own) return own;
  const g = generalClip();
  if (!g) return null;
  if (scenes().no_cam) return g;
  const k = knownScene(g);
  if (k && k !== scene) return null;
  return g;
}

async function noteScene(clip, label) {
  const scene = SCENE_OF[label];
  if (!clip || !scene) return null;
  UI.seen[clip] = scene;
  const sc = scenes();
  const isOwn = ['chat', 'facecam', 'game'].some((k) => ownClip(k) === clip);
  if (!sc.no_cam && !ownClip(scene) && !isOwn) {
    sc[scene].sample_clip = clip;
    await saveAndWait();
  }
  return scene;
}

function sceneList() {
  return scenes().no_cam ? ['game'] : ['chat', 'facecam', 'game'];
}

function lookLabel(scene, value) {
  const hit = LOOKS[scene].find((l) => l[0] === value);
  return hit ? hit[1] : String(value || '');
}

function linkTo(text, fn, title) {
  const a = keyable(el('a', '', text));
  if (title) a.title = title;
  a.addEventListener('click', (ev) => {
    ev.stopPropagation();
    fn();
  });
  return a;
}

function renderScenes() {
  const box = $('#scenes');
  redrawKeepingFocus(box, () => drawScenes(box));
}

function drawScenes(box) {
  const sc = scenes();
  const list = sceneList();
  if (UI.scene && !list.includes(UI.scene)) UI.scene = 'game';
  box.textContent = '';
  for (const scene of list) {
    const card = el('section', 'scene' + (UI.scene === scene ? ' on' : ''));
    card.dataset.scene = scene;
    const head = el('div', 'scene-head');
    head.appendChild(el('b', '', SCENE_NAME[scene]));
    const clipRow = el('span', 'scene-clip');
    const clip = sampleFor(scene);
    if (clip) {
      const own = ownClip(scene) === clip;
      const nm = el('span', own ? '' : 'faint', baseName(clip));
      nm.title = clip;
      clipRow.appendChild(nm);
      clipRow.appendChild(document.createTextNode(' · '));
      clipRow.appendChild(linkTo('Change', () => pickSceneClip(scene)));
      if (own) {
        const x = linkTo('×', () => clearSceneClip(scene), 'Use main clip');
        x.className = 'x';
        clipRow.appendChild(x);
      }
    } else {
      clipRow.appendChild(document.createTextNode('No ' + SCENE_SHORT[scene] + ' clip · '));
      clipRow.appendChild(linkTo('Pick one', () => pickSceneClip(scene)));
    }
    head.appendChild(clipRow);
    card.appendChild(head);

    if (scene !== 'game') {
      const chips = el('div', 'chips');
      const cur = sc[scene].look;
      for (const [value, label] of LOOKS[scene]) {
        const b = el('button', value === cur ? 'on' : '');
        b.appendChild(el('i', 'lk lk-' + value));
        b.appendChild(document.createTextNode(label));
        b.addEventListener('click', (ev) => {
          ev.stopPropagation();
          setLook(scene, value);
        });
        chips.appendChild(b);
      }
      card.appendChild(chips);
    }

    if (scene !== 'chat') {
      const foot = el('div', 'scene-foot');
      const frameBtn = () => {
        const b = el('button', 'small', 'Frame');
        b.addEventListener('click', (ev) => {
          ev.stopPropagation();
          openFrameFor(scene);
        });
        return b;
      };
      if (scene === 'game') {
        foot.appendChild(frameBtn());
        foot.appendChild(el('span', '', sc.game.solo_box ? 'Your box' : 'On the action'));
      } else if (sc.facecam.look === 'gameplay') {
        foot.appendChild(el('span', '', 'Framed automatically'));
      } else {
        foot.appendChild(frameBtn());
        foot.appendChild(el('span', '', sc.facecam.cam_box ? 'Your frame' : 'Auto'));
        if (S.cam_box && !sc.facecam.cam_box) foot.appendChild(linkTo('Use my old frame', useOldFrame));
      }
      card.appendChild(foot);
    }
    card.addEventListener('click', () => selectScene(scene));
    keyable(card);
    box.appendChild(card);
  }
  $('#no-cam').checked = !!sc.no_cam;
  const gameWord = sc.game.solo_box ? 'Your box' : 'On the action';
  $('#style-btn').title = sc.no_cam
    ? 'No facecam · Gameplay: ' + gameWord
    : 'Chat: ' + lookLabel('chat', sc.chat.look) + ' · Facecam: ' + lookLabel('facecam', sc.facecam.look) + ' · Gameplay: ' + gameWord;
}

function selectScene(scene) {
  UI.picked = true;
  if (UI.scene === scene) return;
  UI.scene = scene;
  renderScenes();
  prepareLook();
}

async function setLook(scene, value) {
  scenes()[scene].look = value;
  frameClearSel();
  UI.picked = true;
  UI.scene = scene;
  renderScenes();
  await saveAndWait();
  if (lookShowsClip(sampleFor(scene))) refreshLook();
  else prepareLook();
}

async function setNoCam() {
  const sc = scenes();
  sc.no_cam = $('#no-cam').checked;
  UI.scene = sc.no_cam ? 'game' : knownScene(generalClip()) || 'facecam';
  renderScenes();
  await saveAndWait();
  prepareLook();
}

async function pickSceneClip(scene) {
  const p = await invokeOrNull('pick_clip');
  if (!p) return;
  scenes()[scene].sample_clip = p;
  frameForgetOtherKind(scene);
  await saveAndWait();
  if (frameIsOpen()) {
    renderScenes();
    if (frameScene() === scene) openFramer(FR.host);
  } else {
    UI.picked = true;
    UI.scene = scene;
    renderScenes();
    if (paneOnScreen() === 3) prepareLook();
  }
}

async function clearSceneClip(scene) {
  scenes()[scene].sample_clip = '';
  await saveAndWait();
  renderScenes();
  if (UI.scene === scene && paneOnScreen() === 3) prepareLook();
}

async function useOldFrame() {
  await flushSaves();
  const next = await invokeOrNull('restore_old_frame');
  if (!next) return;
  S = next;
  const f = S.scenes && S.scenes.facecam && S.scenes.facecam.split_fraction;
  if (f > 0) GEO.cam_fraction = f;
  renderScenes();
  if (paneOnScreen() === 3) refreshLook();
}

// --- caption style ---

function renderCapStyle() {
  const st = capStyle();
  for (const row of CS) {
    const box = $(row.box);
    box.textContent = '';
    if (row.kind === 'chips') {
      for (const [value, label] of row.choices) {
        const b = el('button', value === st[row.key] ? 'on' : '', label);
        if (row.key === 'font') {
          // Drawn in its own face at the captions' weight.
          b.style.fontFamily = '"' + value + '", sans-serif';
          b.style.fontWeight = '900';
        }
        b.addEventListener('click', () => setCap(row.key, value));
        box.appendChild(b);
      }
    } else {
      const cur = String(st[row.key] || '').toUpperCase();
      for (const hex of row.choices) {
        const b = el('button', hex === cur ? 'on' : '');
        b.style.background = '#' + hex;
        b.title = '#' + hex;
        b.addEventListener('click', () => setCap(row.key, hex));
        box.appendChild(b);
      }
      const custom = el('button', 'custom' + (row.choices.includes(cur) ? '' : ' on'));
      custom.title = 'Pick a colour';
      const input = document.createElement('input');
      input.type = 'color';
      input.value = /^[0-9A-F]{6}$/.test(cur) ? '#' + cur.toLowerCase() : '#ffffff';
      input.addEventListener('change', () => setCap(row.key, input.value.replace('#', '').toUpperCase()));
      custom.addEventListener('click', () => input.click());
      box.appendChild(custom);
      box.appendChild(input);
    }
  }
}

function setCap(key, value) {
  const st = capStyle();
  st[key] = value;
  S.captions = st;
  renderCapStyle();
  later('captions', 300, saveSettings);
}

function showLookTab(t) {
  $$('#look-tabs button').forEach((b) => b.classList.toggle('on', b.dataset.t === t));
  const caps = t === 'captions';
  show('#scenes', !caps);
  show('#no-cam-row', !caps);
  show('#capstyle', caps);
  if (caps) renderCapStyle();
}

async function afterLook() {
  await flushSaves();
  if (styleFromMain) {
    styleFromMain = false;
    show('#look-back', true);
    setText('#look-next', 'Finish');
    stopLook();
    renderScenes();
    showMain();
  } else {
    finishOnboarding();
  }
}

function openStyle() {
  styleFromMain = true;
  show('#look-back', false);
  setText('#look-next', 'Done');
  go(3);
}

/* ======================================================================
   8. Look preview
   The right half of pane 3: the live look drawn from a light copy of the
   scene's clip, and the exact one-frame render.
   ====================================================================== */

// Light copies of clips, shared with the frame editor for the page's life.
const PROXIES = new Map(); // clip -> {path, width, height}
const PROXY_PENDING = new Map(); // clip -> promise of the copy

const LOOK = { proxy: null, clip: null, auto: null, raf: 0, seq: 0, gen: 0, drawn: '' };

function ensureProxy(clip) {
  if (PROXIES.has(clip)) return Promise.resolve(PROXIES.get(clip));
  if (PROXY_PENDING.has(clip)) return PROXY_PENDING.get(clip);
  const p = invoke('frame_proxy', { clip }).then(
    (r) => {
      PROXY_PENDING.delete(clip);
      PROXIES.set(clip, r);
      return r;
    },
    (e) => {
      PROXY_PENDING.delete(clip);
      throw e;
    },
  );
  PROXY_PENDING.set(clip, p);
  return p;
}

function lookShowing() {
  return paneOnScreen() === 3;
}

function lookShowsClip(clip) {
  return !!clip && LOOK.clip === clip && !!LOOK.proxy;
}

// The empty message with an optional link after the text.
function lookEmpty(text, linkText, fn) {
  const box = $('#preview-empty');
  box.textContent = '';
  const span = el('span', '', text);
  if (linkText) {
    span.appendChild(document.createTextNode(' · '));
    span.appendChild(linkTo(linkText, fn));
  }
  box.appendChild(span);
  show(box, true);
  show('#preview-live', false);
  show('#preview', false);
}

function defaultLookScene() {
  if (scenes().no_cam) return 'game';
  return knownScene(generalClip()) || 'facecam';
}

async function prepareLook() {
  const gen = ++LOOK.gen;
  if (!UI.scene || !sceneList().includes(UI.scene)) UI.scene = defaultLookScene();
  renderScenes();
  setText('#preview-note', '');
  if (SETUP.installed && !SETUP.ready) {
    if (setupWaiting()) {
      lookEmpty("Setup needed — previews work once quillmoor's tools and models are in place.", 'Set up now', showSetup);
    } else {
      lookEmpty('Still setting up — previews work once the download finishes.');
    }
    return;
  }
  const scene = UI.scene;
  const clip = sampleFor(scene);
  if (!clip) {
    lookEmpty('No ' + SCENE_SHORT[scene] + ' clip', 'Pick one', () => pickSceneClip(scene));
    return;
  }
  if (clip !== LOOK.clip) {
    lookEmpty('Getting your clip ready…');
    $('#preview-empty').prepend(el('div', 'spin'));
  }
  let proxy;
  try {
    proxy = await ensureProxy(clip);
  } catch (e) {
    if (gen !== LOOK.gen) return;
    if (notFound(errText(e))) lookEmpty('Clip not found', 'Pick another', () => pickSceneClip(scene));
    else lookEmpty(errText(e));
    return;
  }
  if (gen !== LOOK.gen) return;
  const v = $('#look-src');
  if (clip !== LOOK.clip || !v.getAttribute('src')) {
    v.src = toSrc(proxy.path);
    LOOK.drawn = '';
  }
  if (clip !== LOOK.clip) {
    LOOK.clip = clip;
    LOOK.auto = null;
  }
  LOOK.proxy = proxy;
  playQuietly(v);
  refreshLook();
}

// The clip players (the look's and the frame editor's) loop by hand: with
// the `loop` attribute the media player seeks back on its own while the page
// may be pausing it or drawing from it, and under load that race can stall
// the web view for good. Here the seek back starts only while the view is
// open, and playing resumes once the seek has finished.
//
// Under load the media player can also stop for good on its own: a seek
// back that never finishes, an end that is never announced. A watch
// therefore checks once a second that a player meant to be playing, past
// its first picture, moves: after STUCK_PLAY_S still seconds it is played
// again (a finished clip starts over), after STUCK_LOAD_S the copy is loaded afresh,
// and each further reload waits twice as long (up to STUCK_LOAD_MAX_S), until
// the clip moves again.
const STUCK_PLAY_S = 3;
const STUCK_LOAD_S = 6;
const STUCK_LOAD_MAX_S = 96;

function loopWhile(v, drawing) {
  v.addEventListener('ended', () => {
    if (drawing()) v.currentTime = 0;
  });
  v.addEventListener('seeked', () => {
    if (drawing() && v.paused) playQuietly(v);
  });
  const watch = { at: -1, still: 0, reloadAfter: STUCK_LOAD_S };
  setInterval(() => watchPlayer(v, drawing(), watch), 1000);
}

function watchPlayer(v, wanted, watch) {
  if (!wanted || !v.getAttribute('src') || document.hidden) {
    Object.assign(watch, { at: -1, still: 0 });
    return;
  }
  // A copy still loading its first picture counts as still: the reloads
  // back off, so a copy slower to load than STUCK_LOAD_S gets its time.
  const loading = v.readyState < 2 && !v.seeking && !v.ended;
  if (!loading && v.currentTime !== watch.at) {
    // Only a clip moving forward has shown a picture; a jump back is a start over.
    if (watch.at >= 0 && v.currentTime > watch.at) watch.reloadAfter = STUCK_LOAD_S;
    watch.at = v.currentTime;
    watch.still = 0;
    return;
  }
  watch.still += 1;
  if (!loading && watch.still === STUCK_PLAY_S && (v.paused || v.ended)) {
    if (v.ended) v.currentTime = 0;
    playQuietly(v);
  } else if (watch.still >= watch.reloadAfter) {
    Object.assign(watch, { at: -1, still: 0, reloadAfter: Math.min(watch.reloadAfter * 2, STUCK_LOAD_MAX_S) });
    v.load();
    playQuietly(v);
  }
}

// Lets a hidden player go instead of keeping it paused: one player per
// clip on screen, and nothing decoding behind a sheet or another pane.
function releasePlayer(v) {
  if (!v.getAttribute('src')) return;
  v.removeAttribute('src');
  try {
    v.load();
  } catch (e) {
    /* nothing loaded */
  }
}

// Starts the look's player and its drawing loop, loading the copy again
// when the player was let go (the look was hidden or showed the still).
function runLook() {
  const v = $('#look-src');
  if (!v.getAttribute('src') && LOOK.proxy) {
    v.src = toSrc(LOOK.proxy.path);
    LOOK.drawn = '';
  }
  playQuietly(v);
  if (!LOOK.raf) LOOK.raf = requestAnimationFrame(drawLook);
}

function haltLook() {
  if (LOOK.raf) cancelAnimationFrame(LOOK.raf);
  LOOK.raf = 0;
  releasePlayer($('#look-src'));
}

function playQuietly(v) {
  try {
    const p = v.play();
    if (p && p.catch) p.catch(() => {});
  } catch (e) {
    /* a refusal to play is not an error here */
  }
}

async function refreshLook() {
  if (!LOOK.proxy || !lookShowing()) return;
  const seq = ++LOOK.seq;
  const gen = LOOK.gen;
  const clip = LOOK.clip;
  const proxy = LOOK.proxy;
  const stale = () => seq !== LOOK.seq || gen !== LOOK.gen;
  await flushSaves();
  const a = await invokeOrNull('auto_frame', { proxy: proxy.path });
  if (stale()) return;
  LOOK.auto = a || null;
  const sc = scenes();
  const seen = a && SCENE_OF[a.scene];
  if (seen && !sc.no_cam) {
    const wasOwn = ownClip(UI.scene) === clip;
    await noteScene(clip, a.scene);
    if (stale()) return;
    if (seen !== UI.scene && !wasOwn) {
      if (UI.picked) {
        renderScenes();
        prepareLook();
        return;
      }
      UI.scene = seen;
    }
    renderScenes();
  }
  showLookLive();
  paintLookNote(seen, false);
  show('#preview-empty', false);
  runLook();
}

function lookShownScene() {
  if (scenes().no_cam) return 'game';
  return (LOOK.auto && SCENE_OF[LOOK.auto.scene]) || UI.scene;
}

function paintLookNote(seen, keep) {
  const note = $('#preview-note');
  if (!keep) note.textContent = '';
  if (!seen || scenes().no_cam || seen === UI.scene) return;
  const line = el('span', '', 'This is a ' + SCENE_NAME[seen] + ' clip. ');
  const scene = UI.scene;
  const b = el('button', 'small', 'Pick a ' + SCENE_SHORT[scene] + ' clip');
  b.addEventListener('click', () => pickSceneClip(scene));
  if (note.childNodes.length) note.appendChild(document.createTextNode(' '));
  note.appendChild(line);
  note.appendChild(b);
}

function showLookLive() {
  const still = isShown('#preview');
  show('#preview', false);
  show('#preview-live', true);
  const scene = lookShownScene();
  const tag = $('#look-tag');
  tag.classList.remove('exact');
  tag.textContent = 'Instant · ' + (scene ? SCENE_NAME[scene] : 'layout');
  if (still && LOOK.proxy && lookShowing()) runLook();
}

function stopLook() {
  LOOK.gen++;
  haltLook();
}

// What the live look draws: kind, boxes, planner answer and camera panel.
function lookView() {
  const a = LOOK.auto;
  if (a && a.used_game) {
    const kind = a.layout === 'cam_game_split' ? 'split' : a.layout === 'face_fill' ? 'face' : 'solo';
    return { kind, boxes: { cam: a.used_cam || null, game: a.used_game }, a, panel: a.cam_panel || null };
  }
  const d = LOOK.proxy ? [Number(LOOK.proxy.width) || 16, Number(LOOK.proxy.height) || 9] : [16, 9];
  const sc = scenes();
  const scene = UI.scene;
  if (scene === 'chat' && !sc.no_cam) {
    return { kind: 'face', boxes: { cam: null, game: fitAspect([0, 0, 1, 1], GEO.out_w / GEO.out_h, null, d) }, a: null, panel: null };
  }
  if (scene === 'facecam' && !sc.no_cam && sc.facecam.look !== 'gameplay') {
    const cam = sc.facecam.cam_box || DEFAULT_CAM.slice();
    const game = sc.facecam.game_box || centredGame('split', d);
    return { kind: 'split', boxes: { cam, game }, a: null, panel: null };
  }
  const game = (scene === 'game' && sc.game.solo_box) || fitAspect([0, 0, 1, 1], GEO.out_w / GEO.out_h, null, d);
  return { kind: 'solo', boxes: { cam: null, game }, a: null, panel: null };
}

// Caption place [align, margin] for the caption position chosen now.
function captionPlace(view) {
  const pos = capStyle().position || 'auto';
  const a = view.a || LOOK.auto;
  if (a && a.caption_at && Array.isArray(a.caption_at[pos])) return a.caption_at[pos];
  if (pos === 'top') return [8, (view.kind === 'split' ? GEO.out_h * GEO.cam_fraction : 0) + 0.04 * GEO.out_h];
  if (pos === 'middle') return [5, 0];
  if (pos === 'bottom') return [2, 210];
  return [(a && Number(a.caption_align)) || 2, (a && Number(a.caption_margin)) || 210];
}

// Draws only what changed: a new frame of the playing clip, or another
// look, box, caption style or planner answer. A player that has no frame
// yet or is seeking leaves the last picture standing.
function drawLook() {
  LOOK.raf = requestAnimationFrame(drawLook);
  const v = $('#look-src');
  if (v.readyState < 2 || v.seeking) return;
  const view = lookView();
  const panel = view.panel || camPanel();
  const place = captionPlace(view);
  const key = JSON.stringify([v.currentTime, LOOK.gen, LOOK.seq, view.kind, view.boxes, panel, place, capStyle(), GEO]);
  if (key === LOOK.drawn) return;
  LOOK.drawn = key;
  const cv = $('#preview-live');
  const ctx = cv.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, cv.width, cv.height);
  drawComposite(ctx, v, cv.width, cv.height, view.boxes, view.kind, panel, view.a);
  drawCaptionSample(ctx, cv.width, cv.height, place[0], place[1]);
}

// The caption font names are web fonts (style.css), which load on first use:
// all load at start, and the sample caption is drawn again once they are in.
function loadCaptionFaces() {
  if (!document.fonts) return;
  const loads = [];
  document.fonts.forEach((face) => loads.push(face.load().catch(() => null)));
  Promise.all(loads).then(() => { LOOK.drawn = ''; });
}

const SAMPLE_WORDS = ['Your', 'words', 'look', 'like', 'this'];
const FONT_WIDTH = { Impact: 1.25, Bahnschrift: 1.2, 'Segoe UI Black': 1.05 };

// The renderer's card rule: how many characters fit on one caption line.
function captionBudget(font, size) {
  const f = FONT_WIDTH[font] || 1.0;
  const n = Math.round(((22 * 96) / (Number(size) || 96)) * f);
  return Math.max(8, Math.min(30, n));
}

function sampleWords(st) {
  const budget = captionBudget(st.font, st.size);
  const words = [];
  for (const w of SAMPLE_WORDS) {
    if (words.length >= (Number(st.words) || 4)) break;
    if (words.concat(w).join(' ').length > budget) break;
    words.push(w);
  }
  if (!words.length) words.push('Your');
  return st.uppercase ? words.map((w) => w.toUpperCase()) : words;
}

// GEO.caption_style: the caption style as the writer draws it (side margins,
// outline and shadow in output pixels, the spoken word's scale in percent),
// the one table ui/caption_style.json that the backend sends with the output
// geometry at boot.

// The caption writer's fit rule: a line of words may not be wider than the
// space between the side margins. A line too wide is split into the fewest
// lines whose every word can be spoken within that width, the most even such
// split winning (least squared room left over); a word too wide alone gets
// the largest whole percent scale at which it fits. `ext` holds each word's
// advance and ink edges at font size 1, `space` the space's advance; `k` is
// pixels per output pixel. Answers the lines as {first, count, scale}.
function fitCaption(ext, space, size, k) {
  const cs = GEO.caption_style;
  const room = (GEO.out_w - 2 * cs.side_margin) * k;
  const n = ext.length;
  const needed = (first, count, popped, scale) => {
    let pen = 0;
    let left = Infinity;
    let right = -Infinity;
    for (let j = first; j < first + count; j++) {
      const s = size * (j === popped ? scale / 100 : 1);
      left = Math.min(left, pen + ext[j].left * s);
      right = Math.max(right, pen + ext[j].right * s);
      pen += ext[j].advance * s;
      if (j + 1 < first + count) pen += space * s;
    }
    const grow = Math.max(1, scale / 100);
    const border = cs.outline * k * grow;
    const shadow = cs.shadow * k * grow;
    return 2 * Math.max(pen / 2 - left + border, right - pen / 2 + border + shadow);
  };
  const widest = (first, count) => {
    let most = 0;
    for (let p = first; p < first + count; p++) most = Math.max(most, needed(first, count, p, cs.pop_scale));
    return most;
  };
  let best = null;
  let bestCost = 0;
  // Bit i of `cuts`: a new line after word i.
  for (let cuts = 0; n > 0 && cuts < 2 ** (n - 1); cuts++) {
    const lines = [];
    let cost = 0;
    let fits = true;
    let first = 0;
    for (let i = 0; i < n && fits; i++) {
      if (i + 1 < n && !((cuts >> i) & 1)) continue;
      const count = i + 1 - first;
      const width = widest(first, count);
      if (width > room && count > 1) fits = false;
      cost += Math.max(0, room - width) ** 2;
      lines.push({ first, count, scale: cs.pop_scale });
      first = i + 1;
    }
    if (!fits) continue;
    if (!best || lines.length < best.length || (lines.length === best.length && cost < bestCost)) {
      best = lines;
      bestCost = cost;
    }
  }
  for (const line of best || []) {
    if (line.count !== 1) continue;
    while (line.scale > 1 && needed(line.first, 1, line.first, line.scale) > room) line.scale--;
  }
  return best || [];
}

function drawCaptionSample(ctx, W, H, align, margin) {
  const st = capStyle();
  const cs = GEO.caption_style;
  const k = W / GEO.out_w;
  const family = '"' + st.font + '", "Arial Black", sans-serif';
  ctx.save();
  ctx.font = '900 100px ' + family;
  const m = ctx.measureText('Hg');
  const sum = (m.fontBoundingBoxAscent || 0) + (m.fontBoundingBoxDescent || 0);
  const fit = sum > 0 ? 100 / sum : 1;
  const size = (Number(st.size) || 96) * k * fit;
  const sample = sampleWords(st);
  const spoken = sample.length > 1 ? 1 : 0;
  // The still shows the spoken word's line as the writer splits it.
  const ext = sample.map((w) => {
    const e = ctx.measureText(w);
    return { advance: e.width / 100, left: -(e.actualBoundingBoxLeft || 0) / 100, right: (e.actualBoundingBoxRight || e.width) / 100 };
  });
  const lines = fitCaption(ext, ctx.measureText(' ').width / 100, size, k);
  const line = lines.find((l) => spoken >= l.first && spoken < l.first + l.count);
  const words = sample.slice(line.first, line.first + line.count);
  const hi = spoken - line.first;
  const fontAt = (i) => '900 ' + (i === hi ? (size * line.scale) / 100 : size) + 'px ' + family;
  const widths = words.map((w, i) => {
    ctx.font = fontAt(i);
    return ctx.measureText(w).width;
  });
  ctx.font = fontAt(-1);
  const space = ctx.measureText(' ').width;
  const total = widths.reduce((s, w) => s + w, 0) + space * (words.length - 1);
  let y;
  if (align === 8) {
    ctx.textBaseline = 'top';
    y = margin * (H / GEO.out_h);
  } else if (align === 5) {
    ctx.textBaseline = 'middle';
    y = H / 2;
  } else {
    ctx.textBaseline = 'alphabetic';
    y = H - margin * (H / GEO.out_h);
  }
  let x = (W - total) / 2;
  ctx.lineJoin = 'round';
  words.forEach((w, i) => {
    ctx.font = fontAt(i);
    ctx.shadowColor = 'rgba(0,0,0,0.7)';
    ctx.shadowOffsetX = cs.shadow * k;
    ctx.shadowOffsetY = cs.shadow * k;
    ctx.shadowBlur = 0;
    ctx.lineWidth = 2 * cs.outline * k;
    ctx.strokeStyle = '#' + st.outline;
    ctx.strokeText(w, x, y);
    ctx.shadowColor = 'transparent';
    ctx.fillStyle = '#' + (i === hi ? st.highlight : st.color);
    ctx.fillText(w, x, y);
    x += widths[i] + space;
  });
  ctx.restore();
}

async function doPreview() {
  const note = $('#preview-note');
  if (needsSetup(note)) return;
  const clip = sampleFor(UI.scene || 'facecam');
  if (!clip) {
    note.textContent = 'Pick a clip first.';
    return;
  }
  show('#preview-empty', false);
  note.textContent = '';
  const btn = $('#preview-btn');
  btn.disabled = true;
  const stop = watchPreview($('#preview-busy'));
  try {
    await flushSaves();
    const r = await invoke('make_preview', { clip });
    const img = $('#preview');
    img.src = toSrc(r.output);
    show(img, true);
    show('#preview-live', false);
    haltLook();
    const scene = lookShownScene();
    const tag = $('#look-tag');
    tag.textContent = 'Exact · ' + (scene ? SCENE_NAME[scene] : 'layout') + ' · back to live';
    tag.classList.add('exact');
    note.textContent = 'One frame, rendered in ' + (Number(r.seconds) || 0).toFixed(1) + 's. Sample words show your caption style.';
    if (r.scene) paintLookNote(SCENE_OF[r.scene], true);
  } catch (e) {
    note.textContent = errText(e);
  }
  stop();
  btn.disabled = false;
}

/* ======================================================================
   9. Clip list, batch and run
   ====================================================================== */

// Set by Stop: the page keeps saying "Stopped." until a poll sees that the
// run has really ended, so a stopped run is never reported as done.
let STOPPING = false;
// When the page last started a run (performance clock); a status poll sent
// after that which finds no run means that run has ended, however briefly
// it ran.
let RUN_BEGUN = 0;

function listedFolder() {
  return VIEW_FOLDER || S.replay_folder || '';
}

function listDeep() {
  return VIEW_FOLDER ? VIEW_DEEP : !!S.include_subfolders;
}

async function refreshClips() {
  show('#replay-row', !VIEW_FOLDER);
  show('#view-row', !!VIEW_FOLDER);
  if (VIEW_FOLDER) {
    setText('#view-name', baseName(VIEW_FOLDER) || VIEW_FOLDER);
    $('#view-name').title = VIEW_FOLDER;
  }
  $('#subfolders').checked = listDeep();
  const seq = ++listSeq;
  const folder = listedFolder();
  let res = { clips: [], truncated: false };
  if (folder) {
    try {
      res = (await invoke('list_clips', { folder, deep: listDeep() })) || res;
    } catch (e) {
      res = { clips: [], truncated: false };
    }
  }
  if (seq !== listSeq) return;
  const all = Array.isArray(res.clips) ? res.clips : [];
  const paths = new Set(all.map((c) => c.path));
  for (const p of Array.from(picked)) if (!paths.has(p)) picked.delete(p);
  BATCH = {
    all,
    fresh: all.filter((c) => !c.done && !c.same_name).reverse(),
    same: all.filter((c) => c.same_name).length,
    truncated: !!res.truncated,
  };
  renderClips();
}

function renderClips() {
  const list = $('#cliplist');
  redrawKeepingFocus(list, () => drawClipRows(list));
  paintBatch();
}

function drawClipRows(list) {
  list.textContent = '';
  const none = BATCH.all.length === 0;
  show('#clips-empty', none);
  if (none) setText('#clips-empty', listedFolder() ? 'No clips in that folder yet.' : 'Choose a folder to watch.');
  for (const c of BATCH.all) {
    const li = el('li', picked.has(c.path) ? 'sel' : '');
    li.title = c.same_name ? 'Made before from a file with this name. Tick it to make this one too.' : String(c.rel || '');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = picked.has(c.path);
    box.tabIndex = -1;
    li.appendChild(box);
    li.appendChild(el('span', 'nm', c.rel));
    li.appendChild(el('span', 'meta', Math.round(Number(c.size_mb) || 0) + ' MB'));
    if (c.done) li.appendChild(el('span', 'tick', '✓'));
    else if (c.same_name) li.appendChild(el('span', 'tick same', '✓'));
    li.dataset.path = c.path;
    keyable(li, 'checkbox').setAttribute('aria-checked', String(picked.has(c.path)));
    li.addEventListener('click', () => {
      selectedClip = null;
      if (picked.has(c.path)) picked.delete(c.path);
      else picked.add(c.path);
      renderClips();
    });
    list.appendChild(li);
  }
}

function paintBatch() {
  const n = picked.size;
  let note;
  if (n) note = n === 1 ? '1 clip selected' : n + ' clips selected';
  else if (selectedClip) note = baseName(selectedClip);
  else if (BATCH.fresh.length) note = 'All new clips · ' + BATCH.fresh.length;
  else note = listedFolder() ? 'No new clips' : 'All new clips';
  if (!n && !selectedClip) {
    if (BATCH.same > 0) note += ' · ' + BATCH.same + ' already made (same name)';
    if (BATCH.truncated) note += ' · First 3000 only';
  }
  setText('#sel-note', note);
  show('#clear-sel', n > 0);
}

async function chooseBatchFolder() {
  const f = await invokeOrNull('pick_folder');
  if (!f) return;
  VIEW_FOLDER = f;
  VIEW_DEEP = true;
  picked.clear();
  selectedClip = null;
  refreshClips();
}

function backToReplays() {
  VIEW_FOLDER = null;
  picked.clear();
  selectedClip = null;
  refreshClips();
}

function clearSelection() {
  picked.clear();
  selectedClip = null;
  renderClips();
}

async function chooseSampleAsClip() {
  const p = await invokeOrNull('pick_clip');
  if (!p) return;
  picked.clear();
  selectedClip = p;
  S.sample_clip = p;
  showPath('#sample', p);
  await saveAndWait();
  await refreshClips();
}

async function onSubfolders() {
  const on = $('#subfolders').checked;
  if (VIEW_FOLDER) {
    VIEW_DEEP = on;
  } else {
    S.include_subfolders = on;
    await saveAndWait();
  }
  refreshClips();
}

function chosenClips() {
  if (picked.size) {
    const rows = BATCH.all.filter((c) => picked.has(c.path)).reverse();
    return { clips: rows.map((c) => c.path), slugs: rows.map((c) => c.slug) };
  }
  if (selectedClip) return { clips: [selectedClip], slugs: null };
  return { clips: BATCH.fresh.map((c) => c.path), slugs: BATCH.fresh.map((c) => c.slug) };
}

async function startRun(force) {
  const state = $('#runstate');
  if (needsSetup(state)) return;
  await refreshClips();
  const { clips, slugs } = chosenClips();
  if (!clips.length) {
    setText(state, 'No new clips to make.');
    return;
  }
  const start = $('#start');
  // Disabling the button drops its focus; Stop takes it over below.
  const startFocused = document.activeElement === start;
  start.disabled = true;
  if (clips.length > 1) setText(state, 'Getting ready…');
  let again = false;
  try {
    await flushSaves();
    const r = await invoke('start_run', {
      clips,
      slugs,
      variants: Number($('#variants').value) || 1,
      force: force === true,
    });
    if (r && r.started) {
      STOPPING = false;
      RUN_BEGUN = performance.now();
      swapShown(start, '#stop', startFocused);
      setText(state, 'Working… you can leave this running.');
    } else {
      const space = (r && r.space) || '';
      setText(state, space);
      if (space && window.confirm(space + '\n\nStart anyway?')) again = true;
    }
  } catch (e) {
    setText(state, errText(e));
  }
  start.disabled = false;
  if (again) return startRun(true);
}

async function stopRun() {
  STOPPING = true;
  RUN_BEGUN = 0;
  try {
    await invoke('stop_run');
  } catch (e) {
    /* never fails */
  }
  swapShown('#stop', '#start');
  show('#runbar', false);
  setText('#runstate', 'Stopped. Nothing is using your CPU or GPU.');
}

async function tick() {
  const asked = performance.now();
  const st = await invokeOrNull('job_status');
  if (!st) return;
  if (STOPPING) {
    // The stopped run may still report itself running for a moment.
    if (!st.running) STOPPING = false;
    return;
  }
  if (st.running) {
    RUN_BEGUN = 0;
    swapShown('#start', '#stop');
    const label = String(st.current || '');
    const total = Number(st.total) || 0;
    const prefix = total > 1 && !label.startsWith('Clips ') ? (Number(st.done) || 0) + 1 + '/' + total + ' · ' : '';
    setText('#runstate', prefix + (label ? label + ' — ' : '') + (st.step || 'Working'));
    show('#runbar', true);
    $('#run-bar').style.width = pct(st.fraction);
    let line = fmtClock(st.elapsed_secs) + ' elapsed · ';
    if (st.eta_secs !== null && st.eta_secs !== undefined) line += 'about ' + fmtLeft(st.eta_secs) + ' left';
    else line += Math.round((Number(st.fraction) || 0) * 100) + '%';
    setText('#run-eta', line);
  } else if (isShown('#stop') || (RUN_BEGUN && asked > RUN_BEGUN)) {
    RUN_BEGUN = 0;
    show('#runbar', false);
    swapShown('#stop', '#start');
    if (st.reason) {
      setText('#runstate', st.reason);
    } else {
      let t = 'Done';
      if (st.elapsed_secs) t += ' in ' + fmtTook(st.elapsed_secs);
      t += st.failed ? ', ' + st.failed + ' failed. Nothing is using your CPU or GPU now.' : '. Nothing is using your CPU or GPU now.';
      setText('#runstate', t);
    }
    refreshClips();
    refreshOut();
  }
}

/* ======================================================================
   10. Made clips and caption editor
   ====================================================================== */

let CAP = null;

function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return (b / 1e9).toFixed(1) + ' GB';
  return Math.max(1, Math.round(b / 1e6)) + ' MB';
}

function fmtCreated(text) {
  if (!text) return '';
  const d = new Date(text);
  if (isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

async function refreshOut() {
  let items;
  try {
    items = await invoke('history');
  } catch (e) {
    return;
  }
  items = Array.isArray(items) ? items : [];
  const list = $('#outlist');
  redrawKeepingFocus(list, () => drawMadeClips(list, items));
}

function drawMadeClips(list, items) {
  list.textContent = '';
  show('#out-empty', items.length === 0);
  for (const h of items.slice(0, 30)) {
    const li = el('li');
    li.dataset.slug = String(h.slug || '');
    const nm = el('span', 'nm', h.name);
    if (h.edited) nm.appendChild(el('span', 'muted', ' · edited'));
    li.appendChild(nm);
    const titles = Array.isArray(h.titles) ? h.titles : [];
    let meta = fmtCreated(h.created);
    if (titles[0]) meta += ' · “' + titles[0] + '”';
    li.appendChild(el('span', 'meta', meta));
    const acts = el('span', 'acts');
    const outs = Array.isArray(h.outputs) ? h.outputs : [];
    outs.forEach((path, i) => {
      const b = el('button', 'cut', outs.length === 1 ? '▶' : '▶ ' + (i + 1));
      b.title = titles[i] || 'Open';
      b.addEventListener('click', () => invoke('open_path', { path }).catch(() => {}));
      acts.appendChild(b);
    });
    const cap = el('button', '', 'Captions');
    cap.addEventListener('click', () => openCaptions(h));
    acts.appendChild(cap);
    const del = el('button', 'danger', 'Delete');
    del.title = 'Delete this clip for good';
    del.addEventListener('click', () => deleteClip(h));
    acts.appendChild(del);
    li.appendChild(acts);
    list.appendChild(li);
  }
}

async function deleteClip(h) {
  const n = Array.isArray(h.outputs) ? h.outputs.length : 0;
  const q = 'Delete “' + h.name + '”' + (n > 1 ? ' (' + n + ' cuts)' : '') + ' for good?\n\nYour original recording is kept.';
  if (!window.confirm(q)) return;
  try {
    const freed = await invoke('delete_clip', { slug: h.slug });
    setText('#runstate', 'Deleted “' + h.name + '” · ' + fmtSize(freed) + ' freed.');
  } catch (e) {
    window.alert(errText(e));
  }
  refreshOut();
  refreshClips();
}

function capTime(data, line) {
  return (Number(data.body_offset) || 0) + Math.max(0, (Number(line.start) || 0) - (Number(data.trim_start) || 0));
}

function fitBox(ta) {
  ta.style.height = 'auto';
  ta.style.height = ta.scrollHeight + 2 + 'px';
}

function seekCap(at, play) {
  const v = $('#cap-video');
  try {
    v.currentTime = at;
  } catch (e) {
    /* not loaded yet */
  }
  if (play) {
    const p = v.play();
    if (p && p.catch) p.catch(() => {});
  }
}

async function openCaptions(h) {
  setText('#cap-err', '');
  let data;
  try {
    data = await invoke('get_captions', { slug: h.slug });
  } catch (e) {
    window.alert(errText(e));
    return;
  }
  CAP = { slug: h.slug, data };
  setText('#cap-title', h.name);
  setText('#cap-note', data.edited ? 'edited' : '');
  show('#cap-revert', !!data.edited);
  const v = $('#cap-video');
  if (data.video) v.src = toSrc(data.video) + '?t=' + Date.now();
  else v.removeAttribute('src');
  const list = $('#cap-lines');
  list.textContent = '';
  const lines = Array.isArray(data.lines) ? data.lines : [];
  lines.forEach((line, index) => {
    if (line.cut) return;
    const li = el('li', line.low ? 'low' : '');
    li.dataset.index = String(index);
    const at = capTime(data, line);
    const t = el('span', 't', Math.floor(at / 60) + ':' + String(Math.floor(at % 60)).padStart(2, '0'));
    t.title = 'Play from here';
    keyable(t);
    t.addEventListener('click', () => seekCap(at, true));
    const ta = document.createElement('textarea');
    ta.rows = 1;
    ta.spellcheck = false;
    ta.value = String(line.text === undefined || line.text === null ? '' : line.text);
    const original = ta.value.trim();
    ta.addEventListener('input', () => {
      fitBox(ta);
      li.classList.toggle('changed', ta.value.trim() !== original);
    });
    ta.addEventListener('focus', () => seekCap(at, false));
    li.appendChild(t);
    li.appendChild(ta);
    list.appendChild(li);
  });
  show('#cap-sheet', true);
  $$('#cap-lines textarea').forEach(fitBox);
}

function closeCaptions() {
  const v = $('#cap-video');
  try {
    v.pause();
  } catch (e) {
    /* nothing playing */
  }
  show('#cap-sheet', false);
}

// Before the remake, the caption editor names once the characters that no
// shipped caption face has (the clip would show them as empty boxes); saving
// the same text again goes ahead. True when it has just named them.
async function warnCaptionFontGaps(lines) {
  let missing = [];
  try {
    missing = await invoke('caption_font_gaps', { font: capStyle().font, lines });
  } catch (e) {
    return false;
  }
  const key = Array.isArray(missing) ? missing.join('') : '';
  if (!key || CAP.fontGaps === key) return false;
  CAP.fontGaps = key;
  // Named by code point too: the page itself has no glyph for them either.
  const named = missing.map((c) => c + ' (U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + ')');
  setText('#cap-err', 'No caption font has ' + named.join(', ') + ' \u2014 the clip would show empty boxes there. Save again to remake anyway.');
  return true;
}

async function saveCaptions() {
  if (!CAP) return;
  const lines = (CAP.data.lines || []).map((l) => String(l.text === undefined || l.text === null ? '' : l.text));
  $$('#cap-lines li').forEach((li) => {
    lines[Number(li.dataset.index)] = li.querySelector('textarea').value;
  });
  setText('#cap-err', '');
  if (await warnCaptionFontGaps(lines)) return;
  try {
    const changed = await invoke('save_captions', { slug: CAP.slug, lines });
    // Only a changed transcript needs a remake; one owed by an earlier save
    // whose remake was refused is still owed.
    if (changed > 0) {
      CAP.data.edited = true;
      CAP.remakeOwed = true;
    }
    if (!CAP.remakeOwed) {
      closeCaptions();
      return;
    }
  } catch (e) {
    setText('#cap-err', errText(e));
    return;
  }
  await remakeCaptioned('Remaking with your captions…');
}

async function revertCaptions() {
  if (!CAP) return;
  try {
    await invoke('revert_captions', { slug: CAP.slug });
  } catch (e) {
    setText('#cap-err', errText(e));
    return;
  }
  await remakeCaptioned('Remaking with the original captions…');
}

// Remakes the open clip with its captions as they now stand; the editor
// closes once the run has started, or stays open with the reason it did not.
async function remakeCaptioned(runState) {
  try {
    await invoke('regenerate', { slug: CAP.slug });
  } catch (e) {
    setText('#cap-err', errText(e));
    return;
  }
  CAP.remakeOwed = false;
  STOPPING = false;
  RUN_BEGUN = performance.now();
  closeCaptions();
  setText('#runstate', runState);
}

async function openOut() {
  try {
    const dir = await invoke('out_dir');
    await invoke('open_path', { path: dir });
  } catch (e) {
    /* never fails visibly */
  }
}

/* ======================================================================
   11. Frame editor
   The editor block `#framer` waits in `#fr-park` and moves into a host
   while shown. Boxes are [x, y, w, h] fractions of the source frame.
   ====================================================================== */

const DEFAULT_CAM = [0.03, 0.55, 0.22, 0.4];

const FR = {
  proxy: null, vw: 16, vh: 9, boxes: { cam: null, game: null }, raf: 0, clip: null,
  gen: 0, sel: null, scene: 'facecam', auto: null, anyway: {}, host: null, snapTimer: 0, drawn: '', held: false,
};

function frameIsOpen() { return !!FR.host; }
function frameScene() { return FR.scene; }
function frameClearSel() {
  FR.sel = null;
  paintSel();
}
function frameForgetOtherKind(scene) { delete FR.anyway[scene]; }

// --- shapes ---

function frameSet(scene) {
  return (scene || FR.scene) === 'game' ? 'solo' : 'split';
}

function camPanel() {
  const look = scenes().facecam.look;
  if (look === 'split_dark') return 'fill_dark';
  if (look === 'split_wide') return 'stretch';
  return 'fill_game';
}

// Output-pixel aspect that makes a box fill its panel, 0 for a free box.
function lockAspect(which, set) {
  set = set || frameSet();
  if (which === 'game') {
    return set === 'split' ? GEO.out_w / (GEO.out_h * (1 - GEO.cam_fraction)) : GEO.out_w / GEO.out_h;
  }
  return camPanel() === 'stretch' ? GEO.out_w / (GEO.out_h * GEO.cam_fraction) : 0;
}

function frameSize(d) {
  return d || [FR.vw, FR.vh];
}

function hFor(w, a, d) {
  d = frameSize(d);
  return (w * d[0]) / (d[1] * a);
}

// Reshapes a box to aspect `a` about its centre; inside the box unless
// `keep` is "height".
function fitAspect(box, a, keep, d) {
  if (!a) return box;
  d = frameSize(d);
  let [x, y, w, h] = box;
  const cx = x + w / 2;
  const cy = y + h / 2;
  if (keep === 'height' || hFor(w, a, d) > h) w = (h * d[1] * a) / d[0];
  else h = hFor(w, a, d);
  if (h > 1) {
    h = 1;
    w = (d[1] * a) / d[0];
  }
  if (w > 1) {
    w = 1;
    h = hFor(1, a, d);
  }
  x = Math.max(0, Math.min(1 - w, cx - w / 2));
  y = Math.max(0, Math.min(1 - h, cy - h / 2));
  return [x, y, w, h];
}

function centredGame(set, d) {
  return fitAspect([0, 0, 1, 1], lockAspect('game', set || frameSet()), null, d);
}

function moveBox(b, dx, dy) {
  return [Math.max(0, Math.min(1 - b[2], b[0] + dx)), Math.max(0, Math.min(1 - b[3], b[1] + dy)), b[2], b[3]];
}

// Resizes from a corner handle with the opposite corner pinned.
function resizeBox(b, handle, dx, dy) {
  const left = handle.includes('w');
  const top = handle.includes('n');
  const px = left ? b[0] + b[2] : b[0];
  const py = top ? b[1] + b[3] : b[1];
  const cx = (left ? b[0] : b[0] + b[2]) + dx;
  const cy = (top ? b[1] : b[1] + b[3]) + dy;
  const size = (dist, room) => Math.min(room, Math.max(0.05, dist));
  const w = size(Math.abs(cx - px), left ? px : 1 - px);
  const h = size(Math.abs(cy - py), top ? py : 1 - py);
  return [left ? px - w : px, top ? py - h : py, w, h];
}

// After a resize: a box close to its panel's shape takes it exactly.
function snapToPanel(which) {
  const b = FR.boxes[which];
  const a = lockAspect(which);
  if (!b || !a) return;
  const r = (b[2] * FR.vw) / (b[3] * FR.vh) / a;
  const off = Math.abs(r - 1);
  if (off < 0.04 && off > 0.0005) {
    FR.boxes[which] = fitAspect(b, a);
    layoutBoxes();
  }
}

function savedBoxes(set) {
  const sc = scenes();
  if (set === 'solo') return { cam: null, game: sc.game.solo_box || null };
  return { cam: sc.facecam.cam_box || null, game: sc.facecam.game_box || null };
}

function isFixed(set) {
  const b = savedBoxes(set || frameSet());
  return !!(b.cam || b.game);
}

// --- box elements, selection and mode line ---

function layoutBoxes() {
  for (const which of ['cam', 'game']) {
    const n = $('#fr-stage .fr-box.' + which);
    const b = FR.boxes[which];
    show(n, !!b && (which === 'game' || frameSet() === 'split'));
    if (!b) continue;
    n.style.left = b[0] * 100 + '%';
    n.style.top = b[1] * 100 + '%';
    n.style.width = b[2] * 100 + '%';
    n.style.height = b[3] * 100 + '%';
  }
}

function paintSel() {
  $$('#fr-stage .fr-box').forEach((n) => n.classList.toggle('sel', n.dataset.box === FR.sel));
}

function paintMode() {
  const m = $('#fr-mode');
  const set = frameSet();
  const fixed = isFixed(set);
  m.textContent = !fixed ? 'Auto · per clip' : set === 'split' ? 'Your frame · facecam clips' : 'Your frame · gameplay clips';
  m.classList.toggle('fixed', fixed);
  m.classList.remove('warn');
}

function copyBoxes(b) {
  return { cam: b.cam ? b.cam.slice() : null, game: b.game ? b.game.slice() : null };
}

function frameNow() {
  return { gen: FR.gen, set: frameSet(), proxy: FR.proxy, boxes: copyBoxes(FR.boxes) };
}

function sameBox(a, b) {
  return !!a && !!b && a.every((v, i) => v === b[i]);
}

// --- snapping, commits and saves ---

async function snapCam(snap) {
  const sent = snap.boxes.cam;
  if (!snap.proxy || !sent) return;
  const r = await invokeOrNull('snap_box', { proxy: snap.proxy.path, cam: sent });
  if (!Array.isArray(r) || r.length !== 4 || !r.some((v, i) => Math.abs(v - sent[i]) > 0.0005)) return;
  snap.boxes.cam = r.slice();
  if (FR.gen !== snap.gen || !sameBox(FR.boxes.cam, sent)) return;
  FR.boxes.cam = r.slice();
  layoutBoxes();
  setText('#fr-mode', 'Snapped to your webcam edge');
  clearTimeout(FR.snapTimer);
  FR.snapTimer = setTimeout(() => {
    if (FR.gen === snap.gen) paintMode();
  }, 1800);
}

function commitBoxes(snap, snapIt) {
  snap = snap || frameNow();
  return track(
    (async () => {
      if (snapIt) await snapCam(snap);
      await commitBoxesNow(FR.gen === snap.gen ? frameNow() : snap);
    })(),
  );
}

const r4 = (v) => Math.round(v * 10000) / 10000;

async function commitBoxesNow(snap) {
  if (!snap.proxy || !snap.boxes.game) return;
  const game = snap.boxes.game.map(r4);
  const cam = snap.set === 'split' ? (snap.boxes.cam || DEFAULT_CAM).map(r4) : null;
  const sc = scenes();
  if (snap.set === 'split') Object.assign(sc.facecam, { cam_box: cam, game_box: game, frame_ref: null });
  else Object.assign(sc.game, { solo_box: game, solo_ref: null });
  if (FR.gen === snap.gen) paintMode();
  try {
    const r = await invoke('save_frame', { proxy: snap.proxy.path, cam, game });
    if (FR.gen === snap.gen) {
      const m = $('#fr-mode');
      if (r && r.warning) {
        m.textContent = String(r.warning);
        m.classList.remove('fixed');
        m.classList.add('warn');
      } else {
        m.classList.remove('warn');
      }
    }
    if (r && r.layout_ref !== undefined) {
      if (snap.set === 'split') sc.facecam.frame_ref = r.layout_ref;
      else sc.game.solo_ref = r.layout_ref;
    }
  } catch (e) {
    /* the boxes are stored; the reference is measured again next time */
  }
  renderScenes();
}

async function resetAuto() {
  await flushSaves();
  const set = frameSet();
  try {
    await invoke('clear_frame', { set });
  } catch (e) {
    return;
  }
  const sc = scenes();
  if (set === 'split') Object.assign(sc.facecam, { cam_box: null, game_box: null, frame_ref: null });
  else Object.assign(sc.game, { solo_box: null, solo_ref: null });
  paintMode();
  renderScenes();
  if (FR.proxy) {
    // The first answer planned for the camera share of its time; the seam
    // may have moved since, so the boxes start from a fresh one.
    const gen = FR.gen;
    const a = await invokeOrNull('auto_frame', { proxy: FR.proxy.path });
    if (gen !== FR.gen) return;
    if (a) FR.auto = a;
    startBoxes();
    layoutBoxes();
    showLive();
  }
}

// --- pointer drags ---

// Follows the drag that `down` (a pointerdown on `node`) begins: `move` for
// each step, then `end` once, when the pointer lifts or the drag is cancelled.
function followDrag(node, down, move, end) {
  try {
    node.setPointerCapture(down.pointerId);
  } catch (e) {
    /* capture is a comfort only */
  }
  const done = () => {
    node.removeEventListener('pointermove', move);
    node.removeEventListener('pointerup', done);
    node.removeEventListener('pointercancel', done);
    end();
  };
  node.addEventListener('pointermove', move);
  node.addEventListener('pointerup', done);
  node.addEventListener('pointercancel', done);
}

// --- the seam between camera band and gameplay ---

function placeSeam() {
  const seam = $('#fr-seam');
  show(seam, frameSet() === 'split' && !isShown('#fr-exact'));
  seam.style.top = GEO.cam_fraction * 100 + '%';
  const cam = Math.round(GEO.cam_fraction * 100);
  seam.setAttribute('aria-valuenow', String(cam));
  seam.setAttribute('aria-valuetext', 'Camera ' + cam + '% · gameplay ' + (100 - cam) + '%');
}

// The seam is a slider for the keyboard too: arrows move it a step,
// Shift+arrows a larger one, Home and End to its ends.
const SEAM_MIN = 0.2;
const SEAM_MAX = 0.65;
const SEAM_STEP = 0.01;
const SEAM_BIG_STEP = 0.05;

function setSeam(f) {
  f = Math.max(SEAM_MIN, Math.min(SEAM_MAX, f));
  GEO.cam_fraction = f;
  scenes().facecam.split_fraction = Math.round(f * 1000) / 1000;
  placeSeam();
  showLive();
}

function bindSeam() {
  const seam = $('#fr-seam');
  seam.tabIndex = 0;
  seam.setAttribute('role', 'slider');
  seam.setAttribute('aria-orientation', 'vertical');
  seam.setAttribute('aria-label', 'Camera room');
  seam.setAttribute('aria-valuemin', String(SEAM_MIN * 100));
  seam.setAttribute('aria-valuemax', String(SEAM_MAX * 100));
  seam.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    const out = $('.fr-out');
    const move = (e) => {
      const r = out.getBoundingClientRect();
      setSeam((e.clientY - r.top) / r.height);
    };
    followDrag(seam, ev, move, () => later('seam', 200, saveSettings));
  });
  seam.addEventListener('keydown', (ev) => {
    const step = ev.shiftKey ? SEAM_BIG_STEP : SEAM_STEP;
    // Down gives the camera band, which sits on top, more room.
    const to = { ArrowDown: step, ArrowRight: step, ArrowUp: -step, ArrowLeft: -step }[ev.key];
    let f = null;
    if (to !== undefined) f = Math.round((GEO.cam_fraction + to) * 1000) / 1000;
    else if (ev.key === 'Home') f = SEAM_MIN;
    else if (ev.key === 'End') f = SEAM_MAX;
    if (f === null) return;
    // The boxes' own arrow keys stay with the boxes.
    ev.preventDefault();
    ev.stopPropagation();
    setSeam(f);
    later('seam', 200, saveSettings);
  });
}

// --- pointer and keyboard editing ---

function bindBoxes() {
  const stage = $('#fr-stage');
  $$('#fr-stage .fr-box').forEach((node) => {
    node.addEventListener('pointerdown', (ev) => {
      const which = node.dataset.box;
      if (!FR.boxes[which]) return;
      const gen = FR.gen;
      FR.sel = which;
      paintSel();
      ev.preventDefault();
      // The arrow keys go on with the box taken.
      node.focus({ preventScroll: true });
      const handle = (ev.target.dataset && ev.target.dataset.h) || null;
      const rect = stage.getBoundingClientRect();
      const start = FR.boxes[which].slice();
      const x0 = ev.clientX;
      const y0 = ev.clientY;
      const move = (e) => {
        if (FR.gen !== gen) return;
        const dx = (e.clientX - x0) / rect.width;
        const dy = (e.clientY - y0) / rect.height;
        FR.boxes[which] = handle ? resizeBox(start, handle, dx, dy) : moveBox(start, dx, dy);
        layoutBoxes();
        showLive();
      };
      const up = () => {
        if (FR.gen !== gen) return;
        if (handle) snapToPanel(which);
        commitBoxes(frameNow(), which === 'cam');
      };
      followDrag(node, ev, move, up);
    });
  });
  $$('#fr-stage .fr-box').forEach((node) => {
    node.tabIndex = 0;
    node.addEventListener('focus', () => {
      if (!FR.boxes[node.dataset.box] || FR.sel === node.dataset.box) return;
      FR.sel = node.dataset.box;
      paintSel();
    });
  });
  document.addEventListener('keydown', onFrameKey);
}

const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

function onFrameKey(ev) {
  const step = ARROWS[ev.key];
  if (!step || !FR.sel || !FR.boxes[FR.sel] || !FR.host) return;
  const framer = $('#framer');
  if (framer.parentElement === $('#fr-park') || !framer.offsetParent) return;
  // The keys belong to the editor while the focus is in it or in the card
  // that holds it (a sheet takes the focus when it opens).
  const f = document.activeElement;
  const home = FR.host.closest('.card') || framer;
  if (f && f !== document.body && !home.contains(f)) return;
  if (f && (f.tagName === 'TEXTAREA' || (f.tagName === 'INPUT' && f.type !== 'range' && f.type !== 'checkbox'))) return;
  ev.preventDefault();
  const dx = step[0] / FR.vw;
  const dy = step[1] / FR.vh;
  const b = FR.boxes[FR.sel];
  FR.boxes[FR.sel] = ev.shiftKey ? resizeBox(b, 'se', dx, dy) : moveBox(b, dx, dy);
  layoutBoxes();
  showLive();
  later('nudge', 500, commitBoxes.bind(null, frameNow(), false));
}

// --- live composite ---

// WebKitGTK's canvas has no `filter`; the blurred surround then takes another road.
let CANVAS_FILTER = typeof CanvasRenderingContext2D !== 'undefined' && 'filter' in CanvasRenderingContext2D.prototype;
let BLUR_CANVAS = null;

function srcSize(v) {
  return [v.videoWidth || v.width || 0, v.videoHeight || v.height || 0];
}

function toPixels(box, size) {
  return [box[0] * size[0], box[1] * size[1], box[2] * size[0], box[3] * size[1]];
}

// The middle of a source rectangle at the shape of a w by h panel.
function coverRect(s, w, h) {
  const [sx, sy, sw, sh] = s;
  if (sw / sh > w / h) {
    const nw = sh * (w / h);
    return [sx + (sw - nw) / 2, sy, nw, sh];
  }
  const nh = sw * (h / w);
  return [sx, sy + (sh - nh) / 2, sw, nh];
}

function drawBlurred(ctx, v, s, x, y, w, h) {
  const c = coverRect(s, w, h);
  const X = x - 24;
  const Y = y - 24;
  const Wd = w + 48;
  const Ht = h + 48;
  if (CANVAS_FILTER) {
    ctx.filter = 'blur(16px) brightness(0.88) saturate(0.9)';
    ctx.drawImage(v, c[0], c[1], c[2], c[3], X, Y, Wd, Ht);
    ctx.filter = 'none';
    return;
  }
  // Without a canvas filter: scale down and up again with smoothing, then
  // darken a little, which blurs about as much.
  if (!BLUR_CANVAS) BLUR_CANVAS = document.createElement('canvas');
  const bw = Math.max(2, Math.round(Wd / 24));
  const bh = Math.max(2, Math.round(Ht / 24));
  BLUR_CANVAS.width = bw;
  BLUR_CANVAS.height = bh;
  const b = BLUR_CANVAS.getContext('2d');
  b.imageSmoothingEnabled = true;
  b.imageSmoothingQuality = 'high';
  b.drawImage(v, c[0], c[1], c[2], c[3], 0, 0, bw, bh);
  ctx.save();
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(BLUR_CANVAS, 0, 0, bw, bh, X, Y, Wd, Ht);
  ctx.fillStyle = 'rgba(0,0,0,0.12)';
  ctx.fillRect(X, Y, Wd, Ht);
  ctx.restore();
}

function drawFit(ctx, v, s, x, y, w, h) {
  const sa = s[2] / s[3];
  if (Math.abs(sa / (w / h) - 1) < 0.02) {
    ctx.drawImage(v, s[0], s[1], s[2], s[3], x, y, w, h);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
  drawBlurred(ctx, v, s, x, y, w, h);
  drawWhole(ctx, v, s, x, y, w, h);
  ctx.restore();
}

// The source whole and as large as the panel allows, centred.
function drawWhole(ctx, v, s, x, y, w, h) {
  const sa = s[2] / s[3];
  let dw;
  let dh;
  if (sa > w / h) {
    dw = w;
    dh = w / sa;
  } else {
    dh = h;
    dw = h * sa;
  }
  ctx.drawImage(v, s[0], s[1], s[2], s[3], x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
}

function drawComposite(ctx, v, W, H, boxes, kind, mode, a) {
  if (!boxes || !boxes.game) return;
  const size = srcSize(v);
  if (!size[0] || !size[1]) return;
  const G = toPixels(boxes.game, size);
  if (kind === 'face' && a && a.block_height !== undefined && a.block_height !== null && Number(a.block_height) < GEO.out_h) {
    const k = H / GEO.out_h;
    if (a.background === 'black') {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, W, H);
    } else {
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, 0, W, H);
      ctx.clip();
      drawBlurred(ctx, v, [0, 0, size[0], size[1]], 0, 0, W, H);
      ctx.restore();
    }
    drawFit(ctx, v, G, 0, (Number(a.block_y) || 0) * k, W, Number(a.block_height) * k);
    return;
  }
  if (kind !== 'split' || !boxes.cam) {
    drawFit(ctx, v, G, 0, 0, W, H);
    return;
  }
  const camH = Math.round(H * GEO.cam_fraction);
  drawFit(ctx, v, G, 0, camH, W, H - camH);
  const C = toPixels(boxes.cam, size);
  if (mode === 'stretch') {
    const band = W / camH;
    let c;
    if (C[2] / C[3] > band) {
      const nw = C[3] * band;
      c = [C[0] + (C[2] - nw) / 2, C[1], nw, C[3]];
    } else {
      const nh = C[2] / band;
      c = [C[0], C[1] + (C[3] - nh) / 2, C[2], nh];
    }
    ctx.drawImage(v, c[0], c[1], c[2], c[3], 0, 0, W, camH);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, W, camH);
  ctx.clip();
  if (mode === 'fill_dark') {
    ctx.fillStyle = '#0d0d12';
    ctx.fillRect(0, 0, W, camH);
  } else {
    drawBlurred(ctx, v, G, 0, 0, W, camH);
  }
  drawWhole(ctx, v, C, 0, 0, W, camH);
  ctx.restore();
}

// Like the look, draws only a new frame or changed boxes, and nothing while
// the exact still covers the canvas or the player is seeking.
function drawLive() {
  FR.raf = requestAnimationFrame(drawLive);
  const v = $('#fr-video');
  const seek = $('#fr-seek');
  if (v.duration > 0 && isFinite(v.duration) && document.activeElement !== seek) {
    seek.value = String(Math.round((v.currentTime / v.duration) * 1000));
  }
  const cv = $('#fr-canvas');
  if (v.readyState < 2 || v.seeking || cv.classList.contains('hidden')) return;
  const key = JSON.stringify([v.currentTime, FR.boxes, frameSet(), camPanel(), GEO.cam_fraction]);
  if (key === FR.drawn) return;
  FR.drawn = key;
  const ctx = cv.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, cv.width, cv.height);
  if (FR.boxes.game) drawComposite(ctx, v, cv.width, cv.height, FR.boxes, frameSet(), camPanel(), null);
}

function startLive() {
  if (!FR.raf) FR.raf = requestAnimationFrame(drawLive);
}

function showLive() {
  show('#fr-exact', false);
  show('#fr-canvas', true);
  placeSeam();
  const tag = $('#fr-tag');
  tag.textContent = 'Live';
  tag.classList.remove('exact');
}

// Follows what the button shows rather than the player's `paused`, which is
// also true for the moment a finished clip takes to start over.
function togglePlay() {
  const v = $('#fr-video');
  FR.held = !FR.held;
  if (FR.held) {
    v.pause();
    setText('#fr-play', '▶');
  } else {
    playQuietly(v);
    setText('#fr-play', '❚❚');
  }
}

function seekFrame() {
  const v = $('#fr-video');
  if (v.duration > 0 && isFinite(v.duration)) v.currentTime = (Number($('#fr-seek').value) / 1000) * v.duration;
}

async function exactPreview() {
  if (!FR.clip || !FR.boxes.game) return;
  const btn = $('#fr-render');
  btn.disabled = true;
  const stop = watchPreview($('#fr-exact-busy'));
  try {
    await flushSaves();
    const r = await invoke('make_preview', { clip: FR.clip });
    const img = $('#fr-exact');
    img.src = toSrc(r.output);
    show(img, true);
    show('#fr-canvas', false);
    const tag = $('#fr-tag');
    tag.textContent = 'Exact frame · back to live';
    tag.classList.add('exact');
    placeSeam();
    const kind = r && SCENE_OF[r.scene];
    if (kind && kind !== FR.scene && !scenes().no_cam) {
      setText('#fr-note', 'This is a ' + SCENE_NAME[kind] + ' clip.');
      show('#fr-note', true);
    }
  } catch (e) {
    window.alert(errText(e));
  }
  stop();
  btn.disabled = false;
}

// --- opening, scenes and the sheet ---

function defaultFrameScene() {
  const sc = scenes();
  return sc.no_cam || sc.facecam.look === 'gameplay' ? 'game' : 'facecam';
}

// Shows the overlay over the stage: optional spinner, then text and nodes.
function frameMsg(spin, parts) {
  const box = $('#fr-msg');
  box.textContent = '';
  if (spin) box.appendChild(el('div', 'spin'));
  for (const p of parts || []) box.appendChild(typeof p === 'string' ? el('span', '', p) : p);
  show(box, true);
}

function frameButton(text, fn, cls) {
  const b = el('button', cls || 'small', text);
  b.addEventListener('click', fn);
  return b;
}

function paintFrScene() {
  const sc = scenes();
  show('#fr-scene', !sc.no_cam);
  $$('#fr-scene button').forEach((b) => {
    b.classList.toggle('on', b.dataset.s === FR.scene);
    const auto = b.dataset.s === 'facecam' && sc.facecam.look === 'gameplay';
    b.disabled = auto;
    b.title = auto ? 'Framed automatically' : '';
  });
}

function switchFrameScene(scene) {
  if (scene === FR.scene || !FR.host) return;
  FR.scene = scene;
  FR.boxes = { cam: null, game: null };
  FR.sel = null;
  paintSel();
  openFramer(FR.host);
}

function startBoxes() {
  const a = FR.auto;
  const set = frameSet();
  FR.boxes.cam = set === 'split' ? fitAspect((a && a.cam) || DEFAULT_CAM.slice(), lockAspect('cam', set)) : null;
  const game = a && a.game ? fitAspect(a.game, lockAspect('game', set), 'height') : centredGame(set);
  FR.boxes.game = FR.boxes.cam ? besideCam(game, FR.boxes.cam, lockAspect('game', set)) : game;
}

// A starting gameplay box that lies over the camera box would show the
// webcam twice: it moves beside the camera, into the wider side, shrinking
// at its panel's shape when that side is narrower than the box.
function besideCam(game, cam, a) {
  const clear = 1e-9;
  if (game[0] + game[2] <= cam[0] + clear || game[0] >= cam[0] + cam[2] - clear) return game;
  const left = cam[0];
  const right = 1 - cam[0] - cam[2];
  const room = Math.max(left, right);
  const b = game[2] > room ? fitAspect([game[0], game[1], room, game[3]], a) : game.slice();
  b[0] = right >= left ? Math.min(Math.max(b[0], cam[0] + cam[2]), 1 - b[2]) : Math.max(Math.min(b[0], cam[0] - b[2]), 0);
  return b;
}

async function openFramer(host) {
  const gen = ++FR.gen;
  FR.host = host;
  // Moving the editor takes its player out of the page for a moment; a
  // re-opening in the same host leaves it where it is.
  if ($('#framer').parentElement !== host) host.appendChild($('#framer'));
  if (SETUP.installed && !SETUP.ready) {
    if (setupWaiting()) {
      frameMsg(false, ["Setup needed: quillmoor's tools and models are missing.", frameButton('Set up now…', () => {
        closeFrameSheet();
        showSetup();
      })]);
    } else {
      frameMsg(false, ['Still setting up — the frame editor opens once the download finishes.']);
    }
    return;
  }
  if (FR.scene !== 'game' && defaultFrameScene() === 'game') FR.scene = 'game';
  const scene = FR.scene;
  const set = frameSet();
  paintFrScene();
  show('#fr-note', false);
  showLive();
  paintMode();
  const clip = FR.anyway[scene] || sampleFor(scene);
  if (!clip) {
    FR.boxes = { cam: null, game: null };
    layoutBoxes();
    frameMsg(false, ['No ' + SCENE_SHORT[scene] + ' clip yet.', frameButton('Pick one…', pickFrameClip)]);
    return;
  }
  if (!(FR.proxy && FR.clip === clip)) frameMsg(true, ['Preparing clip…']);
  let proxy;
  try {
    proxy = await ensureProxy(clip);
  } catch (e) {
    if (gen !== FR.gen) return;
    if (notFound(errText(e))) frameMsg(false, ['Clip not found.', frameButton('Pick another…', pickFrameClip)]);
    else frameMsg(false, [errText(e)]);
    return;
  }
  if (gen !== FR.gen) return;
  FR.proxy = proxy;
  FR.clip = clip;
  FR.vw = Number(proxy.width) || 16;
  FR.vh = Number(proxy.height) || 9;
  const v = $('#fr-video');
  if (v.dataset.path !== proxy.path || !v.getAttribute('src')) {
    $('#fr-stage').style.aspectRatio = FR.vw + ' / ' + FR.vh;
    v.src = toSrc(proxy.path);
    v.dataset.path = proxy.path;
    FR.drawn = '';
  }
  FR.held = false;
  playQuietly(v);
  setText('#fr-play', '❚❚');
  frameMsg(true, ['Finding your cam…']);
  await flushSaves();
  if (gen !== FR.gen) return;
  const a = await invokeOrNull('auto_frame', { proxy: proxy.path });
  if (gen !== FR.gen) return;
  FR.auto = a || null;
  let kind = null;
  if (a && a.scene) {
    kind = await noteScene(clip, a.scene);
    if (gen !== FR.gen) return;
  }
  const wrong = !!kind && kind !== scene && !scenes().no_cam;
  if (wrong && FR.anyway[scene] !== clip) {
    FR.boxes = { cam: null, game: null };
    layoutBoxes();
    const anyway = keyable(el('a', '', 'Frame anyway'));
    anyway.addEventListener('click', frameAnyway);
    frameMsg(false, ['This is a ' + SCENE_NAME[kind] + ' clip.', frameButton('Pick a ' + SCENE_SHORT[scene] + ' clip…', pickFrameClip), anyway]);
    return;
  }
  if (wrong) {
    setText('#fr-note', 'This is a ' + SCENE_NAME[kind] + ' clip.');
    show('#fr-note', true);
  }
  if (isFixed(set)) {
    const saved = savedBoxes(set);
    FR.boxes = {
      cam: set === 'split' ? saved.cam || DEFAULT_CAM.slice() : null,
      game: saved.game || centredGame(set),
    };
  } else {
    startBoxes();
  }
  show('#fr-msg', false);
  layoutBoxes();
  startLive();
}

function frameAnyway() {
  if (!FR.clip || !FR.host) return;
  FR.anyway[FR.scene] = FR.clip;
  openFramer(FR.host);
}

function pickFrameClip() {
  pickSceneClip(FR.scene);
}

function openFrameFor(scene) {
  openFrameSheet(scene);
}

function openFrameSheet(scene) {
  FR.scene = scene === 'facecam' || scene === 'game' ? scene : defaultFrameScene();
  FR.anyway = {};
  FR.boxes = { cam: null, game: null };
  FR.sel = null;
  paintSel();
  stopLook();
  show('#frame-sheet', true);
  openFramer($('#fr-host-sheet'));
}

function closeFramer() {
  FR.gen++;
  FR.sel = null;
  paintSel();
  FR.host = null;
  if (FR.raf) cancelAnimationFrame(FR.raf);
  FR.raf = 0;
  releasePlayer($('#fr-video'));
  $('#fr-park').appendChild($('#framer'));
}

function closeFrameSheet() {
  closeFramer();
  FR.anyway = {};
  show('#frame-sheet', false);
  renderScenes();
  if (lookShowing()) prepareLook();
}

function bindFramer() {
  bindBoxes();
  bindSeam();
  $$('#fr-scene button').forEach((b) => b.addEventListener('click', () => switchFrameScene(b.dataset.s)));
  $('#fr-play').addEventListener('click', togglePlay);
  $('#fr-seek').addEventListener('input', seekFrame);
  $('#fr-auto').addEventListener('click', resetAuto);
  $('#fr-tag').addEventListener('click', showLive);
  $('#fr-render').addEventListener('click', exactPreview);
}

/* ======================================================================
   12. Account
   The one sign-in form (moved between the welcome step and the account
   sheet), the account sheet and the page's own yes/no question.
   Passwords stay in their inputs: nothing here keeps, logs or shows one.
   ====================================================================== */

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

/* ======================================================================
   13. Messages
   Announcements and the chat with the developer. Every portal text goes
   on screen as element text.
   ====================================================================== */

let INBOX = { announcements: [], thread: [], unread: 0, news_unread: 0, chat_unread: 0, banner: null, seen_announcement: 0 };
let MSG_TAB = 'news';
let newsSeen = 0;
let inboxBusy = false;
let inboxLast = -Infinity;
let msgPoll = null;
let msgSending = false;

function msgOpen() {
  return isShown('#msg-sheet');
}

function tag(name, cls, text) {
  return el(name, cls, text);
}

function setBadge(node, count) {
  const n = Number(count) || 0;
  node.textContent = n > 9 ? '9+' : n > 0 ? String(n) : '';
  show(node, n > 0);
}

function setInbox(v, keepOffline) {
  if (!v || typeof v !== 'object') return;
  const offline = INBOX.offline;
  INBOX = v;
  if (keepOffline) INBOX.offline = offline;
}

function paintBadge() {
  setBadge($('#msg-badge'), INBOX.unread);
  const b = INBOX.banner;
  if (b) {
    setText('#notice-title', b.title);
    setText('#notice-body', b.body);
  }
  show('#notice', !!b);
}

async function checkInbox() {
  if (inboxBusy) return;
  inboxBusy = true;
  inboxLast = Date.now();
  try {
    setInbox(await invoke('inbox_check'));
    if (msgOpen()) {
      try {
        await markTab();
      } catch (e) {
        /* the tab is marked on the next check */
      }
      paintMessages();
    }
    paintBadge();
  } catch (e) {
    /* keep what is on screen */
  }
  inboxBusy = false;
}

async function markTab(fields) {
  setInbox(await invoke('inbox_mark', Object.assign({ tab: MSG_TAB }, fields || {})), true);
}

function msgTime(secs) {
  const d = new Date((Number(secs) || 0) * 1000);
  const now = new Date();
  const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (d.toDateString() === now.toDateString()) return time;
  return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' }) + ' · ' + time;
}

function paintMessages() {
  $$('#msg-tabs button').forEach((b) => b.classList.toggle('on', b.dataset.t === MSG_TAB));
  setBadge($('#news-badge'), MSG_TAB === 'news' ? 0 : INBOX.news_unread);
  setBadge($('#chat-badge'), MSG_TAB === 'chat' ? 0 : INBOX.chat_unread);
  show('#msg-news', MSG_TAB === 'news');
  show('#msg-chat', MSG_TAB === 'chat');

  const anns = Array.isArray(INBOX.announcements) ? INBOX.announcements : [];
  const list = $('#ann-list');
  list.textContent = '';
  for (const a of anns) {
    const li = tag('li', Number(a.id) > newsSeen ? 'new' : '');
    li.appendChild(tag('b', '', a.title));
    li.appendChild(tag('p', '', a.body));
    li.appendChild(tag('span', 'time', msgTime(a.created_at)));
    list.appendChild(li);
  }
  show(list, anns.length > 0);
  show('#ann-empty', anns.length === 0);

  const thread = $('#thread');
  const atEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight <= 40;
  const keep = thread.scrollTop;
  const msgs = Array.isArray(INBOX.thread) ? INBOX.thread : [];
  thread.textContent = '';
  for (const m of msgs) {
    const li = tag('li', m.from_dev ? 'dev' : 'me');
    li.appendChild(tag('p', '', m.body));
    li.appendChild(tag('span', 'time', (m.from_dev ? 'Developer · ' : '') + msgTime(m.created_at)));
    thread.appendChild(li);
  }
  show(thread, msgs.length > 0);
  show('#thread-empty', msgs.length === 0);
  if (atEnd) thread.scrollTop = thread.scrollHeight;
  else thread.scrollTop = keep;

  let off = '';
  if (INBOX.blocked) off = 'Messages are off.';
  else if (INBOX.paused && msgs.length === 0) off = 'Messages are paused. Try again later.';
  setText('#msg-off', off);
  show('#msg-off', !!off);
  show('#msg-form', !off);
  show('#msg-send', MSG_TAB === 'chat' && !off);

  const email = $('#msg-email');
  show(email, !ACCT.signed_in);
  if (!ACCT.signed_in && !email.value && INBOX.contact_email) email.value = String(INBOX.contact_email);
  setText('#msg-state', INBOX.offline ? 'Offline' : '');
}

function scrollThreadEnd() {
  const thread = $('#thread');
  thread.scrollTop = thread.scrollHeight;
}

async function showTab(t) {
  MSG_TAB = t === 'chat' ? 'chat' : 'news';
  if (MSG_TAB === 'news') newsSeen = Number(INBOX.seen_announcement) || 0;
  setText('#msg-err', '');
  paintMessages();
  if (MSG_TAB === 'chat') {
    scrollThreadEnd();
    $('#msg-body').focus();
  }
  try {
    await markTab();
  } catch (e) {
    return;
  }
  paintMessages();
  paintBadge();
}

function openMessages(tab) {
  let t = tab;
  if (t !== 'news' && t !== 'chat') {
    if (Number(INBOX.chat_unread)) t = 'chat';
    else if (Number(INBOX.news_unread)) t = 'news';
    else t = MSG_TAB;
  }
  show('#msg-sheet', true);
  showTab(t);
  checkInbox();
  clearInterval(msgPoll);
  msgPoll = setInterval(checkInbox, 20000);
}

function closeMessages() {
  clearInterval(msgPoll);
  msgPoll = null;
  show('#msg-sheet', false);
}

async function sendMessage() {
  if (msgSending) return;
  const box = $('#msg-body');
  const body = box.value.trim();
  if (!body) {
    setText('#msg-err', 'Write something first.');
    return;
  }
  msgSending = true;
  const send = $('#msg-send');
  send.disabled = true;
  box.readOnly = true;
  setText('#msg-err', '');
  const email = ACCT.signed_in ? '' : $('#msg-email').value.trim();
  try {
    setInbox(await invoke('inbox_send', { body, email }));
    box.value = '';
    paintMessages();
    paintBadge();
    scrollThreadEnd();
  } catch (e) {
    setText('#msg-err', errText(e));
    try {
      setInbox(await invoke('inbox_mark', {}), true);
    } catch (e2) {
      /* the old view stays */
    }
    paintMessages();
  }
  msgSending = false;
  send.disabled = false;
  box.readOnly = false;
}

async function dismissNotice() {
  const b = INBOX.banner;
  if (!b) return;
  show('#notice', false);
  try {
    setInbox(await invoke('inbox_mark', { tab: '', dismiss: b.id }), true);
  } catch (e) {
    return;
  }
  paintBadge();
  if (msgOpen()) paintMessages();
}

function bindMessages() {
  $$('#msg-tabs button').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.t)));
  $('#msg-body').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || !ev.ctrlKey) return;
    ev.preventDefault();
    if (!ev.repeat) sendMessage();
  });
}

/* ======================================================================
   14. Start sequence
   ====================================================================== */

async function boot() {
  loadCaptionFaces();
  // start.js asked for it while this script loaded.
  const b = await (window.__bootReply || invoke('boot'));
  S = b.settings || {};
  setAcct(b.account);
  if (b.geometry) GEO = Object.assign({}, b.geometry);
  const split = S.scenes && S.scenes.facecam && S.scenes.facecam.split_fraction;
  if (split > 0) GEO.cam_fraction = split;
  if (b.setup) SETUP = b.setup;

  renderScenes();
  bindSheets();
  for (const n of $$('#update-chip, #acct-chip, #setup-banner, .help-link, #look-tag, #fr-tag, #notice-title, #notice-body')) keyable(n);
  bindFramer();
  // Each loops while its view is open, also before its drawing starts (the
  // planner may answer after a short clip has ended); the editor's not once
  // the user paused it.
  loopWhile($('#look-src'), () => lookShowing());
  loopWhile($('#fr-video'), () => !!FR.host && !FR.held);
  bindAccount();
  bindMessages();
  $('#no-cam').addEventListener('change', setNoCam);
  $$('#look-tabs button').forEach((btn) => btn.addEventListener('click', () => showLookTab(btn.dataset.t)));

  if (S.replay_folder) {
    showPath('#folder', S.replay_folder);
    showPath('#folder2', S.replay_folder);
  }
  $('#subfolders').addEventListener('change', onSubfolders);
  const mode = $('#bodymode');
  mode.value = S.body_mode === 'context' ? 'context' : 'whole';
  mode.addEventListener('change', () => {
    S.body_mode = mode.value;
    saveSettings().catch(() => {});
  });
  if (S.sample_clip) showPath('#sample', S.sample_clip);
  keepPathEnds();
  if ((S.skipped_guides || []).includes('obs')) show('#obs-guide', false);

  const setupNeeded = SETUP.installed && !SETUP.ready;
  if (b.ready === false) {
    const issues = (b.issues || []).join(' · ');
    setText('#runstate', issues || !setupNeeded ? 'Setup needed: ' + issues : setupNeededText());
  }

  const restored = noteRestored();
  if (setupNeeded && !S.onboarded) go(0);
  else if (S.onboarded) showMain();
  else if (restored && rememberedPane() >= 2 && ACCT.signed_in) go(rememberedPane());
  else go(ACCT.signed_in ? 2 : 1);
  if (setupNeeded) initSetup();

  // The first screen is on its way; the start-up benchmark reads this too.
  performance.mark('boot-shown');
  paintAccount();
  listenAccount();
  checkUpdate();

  if (b.inbox) setInbox(b.inbox);
  paintBadge();
  checkInbox();
  setInterval(checkInbox, 4 * 60 * 1000);
  window.addEventListener('focus', () => {
    if (Date.now() - inboxLast > 60 * 1000) checkInbox();
  });
}

boot();
