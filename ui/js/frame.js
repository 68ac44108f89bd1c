// The frame editor: the camera and game boxes over a clip, dragged, sized,
// snapped and saved, with the live picture and the exact preview.
//
// The editor block `#framer` waits in `#fr-park` and moves into a host
// while shown. Boxes are [x, y, w, h] fractions of the source frame.
'use strict';

const DEFAULT_CAM = [0.03, 0.55, 0.22, 0.4];

const FR = {
  proxy: null, vw: 16, vh: 9, boxes: { cam: null, game: null }, raf: 0, clip: null,
  gen: 0, sel: null, scene: 'facecam', auto: null, anyway: {}, host: null, snapTimer: 0, drawn: '', held: false,
  // The boxes a page loaded again after a loss found drawn, for the opening
  // that brings them back ({scene, clip, boxes}).
  kept: null,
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

// The open frame sheet, kept for a page loaded again after a loss (see
// `remember`): its scene, the clips chosen to frame anyway and, once the user
// has drawn, the boxes as last drawn and the clip they were drawn on.
function rememberFrame(drawn) {
  if (!FR.host) return;
  const boxes = drawn ? { clip: FR.clip, boxes: copyBoxes(FR.boxes) } : {};
  remember('frame', Object.assign({ scene: FR.scene, anyway: FR.anyway }, boxes));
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
  rememberFrame(true);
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
    // The boxes are kept in memory and the reference is measured again next
    // time; a settings file that could not be written is said.
    if (typeof e === 'string' && e.startsWith("Couldn't save your settings")) saveFailed(e);
  }
  renderScenes();
}

async function resetAuto() {
  await flushSaves();
  const set = frameSet();
  try {
    await invoke('clear_frame', { set });
  } catch (e) {
    // Cleared but not written: the backend holds the cleared frame for
    // this run, so the page follows it and says what was not saved.
    if (!(typeof e === 'string' && e.startsWith("Couldn't save your settings"))) return;
    saveFailed(e);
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
  rememberFrame(false);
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
        rememberFrame(true);
        showLive();
      };
      const up = () => {
        if (FR.gen !== gen) return;
        if (handle) snapToPanel(which);
        rememberFrame(true);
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
  rememberFrame(true);
  showLive();
  later('nudge', 500, commitBoxes.bind(null, frameNow(), false));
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
  const kept = FR.kept;
  FR.kept = null;
  FR.host = host;
  // Boxes brought back stay remembered until they are shown again.
  if (!kept) rememberFrame(false);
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
  let src;
  try {
    proxy = await ensureProxy(clip);
    src = await videoSrc(proxy.path);
  } catch (e) {
    if (gen !== FR.gen) return;
    if (notFound(e)) frameMsg(false, ['Clip not found.', frameButton('Pick another…', pickFrameClip)]);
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
    v.src = src;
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
  const redraw = kept && kept.scene === scene && kept.clip === clip && kept.boxes && Array.isArray(kept.boxes.game);
  if (redraw) {
    // Boxes drawn before the page was lost, perhaps not yet saved (a drag
    // under way, a nudge within its delay): shown and saved as drawn.
    FR.boxes = { cam: set === 'split' ? kept.boxes.cam || DEFAULT_CAM.slice() : null, game: kept.boxes.game.slice() };
  } else if (isFixed(set)) {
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
  if (redraw) {
    rememberFrame(true);
    commitBoxes(frameNow(), false);
  }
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

function openFrameSheet(scene, anyway) {
  FR.scene = scene === 'facecam' || scene === 'game' ? scene : defaultFrameScene();
  FR.anyway = Object.assign({}, anyway);
  FR.boxes = { cam: null, game: null };
  FR.sel = null;
  paintSel();
  stopLook();
  show('#frame-sheet', true);
  openFramer($('#fr-host-sheet'));
}

// The frame sheet as it was when the page was lost (`rememberFrame`), its
// boxes as last drawn when they were drawn on the clip it opens on again.
function reopenFrameSheet(was) {
  if (!was || (was.scene !== 'facecam' && was.scene !== 'game')) return;
  FR.kept = was.boxes && was.clip ? { scene: was.scene, clip: was.clip, boxes: was.boxes } : null;
  const anyway = {};
  for (const s of ['facecam', 'game']) {
    if (was.anyway && typeof was.anyway[s] === 'string') anyway[s] = was.anyway[s];
  }
  openFrameSheet(was.scene, anyway);
}

function closeFramer() {
  FR.gen++;
  FR.kept = null;
  remember('frame', null);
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
