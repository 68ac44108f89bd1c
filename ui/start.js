// The first thing the page does: ask the backend for the boot answer while
// the rest of the page (the scripts under js/) is still loading and being
// parsed. boot.js takes the kept promise in place of asking again.
'use strict';
(function () {
  var shell = window.__SHELL__;
  if (!shell) return;
  var reply = shell.invoke('boot', {});
  // When the first boot reply arrived; the start-up benchmark reads it.
  reply.then(function () { performance.mark('boot-reply'); }, function () {});
  Object.defineProperty(window, '__bootReply', { value: reply, writable: false, configurable: false });
})();
