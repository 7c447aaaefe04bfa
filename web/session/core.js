/*
 * The session engine's core: one remote session per window, from the relay's viewer socket to the
 * sealed channel with the agent.
 *
 * It joins the agent's session through the relay, runs the password exchange (NimbSecure, secure.js),
 * adopts the sealed channel once the agent has proved the password, and hands every sealed message to
 * the part of the engine that owns it (the catalogue of those messages and their limits: messages.js):
 *
 *   display.js    NimbDisplay    frames on the screen, their acknowledgements, fit, monitor
 *   input.js      NimbInput      mouse, wheel and keyboard, the keyboard sink
 *   transfers.js  NimbTransfers  uploads, dropped files, folder listings, downloads
 *   clipboard.js  NimbClipboard  clipboard text both ways
 *   chat.js       NimbChat       chat both ways
 *
 * The parts send through this file's one outbox (send for JSON, sendPiece for file pieces), which seals
 * input first, then control, then file pieces, each lane in the order of its calls, and post through its
 * one outlet,
 * window.webkit.messageHandlers.nimb (bridge.js), which the window (window.js) listens to. Each part
 * keeps its own state, and the one finish calls the reset of every part that has any. The parts know
 * this file only, never each other: where a step takes two of them, this file takes it.
 *
 * One session, one state machine:
 *
 *   loaded ──nimbStart──▶ connecting ──relay joined──▶ verifying ──our pake sent──▶ answered
 *     ──agent's tag accepted──▶ approval ──first screen──▶ joined ──first frame shown──▶ live
 *
 * and from every state but loaded, finish() leads to finished, the only way a session ends. Nothing
 * moves backwards; a window holds one session.
 *
 * The channel knows bytes; this file knows message types. Messages are built by small functions, each
 * in the table of the file that sends it: the relay's text messages in `outgoing` here, the sealed ones
 * in the `message` table of display.js, input.js, transfers.js, clipboard.js and chat.js.
 *
 * Classic script, loaded before the parts: its globals are NimbSession, what the parts use of the
 * session, and the nimb… functions, the engine's whole interface towards the window.
 */
'use strict';

