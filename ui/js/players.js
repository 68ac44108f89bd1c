// Video players that must keep playing (stall watch, quiet play, release)
// and the progress overlay of a preview being made.
'use strict';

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

function playQuietly(v) {
  try {
    const p = v.play();
    if (p && p.catch) p.catch(() => {});
  } catch (e) {
    /* a refusal to play is not an error here */
  }
}
