/*
 * The session engine: one remote session per window, from the relay's viewer socket to the remote screen.
 *
 * It joins the agent's session through the relay, runs the password exchange (NimbSecure, secure.js),
 * adopts the sealed channel once the agent has proved the password, shows the remote screen frame by
 * frame and acknowledges every frame so that the agent sends the next one. The window (session-ui.js)
 * learns everything through one outlet, window.webkit.messageHandlers.nimb (session-bridge.js), and
 * drives the engine through the nimb… functions published at the end of this file.
 *
 * One session, one state machine:
 *
 *   loaded ──nimbStart──▶ connecting ──relay joined──▶ verifying ──our pake sent──▶ answered
 *     ──agent's tag accepted──▶ approval ──first screen──▶ joined ──first frame loaded──▶ live
 *
 * and from every state but loaded, finish() leads to finished, the only way a session ends. Nothing
 * moves backwards; a window holds one session.
 *
 * Besides the screen, the sealed channel carries files to the remote computer (in pieces paced by the
 * agent's acknowledgements), folder listings and downloads from it, clipboard text and chat.
 *
 * The channel knows bytes; this file knows message types. Text messages go to the relay, sealed JSON
 * messages to the agent, each built by a small function in `outgoing`.
 *
 * Classic script: everything is private except the nimb… functions on the window.
 */
'use strict';

