// The look preview: a scene's clip playing in its look with sample captions,
// and the exact one-frame preview.
//
// The right half of pane 3: the live look drawn from a light copy of the
// scene's clip, and the exact one-frame render.
'use strict';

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
  let src;
  try {
    proxy = await ensureProxy(clip);
    src = await videoSrc(proxy.path);
  } catch (e) {
    if (gen !== LOOK.gen) return;
    if (notFound(e)) lookEmpty('Clip not found', 'Pick another', () => pickSceneClip(scene));
    else lookEmpty(errText(e));
    return;
  }
  if (gen !== LOOK.gen) return;
  const v = $('#look-src');
  if (clip !== LOOK.clip || !v.getAttribute('src')) {
    v.src = src;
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

// Starts the look's player and its drawing loop, loading the copy again
// when the player was let go (the look was hidden or showed the still).
function runLook() {
  const v = $('#look-src');
  // LOOK.proxy is set only after videoSrc answered: the window draws video.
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

// A change of look or caption style shows at once: an exact still, made
// with the style before, gives way to the live look, which draws the new one.
function lookStyleChanged() {
  if (isShown('#preview') && lookShowing()) showLookLive();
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
