// Made clips: the list of outputs, deleting one, and the caption editor
// with saving, reverting and making the clip again.
'use strict';

let CAP = null;

// The backend's own refusal while a run goes on.
const DELETE_DURING_RUN = 'Clips are being made right now. Delete once the run is done.';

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
    const metaLine = el('span', 'meta', meta);
    metaLine.title = meta; // cut short on a narrow window
    li.appendChild(metaLine);
    const acts = el('span', 'acts');
    const outs = Array.isArray(h.outputs) ? h.outputs : [];
    outs.forEach((path, i) => {
      const b = el('button', 'cut', outs.length === 1 ? '▶' : '▶ ' + (i + 1));
      b.title = titles[i] || 'Open';
      b.addEventListener('click', () => openWithSystem(path));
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

// Opens a made clip or a folder with the system's program for it; when the
// system could not, its sentence says so and where the file lies.
async function openWithSystem(path) {
  try {
    await invoke('open_path', { path });
  } catch (e) {
    window.alert(errText(e));
  }
}

async function deleteClip(h) {
  // While a run goes on the backend refuses to delete: say so at once
  // instead of asking a question whose yes would only be refused.
  const job = await invokeOrNull('job_status');
  if (job && job.running) {
    window.alert(DELETE_DURING_RUN);
    return;
  }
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
  let src = '';
  try {
    data = await invoke('get_captions', { slug: h.slug });
    if (data.video) src = await videoSrc(data.video);
  } catch (e) {
    window.alert(errText(e));
    return;
  }
  CAP = { slug: h.slug, data };
  setText('#cap-title', h.name);
  setText('#cap-note', data.edited ? 'edited' : '');
  show('#cap-revert', !!data.edited);
  const v = $('#cap-video');
  // The document leaves the controls off: WebKit builds a video's control
  // set while the page is parsed, which put about a third of a second in
  // front of the first boot answer. The sheet is hidden until here, so
  // nobody sees them missing.
  v.controls = true;
  if (src) v.src = src + '?t=' + Date.now();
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
  const dir = await invokeOrNull('out_dir');
  if (dir) await openWithSystem(dir);
}
