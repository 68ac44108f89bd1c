// Onboarding: the clip source, the scenes and their looks, the caption style.
'use strict';

let styleFromMain = false;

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
    saveDone();
  } catch (e) {
    saveFailed(e);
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
  lookStyleChanged();
  await saveAndWait();
  if (lookShowsClip(sampleFor(scene))) refreshLook();
  else prepareLook();
}

async function setNoCam() {
  const sc = scenes();
  sc.no_cam = $('#no-cam').checked;
  UI.scene = sc.no_cam ? 'game' : knownScene(generalClip()) || 'facecam';
  renderScenes();
  lookStyleChanged();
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
  lookStyleChanged();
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
