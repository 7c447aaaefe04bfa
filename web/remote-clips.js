/*
 * Which clipboard texts came from a remote computer, known to every window of the app at once: the
 * console and the session windows share one origin, so they tell each other on a broadcast channel.
 * A session window notes each text its remote computer puts on this computer's clipboard before the
 * text is written there, and no session window pushes such a text to its own remote computer by itself:
 * a password copied on one customer's computer never travels unasked to another's. The console takes
 * part too, so that what a session window noted is still known after that window has closed; a window
 * that opens asks the others for what they know.
 *
 * Only fingerprints are kept and shared, never the texts, and only the newest few: the clipboard holds
 * one text at a time. A fingerprint that happens to match a text copied here only keeps that text from
 * being pushed by itself.
 *
 * Classic script: its one global is NimbRemoteClips.
 */
'use strict';

(function (global) {
  const CHANNEL = 'tessary-remote-clipboard';
  const KEEP = 32;
  const MARK = /^[0-9]{1,16}:[0-9a-f]{16}$/;

  const marks = [];   // newest last

  // Length and two 32-bit mixes of the UTF-16 code units: cheap for the longest clipboard text the
  // window takes, and the same in every window.
  function fingerprint(text) {
    let h1 = 0xdeadbeef;
    let h2 = 0x41c6ce57;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      h1 = Math.imul(h1 ^ c, 2654435761);
      h2 = Math.imul(h2 ^ c, 1597334677);
    }
    h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
    h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
    const hex = (n) => (n >>> 0).toString(16).padStart(8, '0');
    return text.length + ':' + hex(h1) + hex(h2);
  }

  function add(mark) {
    if (typeof mark !== 'string' || !MARK.test(mark)) return;
    const at = marks.indexOf(mark);
    if (at >= 0) marks.splice(at, 1);
    marks.push(mark);
    if (marks.length > KEEP) marks.shift();
  }

  let channel = null;
  try {
    if (typeof global.BroadcastChannel === 'function') channel = new global.BroadcastChannel(CHANNEL);
  } catch (e) {
    channel = null;
  }

  function tell(message) {
    try {
      if (channel) channel.postMessage(message);
    } catch (e) { /* a window going away */ }
  }

  if (channel) {
    channel.onmessage = (ev) => {
      const m = ev && ev.data;
      if (!m || typeof m !== 'object') return;
      if (m.type === 'remote') add(m.mark);
      else if (m.type === 'marks' && Array.isArray(m.marks)) m.marks.slice(-KEEP).forEach(add);
      else if (m.type === 'ask' && marks.length > 0) tell({ type: 'marks', marks: marks.slice() });
    };
    tell({ type: 'ask' });
  }

  global.NimbRemoteClips = Object.freeze({
    // A remote computer put this text on this computer's clipboard.
    note(text) {
      const mark = fingerprint(String(text));
      add(mark);
      tell({ type: 'remote', mark });
    },
    // Whether any window was told so.
    has(text) {
      return marks.includes(fingerprint(String(text)));
    },
  });
})(window);
