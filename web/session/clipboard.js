/*
 * Clipboard text both ways: this computer's text to the remote computer when the window pushes it (its
 * limit: messages.js), and the remote computer's text to the window. It keeps no state of its own: the
 * window remembers which texts it has seen, so that none goes back where it came from.
 *
 * Classic script: its one global is NimbClipboard.
 */
'use strict';

(function (global) {
  const session = global.NimbSession;
  const LIMIT = global.NimbMessages.limits.clipboard.value;

  const message = Object.freeze({
    clipboard: (t) => ({ type: 'clipboard', text: t }),
  });

  // True when the text went out: a text within the limit, to a joined session whose agent takes it.
  function send(t) {
    if (!session.isJoined() || !session.hasCap('clipboard') || typeof t !== 'string' || t.length > LIMIT) return false;
    session.send(message.clipboard(t));
    return true;
  }

  function onMessage(m) {
    if (typeof m.text === 'string') session.post({ type: 'clipboard', text: m.text });
  }

  global.NimbClipboard = Object.freeze({ send, onMessage });
})(window);
