// The shell bridge and small helpers every screen uses: calls to the
// backend, element lookups and text, path fields, number and time formats.
//
// The page is a set of plain scripts that index.html loads in order, this
// one first and boot.js last. Their top-level functions are global so that
// the document's click handlers can name them; state more than one file
// uses lives in state.js, which says who writes what.
//
// Everything that comes from the backend, the portal or the user goes on
// screen as element text (textContent) or through `esc`, never as markup.
'use strict';

function invoke(cmd, args) {
  const shell = window.__SHELL__;
  if (!shell) return Promise.reject('The backend is not reachable.');
  return shell.invoke(cmd, args === undefined ? {} : args).catch((e) => {
    if (typeof e === 'string' && e.startsWith('The data folder is gone')) dataRootGone();
    throw e;
  });
}

function toSrc(path) {
  const shell = window.__SHELL__;
  return shell ? shell.toSrc(path) : '';
}

// A video's source, given once the window draws video safely: the window
// starts without composited rendering and the shell turns it on for good
// when asked (see readyForVideo in the bridge). Every video's first source
// comes from here.
async function videoSrc(path) {
  const shell = window.__SHELL__;
  if (shell) await shell.readyForVideo();
  return toSrc(path);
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

// Whether a rejected command says that its clip is gone: the backend sends
// the code "clip_missing" beside its sentence, whatever the system's words.
function notFound(err) {
  return !!err && typeof err === 'object' && err.code === 'clip_missing';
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
