// System check, first-run setup with its progress, and application updates.
'use strict';

let setupPoll = null;

let UPDATING = false;
let LAST_GATE = null;

let SETUP_RUNNING = false;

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

// Done and total in one unit: gigabytes of 10^9 with one decimal for a
// download of a gigabyte or more, else whole megabytes of 10^6 (a small
// install read "0.0 GB / 0.0 GB").
function sizesStr(done, total) {
  if (total >= 1e9) return (done / 1e9).toFixed(1) + ' GB / ' + (total / 1e9).toFixed(1) + ' GB';
  return Math.round(done / 1e6) + ' MB / ' + Math.round(total / 1e6) + ' MB';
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
    const text = (p.step || 'Setting up') + (total > 0 ? ' · ' + sizesStr(done, total) : '');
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
