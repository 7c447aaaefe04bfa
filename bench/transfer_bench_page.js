// Runs inside Chromium for bench/transfer_bench.mjs, in two places: the stand-in console (the raw
// WebSocket transfers through the relay, with no channel, no sealing and a coarse window) and the
// benchmark's copy of the session window (the engine's own uploads and downloads, and the latency of
// small sealed messages sent while an upload runs). The engine itself is not touched.
'use strict';

(function (global) {
  const MiB = 1048576;
  const PIECE = 262144;
  // The raw transfers' window: far more than loopback needs, so that it never is the limit, and little
  // enough that the relay's queues stay bounded.
  const RAW_ACK_EVERY = 4 * MiB;
  const RAW_WINDOW = 16 * MiB;
  const OP = { data: 1, startDownload: 2, ack: 3, uploadDone: 0x11, downloadData: 0x12 };

  const now = () => global.performance.now();
  const wallMs = () => Date.now();
  const sleep = (ms) => new Promise((r) => global.setTimeout(r, ms));

  async function until(pred, what, ms = 60000) {
    const end = now() + ms;
    while (!pred()) {
      if (now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(5);
    }
  }

  // `size` random bytes, as the file the technician would pick.
  function randomFile(size, name) {
    const parts = [];
    for (let at = 0; at < size; at += 65536) {
      const part = new Uint8Array(Math.min(65536, size - at));
      global.crypto.getRandomValues(part);
      parts.push(part);
    }
    return new global.File(parts, name, { type: 'application/octet-stream' });
  }

  async function sha256(blob) {
    const digest = await global.crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // ---- Raw: the same bytes through the same relay, viewer socket to a bare peer ----

  function rawSession({ relay, accessKey, token, id }) {
    return new Promise((resolve, reject) => {
      const ws = new global.WebSocket(relay + '/viewer');
      ws.binaryType = 'arraybuffer';
      const timer = global.setTimeout(() => reject(new Error('the raw peer was not paired in time')), 15000);
      ws.onopen = () => ws.send(JSON.stringify({ type: 'join', id, accessKey, token }));
      ws.onmessage = (e) => {
        if (typeof e.data !== 'string') return;
        const m = JSON.parse(e.data);
        if (m.type === 'joined') {
          global.clearTimeout(timer);
          ws.onmessage = null;
          resolve(ws);
        } else if (m.type === 'error' || m.type === 'denied') {
          reject(new Error(m.error || m.type));
        }
      };
      ws.onclose = () => reject(new Error('the raw socket closed'));
    });
  }

  async function rawUpload(ws, file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let acked = 0;
    let done = false;
    ws.onmessage = (e) => {
      const b = new Uint8Array(e.data);
      if (b[0] === OP.ack) acked += RAW_ACK_EVERY;
      if (b[0] === OP.uploadDone) done = true;
    };
    const t0 = now();
    for (let at = 0; at < bytes.length; at += PIECE) {
      while (at - acked >= RAW_WINDOW) await new Promise((r) => global.setTimeout(r, 0));
      const piece = bytes.subarray(at, Math.min(bytes.length, at + PIECE));
      const msg = new Uint8Array(1 + piece.length);
      msg[0] = OP.data;
      msg.set(piece, 1);
      ws.send(msg);
    }
    await until(() => done, 'the raw upload');
    return now() - t0;
  }

  async function rawDownload(ws, size) {
    let got = 0;
    let ackedAt = 0;
    const t0 = now();
    const finished = new Promise((resolve) => {
      ws.onmessage = (e) => {
        const b = new Uint8Array(e.data);
        if (b[0] !== OP.downloadData) return;
        got += b.length - 1;
        while (got - ackedAt >= RAW_ACK_EVERY) {
          ackedAt += RAW_ACK_EVERY;
          ws.send(new Uint8Array([OP.ack]));
        }
        if (got >= size) resolve();
      };
    });
    ws.send(new Uint8Array([OP.startDownload]));
    await Promise.race([finished, sleep(120000).then(() => { throw new Error('the raw download did not finish'); })]);
    return now() - t0;
  }

  // ---- The engine, in the session window ----

  // Every event the engine posts passes here on its way to the window.
  const events = [];
  const waiters = [];
  function watchEvents() {
    let handler = global.onNimbEvent;
    global.onNimbEvent = (ev) => {
      events.push(ev);
      for (const w of [...waiters]) if (w.pred(ev)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(ev); }
      if (handler) handler(ev);
    };
  }
  function nextEvent(pred, what, ms = 120000) {
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      waiters.push(w);
      global.setTimeout(() => {
        if (waiters.includes(w)) { waiters.splice(waiters.indexOf(w), 1); reject(new Error(`no ${what}`)); }
      }, ms);
    });
  }

  // Small sealed messages sent every `gap` ms while `busy` runs, each marked with the wall clock at
  // which it left; the benchmark finds when each reached the agent. Key events when the engine sends
  // them (a press and release of Shift on the keyboard sink), else clipboard texts.
  let markerCount = 0;
  async function markers(useKeys, gap, busy) {
    const sent = [];
    let running = true;
    busy.then(() => { running = false; }, () => { running = false; });
    const kbd = global.document.getElementById('kbd');
    while (running) {
      const n = markerCount++;
      if (useKeys) {
        sent.push({ n, at: wallMs() });
        kbd.dispatchEvent(new global.KeyboardEvent('keydown', { code: 'ShiftLeft', key: 'Shift', bubbles: true }));
        kbd.dispatchEvent(new global.KeyboardEvent('keyup', { code: 'ShiftLeft', key: 'Shift', bubbles: true }));
      } else {
        const text = `marca ${n}`;
        sent.push({ n, text, at: wallMs() });
        global.nimbSetClipboard(text);
      }
      await sleep(gap);
    }
    return sent;
  }

  global.runTransferEngine = async function runTransferEngine({ file, downloadPath, useKeys, idleMarkers }) {
    const out = {};
    // Latency with nothing else on the channel but the frames, for comparison.
    let idleDone;
    const idle = new Promise((r) => { idleDone = r; });
    const idleRun = markers(useKeys, 10, idle);
    await sleep(idleMarkers * 10);
    idleDone();
    out.idle = await idleRun;

    const t0 = now();
    const upload = global.nimbSendFile(file);
    out.busy = await markers(useKeys, 5, upload);
    out.uploadOk = await upload;
    out.uploadMs = now() - t0;

    const done = nextEvent((ev) => ev.type === 'download' && (ev.state === 'done' || ev.state === 'failed'), 'end of the download');
    const t1 = now();
    if (!global.nimbDownload(downloadPath)) throw new Error('the download did not start');
    const end = await done;
    out.downloadMs = now() - t1;
    out.downloadOk = end.state === 'done';
    out.downloadName = end.name;
    return out;
  };

  global.runTransferRaw = async function runTransferRaw(ws, file, downloadSize) {
    return { uploadMs: await rawUpload(ws, file), downloadMs: await rawDownload(ws, downloadSize) };
  };

  Object.assign(global, { randomFile, sha256, rawSession, transferBenchWatch: watchEvents });
})(window);
