// Page-wide state: the settings record and the variables more than one
// file uses (a screen's own state lives in its own file), and the deferred
// saves.
//
// Who writes what: each name below is assigned or changed only by the
// files after "written by"; those after "read by" only read it. State
// kept in a screen's own file but used from others is listed too, with
// the file that keeps it.
//
//   S             written by state.js, navigation.js, onboarding.js, clips.js,
//                 boot.js
//   ACCT          written by account.js; read by navigation.js, messages.js,
//                 boot.js
//   GEO           written by onboarding.js, frame.js, boot.js; read by
//                 caption_fit.js, look.js, frame_draw.js
//   SETUP         written by setup.js, boot.js; read by look.js, frame.js
//   selectedClip  written by clips.js; read by onboarding.js
//   UI            written by onboarding.js, look.js; kept in onboarding.js
//   STOPPING      written by clips.js, made.js
//   RUN_BEGUN     written by clips.js, made.js
//   FR            written by frame.js; read by onboarding.js, boot.js; kept in
//                 frame.js
//   inboxLast     written by messages.js; read by boot.js
'use strict';

let S = {};
let ACCT = {};
let GEO = { out_w: 1080, out_h: 1920, cam_fraction: 0.4 };
let SETUP = { ready: true, installed: false };

let selectedClip = null;

// Set by Stop: the page keeps saying "Stopped." until a poll sees that the
// run has really ended, so a stopped run is never reported as done.
let STOPPING = false;
// When the page last started a run (performance clock); a status poll sent
// after that which finds no run means that run has ended, however briefly
// it ran.
let RUN_BEGUN = 0;

let inboxLast = -Infinity;

function saveSettings() {
  return invoke('save_settings', { settings: S }).then(
    (v) => {
      saveDone();
      return v;
    },
    (e) => {
      saveFailed(e);
      throw e;
    },
  );
}

// The backend could not write the settings (a full or read-only folder): the
// page says so, in the backend's words, until a later save works.
function saveFailed(e) {
  setText('#save-error-text', typeof e === 'string' ? e : 'Your settings could not be saved.');
  show('#save-error', true);
}

function saveDone() {
  show('#save-error', false);
}

function scenes() {
  if (!S.scenes) S.scenes = {};
  for (const k of ['chat', 'facecam', 'game']) if (!S.scenes[k]) S.scenes[k] = {};
  return S.scenes;
}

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
