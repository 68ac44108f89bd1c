// Start sequence: the boot reply, the handlers bound once, the first screen.
'use strict';

async function boot() {
  loadCaptionFaces();
  // start.js asked for it while this script loaded.
  const b = await (window.__bootReply || invoke('boot'));
  S = b.settings || {};
  setAcct(b.account);
  if (b.geometry) GEO = Object.assign({}, b.geometry);
  const split = S.scenes && S.scenes.facecam && S.scenes.facecam.split_fraction;
  if (split > 0) GEO.cam_fraction = split;
  if (b.setup) SETUP = b.setup;

  renderScenes();
  bindSheets();
  for (const n of $$('#update-chip, #acct-chip, #setup-banner, .help-link, #look-tag, #fr-tag, #notice-title, #notice-body')) keyable(n);
  bindFramer();
  // Each loops while its view is open, also before its drawing starts (the
  // planner may answer after a short clip has ended); the editor's not once
  // the user paused it.
  loopWhile($('#look-src'), () => lookShowing());
  loopWhile($('#fr-video'), () => !!FR.host && !FR.held);
  bindAccount();
  bindMessages();
  $('#save-error-close').addEventListener('click', saveDone);
  $('#no-cam').addEventListener('change', setNoCam);
  $$('#look-tabs button').forEach((btn) => btn.addEventListener('click', () => showLookTab(btn.dataset.t)));

  if (S.replay_folder) {
    showPath('#folder', S.replay_folder);
    showPath('#folder2', S.replay_folder);
  }
  $('#subfolders').addEventListener('change', onSubfolders);
  const mode = $('#bodymode');
  mode.value = S.body_mode === 'context' ? 'context' : 'whole';
  mode.addEventListener('change', () => {
    S.body_mode = mode.value;
    saveSettings().catch(() => {});
  });
  if (S.sample_clip) showPath('#sample', S.sample_clip);
  keepPathEnds();
  if ((S.skipped_guides || []).includes('obs')) show('#obs-guide', false);

  const setupNeeded = SETUP.installed && !SETUP.ready;
  if (b.ready === false) {
    const issues = (b.issues || []).join(' · ');
    setText('#runstate', issues || !setupNeeded ? 'Setup needed: ' + issues : setupNeededText());
  }

  const restored = noteRestored();
  if (restored && returnToPlace(setupNeeded)) reopenFrameSheet(remembered('frame'));
  else if (setupNeeded && !S.onboarded) go(0);
  else if (S.onboarded) showMain();
  else go(ACCT.signed_in ? 2 : 1);
  if (setupNeeded) initSetup();

  // The first screen is on its way; the start-up benchmark reads this too.
  performance.mark('boot-shown');
  paintAccount();
  listenAccount();
  checkUpdate();

  if (b.inbox) setInbox(b.inbox);
  paintBadge();
  checkInbox();
  setInterval(checkInbox, 4 * 60 * 1000);
  window.addEventListener('focus', () => {
    if (Date.now() - inboxLast > 60 * 1000) checkInbox();
  });
}

boot();
