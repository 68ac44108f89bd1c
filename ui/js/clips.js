// The clip list of the main screen, the batch chosen from it and the run:
// start, progress, stop.
'use strict';

let picked = new Set();
let BATCH = { all: [], fresh: [], same: 0, truncated: false };
let VIEW_FOLDER = null;
let VIEW_DEEP = true;
let listSeq = 0;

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

// `refocus`: the focus was on Start when the first asking began (the second
// call, after "Start anyway?", finds it gone with the disabled button).
async function startRun(force, refocus) {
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
  const startFocused = refocus === true || document.activeElement === start;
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
  if (again) return startRun(true, startFocused);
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