(function (global) {
  const doc = global.document;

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

  // View-only: nothing that drives the remote computer leaves the window (see setViewOnly).
  let viewOnly = false;

  const isJoined = () => state === 'joined' || state === 'live';
  const hasCap = (c) => caps.includes(c);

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
    tap('event', event);
  }

  // ---- Observers ---------------------------------------------------------------------------------------

  // The window's own tools (the event log, the live figures, the recording) follow the session from
  // here rather than from inside each part: observe(fn) has fn(what, detail) called for each of
  //   event      every event posted to the window
  //   sent       every JSON message written to the agent's lanes (after the view-only gate)
  //   bytes      { dir: 'in' | 'out', n } for each binary message on the socket
  //   frame      { at, size } a frame arrived from the agent
  //   drawn      { arrivedAt, at, width, height } a frame was drawn on the screen
  //   combo      { codes, from } a key combination went out (from: 'menu' or 'assistant')
  //   fileSent   { file } an upload of this file began;  fileReceived { name, blob } a download completed
  //   viewOnly   { on } view-only was turned on or off
  // An observer's fault never reaches the engine's step.
  const observers = new Set();

  function observe(fn) {
    if (typeof fn !== 'function') return () => {};
    observers.add(fn);
    return () => observers.delete(fn);
  }

  function tap(what, detail) {
    for (const fn of observers) {
      try {
        fn(what, detail);
      } catch (e) {
        rethrowLater(e);
      }
    }
  }

  function rethrowLater(e) {
    global.setTimeout(() => { throw e; }, 0);
  }

  // ---- Messages we send ---------------------------------------------------------------------------------

  // Readers of the values in messages: a text or number as text (else empty), anything present as text.
  const text = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
  const asText = (v) => (v === undefined || v === null ? '' : String(v));

  const outgoing = Object.freeze({
    // To the relay, as text.
    join: (cfg) => ({ type: 'join', id: text(cfg.id), accessKey: text(cfg.accessKey), token: text(cfg.token) }),
    pake: (proof) => ({ type: 'pake', pub: proof.y, confirm: proof.confirm }),
  });

  function sendText(r, obj) {
    if (r.ws.readyState !== SOCKET_OPEN) return;
    try {
      r.ws.send(JSON.stringify(obj));
    } catch (e) { /* the close handler reports a broken socket */ }
  }

  // ---- The outbox ----------------------------------------------------------------------------------------

  // What goes to the agent waits in lanes, most urgent first: the technician's input, then control
  // (acknowledgements, requests, chat), then file pieces (each message's lane is in the catalogue). The
  // next message sealed is always the oldest of the first lane that has one ready. The channel numbers
  // messages as it seals them, so sealing out of call order keeps the stream in sequence; within a lane
  // the order is the order of the calls.
  //
  // Input and control are sealed at once: the channel starts each encryption at the call and completes
  // them in order, so they keep call order between them. A file piece enters the channel only when no
  // other piece is being sealed and the socket's own buffer is nearly empty (below): pieces wait here,
  // where input overtakes them, rather than in the socket's buffer, where a key written after them would
  // wait until they had gone.
  const LANES = Object.freeze(['input', 'control', 'bulk']);
  const SEALING = Object.freeze({ input: Infinity, control: Infinity, bulk: 1 });

  // The socket may hold what it sends in SOCKET_AHEAD_MS (at least SOCKET_AHEAD_LEAST bytes) before the
  // next piece is let in: enough that it does not run dry while the piece is sealed and this page's
  // thread is busy elsewhere, and no more than a key written behind it can wait. Its pace is measured
  // from how fast its buffer empties while it has something to send.
  const SOCKET_AHEAD_MS = 6;
  const SOCKET_AHEAD_LEAST = 65536;
  const PACE_EVERY_MS = 1;
  const RECHECK_MS = { least: 1, most: 20 };

  function newSocketPace() {
    return { pace: 0, at: 0, buffered: 0, written: 0, timer: 0 };
  }

  const bufferedOf = (r) => Number(r.ws.bufferedAmount) || 0;

  // Bytes a millisecond the socket sends, from its buffer between two looks at least PACE_EVERY_MS apart,
  // counted only when it had bytes left at both (an empty buffer says only how little it was given).
  function samplePace(r) {
    const s = r.socket;
    const t = now();
    const buffered = bufferedOf(r);
    if (s.at && t - s.at < PACE_EVERY_MS) return;
    if (s.at && s.buffered > 0 && buffered > 0) {
      const rate = (s.buffered + s.written - buffered) / (t - s.at);
      if (rate > 0) s.pace = s.pace ? 0.8 * s.pace + 0.2 * rate : rate;
    }
    s.at = t;
    s.buffered = buffered;
    s.written = 0;
  }

  function socketRoom(r) {
    samplePace(r);
    return bufferedOf(r) < Math.max(SOCKET_AHEAD_LEAST, r.socket.pace * SOCKET_AHEAD_MS);
  }

  // Looks again once the socket should have room: the browser says nothing when its buffer empties.
  function recheckSocket(r) {
    const s = r.socket;
    if (s.timer) return;
    const over = bufferedOf(r) - Math.max(SOCKET_AHEAD_LEAST, s.pace * SOCKET_AHEAD_MS);
    const ms = s.pace > 0 ? over / s.pace : RECHECK_MS.least;
    s.timer = global.setTimeout(() => {
      s.timer = 0;
      pump(r);
    }, Math.min(RECHECK_MS.most, Math.max(RECHECK_MS.least, ms)));
  }

  // The lane of each message the window seals, by type and action, from the catalogue.
  const LANE = (() => {
    const lanes = new Map();
    for (const e of global.NimbMessages.messages) {
      if (e.direction !== 'to-agent') continue;
      lanes.set(e.kind === 'JSON' ? `${e.type} ${e.action || ''}` : e.kind, e.lane);
    }
    return lanes;
  })();
  const laneOf = (obj) => LANE.get(`${obj.type} ${obj.action || ''}`) || LANE.get(`${obj.type} `) || 'control';

  function newOutbox() {
    return { input: [], control: [], bulk: [], sealing: { input: 0, control: 0, bulk: 0 } };
  }

  const ready = (r, lane) => r.outbox[lane].length > 0 && r.outbox.sealing[lane] < SEALING[lane] &&
    (lane !== 'bulk' || socketRoom(r));

  // Starts sealing what the lanes allow, most urgent first. Each message is written as soon as it is
  // sealed (the channel completes in sealing order), and its promise tells whether it was.
  function pump(r) {
    const box = r.outbox;
    for (;;) {
      const lane = LANES.find((l) => ready(r, l));
      if (!lane) {
        if (box.bulk.length > 0 && box.sealing.bulk < SEALING.bulk && run === r) recheckSocket(r);
        return;
      }
      const item = box[lane].shift();
      // A piece of an upload that has ended meanwhile is dropped before it takes a number.
      if (item.wanted && !item.wanted()) {
        item.settle(false);
        continue;
      }
      box.sealing[lane] += 1;
      const sealed = item.framed ? r.channel.sealFramed(item.bytes, item.giveBack) : r.channel.seal(item.kind, item.bytes);
      sealed.then((bytes) => write(r, bytes), () => false).then((written) => {
        box.sealing[lane] -= 1;
        item.settle(written);
        pump(r);
      });
    }
  }

  function enqueue(lane, item) {
    const r = run;
    if (!r || !channel || !isJoined()) return Promise.resolve(false);
    return new Promise((settle) => {
      r.outbox[lane].push({ ...item, settle });
      pump(r);
    });
  }

  // At the finish, what still waits in the lanes is dropped unsealed, and nothing more comes in. What the
  // channel has already numbered is written in its order while the socket stays open: on nimbStop that
  // is until the key-ups for the held keys (sealed last) are out, since a gap in the numbers would make
  // the agent refuse them and leave a key down on the remote computer.
  function dropOutbox(r) {
    global.clearTimeout(r.socket.timer);
    r.socket.timer = 0;
    for (const lane of LANES) for (const item of r.outbox[lane].splice(0)) item.settle(false);
  }

  // Seals one JSON message in its lane and writes it once sealed. Resolves to whether it was written.
  function send(obj) {
    if (viewOnly && obj && obj.type === 'input') return Promise.resolve(false);
    let bytes;
    try {
      bytes = utf8.encode(JSON.stringify(obj));
    } catch (e) {
      return Promise.resolve(false);
    }
    const queued = enqueue(laneOf(obj), { kind: global.NimbSecure.KIND.JSON, bytes });
    if (observers.size && run && channel && isJoined()) tap('sent', obj);
    return queued;
  }

  // Turning it on lets go of what the technician holds first (those releases still go out), then shuts
  // the gate for every input message; the parts that take input stop taking it as well.
  function setViewOnly(on) {
    const next = !!on;
    if (next === viewOnly) return;
    if (next) global.NimbInput.releaseAll();
    viewOnly = next;
    tap('viewOnly', { on: next });
  }

  // A file piece, given as its sealed plaintext: the kind byte, then the bytes (transfers.js reads each
  // piece into such a buffer, so it is not copied again). It waits behind input and control, and is
  // dropped unsealed when `wanted` says no by its turn. Resolves to whether it was written: not without
  // a joined session, nor when the finish came before its turn. The buffer is the channel's until then;
  // `giveBack` receives it once it is free again (channel.sealFramed).
  function sendPiece(framed, { wanted, giveBack } = {}) {
    return enqueue(LANE.get('FILE') || 'bulk', { framed: true, bytes: framed, wanted, giveBack });
  }

  // A start stays writable until the finish closes its socket, which on nimbStop happens only after the
  // last key-ups have been written (see finish).
  function write(r, bytes) {
    if (!r.writable || r.ws.readyState !== SOCKET_OPEN) return false;
    try {
      r.ws.send(bytes);
      r.socket.written += bytes.length;
      if (observers.size) tap('bytes', { dir: 'out', n: bytes.length });
      // The socket has its own copy: the buffer goes back to the channel to be filled again.
      if (r.channel) r.channel.recycle(bytes);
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
      channel: null,            // the channel, once the agent's tag has been accepted
      outbox: newOutbox(),
      socket: newSocketPace(),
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
      else {
        if (observers.size) tap('bytes', { dir: 'in', n: ev.data.byteLength });
        onSealed(r, ev.data);
      }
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
    r.channel = channel;
    // The password has done its work; it doesn't stay in the window's memory.
    r.cfg.code = '';
    enter('approval', { type: 'approval' });
  }

  // ---- Sealed messages from the agent --------------------------------------------------------------------

  // Received messages are opened in arrival order: each one's opening starts as it arrives (the channel
  // checks and uses up its number at once, so the platform decrypts the next while the page handles the
  // last), and they are handled one at a time in that order. A job that finds the channel changed
  // belongs to a finished session and does nothing.
  function onSealed(r, data) {
    const ch = channel;
    if (!ch) return;
    const opened = ch.open(data);
    // Its failure is reported in its turn, below; it is not left unhandled meanwhile.
    opened.catch(() => {});
    r.incoming = r.incoming.then(() => handleSealed(ch, opened)).catch(rethrowLater);
  }

  async function handleSealed(ch, opened) {
    if (channel !== ch) return;
    let msg;
    try {
      msg = await opened;
    } catch (e) {
      if (channel === ch) finish('failed', TEXT.tampered);
      return;
    }
    if (channel !== ch) return;
    const KIND = global.NimbSecure.KIND;
    if (msg.kind === KIND.FRAME) {
      if (isJoined()) global.NimbDisplay.show(msg.data);
    } else if (msg.kind === KIND.FILE) {
      global.NimbTransfers.downloadPiece(msg.data);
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
    file: (m) => global.NimbTransfers.onFile(m),
    fs: (m) => global.NimbTransfers.onListing(m),
    download: (m) => global.NimbTransfers.onDownload(m),
    clipboard: (m) => global.NimbClipboard.onMessage(m),
    chat: (m) => global.NimbChat.onMessage(m),
  });

  const count = (v, fallback) => (Number.isInteger(v) && v >= 0 ? v : fallback);
  const LIMITS = global.NimbMessages.limits;

  // What the agent says of its screen is checked against the catalogue's ranges before anything uses
  // it: a size beyond any desktop makes the whole report a lie (the pointer would be mapped to it), so
  // it is ignored; a count of monitors beyond reason is taken as the most there can be, and the shown
  // monitor as one of them. Each monitor becomes an entry of the window's selector.
  function onScreen(m) {
    const width = count(m.width, 0);
    const height = count(m.height, 0);
    if (width > LIMITS.screenSize.value || height > LIMITS.screenSize.value) return;
    const monitors = Math.min(count(m.monitors, 0) || 1, LIMITS.monitors.value);
    const monitor = Math.min(count(m.monitor, 0), monitors - 1);
    captureWidth = width;
    captureHeight = height;
    targetPlatform = text(m.platform);
    caps = Array.isArray(m.caps) ? m.caps.filter((c) => typeof c === 'string') : [];
    post({
      type: 'caps',
      file: hasCap('file'), clipboard: hasCap('clipboard'), download: hasCap('download'), monitors: hasCap('monitors'),
      chat: hasCap('chat'),
    });
    if (enter('joined')) {
      global.clearTimeout(run.joinTimer);
      post({ type: 'joined' });
      global.NimbInput.focus();
    }
    post({
      type: 'screen',
      width: captureWidth,
      height: captureHeight,
      platform: targetPlatform,
      monitors,
      monitor,
    });
  }

  // ---- Finish ------------------------------------------------------------------------------------------

  // The one way a session ends, posting exactly one of failed, ended or stopped. Timers go first, then
  // the parts' resets (the screen's waiting frame, the held keys, the transfers), then the socket. On nimbStop the technician is still there and the socket
  // still works, so the key-ups for held keys are written before it closes; otherwise nothing more is
  // sent. Either way nothing else is sent after this call: the channel is gone.
  function finish(kind, message) {
    if (state === 'finished' || state === 'loaded') return;
    const r = run;
    global.clearTimeout(r.joinTimer);
    global.NimbDisplay.reset();
    const released = global.NimbInput.reset();
    global.NimbTransfers.reset();
    dropOutbox(r);
    r.ws.onclose = null;
    r.ws.onmessage = null;
    r.ws.onopen = null;
    run = null;
    const close = () => {
      r.writable = false;
      try {
        r.ws.close();
      } catch (e) { /* already closed */ }
      if (r.channel) r.channel.close();
    };
    if (kind === 'stopped') released.then(close, close);
    else close();
    channel = null;
    enter('finished', { type: kind, message: message || '' });
  }

  // ---- Page load ------------------------------------------------------------------------------------------

  function onLoaded() {
    global.NimbInput.install();
    global.NimbTransfers.installDrop();
    post({ type: 'ready' });
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', onLoaded, { once: true });
  else global.setTimeout(onLoaded, 0);

  // ---- What the parts use of the session ------------------------------------------------------------------

  global.NimbSession = Object.freeze({
    isJoined,
    isFinished: () => state === 'finished',
    // The first frame is on screen: the session is live.
    enterLive: () => enter('live', { type: 'firstFrame' }),
    screenSize: () => ({ width: captureWidth, height: captureHeight }),
    platform: () => targetPlatform,
    hasCap,
    isViewOnly: () => viewOnly,
    tap,
    text,
    asText,
    now,
    post,
    send,
    sendPiece,
  });

  // ---- Functions for the window ----------------------------------------------------------------------------

  // The engine's whole interface towards the window and the assistant, each with the part behind it;
  // the parts load after this file, so they are looked up when called.
  Object.assign(global, {
    nimbStart,
    nimbStop: () => finish('stopped', ''),
    nimbSetFit: (fit) => {
      global.NimbDisplay.setFit(fit);
      global.NimbInput.focus();
    },
    nimbFocus: () => global.NimbInput.focus(),
    // from: who asked, for the event log ('assistant' for the assistant's shortcuts, else the key menu).
    nimbSendCombo: (codes, from) => {
      if (global.NimbInput.sendCombo(codes)) tap('combo', { codes: codes.slice(), from: from === 'assistant' ? 'assistant' : 'menu' });
    },
    nimbSetMonitor: (i) => global.NimbDisplay.setMonitor(i),
    nimbFileBegin: (name, size) => global.NimbTransfers.fileBegin(name, size),
    nimbFileEnd: () => global.NimbTransfers.fileEnd(),
    nimbFileCancel: () => global.NimbTransfers.fileCancel(),
    nimbSendFile: (file) => global.NimbTransfers.sendFile(file),
    nimbSetClipboard: (t) => global.NimbClipboard.send(t),
    nimbPushClipboard: (t) => global.NimbClipboard.push(t),
    nimbListFiles: (path) => global.NimbTransfers.listFiles(path),
    nimbDownload: (path, name) => global.NimbTransfers.startDownload(path, name),
    nimbCancelDownload: () => global.NimbTransfers.cancelDownload(),
    nimbChat: (t) => global.NimbChat.send(t),
    // Beyond the session's own operations: the window's tools.
    nimbObserve: observe,
    nimbSetViewOnly: setViewOnly,
    nimbViewOnly: () => viewOnly,
    nimbReleaseKeys: () => { global.NimbInput.releaseAll(); },
    nimbShownFrame: () => global.NimbDisplay.shownFrame(),
  });
})(window);
