/*
 * Files both ways and the remote computer's folders: uploads in pieces paced by the agent's
 * acknowledgements within a window sized to the link (its bounds: messages.js), files dropped on the
 * screen, folder listings answered in the order they were asked, and downloads acknowledged piece by
 * piece and saved to this computer's downloads folder.
 *
 * Classic script: its one global is NimbTransfers.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const session = global.NimbSession;
  const LIMITS = global.NimbMessages.limits;

  // What the window shows about these exchanges; Portuguese whatever the page's language.
  const TEXT = Object.freeze({
    noSession: 'Sem sessão ativa.',
    noFiles: 'O computador remoto usa uma versão antiga do Tessary, que não recebe arquivos. Atualize-o.',
    busy: 'Já há um arquivo sendo enviado.',
    refusedFile: 'O computador remoto recusou o arquivo.',
    readFailed: 'Falha ao ler o arquivo.',
    cancelled: 'Envio cancelado.',
    noBrowse: 'O computador remoto precisa da versão nova para navegar nos arquivos.',
    listError: 'Erro',
    downloadCancelled: 'Download cancelado.',
    uploadEnded: 'A sessão terminou antes do fim do envio.',
    downloadEnded: 'A sessão terminou antes do fim do download.',
    listingEnded: 'Sessão encerrada.',
    otherFile: 'O computador remoto quis enviar outro arquivo, e o download foi interrompido. Nada foi salvo.',
    tooLong: 'O computador remoto enviou mais do que o tamanho do arquivo, e o download foi interrompido. Nada foi salvo.',
    // The counts are filled in when the download ends.
    short: 'O arquivo chegou incompleto ({got} de {size} bytes). Nada foi salvo.',
  });

  // An upload goes in pieces of CHUNK bytes, and a further piece leaves only while fewer bytes than its
  // window, sized to the link, wait for the agent's acknowledgement.
  const CHUNK = LIMITS.filePiece.value;
  const WINDOW = LIMITS.uploadWindow;
  // A window whose largest size is below its least is fixed at the largest.
  const LEAST_WINDOW = Math.min(WINDOW.least, WINDOW.value);
  // A file piece as the channel seals it: this kind byte, then the bytes.
  const FILE_KIND = global.NimbSecure.KIND.FILE;
  // Pieces handed to the outbox and not yet written: one sealing while the page writes the other.
  const PIECES_AHEAD = 2;
  // Piece buffers kept to be read into again: those ahead, and the one being read.
  const SPARE_BUFFERS = PIECES_AHEAD + 1;
  // A saved download's object URL outlives the click that saves it, since the browser reads it later.
  const REVOKE_DOWNLOAD_MS = 60000;

  const byteCount = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

  // Names from the remote computer are shown and saved without control characters and without the marks
  // that turn the direction of text: U+202E made "Relatorio_2024\u202Efdp.exe" read as a PDF.
  const UNSAFE_IN_NAMES = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  const safeName = (v) => session.text(v).replace(UNSAFE_IN_NAMES, '');
  // The last part of a remote path, by either system's separator.
  const lastPart = (path) => session.asText(path).split(/[\\/]/).pop();

  const message = Object.freeze({
    fileBegin: (name, size) => ({ type: 'file', action: 'begin', name, size }),
    fileEnd: () => ({ type: 'file', action: 'end' }),
    fileCancel: () => ({ type: 'file', action: 'cancel' }),
    list: (path) => ({ type: 'fs', action: 'list', text: path }),
    get: (path) => ({ type: 'download', action: 'get', text: path }),
    downloadAck: (size) => ({ type: 'download', action: 'ack', size }),
    downloadCancel: () => ({ type: 'download', action: 'cancel' }),
  });

  // ---- The upload's window, sized to the link ----

  // Round trips are timed no finer than the page's clock, and the shortest one is forgotten after a
  // while, so that a path that has become slower for good is measured afresh.
  const CLOCK_MS = 0.1;
  const SHORTEST_FOR_MS = 10000;
  // The rate is the fastest of the last pieces' acknowledgements.
  const RATE_SAMPLES = 8;

  // How many bytes may wait for the agent's acknowledgement: the rate at which the agent acknowledged
  // the last pieces, times the shortest round trip of a piece plus queueMs, within the catalogue's least
  // and largest window. While the window is what holds the upload back, the acknowledgements come
  // within the shortest round trip and show the window's own rate, so it grows by queueMs's share of a
  // round trip each time; once a queue builds somewhere on the way (the page's socket, the relay, the
  // agent), round trips lengthen, the rate stops growing, and the window settles at what one round trip
  // carries plus queueMs of queue, which is all that a key pressed now waits behind.
  class LinkWindow {
    constructor(now) {
      this.now = now;
      this.bytes = LEAST_WINDOW;
      this.shortest = Infinity;
      this.shortestAt = 0;
      this.rates = [];
      this.flights = [];   // pieces written and not yet acknowledged: { end, at, acked }
    }

    // A piece that ends at `end` has been written, when `acked` bytes had been acknowledged.
    written(end, acked) {
      this.flights.push({ end, at: this.now(), acked });
    }

    // The agent has acknowledged `size` bytes.
    acknowledged(size) {
      const t = this.now();
      while (this.flights.length > 0 && this.flights[0].end <= size) {
        const f = this.flights.shift();
        const rtt = Math.max(t - f.at, CLOCK_MS);
        if (rtt < this.shortest || t - this.shortestAt > SHORTEST_FOR_MS) {
          this.shortest = rtt;
          this.shortestAt = t;
        }
        if (size > f.acked) {
          this.rates.push((size - f.acked) / rtt);
          if (this.rates.length > RATE_SAMPLES) this.rates.shift();
        }
      }
      if (this.rates.length === 0) return;
      const wanted = Math.max(...this.rates) * (this.shortest + WINDOW.queueMs);
      this.bytes = Math.round(Math.min(WINDOW.value, Math.max(LEAST_WINDOW, wanted)));
    }
  }

  // ---- Uploads ----

  // The upload running, or null. At most one at a time.
  //   { name, size, sent, acked, ready, waiters, resolveEnd, ending, failed, window }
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

  function fileBegin(name, size) {
    if (!session.isJoined()) return TEXT.noSession;
    if (!session.hasCap('file')) return TEXT.noFiles;
    if (upload) return TEXT.busy;
    const up = {
      name: session.asText(name), size: Number(size), sent: 0, acked: 0, ready: false, waiters: [],
      resolveEnd: null, ending: null, failed: null, window: new LinkWindow(session.now),
    };
    upload = up;
    session.send(message.fileBegin(up.name, up.size));
    session.post({ type: 'file', state: 'start', name: up.name, size: up.size, sent: 0 });
    return '';
  }

  // Hands one piece of the given upload (its sealed plaintext: the kind byte, then the bytes) to the
  // outbox, once the agent is ready and the window leaves room. Resolves, as soon as the piece is in the
  // outbox, to the promise of its being written; fails when the upload has ended meanwhile. A piece
  // still waiting when its upload ends is dropped unsealed.
  async function handPiece(up, framed, giveBack) {
    await waitFor(up, (u) => u.ready && u.sent - u.acked < u.window.bytes);
    if (upload !== up) throw new Error(up.failed || 'upload over');
    up.sent += framed.byteLength - 1;
    const end = up.sent;
    const written = session.sendPiece(framed, { wanted: () => upload === up, giveBack }).then((ok) => {
      if (ok) up.window.written(end, up.acked);
      return ok;
    });
    return { written };
  }

  // `end` goes once the agent has acknowledged every byte (at once for an empty file, which needs no
  // ready); the result is true when the agent stores the file, false when the upload is aborted first.
  function fileEnd() {
    const up = upload;
    if (!up) return Promise.resolve(false);
    if (up.ending) return up.ending;
    up.ending = new Promise((resolve) => { up.resolveEnd = resolve; });
    waitFor(up, (u) => u.acked >= u.size).then(() => session.send(message.fileEnd()), () => {});
    return up.ending;
  }

  function fileCancel() {
    if (!upload) return;
    session.send(message.fileCancel());
    fileAbort(TEXT.cancelled);
  }

  // Ends the running upload with a failure text. Sends nothing: the caller tells the agent if needed.
  function fileAbort(reason) {
    const up = upload;
    if (!up) return;
    upload = null;
    up.failed = reason;
    session.post({ type: 'file', state: 'failed', name: up.name, message: reason });
    runWaiters(up);
    if (up.resolveEnd) up.resolveEnd(false);
  }

  function onFile(m) {
    const up = upload;
    if (!up) return;
    switch (m.action) {
      case 'ready':
        up.ready = true;
        runWaiters(up);
        return;
      case 'ack':
        up.acked = byteCount(m.size);
        up.window.acknowledged(up.acked);
        session.post({ type: 'file', state: 'progress', name: up.name, size: up.size, sent: up.acked });
        runWaiters(up);
        return;
      case 'done':
        upload = null;
        session.post({ type: 'file', state: 'done', name: session.text(m.name) || up.name, size: up.size, sent: up.size, folder: session.text(m.text) });
        runWaiters(up);
        if (up.resolveEnd) up.resolveEnd(true);
        return;
      case 'error':
        fileAbort(session.text(m.error) || TEXT.refusedFile);
        return;
      default:
    }
  }

  // The pieces of a file, one at a time and each whole (CHUNK bytes, the last one the rest), each read
  // into a buffer whose first byte is the kind of a file piece: the channel seals that buffer as it is,
  // so a piece is never copied on its way. The buffers go round: the channel gives one back once it has
  // sealed its piece, and a later piece is read into it. A byte stream is read straight into
  // the buffer; reading slices of the file one by one is several times slower in the browser, so it is
  // only the way for files that offer nothing else.
  function pieceReader(file, size) {
    let offset = 0;
    let reader = null;
    try {
      reader = file.stream().getReader({ mode: 'byob' });
    } catch (e) {
      reader = null;
    }
    const spare = [];
    const framedOf = (bytes) => {
      const framed = new Uint8Array(1 + bytes.length);
      framed[0] = FILE_KIND;
      framed.set(bytes, 1);
      return framed;
    };
    return {
      async next() {
        const length = Math.min(CHUNK, size - offset);
        offset += length;
        if (!reader) return framedOf(new Uint8Array(await file.slice(offset - length, offset).arrayBuffer()));
        let buffer = spare.pop() || new ArrayBuffer(1 + (Math.min(CHUNK, size) || 1));
        let filled = 0;
        while (filled < length) {
          const { done, value } = await reader.read(new Uint8Array(buffer, 1 + filled, length - filled));
          if (done) throw new Error('the file ended early');
          buffer = value.buffer;
          filled += value.byteLength;
        }
        const framed = new Uint8Array(buffer, 0, 1 + length);
        framed[0] = FILE_KIND;
        return framed;
      },
      // A buffer of a piece that the channel is done with, kept for the stream's next reads (as many as
      // can be on their way at once).
      giveBack(buffer) {
        if (reader && spare.length < SPARE_BUFFERS && buffer.byteLength === 1 + Math.min(CHUNK, size)) spare.push(buffer);
      },
      close() {
        if (reader) reader.cancel().catch(() => {});
      },
    };
  }

  // One whole file: begin, its pieces, then the end. The next piece is read while the last ones are
  // being sealed, and at most PIECES_AHEAD wait in the outbox. Resolves when the upload has ended, true
  // when the agent stored the file.
  async function sendFile(file) {
    if (!file || typeof file.slice !== 'function') return false;
    const refusal = fileBegin(file.name, file.size);
    if (refusal) {
      session.post({ type: 'file', state: 'failed', name: session.asText(file.name), message: refusal });
      return false;
    }
    const up = upload;
    session.tap('fileSent', { file });
    const pieces = pieceReader(file, up.size);
    const ahead = [];
    try {
      for (let offset = 0; offset < up.size; offset += CHUNK) {
        const framed = await pieces.next();
        const handed = await handPiece(up, framed, pieces.giveBack);
        ahead.push(handed.written);
        if (ahead.length >= PIECES_AHEAD && !(await ahead.shift())) throw new Error('piece not sent');
      }
      for (const written of ahead.splice(0)) if (!(await written)) throw new Error('piece not sent');
      return await fileEnd();
    } catch (e) {
      // An upload that already ended (cancelled, refused, the session over) has said why; only this
      // file's own upload, still running, fails here. The agent has part of the file: it is told to
      // drop it, or it would still be waiting for the rest and refuse the next file.
      if (upload === up) {
        session.send(message.fileCancel());
        fileAbort(TEXT.readFailed);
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
      await sendFile(file);
    }
  }

  // Files dragged over the screen area are taken while the session is joined; the area then carries the
  // class `drop`. Anywhere else in the window, and while not joined, a dropped file is refused rather
  // than opened by the browser in place of the session.
  function installDrop() {
    const wrap = doc.getElementById('screen-wrap');
    if (!wrap) return;
    let depth = 0;   // dragenter/dragleave pairs: the area's children (image, sink) have their own
    const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    const accepts = (e) => session.isJoined() && carriesFiles(e);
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
      if (session.isJoined()) sendDroppedFiles(Array.from(e.dataTransfer.files || []));
    });
    global.addEventListener('dragover', refuse);
    global.addEventListener('drop', refuse);
  }

  // ---- Folder listings ----

  // Pending listings, oldest first; each reply of the agent settles the oldest.
  const fsWaiters = [];

  function listFiles(path) {
    if (!session.isJoined() || !session.hasCap('download')) return Promise.reject(new Error(TEXT.noBrowse));
    return new Promise((resolve, reject) => {
      fsWaiters.push({ resolve, reject });
      session.send(message.list(session.asText(path)));
    });
  }

  function onListing(m) {
    const waiter = fsWaiters.shift();
    if (!waiter) return;
    if (m.action === 'error') waiter.reject(new Error(session.text(m.error) || TEXT.listError));
    else waiter.resolve(cleanListing(m));
  }

  // An entry is a record with a name to show, a path to ask for, whether it is a folder and, for a file,
  // its size; anything else in the list is skipped. The window gets at most the catalogue's number of
  // entries, and `more` says how many the folder holds beyond them.
  function cleanEntry(e) {
    if (e === null || typeof e !== 'object' || Array.isArray(e)) return null;
    const name = typeof e.name === 'string' ? safeName(e.name) : '';
    if (!name || typeof e.path !== 'string' || e.path === '') return null;
    if (e.dir !== undefined && typeof e.dir !== 'boolean') return null;
    const dir = e.dir === true;
    if (!dir && e.size !== undefined && !(Number.isSafeInteger(e.size) && e.size >= 0)) return null;
    return { name, path: e.path, dir, size: dir ? 0 : byteCount(e.size), mod: session.text(e.mod) };
  }

  function cleanListing(m) {
    const most = LIMITS.listingEntries.value;
    const entries = [];
    let more = 0;
    for (const raw of Array.isArray(m.entries) ? m.entries : []) {
      const e = cleanEntry(raw);
      if (!e) continue;
      if (entries.length < most) entries.push(e);
      else more += 1;
    }
    return { type: 'fs', action: session.text(m.action), path: session.text(m.path), parent: session.text(m.parent), entries, more };
  }

  function failListings(reason) {
    for (const waiter of fsWaiters.splice(0)) waiter.reject(new Error(reason));
  }

  // ---- Downloads ----

  // The download running, or null:
  //   { name, size, got, began, held, heldBytes, parts }
  // `name` is the entry the technician clicked, the one name the file is saved under; the agent's begin
  // must name the same file, once. The pieces received wait in `held` until they add up to the
  // catalogue's downloadHeld, and then go into the browser's file storage as one Blob of `parts`, so the
  // page holds no more than that whatever the file's size.
  let download = null;
  const HELD = LIMITS.downloadHeld.value;

  function startDownload(path, name) {
    if (!session.isJoined() || download) return false;
    const where = session.asText(path);
    download = {
      name: safeName(typeof name === 'string' ? name : lastPart(where)),
      size: 0, got: 0, began: false, held: [], heldBytes: 0, parts: [],
    };
    session.send(message.get(where));
    return true;
  }

  // The agent broke the download's rules: it is told to stop, and nothing is saved.
  function refuseDownload(reason) {
    session.send(message.downloadCancel());
    failDownload(reason);
  }

  function cancelDownload() {
    const d = download;
    if (!d) return;
    session.send(message.downloadCancel());
    failDownload(TEXT.downloadCancelled);
  }

  function onDownload(m) {
    const d = download;
    if (!d) return;
    switch (m.action) {
      case 'begin': {
        // A begin that names another file than the one clicked, or a second begin, is the remote computer
        // choosing what lands in this computer's downloads folder. A begin without a name is taken for
        // the file asked for.
        const named = safeName(m.name);
        if (d.began || (named !== '' && named !== d.name)) {
          refuseDownload(TEXT.otherFile);
          return;
        }
        d.began = true;
        d.size = Number.isSafeInteger(m.size) ? byteCount(m.size) : 0;
        session.post({ type: 'download', state: 'begin', name: d.name, size: d.size });
        if (d.got > d.size) refuseDownload(TEXT.tooLong);
        else if (d.size === 0) finishDownload();
        return;
      }
      case 'end':
        finishDownload();
        return;
      case 'error':
        failDownload(session.text(m.error));
        return;
      default:
    }
  }

  // Each piece is acknowledged at once with the running count, by which the agent paces the download.
  // The decrypted bytes are this piece's alone, so they are kept as they are until they go into a Blob.
  // A piece beyond the announced size ends the download there.
  function downloadPiece(bytes) {
    const d = download;
    if (!d) return;
    d.got += bytes.length;
    if (d.began && d.got > d.size) {
      refuseDownload(TEXT.tooLong);
      return;
    }
    d.held.push(bytes);
    d.heldBytes += bytes.length;
    if (d.heldBytes >= HELD) storeHeld(d);
    session.post({ type: 'download', state: 'progress', name: d.name, got: d.got, size: d.size });
    session.send(message.downloadAck(d.got));
  }

  function storeHeld(d) {
    if (d.held.length === 0) return;
    d.parts.push(new global.Blob(d.held));
    d.held = [];
    d.heldBytes = 0;
  }

  // Saved when the agent says the file is complete and exactly the announced bytes have come: the
  // browser downloads it under the clicked entry's name into this computer's downloads folder (and makes
  // that name safe for its disk). Fewer bytes save nothing.
  function finishDownload() {
    const d = download;
    if (d.got > d.size) {
      refuseDownload(TEXT.tooLong);
      return;
    }
    if (d.got < d.size) {
      failDownload(TEXT.short.replace('{got}', String(d.got)).replace('{size}', String(d.size)));
      return;
    }
    download = null;
    storeHeld(d);
    // Of no particular type: the browser keeps the name as it is instead of adding an extension of its
    // own guess (a nameless file would otherwise become "arquivo.txt").
    const blob = new global.Blob(d.parts, { type: 'application/octet-stream' });
    const url = global.URL.createObjectURL(blob);
    d.parts = [];
    session.tap('fileReceived', { name: d.name, blob });
    const link = doc.createElement('a');
    link.href = url;
    link.download = d.name || 'arquivo';
    link.hidden = true;
    doc.body.appendChild(link);
    link.click();
    link.remove();
    global.setTimeout(() => global.URL.revokeObjectURL(url), REVOKE_DOWNLOAD_MS);
    session.post({ type: 'download', state: 'done', name: d.name, size: d.got });
  }

  function failDownload(reason) {
    const d = download;
    if (!d) return;
    download = null;
    d.held = [];
    d.parts = [];
    session.post({ type: 'download', state: 'failed', name: d.name, message: reason });
  }

  // ---- The finish ----

  // The session is over: the upload and the download fail with the reason, and so does every listing
  // still waiting. Nothing is sent to the agent for these.
  function reset() {
    fileAbort(TEXT.uploadEnded);
    failDownload(TEXT.downloadEnded);
    failListings(TEXT.listingEnded);
  }

  global.NimbTransfers = Object.freeze({
    sendFile, fileBegin, fileEnd, fileCancel, installDrop, onFile,
    listFiles, onListing,
    startDownload, cancelDownload, onDownload, downloadPiece,
    reset,
  });
})(window);
