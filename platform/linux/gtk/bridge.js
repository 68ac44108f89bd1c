// Injected into the page before any of its own scripts run. It is the page's
// only way to the backend: window.__SHELL__ = {invoke, listen, toSrc,
// readyForVideo}.
(function () {
  'use strict';
  if (window.__SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shell;
  var listeners = Object.create(null);
  var nextId = 1;
  // Calls waiting for their answer, by call id. An answer comes as the
  // message's reply, or later through __shellSettle when the reply says
  // "pending". Ids start at a random point so that an answer meant for an
  // earlier page cannot settle a call of this one.
  var calls = Object.create(null);
  var nextCall = 1 + Math.floor(Math.random() * 0x40000000);

  function settle(id, envelope) {
    var call = calls[id];
    if (!call) return;
    delete calls[id];
    call.resolve(envelope);
  }

  // Resolves with the answer's envelope ({ok, value} or {ok, error}).
  function post(message) {
    if (!channel) return Promise.reject('The backend is not reachable.');
    var id = nextCall++;
    message.id = id;
    return new Promise(function (resolve, reject) {
      calls[id] = { resolve: resolve };
      Promise.resolve(channel.postMessage(message)).then(function (reply) {
        var envelope = null;
        try {
          envelope = envelopeOf(reply);
        } catch (e) {
          /* settled as no reply */
        }
        if (envelope && envelope.pending === true) return;
        settle(id, envelope);
      }, function (error) {
        delete calls[id];
        reject(error);
      });
    });
  }

  function envelopeOf(reply) {
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  }

  // Resolves with the reply value; rejects with the failure value unchanged
  // (a string, or an object for the account commands).
  function invoke(name, args) {
    return post({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args }).then(function (envelope) {
      if (envelope && envelope.ok) return envelope.value;
      throw envelope ? envelope.error : 'No reply from the backend.';
    });
  }

  // Resolves with a function that stops the listening. The callback gets
  // {event, payload}.
  function listen(event, callback) {
    var name = String(event);
    var id = nextId++;
    (listeners[name] = listeners[name] || Object.create(null))[id] = callback;
    return post({ kind: 'listen', event: name }).then(function (envelope) {
      if (envelope && envelope.ok === false) {
        delete listeners[name][id];
        throw envelope.error;
      }
      return function unlisten() {
        if (listeners[name]) delete listeners[name][id];
      };
    });
  }

  // A local file as an address the web view can load and seek in.
  function toSrc(path) {
    var text = String(path);
    return 'file://' + encodeURI(text).replace(/#/g, '%23').replace(/\?/g, '%3F');
  }

  // Resolves once the window draws video safely: the window starts without
  // composited rendering, and the shell turns it on for good on this
  // message. The page waits for it before it gives a video its source.
  function readyForVideo() {
    return post({ kind: 'video' }).then(function (envelope) {
      if (!envelope || !envelope.ok) throw envelope ? envelope.error : 'No reply from the backend.';
      return null;
    });
  }

  Object.defineProperty(window, '__shellEmit', {
    value: function (event, payload) {
      var table = listeners[event];
      if (!table) return;
      Object.keys(table).forEach(function (id) {
        try {
          table[id]({ event: event, payload: payload });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    },
    writable: false,
    configurable: false,
  });

  // The shell's late answers: {id, ok, value} or {id, ok, error}.
  Object.defineProperty(window, '__shellSettle', {
    value: function (answer) {
      if (answer && typeof answer === 'object') settle(answer.id, answer);
    },
    writable: false,
    configurable: false,
  });

  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, toSrc: toSrc, readyForVideo: readyForVideo }),
    writable: false,
    configurable: false,
  });
})();
