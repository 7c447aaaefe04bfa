/*
 * The session engine's outlet. The engine hands every event to
 * window.webkit.messageHandlers.nimb.postMessage(event), the shape an embedding web view would offer;
 * in a browser window this record stands in for it and passes each event straight on to the window's
 * handler, window.onNimbEvent, before the engine's call returns. An event that arrives while the window
 * has no handler is dropped.
 *
 * Loaded before the engine. Classic script: its one global is `webkit`.
 */
'use strict';

(function (global) {
  const nimb = Object.freeze({
    postMessage(event) {
      if (typeof global.onNimbEvent === 'function') global.onNimbEvent(event);
    },
  });
  global.webkit = Object.freeze({ messageHandlers: Object.freeze({ nimb }) });
})(window);
