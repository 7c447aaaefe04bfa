/*
 * Chat with the person at the remote computer: the technician's messages out (cut to the limit of
 * messages.js), the person's messages to the window. It keeps no state of its own: the window keeps the
 * conversation.
 *
 * Classic script: its one global is NimbChat.
 */
'use strict';

(function (global) {
  const session = global.NimbSession;
  const LIMIT = global.NimbMessages.limits.chat.value;

  const message = Object.freeze({
    chat: (t) => ({ type: 'chat', text: t }),
  });

  // The message is cut to LIMIT code units, never between the two halves of a character outside the
  // basic plane: a lone half is no text at all on the other side. True when it went out.
  function send(value) {
    let t = session.asText(value).trim();
    if (t.length > LIMIT) {
      t = t.slice(0, LIMIT);
      if (/[\uD800-\uDBFF]$/.test(t)) t = t.slice(0, -1);
    }
    if (!session.isJoined() || !t || !session.hasCap('chat')) return false;
    session.send(message.chat(t));
    return true;
  }

  function onMessage(m) {
    if (typeof m.text === 'string') session.post({ type: 'chat', from: 'local', text: m.text });
  }

  global.NimbChat = Object.freeze({ send, onMessage });
})(window);
