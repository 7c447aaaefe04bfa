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

  // A message is cut to LIMIT code units, never between the two halves of a character outside the
  // basic plane: a lone half is no text at all on the other side.
  function cut(t) {
    if (t.length <= LIMIT) return t;
    const part = t.slice(0, LIMIT);
    return /[\uD800-\uDBFF]$/.test(part) ? part.slice(0, -1) : part;
  }

  // True when it went out.
  function send(value) {
    const t = cut(session.asText(value).trim());
    if (!session.isJoined() || !t || !session.hasCap('chat')) return false;
    session.send(message.chat(t));
    return true;
  }

  // The person's messages are cut alike: the window keeps many of them.
  function onMessage(m) {
    if (typeof m.text === 'string') session.post({ type: 'chat', from: 'local', text: cut(m.text) });
  }

  global.NimbChat = Object.freeze({ send, onMessage });
})(window);
