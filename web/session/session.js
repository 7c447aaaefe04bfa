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


  // ---- Messages we send ---------------------------------------------------------------------------------

  const text = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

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
      if (isJoined()) global.NimbDisplay.show(msg.data);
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
      global.NimbInput.focus();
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
    global.NimbDisplay.reset();
    const released = global.NimbInput.reset();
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
    enter('finished', { type: kind, message: message || '' });
  }

  // ---- Functions for the window --------------------------------------------------------------------------

  function nimbStop() {
    finish('stopped', '');
  }

  function nimbFocus() {
    global.NimbInput.focus();
  }

  function nimbSetFit(fit) {
    global.NimbDisplay.setFit(fit);
  }

  function nimbSetMonitor(i) {
    global.NimbDisplay.setMonitor(i);
  }

  // ---- Page load ------------------------------------------------------------------------------------------

  function onLoaded() {
    global.NimbInput.install();
    installDrop();
    post({ type: 'ready' });
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', onLoaded, { once: true });
  else global.setTimeout(onLoaded, 0);

  function nimbSendCombo(codes) {
    global.NimbInput.sendCombo(codes);
  }

  Object.assign(global, { nimbStart, nimbStop, nimbFocus, nimbSetFit, nimbSetMonitor, nimbSendCombo });

  // What the parts of the engine (display.js, input.js, …) use of the session.
  global.NimbSession = Object.freeze({
    isJoined,
    isFinished: () => state === 'finished',
    // The first frame is on screen: the session is live.
    enterLive: () => enter('live', { type: 'firstFrame' }),
    screenSize: () => ({ width: captureWidth, height: captureHeight }),
    platform: () => targetPlatform,
    now,
    post,
    send,
  });
})(window);
