/*
 * Remote input: the technician's mouse, wheel and keyboard become sealed input messages (their members
 * and limits: messages.js).
 *
 * Pointer positions are in the remote screen's own pixels, whatever size the screen is shown at. Keys
 * travel by physical code; characters typed without a shortcut modifier (accents, dead keys and
 * input-method text included) are left to the keyboard sink, the hidden field #kbd, and travel as text.
 * The modifiers held on the remote computer follow the local keyboard, and whatever is held is let go
 * whenever the window loses the keyboard. What the browsers and systems do differently lives in one
 * table, QUIRKS.
 *
 * Everything goes through the session's send, so input flows only while the session is joined; pointer
 * and wheel input wait in addition for the screen's size and a frame on screen.
 *
 * Classic script: its one global is NimbInput.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const session = global.NimbSession;
  const LIMITS = global.NimbMessages.limits;

  // ---- Browser and system quirks -----------------------------------------------------------------------

  // What the window's browsers (Edge on Windows, Chromium on Linux; either with a Mac keyboard) do to
  // key and pointer events that the plain reading of the events would get wrong. One row per quirk:
  // where it happens, why it matters here, and what the handlers below take from it. A handler that
  // works around one names its row.
  const QUIRKS = Object.freeze({
    compositionStartKey: Object.freeze({
      where: 'Chromium and Edge on every system, with an input method (Japanese, Chinese, Korean, and the like)',
      why: 'the keydown that starts a composition comes before compositionstart, so its isComposing is still ' +
        'false; only its keyCode, 229, says that the key belongs to the input method, whose result arrives as text',
      matches: (ev) => ev.keyCode === 229,
    }),
    deadKey: Object.freeze({
      where: 'every system, with a layout that has dead keys (Brazilian ABNT2, US International, most European ones)',
      why: 'the dead key itself reports the key "Dead" and is no key to press remotely; the accented character ' +
        'arrives as text once the next key completes it',
      matches: (ev) => ev.key === 'Dead',
    }),
    composedTextLate: Object.freeze({
      where: 'Chromium and Edge',
      why: 'the last input event of a composition still says isComposing, and compositionend follows it: the ' +
        'composed text is in the sink only on the turn after compositionend, where it is flushed',
    }),
    metaHidesKeyUp: Object.freeze({
      where: 'macOS, where Command is Meta; Windows, where the shell takes Windows-key shortcuts',
      why: 'a key pressed while Meta is down may never report its release to the page: such a key goes down and ' +
        'up at once and is never held, and the release of Meta itself lets go of every key still held',
    }),
    focusTakenByMouse: Object.freeze({
      where: 'Chromium and Edge on every system, where the context menu takes the focus while it is open; Linux, ' +
        'where a middle click also pastes the primary selection at the focused field\'s caret',
      why: 'after a right or middle click on the screen the keyboard sink may have lost the focus or moved its ' +
        'caret: both are put back on the next turn',
    }),
    releaseElsewhere: Object.freeze({
      where: 'every browser',
      why: 'a key released while another window, a dialog or another tab has the keyboard (Alt+Tab, a hidden ' +
        'window) never reports its release here: held keys are let go when the sink or the window loses the ' +
        'focus and when the page is hidden',
    }),
  });

  // ---- Messages --------------------------------------------------------------------------------------------

  // Pointer moves are limited to about 45 a second; presses and releases are never limited.
  const MOVE_INTERVAL_MS = 22;
  // Wheel distance is gathered and sent at most once per batch, in the units of the Windows wheel
  // (120 a notch). Distance beyond the limit in one batch is dropped, not carried over.
  const WHEEL_BATCH_MS = 30;
  const WHEEL_LIMIT = LIMITS.wheelDelta.value;
  // Pixels per unit of the wheel event's delta mode: pixels, lines, pages.
  const WHEEL_MODE_PIXELS = [1, 40, 800];
  const TEXT_PIECE = LIMITS.textPiece.value;

  const MODIFIER_CODES = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
    'MetaLeft', 'MetaRight', 'CapsLock']);
  // A Windows computer gets no Meta key. With these letters Meta stands for Ctrl, so that Meta+C copies
  // there as it does here on a Mac; any other Meta shortcut stays with the local system.
  const META_SHORTCUTS = new Set(['KeyA', 'KeyC', 'KeyV', 'KeyX', 'KeyZ', 'KeyY', 'KeyF', 'KeyS']);
  const isMeta = (code) => code === 'MetaLeft' || code === 'MetaRight';
  const remoteIsWindows = () => session.platform() === 'windows';

  // Synchronised group by group in this order; the first code of a group is the one pressed for it.
  const MODIFIER_GROUPS = Object.freeze([
    { codes: ['ShiftLeft', 'ShiftRight'], down: (ev) => ev.shiftKey },
    { codes: ['AltLeft', 'AltRight'], down: (ev) => ev.altKey },
    { codes: ['ControlLeft', 'ControlRight'], down: (ev) => ev.ctrlKey || (remoteIsWindows() && ev.metaKey) },
    { codes: ['MetaLeft', 'MetaRight'], down: (ev) => ev.metaKey, skip: remoteIsWindows },
  ]);

  const message = Object.freeze({
    pointer: (action, p, key) => ({ type: 'input', action, x: p.x, y: p.y, key }),
    wheel: (action, p, delta) => ({ type: 'input', action, x: p.x, y: p.y, delta }),
    key: (action, key) => ({ type: 'input', action, key }),
    text: (t) => ({ type: 'input', action: 'text', text: t }),
  });

  // ---- State -----------------------------------------------------------------------------------------------

  const held = new Set();         // key codes held down on the remote computer, in the order they went down
  let moveAt = -Infinity;         // time of the last pointer message of any action
  const buttonsDown = new Set();  // buttons whose press went to the remote computer and not yet their release
  let wheelY = 0;                 // wheel distance since the last flush, in pixels
  let wheelX = 0;
  let wheelPos = null;            // remote position of the latest wheel event; never cleared once set
  let wheelTimer = 0;
  let lastPosition = null;        // where the last pointer message put the remote pointer

  // ---- The keyboard sink -------------------------------------------------------------------------------------

  const screenImage = () => doc.getElementById('screen');
  const keyboardSink = () => doc.getElementById('kbd');

  function focus() {
    const kbd = keyboardSink();
    if (kbd) kbd.focus({ preventScroll: true });
  }

  // QUIRKS.focusTakenByMouse
  function restoreCaret() {
    if (!session.isJoined()) return;
    const kbd = keyboardSink();
    if (!kbd) return;
    if (doc.activeElement !== kbd) focus();
    const end = kbd.value.length;
    try {
      kbd.setSelectionRange(end, end);
    } catch (e) { /* not a text field */ }
  }
  const restoreCaretSoon = () => global.setTimeout(restoreCaret, 0);

  function emptyKeyboardSink() {
    const kbd = keyboardSink();
    if (kbd) kbd.value = '';
  }

  // ---- Pointer and wheel -------------------------------------------------------------------------------------

  const clamp = (v, max) => (Number.isNaN(v) ? 0 : Math.min(Math.max(v, 0), max));

  // Pointer and wheel input also wait for the remote screen's size and a frame on screen.
  function pointerReady() {
    const img = screenImage();
    const { width, height } = session.screenSize();
    return session.isJoined() && width > 0 && height > 0 && !!img && img.classList.contains('visible');
  }

  // The event's place on the screen as shown, in remote pixels: halves round up, and a place off the
  // screen lands on its nearest edge. Both display modes, since the rectangle is the screen as displayed.
  function remotePosition(ev) {
    const r = screenImage().getBoundingClientRect();
    const { width, height } = session.screenSize();
    return {
      x: clamp(Math.round((ev.clientX - r.left) * width / r.width), width - 1),
      y: clamp(Math.round((ev.clientY - r.top) * height / r.height), height - 1),
    };
  }

  const buttonName = (button) => (button === 2 ? 'right' : button === 1 ? 'middle' : 'left');

  function pointerMessage(action, ev) {
    if (!pointerReady() || session.isViewOnly()) return;
    const t = session.now();
    // Dropped, not deferred: the next move carries the newer position anyway.
    if (action === 'move' && t - moveAt < MOVE_INTERVAL_MS) return;
    const button = action === 'move' ? 'left' : buttonName(ev.button);
    // A release goes out wherever it happens, so that a drag that leaves the screen still ends remotely,
    // but only for a press that went out: a click on the toolbar would otherwise move the remote
    // pointer to the top of its screen and release a button nobody pressed there.
    if (action === 'down') buttonsDown.add(button);
    if (action === 'up' && !buttonsDown.delete(button)) return;
    moveAt = t;
    lastPosition = remotePosition(ev);
    session.send(message.pointer(action, lastPosition, button));
  }

  function onWheel(ev) {
    // The wheel never scrolls the local view: the remote screen scrolls instead.
    ev.preventDefault();
    if (!pointerReady() || session.isViewOnly()) return;
    const scale = WHEEL_MODE_PIXELS[ev.deltaMode] || 1;
    wheelY += (Number(ev.deltaY) || 0) * scale;
    wheelX += (Number(ev.deltaX) || 0) * scale;
    wheelPos = remotePosition(ev);
    if (!wheelTimer) wheelTimer = global.setTimeout(flushWheel, WHEEL_BATCH_MS);
  }

  // Positive "wheel" scrolls up, away from the user; the browser's positive deltaY scrolls down.
  function flushWheel() {
    wheelTimer = 0;
    if (!wheelPos) return;
    const dy = Math.round(-2 * wheelY);
    const dx = Math.round(2 * wheelX);
    wheelY = 0;
    wheelX = 0;
    if (dy !== 0) session.send(message.wheel('wheel', wheelPos, Math.min(Math.max(dy, -WHEEL_LIMIT), WHEEL_LIMIT)));
    if (dx !== 0) session.send(message.wheel('hwheel', wheelPos, Math.min(Math.max(dx, -WHEEL_LIMIT), WHEEL_LIMIT)));
  }

  // ---- Keys ------------------------------------------------------------------------------------------------

  const sendKey = (action, code) => session.send(message.key(action, code));

  function pressKey(code) {
    held.add(code);
    sendKey('keydown', code);
  }

  function liftKey(code) {
    held.delete(code);
    sendKey('keyup', code);
  }

  // The remote modifiers follow what the local event says is down, so that a modifier pressed or
  // released while the window didn't have the keyboard can't stay wrong.
  function syncModifiers(ev) {
    for (const group of MODIFIER_GROUPS) {
      if (group.skip && group.skip()) continue;
      const active = group.codes.filter((c) => held.has(c));
      const down = !!group.down(ev);
      if (down && active.length === 0) pressKey(group.codes[0]);
      else if (!down) for (const c of active) liftKey(c);
    }
  }

  function onKeyDown(ev) {
    if (!session.isJoined()) return;
    // View-only: the key stays here, and does nothing here either (Enter, Tab and the like).
    if (session.isViewOnly()) {
      if (!MODIFIER_CODES.has(ev.code)) ev.preventDefault();
      return;
    }
    // A composition, an input method or a dead key: the result arrives as text.
    if (ev.isComposing || QUIRKS.compositionStartKey.matches(ev) || QUIRKS.deadKey.matches(ev)) return;
    const code = ev.code;
    const modifier = MODIFIER_CODES.has(code);
    const printable = typeof ev.key === 'string' && Array.from(ev.key).length === 1;
    if (remoteIsWindows() && isMeta(code)) {
      ev.preventDefault();
      return;
    }
    if (remoteIsWindows() && ev.metaKey && !modifier && !META_SHORTCUTS.has(code)) return;
    if (!modifier) syncModifiers(ev);
    // The character goes into the sink and out as text (Shift may be down: it is already synchronised).
    if (printable && !ev.metaKey && !ev.ctrlKey && !ev.altKey) return;
    ev.preventDefault();
    if (ev.metaKey && !modifier) {
      // QUIRKS.metaHidesKeyUp: never held.
      sendKey('keydown', code);
      sendKey('keyup', code);
      return;
    }
    if (!held.has(code)) pressKey(code);
    else if (ev.repeat && !modifier) sendKey('keydown', code);
  }

  function onKeyUp(ev) {
    if (!session.isJoined()) return;
    const code = ev.code;
    if (isMeta(code)) {
      // QUIRKS.metaHidesKeyUp: whatever went down with Meta may never come up by itself.
      for (const c of [...held]) if (!MODIFIER_CODES.has(c)) liftKey(c);
      if (remoteIsWindows()) {
        syncModifiers(ev);
        return;
      }
    }
    if (held.has(code)) {
      ev.preventDefault();
      liftKey(code);
    }
  }

  // What the sink holds goes out as text, in pieces of whole code points; the sink is emptied either way.
  function flushText() {
    const kbd = keyboardSink();
    if (!kbd) return;
    const value = kbd.value;
    kbd.value = '';
    if (!value || !session.isJoined() || session.isViewOnly()) return;
    const chars = Array.from(value);
    for (let i = 0; i < chars.length; i += TEXT_PIECE) session.send(message.text(chars.slice(i, i + TEXT_PIECE).join('')));
  }

  // Key-ups for every held key, in the order they went down. Resolves once whatever it sent has been
  // written (or dropped), so that the finish of nimbStop can close the socket after them.
  function releaseHeldKeys() {
    const codes = [...held];
    held.clear();
    return Promise.all(codes.map((c) => sendKey('keyup', c))).then(() => undefined);
  }

  // Presses the keys in order and releases them in reverse, for combinations the local system would
  // take for itself (the Windows key, Alt+Tab, Ctrl+Shift+Esc). The held keys are released first and
  // the combination leaves no key held.
  function sendCombo(codes) {
    if (!session.isJoined() || !Array.isArray(codes) || session.isViewOnly()) return false;
    const keys = codes.filter((c) => typeof c === 'string' && c !== '');
    releaseHeldKeys();
    for (const c of keys) sendKey('keydown', c);
    for (const c of keys.slice().reverse()) sendKey('keyup', c);
    focus();
    return true;
  }

  // Everything the technician holds on the remote computer is let go: keys, and the buttons whose
  // press went out, released where the pointer last was. Before view-only turns on, and when the
  // window leaves full screen (where the keyboard was the page's alone).
  function releaseAll() {
    const released = releaseHeldKeys();
    if (lastPosition && session.isJoined()) {
      for (const button of buttonsDown) session.send(message.pointer('up', lastPosition, button));
    }
    buttonsDown.clear();
    return released;
  }

  // ---- Listeners ---------------------------------------------------------------------------------------------

  function install() {
    const wrap = doc.getElementById('screen-wrap');
    const img = screenImage();
    const kbd = keyboardSink();
    if (wrap) {
      // A press anywhere in the area keeps the keyboard with the sink.
      wrap.addEventListener('mousedown', (ev) => {
        if (!session.isJoined() || ev.target === kbd) return;
        ev.preventDefault();
        focus();
      });
      wrap.addEventListener('wheel', onWheel, { passive: false });
    }
    if (img) {
      img.addEventListener('mousemove', (ev) => pointerMessage('move', ev));
      img.addEventListener('mousedown', (ev) => {
        ev.preventDefault();
        focus();
        pointerMessage('down', ev);
      });
      img.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        restoreCaretSoon();
      });
      img.addEventListener('mouseup', restoreCaretSoon);
      img.addEventListener('auxclick', (ev) => {
        ev.preventDefault();
        restoreCaretSoon();
      });
    }
    // A release anywhere in the window, so that a drag that leaves the screen still ends remotely.
    global.addEventListener('mouseup', (ev) => {
      if (session.isJoined()) pointerMessage('up', ev);
    });
    if (kbd) {
      kbd.addEventListener('keydown', onKeyDown);
      kbd.addEventListener('keyup', onKeyUp);
      kbd.addEventListener('input', (ev) => {
        if (!ev.isComposing) flushText();
      });
      // QUIRKS.composedTextLate
      kbd.addEventListener('compositionend', () => global.setTimeout(flushText, 0));
      // QUIRKS.releaseElsewhere, here and below.
      kbd.addEventListener('blur', releaseHeldKeys);
    }
    global.addEventListener('blur', releaseHeldKeys);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') releaseHeldKeys();
    });
  }

  // At the finish: key-ups for the held keys (which reach the agent only when the finish lets the socket
  // write them, on nimbStop), no wheel batch left to flush, the sink empty. Resolves once the key-ups are
  // written or dropped.
  function reset() {
    const released = releaseHeldKeys();
    global.clearTimeout(wheelTimer);
    wheelTimer = 0;
    wheelY = 0;
    wheelX = 0;
    buttonsDown.clear();
    emptyKeyboardSink();
    return released;
  }

  // The key tables are read as copies (their invariant tests hold them to the standard's key codes).
  global.NimbInput = Object.freeze({
    QUIRKS,
    modifierCodes: () => [...MODIFIER_CODES],
    metaShortcuts: () => [...META_SHORTCUTS],
    modifierGroups: () => MODIFIER_GROUPS.map((g) => [...g.codes]),
    install, focus, sendCombo, releaseAll, reset,
  });
})(window);