(function (global) {
  const doc = global.document;
  // Every limit of the sealed messages, with its reason, is in the catalogue (messages.js).
  const LIMITS = global.NimbMessages.limits;

  // What the window shows when a session ends. The engine speaks Portuguese whatever the page's language.
  const TEXT = Object.freeze({
    badAddress: 'Endereço do servidor inválido.',
    timeout: 'O computador remoto não respondeu a tempo.',
    badAnswer: 'Resposta inválida do computador remoto.',
    badProof: 'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
    denied: 'O acesso foi recusado.',
    refused: 'Conexão recusada.',
    remoteStopped: 'O computador remoto encerrou o compartilhamento.',
    tampered: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
    closed: 'A conexão foi encerrada.',
    unreachable: 'Não foi possível alcançar o servidor.',
  });

  // Connection, pairing, exchange, the remote person's approval and the first screen report together.
  const JOIN_TIMEOUT_MS = 45000;
  // The frame rate is reported at most about once a second.
  const FPS_PERIOD_MS = 1000;
  const SOCKET_OPEN = 1;

  const utf8 = new TextEncoder();
  const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
  const now = () => global.performance.now();

  // ---- State ----------------------------------------------------------------------------------------

  const NEXT = Object.freeze({
    loaded: ['connecting', 'finished'],
    connecting: ['verifying', 'finished'],
    verifying: ['answered', 'finished'],
    answered: ['approval', 'finished'],
    approval: ['joined', 'finished'],
    joined: ['live', 'finished'],
    live: ['finished'],
    finished: [],
  });

  let state = 'loaded';
  let run = null;             // the start in progress: its socket, configuration, timer and chains
  let channel = null;         // set once the agent's tag has been accepted; none after the finish
  let captureWidth = 0;       // remote screen size in pixels, from the last screen report
  let captureHeight = 0;
  let targetPlatform = '';
  let caps = [];
  let lastURL = '';           // object URL most recently given to the screen image
  let firstFrame = false;     // a frame has loaded in this window; never reset
  let frames = 0;             // frames loaded since the last frame-rate report
  let fpsAt = now();
  const held = new Set();     // key codes held down on the remote computer

  const isJoined = () => state === 'joined' || state === 'live';

  // The one transition function: moves along the diagram above and posts the event of the state entered.
  // A move the diagram doesn't have is refused, so a late or repeated message can't take a session back.
  function enter(next, event) {
    if (!NEXT[state].includes(next)) return false;
    state = next;
    if (event) post(event);
    return true;
  }

  // ---- Outlet -----------------------------------------------------------------------------------------

  // A fault in the window must not break the engine's step that posted the event; it is rethrown on its
  // own turn so that it still shows up as the page's error.
  function post(event) {
    try {
      global.webkit.messageHandlers.nimb.postMessage(event);
    } catch (e) {
      rethrowLater(e);
    }
  }

  function rethrowLater(e) {
    global.setTimeout(() => { throw e; }, 0);
  }

  // ---- Page elements ------------------------------------------------------------------------------------

  const screenImage = () => doc.getElementById('screen');
  const keyboardSink = () => doc.getElementById('kbd');

  function focusSink() {
    const kbd = keyboardSink();
    if (kbd) kbd.focus({ preventScroll: true });
  }

  // ---- Messages we send ---------------------------------------------------------------------------------

  const text = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

  const outgoing = Object.freeze({
    // To the relay, as text.
    join: (cfg) => ({ type: 'join', id: text(cfg.id), accessKey: text(cfg.accessKey), token: text(cfg.token) }),
    pake: (proof) => ({ type: 'pake', pub: proof.y, confirm: proof.confirm }),
    // To the agent, sealed.
    ack: () => ({ type: 'ack' }),
    monitor: (index) => ({ type: 'monitor', monitor: index }),
  });

  function sendText(r, obj) {
    if (r.ws.readyState !== SOCKET_OPEN) return;
    try {
      r.ws.send(JSON.stringify(obj));
    } catch (e) { /* the close handler reports a broken socket */ }
  }

  // Seals one JSON message and writes it once sealed. Sealing keeps call order, so everything sent here
  // reaches the agent in the order of the calls. Resolves to whether the bytes were written.
  function send(obj) {
    const r = run;
    const ch = channel;
    if (!r || !ch || !isJoined()) return Promise.resolve(false);
    let bytes;
    try {
      bytes = utf8.encode(JSON.stringify(obj));
    } catch (e) {
      return Promise.resolve(false);
    }
    return ch.seal(global.NimbSecure.KIND.JSON, bytes).then((sealed) => write(r, sealed), () => false);
  }

  // A start stays writable until the finish closes its socket, which on nimbStop happens only after the
  // last key-ups have been written (see finish).
  function write(r, bytes) {
    if (!r.writable || r.ws.readyState !== SOCKET_OPEN) return false;
    try {
      r.ws.send(bytes);
      return true;
    } catch (e) {
      return false;
    }
  }

  // ---- Start -------------------------------------------------------------------------------------------

  // The relay URL plus "/viewer". Only an absolute ws: or wss: address will do: the socket would
  // otherwise resolve a relative or http address against this page and knock on the local host.
  function viewerAddress(relay) {
    const base = text(relay).replace(/\/$/, '');
    const address = base + '/viewer';
    let url;
    try {
      url = new URL(address);
    } catch (e) {
      return null;
    }
    return url.protocol === 'ws:' || url.protocol === 'wss:' ? address : null;
  }

  function nimbStart(cfg) {
    if (state !== 'loaded') return;
    const config = cfg !== null && typeof cfg === 'object' ? cfg : {};
    const address = viewerAddress(config.relay);
    let ws = null;
    try {
      if (address) ws = new global.WebSocket(address);
    } catch (e) {
      ws = null;
    }
    if (!ws) {
      // No session to finish: nothing was opened.
      enter('finished', { type: 'failed', message: TEXT.badAddress });
      return;
    }
    ws.binaryType = 'arraybuffer';
    const r = {
      ws,
      cfg: config,
      writable: true,
      answering: false,         // the answer to the agent's pake has been started
      proof: null,              // the answer, once computed
      joinTimer: 0,
      incoming: Promise.resolve(),
    };
    run = r;
    enter('connecting');
    r.joinTimer = global.setTimeout(() => {
      if (run === r && !isJoined()) finish('failed', TEXT.timeout);
    }, JOIN_TIMEOUT_MS);
    ws.onopen = () => {
      if (run !== r) return;
      sendText(r, outgoing.join(config));
      config.token = '';
    };
    ws.onclose = () => {
      if (run !== r) return;
      if (isJoined()) finish('ended', TEXT.closed);
      else finish('failed', TEXT.unreachable);
    };
    ws.onmessage = (ev) => {
      if (run !== r) return;
      if (typeof ev.data === 'string') onRelayText(r, ev.data);
      else onSealed(r, ev.data);
    };
  }

  // ---- Text messages from the relay ------------------------------------------------------------------------

  function parseObject(textValue) {
    let m;
    try {
      m = JSON.parse(textValue);
    } catch (e) {
      return null;
    }
    return m !== null && typeof m === 'object' && !Array.isArray(m) ? m : null;
  }

  function onRelayText(r, data) {
    const m = parseObject(data);
    if (!m) return;
    switch (m.type) {
      case 'joined':
        enter('verifying', { type: 'verifying' });
        return;
      case 'pake':
        answerPake(r, m);
        return;
      case 'pake_ok':
        checkAgentProof(r, m);
        return;
      case 'denied':
        finish('failed', text(m.error) || TEXT.denied);
        return;
      case 'error':
        finish('failed', text(m.error) || TEXT.refused);
        return;
      case 'ended':
        finish('ended', TEXT.remoteStopped);
        return;
      default:
    }
  }

  // Only the first pake after the relay's joined is answered: one exchange per session.
  function answerPake(r, m) {
    if (state !== 'verifying' || r.answering) return;
    r.answering = true;
    Promise.resolve()
      .then(() => global.NimbSecure.respond(text(r.cfg.id), text(r.cfg.code), m.sid, m.pub))
      .then((proof) => {
        if (run !== r) return;
        r.proof = proof;
        sendText(r, outgoing.pake(proof));
        enter('answered');
      }, () => {
        if (run === r) finish('failed', TEXT.badAnswer);
      });
  }

  function checkAgentProof(r, m) {
    if (state !== 'answered' || !r.proof) return;
    if (!r.proof.checkAgent(m.confirm)) {
      finish('failed', TEXT.badProof);
      return;
    }
    channel = r.proof.channel;
    // The password has done its work; it doesn't stay in the window's memory.
    r.cfg.code = '';
    enter('approval', { type: 'approval' });
  }

  // ---- Sealed messages from the agent --------------------------------------------------------------------

  // Received messages are opened one at a time in arrival order: the channel accepts only the next
  // number. A job that finds the channel changed belongs to a finished session and does nothing.
  function onSealed(r, data) {
    const ch = channel;
    if (!ch) return;
    r.incoming = r.incoming.then(() => openSealed(ch, data)).catch(rethrowLater);
  }

  async function openSealed(ch, data) {
    if (channel !== ch) return;
    let msg;
    try {
      msg = await ch.open(data);
    } catch (e) {
      if (channel === ch) finish('failed', TEXT.tampered);
      return;
    }
    if (channel !== ch) return;
    const KIND = global.NimbSecure.KIND;
    if (msg.kind === KIND.FRAME) {
      if (isJoined()) showFrame(msg.data);
    } else if (msg.kind === KIND.FILE) {
      downloadChunk(msg.data);
    } else if (msg.kind === KIND.JSON) {
      let m = null;
      try {
        m = parseObject(strictUtf8.decode(msg.data));
      } catch (e) {
        m = null;
      }
      if (m && Object.prototype.hasOwnProperty.call(SEALED_JSON, m.type)) SEALED_JSON[m.type](m);
    }
  }

  // Sealed JSON messages from the agent, by type.
  const SEALED_JSON = Object.freeze({
    screen: onScreen,
    file: fileEvent,
    fs: fsEvent,
    download: downloadEvent,
    clipboard: clipboardEvent,
    chat: chatEvent,
  });

  const count = (v, fallback) => (Number.isInteger(v) && v >= 0 ? v : fallback);

  function onScreen(m) {
    captureWidth = count(m.width, 0);
    captureHeight = count(m.height, 0);
    targetPlatform = text(m.platform);
    caps = Array.isArray(m.caps) ? m.caps.filter((c) => typeof c === 'string') : [];
    const has = (c) => caps.includes(c);
    post({
      type: 'caps',
      file: has('file'), clipboard: has('clipboard'), download: has('download'), monitors: has('monitors'), chat: has('chat'),
    });
    if (enter('joined')) {
      global.clearTimeout(run.joinTimer);
      post({ type: 'joined' });
      focusSink();
    }
    post({
      type: 'screen',
      width: captureWidth,
      height: captureHeight,
      platform: targetPlatform,
      monitors: count(m.monitors, 0) || 1,
      monitor: count(m.monitor, 0),
    });
  }

  // ---- Frames ------------------------------------------------------------------------------------------

  // Every frame is acknowledged exactly once: when its image loads, when it fails to decode, or when a
  // newer frame takes its place before it was shown. An agent that keeps several frames in flight thus
  // never waits for an acknowledgement that won't come.
  //
  // The image is never given a new frame while it is still loading the last one: a frame that arrives
  // meanwhile waits, and a newer arrival replaces it. The replaced frame is acknowledged at the next
  // hand-over, not at once: an immediate acknowledgement would let the agent refill its window while the
  // window waits for a paint, and frames would be made, sent and thrown away as fast as the agent can make
  // them. Deferred, the agent is paced by what the window paints (while the window is hidden nothing is
  // painted, so the agent waits too, and catches up once it is shown). Replacing
  // the loading frame itself would let a stream that arrives faster than the image loads it replace
  // every frame before any is shown. A waiting frame is handed over once the image has settled and the
  // browser has had a chance to paint, so that every frame loaded is also seen.
  // Object URLs are made only for frames given to the image, and each is revoked once the next one has
  // settled.
  let loadingFrame = null;    // given to the image, neither loaded nor failed yet
  let waitingFrame = null;    // the newest frame that arrived while the image was busy
  let handOver = 0;           // the animation frame that will hand the waiting frame over
  let owedAcks = 0;           // frames replaced while waiting, acknowledged at the next hand-over
  let settledURL = '';        // URL of the last frame that loaded or failed

  function showFrame(data) {
    const frame = { data, url: '' };
    if (loadingFrame || handOver) {
      if (waitingFrame) owedAcks += 1;
      waitingFrame = frame;
      return;
    }
    present(frame);
  }

  function present(frame) {
    const img = screenImage();
    frame.url = global.URL.createObjectURL(new global.Blob([frame.data], { type: 'image/jpeg' }));
    frame.data = null;
    loadingFrame = frame;
    lastURL = frame.url;
    img.onload = () => settleFrame(img, frame, true);
    img.onerror = () => settleFrame(img, frame, false);
    img.src = frame.url;
  }

  function presentWaiting() {
    handOver = 0;
    const next = waitingFrame;
    waitingFrame = null;
    if (state === 'finished') return;
    for (; owedAcks > 0; owedAcks -= 1) send(outgoing.ack());
    if (next) present(next);
  }

  // At the finish: a waiting frame (and the acknowledgements still owed) are dropped, since nothing is
  // sent after the finish; the frame shown stays on screen.
  function dropFrames() {
    if (handOver) global.cancelAnimationFrame(handOver);
    handOver = 0;
    waitingFrame = null;
    owedAcks = 0;
  }

  function settleFrame(img, frame, loaded) {
    if (loadingFrame !== frame) return;
    loadingFrame = null;
    if (settledURL) global.URL.revokeObjectURL(settledURL);
    settledURL = frame.url;
    send(outgoing.ack());
    if (state === 'finished') return;
    handOver = global.requestAnimationFrame(presentWaiting);
    // A frame that fails to decode counts neither as the first frame nor for the rate.
    if (!loaded) return;
    img.classList.add('visible');
    if (!firstFrame) {
      firstFrame = true;
      enter('live', { type: 'firstFrame' });
    }
    frames += 1;
    const t = now();
    if (t - fpsAt > FPS_PERIOD_MS) {
      post({ type: 'fps', value: frames });
      frames = 0;
      fpsAt = t;
    }
  }

  // ---- Remote input ------------------------------------------------------------------------------------

  // The technician's mouse, wheel and keyboard become sealed input messages. Pointer positions are in the
  // remote screen's own pixels, whatever size the image is shown at. Keys travel by physical code;
  // characters typed without a shortcut modifier (accents, dead keys, input-method text included) are
  // left to the keyboard sink and travel as text. The modifiers held on the remote computer follow the
  // local keyboard, and whatever is held is released whenever the window loses the keyboard.

  // Pointer moves are limited to about 45 a second; presses and releases are never limited.
  const MOVE_INTERVAL_MS = 22;
  // Wheel events are gathered and sent at most once per batch, in the units of the Windows wheel
  // (120 a notch). Distance beyond the limit in one batch is dropped, not carried over.
  const WHEEL_BATCH_MS = 30;
  const WHEEL_LIMIT = LIMITS.wheelDelta.value;
  // Pixels per unit of the wheel event's delta mode: pixels, lines, pages.
  const WHEEL_MODE_PIXELS = [1, 40, 800];
  const TEXT_PIECE = LIMITS.textPiece.value;
  // An input method at work reports this key code (and isComposing) on its key events.
  const IME_KEY_CODE = 229;

  const MODIFIER_CODES = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
    'MetaLeft', 'MetaRight', 'CapsLock']);
  // A Windows computer gets no Meta key. With these letters Meta stands for Ctrl, so that Meta+C copies
  // there as it does here on a Mac; any other Meta shortcut stays with the local system.
  const META_SHORTCUTS = new Set(['KeyA', 'KeyC', 'KeyV', 'KeyX', 'KeyZ', 'KeyY', 'KeyF', 'KeyS']);
  const isMeta = (code) => code === 'MetaLeft' || code === 'MetaRight';
  const remoteIsWindows = () => targetPlatform === 'windows';

  // Synchronised group by group in this order; the first code of a group is the one pressed for it.
  const MODIFIER_GROUPS = Object.freeze([
    { codes: ['ShiftLeft', 'ShiftRight'], down: (ev) => ev.shiftKey },
    { codes: ['AltLeft', 'AltRight'], down: (ev) => ev.altKey },
    { codes: ['ControlLeft', 'ControlRight'], down: (ev) => ev.ctrlKey || (remoteIsWindows() && ev.metaKey) },
    { codes: ['MetaLeft', 'MetaRight'], down: (ev) => ev.metaKey, skip: remoteIsWindows },
  ]);

  const input = Object.freeze({
    pointer: (action, p, key) => ({ type: 'input', action, x: p.x, y: p.y, key }),
    wheel: (action, p, delta) => ({ type: 'input', action, x: p.x, y: p.y, delta }),
    key: (action, key) => ({ type: 'input', action, key }),
    text: (t) => ({ type: 'input', action: 'text', text: t }),
  });

  let moveAt = -Infinity;     // time of the last pointer message of any action
  const buttonsDown = new Set();  // buttons whose press went to the remote computer and not yet their release
  let wheelY = 0;             // wheel distance since the last flush, in pixels
  let wheelX = 0;
  let wheelPos = null;        // remote position of the latest wheel event; never cleared once set
  let wheelTimer = 0;

  const clamp = (v, max) => (Number.isNaN(v) ? 0 : Math.min(Math.max(v, 0), max));

  // Pointer and wheel input also wait for the remote screen's size and a frame on screen.
  function pointerReady() {
    const img = screenImage();
    return isJoined() && captureWidth > 0 && captureHeight > 0 && !!img && img.classList.contains('visible');
  }

  // The event's place on the image as shown, in remote pixels: halves round up, and a place off the
  // image lands on its nearest edge. Both display modes, since the rectangle is the image as displayed.
  function remotePosition(ev) {
    const r = screenImage().getBoundingClientRect();
    return {
      x: clamp(Math.round((ev.clientX - r.left) * captureWidth / r.width), captureWidth - 1),
      y: clamp(Math.round((ev.clientY - r.top) * captureHeight / r.height), captureHeight - 1),
    };
  }

  const buttonName = (button) => (button === 2 ? 'right' : button === 1 ? 'middle' : 'left');

  function pointerMessage(action, ev) {
    if (!pointerReady()) return;
    const t = now();
    // Dropped, not deferred: the next move carries the newer position anyway.
    if (action === 'move' && t - moveAt < MOVE_INTERVAL_MS) return;
    const button = action === 'move' ? 'left' : buttonName(ev.button);
    // A release goes out wherever it happens, so that a drag that leaves the image still ends remotely,
    // but only for a press that went out: a click on the toolbar would otherwise move the remote
    // pointer to the top of its screen and release a button nobody pressed there.
    if (action === 'down') buttonsDown.add(button);
    if (action === 'up' && !buttonsDown.delete(button)) return;
    moveAt = t;
    send(input.pointer(action, remotePosition(ev), button));
  }

  // After a context menu or a middle click the browser may have moved the focus or the caret.
  function restoreCaret() {
    if (!isJoined()) return;
    const kbd = keyboardSink();
    if (!kbd) return;
    if (doc.activeElement !== kbd) focusSink();
    const end = kbd.value.length;
    try {
      kbd.setSelectionRange(end, end);
    } catch (e) { /* not a text field */ }
  }
  const restoreCaretSoon = () => global.setTimeout(restoreCaret, 0);

  function onWheel(ev) {
    // The wheel never scrolls the local view: the remote screen scrolls instead.
    ev.preventDefault();
    if (!pointerReady()) return;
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
    if (dy !== 0) send(input.wheel('wheel', wheelPos, Math.min(Math.max(dy, -WHEEL_LIMIT), WHEEL_LIMIT)));
    if (dx !== 0) send(input.wheel('hwheel', wheelPos, Math.min(Math.max(dx, -WHEEL_LIMIT), WHEEL_LIMIT)));
  }

  const sendKey = (action, code) => send(input.key(action, code));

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
    if (!isJoined()) return;
    // A composition, an input method or a dead key: the result arrives as text.
    if (ev.isComposing || ev.keyCode === IME_KEY_CODE || ev.key === 'Dead') return;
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
      // The local system may keep the release of a key pressed with Meta for itself, so it is never held.
      sendKey('keydown', code);
      sendKey('keyup', code);
      return;
    }
    if (!held.has(code)) pressKey(code);
    else if (ev.repeat && !modifier) sendKey('keydown', code);
  }

  function onKeyUp(ev) {
    if (!isJoined()) return;
    const code = ev.code;
    if (isMeta(code)) {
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
    if (!value || !isJoined()) return;
    const chars = Array.from(value);
    for (let i = 0; i < chars.length; i += TEXT_PIECE) send(input.text(chars.slice(i, i + TEXT_PIECE).join('')));
  }

  // Key-ups for every held key, in the order they went down. Resolves once whatever it sent has been
  // written (or dropped), so that nimbStop can close the socket after them.
  function releaseHeldKeys() {
    const codes = [...held];
    held.clear();
    return Promise.all(codes.map((c) => sendKey('keyup', c))).then(() => undefined);
  }

  function emptyKeyboardSink() {
    const kbd = keyboardSink();
    if (kbd) kbd.value = '';
  }

  // Presses the keys in order and releases them in reverse, for combinations the local system would
  // take for itself (the Windows key, Alt+Tab, Ctrl+Shift+Esc). The held keys are released first and
  // the combination leaves no key held.
  function nimbSendCombo(codes) {
    if (!isJoined() || !Array.isArray(codes)) return;
    const keys = codes.filter((c) => typeof c === 'string' && c !== '');
    releaseHeldKeys();
    for (const c of keys) sendKey('keydown', c);
    for (const c of keys.slice().reverse()) sendKey('keyup', c);
    focusSink();
  }

  function installInput() {
    const wrap = doc.getElementById('screen-wrap');
    const img = screenImage();
    const kbd = keyboardSink();
    if (wrap) {
      wrap.addEventListener('mousedown', (ev) => {
        if (!isJoined() || ev.target === kbd) return;
        ev.preventDefault();
        focusSink();
      });
      wrap.addEventListener('wheel', onWheel, { passive: false });
    }
    if (img) {
      img.addEventListener('mousemove', (ev) => pointerMessage('move', ev));
      img.addEventListener('mousedown', (ev) => {
        ev.preventDefault();
        focusSink();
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
    // A release anywhere in the window, so that a drag that leaves the image still ends remotely.
    global.addEventListener('mouseup', (ev) => {
      if (isJoined()) pointerMessage('up', ev);
    });
    if (kbd) {
      kbd.addEventListener('keydown', onKeyDown);
      kbd.addEventListener('keyup', onKeyUp);
      kbd.addEventListener('input', (ev) => {
        if (!ev.isComposing) flushText();
      });
      // The composed text is in the sink once the composition's last input has been handled.
      kbd.addEventListener('compositionend', () => global.setTimeout(flushText, 0));
      kbd.addEventListener('blur', releaseHeldKeys);
    }
    global.addEventListener('blur', releaseHeldKeys);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') releaseHeldKeys();
    });
  }

  // ---- Files, folders, downloads, clipboard and chat -------------------------------------------------------

  // What the window shows about these exchanges; Portuguese whatever the page's language.
  const TOOL_TEXT = Object.freeze({
    noSession: 'Sem sessão ativa.',
    noFiles: 'O computador remoto usa uma versão antiga do Tessary, que não recebe arquivos. Atualize-o.',
    busy: 'Já há um arquivo sendo enviado.',
    refusedFile: 'O computador remoto recusou o arquivo.',
    readFailed: 'Falha ao ler o arquivo.',
    cancelled: 'Envio cancelado.',
    noBrowse: 'O computador remoto precisa da versão nova para navegar nos arquivos.',
    listError: 'Erro',
    downloadCancelled: 'Download cancelado.',
  });

  // An upload goes in pieces of CHUNK bytes, and a further piece leaves only while fewer than
  // UNACKED_LIMIT bytes wait for the agent's acknowledgement.
  const CHUNK = LIMITS.filePiece.value;
  const UNACKED_LIMIT = LIMITS.uploadWindow.value;
  const CLIPBOARD_LIMIT = LIMITS.clipboard.value;
  const CHAT_LIMIT = LIMITS.chat.value;
  // A saved download's object URL outlives the click that saves it, since the browser reads it later.
  const REVOKE_DOWNLOAD_MS = 60000;

  const hasCap = (c) => caps.includes(c);
  const asText = (v) => (v === undefined || v === null ? '' : String(v));
  const byteCount = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

  // Messages of these families to the agent, sealed.
  const toolMessage = Object.freeze({
    fileBegin: (name, size) => ({ type: 'file', action: 'begin', name, size }),
    fileEnd: () => ({ type: 'file', action: 'end' }),
    fileCancel: () => ({ type: 'file', action: 'cancel' }),
    list: (path) => ({ type: 'fs', action: 'list', text: path }),
    get: (path) => ({ type: 'download', action: 'get', text: path }),
    downloadAck: (size) => ({ type: 'download', action: 'ack', size }),
    downloadCancel: () => ({ type: 'download', action: 'cancel' }),
    clipboard: (t) => ({ type: 'clipboard', text: t }),
    chat: (t) => ({ type: 'chat', text: t }),
  });

  // Seals raw bytes (a file piece) and writes them. Resolves to whether they were written: not without a
  // joined session, and not once the session they were sealed for has finished.
  function sendRaw(kind, bytes) {
    const r = run;
    const ch = channel;
    if (!r || !ch || !isJoined()) return Promise.resolve(false);
    return ch.seal(kind, bytes).then((sealed) => run === r && write(r, sealed), () => false);
  }

  // ---- Uploads ----

  // The upload running, or null. At most one at a time.
  //   { name, size, sent, acked, ready, waiters, resolveEnd, ending, failed }
  let upload = null;

  // The upload's waiters are checks that the agent's ready and acks (and an abort) run again: a check
  // that is met or finds its upload gone settles, one that isn't met goes back into the list.
  function waitFor(up, condition) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (upload !== up) reject(new Error(up.failed || 'upload over'));
        else if (condition(up)) resolve();
        else up.waiters.push(check);
      };
      check();
    });
  }

  function runWaiters(up) {
    for (const check of up.waiters.splice(0)) check();
  }

  function nimbFileBegin(name, size) {
    if (!isJoined() || !channel) return TOOL_TEXT.noSession;
    if (!hasCap('file')) return TOOL_TEXT.noFiles;
    if (upload) return TOOL_TEXT.busy;
    const up = {
      name: asText(name), size: Number(size), sent: 0, acked: 0, ready: false, waiters: [],
      resolveEnd: null, ending: null, failed: null,
    };
    upload = up;
    send(toolMessage.fileBegin(up.name, up.size));
    post({ type: 'file', state: 'start', name: up.name, size: up.size, sent: 0 });
    return '';
  }

  // Hands one piece of the given upload to the channel, once the agent is ready and the unacknowledged
  // bytes leave room. Resolves, as soon as the piece is with the channel, to the promise of its being
  // written; fails when the upload has ended meanwhile.
  async function handPiece(up, piece) {
    await waitFor(up, (u) => u.ready && u.sent - u.acked < UNACKED_LIMIT);
    if (upload !== up) throw new Error(up.failed || 'upload over');
    up.sent += piece.byteLength;
    return { written: sendRaw(global.NimbSecure.KIND.FILE, piece) };
  }

  // `end` goes once the agent has acknowledged every byte (at once for an empty file, which needs no
  // ready); the result is true when the agent stores the file, false when the upload is aborted first.
  function nimbFileEnd() {
    const up = upload;
    if (!up) return Promise.resolve(false);
    if (up.ending) return up.ending;
    up.ending = new Promise((resolve) => { up.resolveEnd = resolve; });
    waitFor(up, (u) => u.acked >= u.size).then(() => send(toolMessage.fileEnd()), () => {});
    return up.ending;
  }

  function nimbFileCancel() {
    if (!upload) return;
    send(toolMessage.fileCancel());
    fileAbort(TOOL_TEXT.cancelled);
  }

  // Ends the running upload with a failure text. Sends nothing: the caller tells the agent if needed.
  function fileAbort(message) {
    const up = upload;
    if (!up) return;
    upload = null;
    up.failed = message;
    post({ type: 'file', state: 'failed', name: up.name, message });
    runWaiters(up);
    if (up.resolveEnd) up.resolveEnd(false);
  }

  function fileEvent(m) {
    const up = upload;
    if (!up) return;
    switch (m.action) {
      case 'ready':
        up.ready = true;
        runWaiters(up);
        return;
      case 'ack':
        up.acked = byteCount(m.size);
        post({ type: 'file', state: 'progress', name: up.name, size: up.size, sent: up.acked });
        runWaiters(up);
        return;
      case 'done':
        upload = null;
        post({ type: 'file', state: 'done', name: text(m.name) || up.name, size: up.size, sent: up.size, folder: text(m.text) });
        runWaiters(up);
        if (up.resolveEnd) up.resolveEnd(true);
        return;
      case 'error':
        fileAbort(text(m.error) || TOOL_TEXT.refusedFile);
        return;
      default:
    }
  }

  // The pieces of a file, one at a time and each whole (CHUNK bytes, the last one the rest), into one
  // buffer that is filled again for the next piece: the channel copies a piece when it is handed over.
  // A byte stream is read straight into that buffer; reading slices of the file one by one is several
  // times slower in the browser, so it is only the way for files that offer nothing else.
  function pieceReader(file, size) {
    let offset = 0;
    let reader = null;
    try {
      reader = file.stream().getReader({ mode: 'byob' });
    } catch (e) {
      reader = null;
    }
    let buffer = new ArrayBuffer(Math.min(CHUNK, size) || 1);
    return {
      async next() {
        const length = Math.min(CHUNK, size - offset);
        offset += length;
        if (!reader) return new Uint8Array(await file.slice(offset - length, offset).arrayBuffer());
        let filled = 0;
        while (filled < length) {
          const { done, value } = await reader.read(new Uint8Array(buffer, filled, length - filled));
          if (done) throw new Error('the file ended early');
          buffer = value.buffer;
          filled += value.byteLength;
        }
        return new Uint8Array(buffer, 0, length);
      },
      close() {
        if (reader) reader.cancel().catch(() => {});
      },
    };
  }

  // One whole file: begin, its pieces, then the end. The next piece is read while the last one is being
  // sealed, never before it has been handed to the channel. Resolves when the upload has ended, true
  // when the agent stored the file.
  async function nimbSendFile(file) {
    if (!file || typeof file.slice !== 'function') return false;
    const refusal = nimbFileBegin(file.name, file.size);
    if (refusal) {
      post({ type: 'file', state: 'failed', name: asText(file.name), message: refusal });
      return false;
    }
    const up = upload;
    const pieces = pieceReader(file, up.size);
    try {
      let written = Promise.resolve(true);
      for (let offset = 0; offset < up.size; offset += CHUNK) {
        const piece = await pieces.next();
        const handed = await handPiece(up, piece);
        if (!(await written)) throw new Error('piece not sent');
        written = handed.written;
      }
      if (!(await written)) throw new Error('piece not sent');
      return await nimbFileEnd();
    } catch (e) {
      // An upload that already ended (cancelled, refused, the session over) has said why; only this
      // file's own upload, still running, fails here. The agent has part of the file: it is told to
      // drop it, or it would still be waiting for the rest and refuse the next file.
      if (upload === up) {
        send(toolMessage.fileCancel());
        fileAbort(TOOL_TEXT.readFailed);
      }
      return false;
    } finally {
      pieces.close();
    }
  }

  // Dropped files go one after another, each once the previous one has ended. An upload already running
  // when a file's turn comes (one started with Send file) skips that file and those after it.
  async function sendDroppedFiles(files) {
    for (const file of files) {
      if (upload) return;
      await sendDroppedFile(file);
    }
  }

  function sendDroppedFile(file) {
    return nimbSendFile(file);
  }

  // Files dragged over the screen area are taken while the session is joined; the area then carries the
  // class `drop`. Anywhere else in the window, and while not joined, a dropped file is refused rather
  // than opened by the browser in place of the session.
  function installDrop() {
    const wrap = doc.getElementById('screen-wrap');
    if (!wrap) return;
    let depth = 0;   // dragenter/dragleave pairs: the area's children (image, sink) have their own
    const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    const accepts = (e) => isJoined() && carriesFiles(e);
    const refuse = (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'none';
    };
    const over = (e) => {
      if (!accepts(e)) {
        wrap.classList.remove('drop');
        refuse(e);
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      e.dataTransfer.dropEffect = 'copy';
      wrap.classList.add('drop');
    };
    wrap.addEventListener('dragenter', (e) => { depth += 1; over(e); });
    wrap.addEventListener('dragover', over);
    wrap.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) wrap.classList.remove('drop');
    });
    wrap.addEventListener('drop', (e) => {
      depth = 0;
      wrap.classList.remove('drop');
      if (!carriesFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      if (isJoined()) sendDroppedFiles(Array.from(e.dataTransfer.files || []));
    });
    global.addEventListener('dragover', refuse);
    global.addEventListener('drop', refuse);
  }

  // ---- Folder listings ----

  // Pending listings, oldest first; each reply of the agent settles the oldest.
  const fsWaiters = [];

  function nimbListFiles(path) {
    if (!isJoined() || !hasCap('download')) return Promise.reject(new Error(TOOL_TEXT.noBrowse));
    return new Promise((resolve, reject) => {
      fsWaiters.push({ resolve, reject });
      send(toolMessage.list(asText(path)));
    });
  }

  function fsEvent(m) {
    const waiter = fsWaiters.shift();
    if (!waiter) return;
    if (m.action === 'error') waiter.reject(new Error(text(m.error) || TOOL_TEXT.listError));
    else waiter.resolve(m);
  }

  function failListings(message) {
    for (const waiter of fsWaiters.splice(0)) waiter.reject(new Error(message));
  }

  // ---- Downloads ----

  // The download running, or null: { name, size, got, parts }. The pieces stay in memory until saved.
  let download = null;

  function nimbDownload(path) {
    if (!isJoined() || download) return false;
    download = { name: '', size: 0, got: 0, parts: [] };
    send(toolMessage.get(asText(path)));
    return true;
  }

  function nimbCancelDownload() {
    const d = download;
    if (!d) return;
    send(toolMessage.downloadCancel());
    download = null;
    post({ type: 'download', state: 'failed', name: d.name, message: TOOL_TEXT.downloadCancelled });
  }

  function downloadEvent(m) {
    const d = download;
    if (!d) return;
    switch (m.action) {
      case 'begin':
        d.name = text(m.name);
        d.size = byteCount(m.size);
        post({ type: 'download', state: 'begin', name: d.name, size: d.size });
        if (d.size === 0) finishDownload();
        return;
      case 'end':
        finishDownload();
        return;
      case 'error':
        download = null;
        post({ type: 'download', state: 'failed', name: d.name, message: text(m.error) });
        return;
      default:
    }
  }

  // Each piece is acknowledged at once with the running count, by which the agent paces the download.
  // The decrypted bytes are this piece's alone, so they are kept as they are.
  function downloadChunk(bytes) {
    const d = download;
    if (!d) return;
    d.got += bytes.length;
    d.parts.push(bytes);
    post({ type: 'download', state: 'progress', name: d.name, got: d.got, size: d.size });
    send(toolMessage.downloadAck(d.got));
  }

  // Saved when the agent says the file is complete, whatever arrived: the browser downloads it under the
  // agent's name into this computer's downloads folder (and makes that name safe for its disk).
  function finishDownload() {
    const d = download;
    download = null;
    // Of no particular type: the browser keeps the agent's name as it is instead of adding an extension
    // of its own guess (a nameless file would otherwise become "arquivo.txt").
    const url = global.URL.createObjectURL(new global.Blob(d.parts, { type: 'application/octet-stream' }));
    d.parts = [];
    const link = doc.createElement('a');
    link.href = url;
    link.download = d.name || 'arquivo';
    link.hidden = true;
    doc.body.appendChild(link);
    link.click();
    link.remove();
    global.setTimeout(() => global.URL.revokeObjectURL(url), REVOKE_DOWNLOAD_MS);
    post({ type: 'download', state: 'done', name: d.name, size: d.got });
  }

  function failDownload(message) {
    const d = download;
    if (!d) return;
    download = null;
    post({ type: 'download', state: 'failed', name: d.name, message });
  }

  function failUpload(message) {
    fileAbort(message);
  }

  // ---- Clipboard and chat ----

  function nimbSetClipboard(t) {
    if (!isJoined() || !hasCap('clipboard') || typeof t !== 'string' || t.length > CLIPBOARD_LIMIT) return false;
    send(toolMessage.clipboard(t));
    return true;
  }

  function clipboardEvent(m) {
    if (typeof m.text === 'string') post({ type: 'clipboard', text: m.text });
  }

  // The message is cut to CHAT_LIMIT code units, never between the two halves of a character outside
  // the basic plane: a lone half is no text at all on the other side.
  function nimbChat(value) {
    let t = asText(value).trim();
    if (t.length > CHAT_LIMIT) {
      t = t.slice(0, CHAT_LIMIT);
      if (/[\uD800-\uDBFF]$/.test(t)) t = t.slice(0, -1);
    }
    if (!isJoined() || !t || !hasCap('chat')) return false;
    send(toolMessage.chat(t));
    return true;
  }

  function chatEvent(m) {
    if (typeof m.text === 'string') post({ type: 'chat', from: 'local', text: m.text });
  }

  Object.assign(global, {
    nimbSendFile, nimbFileBegin, nimbFileEnd, nimbFileCancel, nimbListFiles, nimbDownload, nimbCancelDownload,
    nimbSetClipboard, nimbChat,
  });

  // ---- Finish ------------------------------------------------------------------------------------------

  // The one way a session ends, posting exactly one of failed, ended or stopped. Timers go first, then
  // the tools' clean-up, then the socket. On nimbStop the technician is still there and the socket
  // still works, so the key-ups for held keys are written before it closes; otherwise nothing more is
  // sent. Either way nothing else is sent after this call: the channel is gone.
  function finish(kind, message) {
    if (state === 'finished' || state === 'loaded') return;
    const r = run;
    global.clearTimeout(r.joinTimer);
    dropFrames();
    const released = releaseHeldKeys();
    failUpload('A sessão terminou antes do fim do envio.');
    failDownload('A sessão terminou antes do fim do download.');
    failListings('Sessão encerrada.');
    r.ws.onclose = null;
    r.ws.onmessage = null;
    r.ws.onopen = null;
    run = null;
    const close = () => {
      r.writable = false;
      try {
        r.ws.close();
      } catch (e) { /* already closed */ }
    };
    if (kind === 'stopped') released.then(close, close);
    else close();
    channel = null;
    emptyKeyboardSink();
    enter('finished', { type: kind, message: message || '' });
  }

  // ---- Functions for the window --------------------------------------------------------------------------

  function nimbStop() {
    finish('stopped', '');
  }

  function nimbFocus() {
    focusSink();
  }

  // Fit: the image is scaled down into the window and centred. Actual size: natural size from the top
  // left corner, and the area scrolls (the body's class `actual`).
  function nimbSetFit(fit) {
    doc.body.classList.toggle('actual', !fit);
    focusSink();
  }

  // The selector hands its option's value, a text; anything that isn't a monitor index asks for the main one.
  function nimbSetMonitor(i) {
    if (!isJoined()) return;
    const n = typeof i === 'string' && i.trim() === '' ? 0 : Number(i);
    send(outgoing.monitor(Number.isInteger(n) && n >= 0 ? n : 0));
  }

  // ---- Page load ------------------------------------------------------------------------------------------

  function onLoaded() {
    installInput();
    installDrop();
    post({ type: 'ready' });
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', onLoaded, { once: true });
  else global.setTimeout(onLoaded, 0);

  Object.assign(global, { nimbStart, nimbStop, nimbFocus, nimbSetFit, nimbSetMonitor, nimbSendCombo });
})(window);
