/*
 * Clipboard text both ways: this computer's text to the remote computer when the window pushes it (its
 * limit: messages.js), and the remote computer's text to the window, within the same limit. The window
 * remembers which texts it has seen, so that none goes back where it came from; which texts came from
 * any session's remote computer is known to every window of the app (remote-clips.js), and the window's
 * own pushes leave those alone.
 *
 * Classic script: its one global is NimbClipboard.
 */
'use strict';

(function (global) {
  const session = global.NimbSession;
  const LIMIT = global.NimbMessages.limits.clipboard.value;
  const remoteClips = global.NimbRemoteClips;

  const message = Object.freeze({
    clipboard: (t) => ({ type: 'clipboard', text: t }),
  });

  // True when the text went out: a text within the limit, to a joined session whose agent takes it.
  function send(t) {
    if (!session.isJoined() || !session.hasCap('clipboard') || typeof t !== 'string' || t.length > LIMIT) return false;
    session.send(message.clipboard(t));
    return true;
  }

  // The window's own push, as opposed to a text the technician chose to send: a text that a remote
  // computer (this one or another session's) put on this computer's clipboard stays here.
  function push(t) {
    if (typeof t !== 'string' || remoteClips.has(t)) return false;
    return send(t);
  }

  // A longer text than the viewer sends is dropped: it would fill this computer's clipboard and the
  // window's memory at the remote computer's will. The text is noted as a remote one before the window
  // writes it to the clipboard, so that no other window finds it there first.
  function onMessage(m) {
    if (typeof m.text !== 'string' || m.text.length > LIMIT) return;
    remoteClips.note(m.text);
    session.post({ type: 'clipboard', text: m.text });
  }

  global.NimbClipboard = Object.freeze({ send, push, onMessage });
})(window);
