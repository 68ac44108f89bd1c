// Navigation between the screens (set-up, onboarding panes, main) and the
// sheets: focus kept inside the open sheet, given back when it closes.
'use strict';

let poll = null;

// The onboarding pane on screen (while the onboarding stage shows).
let PANE = 1;

let focusNow = null;
let focusBefore = null;

function go(n) {
  PANE = n;
  remember('screen', { pane: n, fromMain: n === 3 && styleFromMain });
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

// Where the user is (the screen or onboarding step, and the open frame
// editor with its boxes), kept for the tab's life in session storage, which
// outlives the page's web process: a page loaded again after that process
// was lost returns there. The rest of the state comes from the backend's
// boot reply.
function remember(key, value) {
  try {
    if (value == null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    /* a comfort only */
  }
}

function remembered(key) {
  try {
    const value = sessionStorage.getItem(key);
    return value == null ? null : JSON.parse(value);
  } catch (e) {
    return null;
  }
}

// The first screen of a page loaded again after a loss: the step or screen
// the user was on, where the settings still allow it (setup still needed, or
// the onboarding finished meanwhile, choose for themselves). Answers whether
// it chose one.
function returnToPlace(setupNeeded) {
  const place = remembered('screen');
  if (!place || (setupNeeded && !S.onboarded)) return false;
  if (S.onboarded) {
    if (place.pane === 3 && place.fromMain) openStyle();
    else showMain();
    return true;
  }
  if (![1, 2, 3].includes(place.pane)) return false;
  go(place.pane);
  return true;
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
  note.textContent =
    'The window had a problem and was reloaded where you were. Your settings and frames are kept;' +
    ' anything typed or ticked but not yet saved may need doing again.';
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
  remember('screen', { main: true });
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
