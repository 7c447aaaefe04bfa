// Measures the session window's secure channel where it runs: handshake (respond), seal and open
// throughput for frame-sized and file-piece-sized payloads, and the platform's raw AES-256-GCM for the
// same sizes in the same run, so that the channel's own cost shows as a ratio. A classic script, loaded
// after vendor-ristretto.js and secure.js, both in Chromium and in Node.
(function (global) {
  'use strict';
  const subtle = () => global.crypto.subtle;
  const utf8 = new TextEncoder();
  const now = () => (global.performance ? global.performance.now() : Date.now());
  const L = (1n << 252n) + 27742317777372353535851937790883648493n;

  async function sha(name, ...parts) {
    let n = 0;
    for (const p of parts) n += p.length;
    const all = new Uint8Array(n);
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    return new Uint8Array(await subtle().digest(name, all));
  }

  function randomScalar() {
    const b = new Uint8Array(64);
    global.crypto.getRandomValues(b);
    let n = 0n;
    for (let i = 63; i >= 0; i--) n = (n << 8n) | BigInt(b[i]);
    return n % L || 1n;
  }

  // The agent's half of an exchange, enough to produce its opening and, afterwards, its "a2v" key.
  async function agentOpening(dsi, id, pw) {
    const P = global.NimbRistretto.RistrettoPoint;
    const sid = global.crypto.getRandomValues(new Uint8Array(16));
    const z = new Uint8Array([0]);
    const G = P.hashToCurve(await sha('SHA-512', dsi, z, utf8.encode(id), z, utf8.encode(pw), z, sid));
    const a = randomScalar();
    const ya = G.multiply(a).toBytes();
    const b64 = (u) => global.btoa(String.fromCharCode(...u));
    return {
      sid: b64(sid),
      pub: b64(ya),
      async a2v(yvB64) {
        const yv = Uint8Array.from(global.atob(yvB64), (c) => c.charCodeAt(0));
        const K = P.fromBytes(yv).multiply(a).toBytes();
        const isk = await sha('SHA-512', utf8.encode('ISK'), dsi, sid, ya, yv, K);
        return sha('SHA-256', isk, utf8.encode('a2v'));
      },
    };
  }

  function nonce(counter) {
    const n = new Uint8Array(12);
    new DataView(n.buffer).setBigUint64(4, BigInt(counter), false);
    return n;
  }

  // Runs fn repeatedly for about `ms` (at least `min` times); returns {count, ms}.
  async function timed(ms, min, fn) {
    let count = 0;
    const start = now();
    while (count < min || now() - start < ms) {
      await fn(count);
      count++;
    }
    return { count, ms: now() - start };
  }

  async function runSecureBench({ dsi, smoke = false } = {}) {
    const S = global.NimbSecure;
    const dsiBytes = utf8.encode(dsi);
    const id = '123456789012', pw = '12345678';
    const spanMs = smoke ? 150 : 1500;
    const results = { handshake: null, rows: [] };

    // Handshake: respond() alone; the agent's openings are made beforehand.
    const rounds = smoke ? 3 : 40;
    const openings = [];
    for (let i = 0; i < rounds + 2; i++) openings.push(await agentOpening(dsiBytes, id, pw));
    for (let i = 0; i < 2; i++) await S.respond(id, pw, openings[i].sid, openings[i].pub);
    const times = [];
    for (let i = 2; i < openings.length; i++) {
      const t0 = now();
      await S.respond(id, pw, openings[i].sid, openings[i].pub);
      times.push(now() - t0);
    }
    times.sort((x, y) => x - y);
    results.handshake = { median: times[times.length >> 1], mean: times.reduce((x, y) => x + y, 0) / times.length, rounds };

    // Measures fn (one call, resolving when done) `depth` calls at a time for about `ms`.
    async function pipelined(ms, depth, fn) {
      let count = 0;
      let inFlight = 0;
      const start = now();
      await new Promise((resolve) => {
        const launch = () => {
          while (inFlight < depth && now() - start < ms) {
            inFlight += 1;
            fn().then(() => {
              inFlight -= 1;
              count += 1;
              if (now() - start >= ms && inFlight === 0) resolve();
              else launch();
            });
          }
        };
        launch();
      });
      return { count, ms: now() - start };
    }

    // A channel of its own exchange, with the agent's key to make messages for open(). With `helper`
    // false it never uses the helper thread: the choice is made at its first large message, while the
    // page has no workers.
    async function channelOf(helper) {
      const opening = await agentOpening(dsiBytes, id, pw);
      const res = await S.respond(id, pw, opening.sid, opening.pub);
      const a2v = await subtle().importKey('raw', await opening.a2v(res.y), { name: 'AES-GCM' }, false, ['encrypt']);
      const ch = res.channel;
      const saved = global.Worker;
      if (!helper) global.Worker = undefined;
      try {
        await ch.seal(S.KIND.FILE, new Uint8Array(OFF_THREAD));
      } finally {
        global.Worker = saved;
      }
      let counter = 0;
      // Messages sealed ahead for open(), each in a buffer of its own as a socket delivers them.
      async function sealedForOpen(plain, n) {
        const batch = [];
        for (let i = 0; i < n; i++, counter++) {
          const body = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv: nonce(counter), additionalData: new Uint8Array([1]), tagLength: 128 }, a2v, plain));
          const msg = new Uint8Array(8 + body.length);
          new DataView(msg.buffer).setBigUint64(0, BigInt(counter), false);
          msg.set(body, 8);
          batch.push(msg);
        }
        return batch;
      }
      return { ch, sealedForOpen };
    }
    const OFF_THREAD = 65536;
    const hasWorkers = typeof global.Worker === 'function';

    for (const size of [150000, 262144]) {
      const payload = global.crypto.getRandomValues(new Uint8Array(Math.min(size, 65536)));
      const data = new Uint8Array(size);
      for (let at = 0; at < size; at += payload.length) data.set(payload.subarray(0, Math.min(payload.length, size - at)), at);
      const mbps = (r) => (r.count * size) / (r.ms / 1000) / 1e6;
      const plain = new Uint8Array(1 + size);
      plain[0] = S.KIND.FILE;
      plain.set(data, 1);
      const here = await channelOf(false);
      const away = hasWorkers ? await channelOf(true) : null;

      // The platform's AES-GCM on the same bytes, without the channel around it; its decryptions take
      // messages of their own too, as the channel's opens do.
      const key = await subtle().importKey('raw', global.crypto.getRandomValues(new Uint8Array(32)), { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
      const iv = new Uint8Array(12);
      const aad = new Uint8Array([2]);
      const rawSealed = [];
      for (let i = 0; i < 8; i++) rawSealed.push(await subtle().encrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, key, plain));

      // Opens the next `n` messages of a batch made ahead (not timed), one call at a time or `depth` at
      // a time, as the engine starts each opening as its message arrives.
      async function opens(c, depth, sliceMs) {
        const total = { count: 0, ms: 0 };
        while (total.count < 3 || total.ms < sliceMs) {
          const batch = await c.sealedForOpen(plain, 8);
          const t0 = now();
          const pending = [];
          for (const m of batch) {
            pending.push(c.ch.open(m));
            if (pending.length >= depth) await pending.shift();
          }
          await Promise.all(pending);
          total.count += batch.length;
          total.ms += now() - t0;
        }
        return total;
      }

      // The measurements take turns in short slices, so that a busy machine's slow moments fall on all
      // of them alike and the ratios stay meaningful.
      const slices = smoke ? 1 : 8;
      const sliceMs = spanMs / slices;
      const rows = {
        seal: { count: 0, ms: 0 }, sealFramed: { count: 0, ms: 0 }, rawEnc: { count: 0, ms: 0 },
        open: { count: 0, ms: 0 }, rawDec: { count: 0, ms: 0 },
        helperSeal1: { count: 0, ms: 0 }, helperSeal2: { count: 0, ms: 0 }, rawEnc2: { count: 0, ms: 0 },
        helperOpen: { count: 0, ms: 0 }, pageOpen4: { count: 0, ms: 0 }, rawDec4: { count: 0, ms: 0 },
      };
      const add = (into, r) => { into.count += r.count; into.ms += r.ms; };
      const encRaw = () => subtle().encrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, key, plain);
      let d = 0;
      const decRaw = () => subtle().decrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, key, rawSealed[d++ % rawSealed.length]);
      // The engine hands each piece's buffer back to be filled again; so does this.
      const spare = [];
      const framedPiece = () => {
        const b = spare.pop() || new ArrayBuffer(1 + size);
        const v = new Uint8Array(b);
        v.set(plain);
        return v;
      };
      const giveBack = (b) => { if (b.byteLength === 1 + size) spare.push(b); };
      for (let i = 0; i < slices; i++) {
        // One call at a time, all on the page's thread.
        add(rows.seal, await timed(sliceMs, 3, () => here.ch.seal(S.KIND.FILE, data)));
        add(rows.sealFramed, await timed(sliceMs, 3, () => here.ch.sealFramed(plain).then((m) => here.ch.recycle(m))));
        add(rows.rawEnc, await timed(sliceMs, 3, encRaw));
        add(rows.open, await opens(here, 1, sliceMs));
        add(rows.rawDec, await timed(sliceMs, 3, decRaw));
        // The engine's way: pieces on the helper thread, one (or two) at a time, each read into a
        // buffer of its own first, the buffers going round as the engine's do (a piece's back to the
        // reader, a sealed one's back to the channel once sent); messages opened as they arrive.
        if (away) {
          const piece = () => away.ch.sealFramed(framedPiece(), giveBack).then((m) => away.ch.recycle(m));
          add(rows.helperSeal1, await pipelined(sliceMs, 1, piece));
          add(rows.helperSeal2, await pipelined(sliceMs, 2, piece));
          add(rows.rawEnc2, await pipelined(sliceMs, 2, encRaw));
          add(rows.helperOpen, await opens(away, 4, sliceMs));
          add(rows.pageOpen4, await opens(here, 4, sliceMs));
          add(rows.rawDec4, await pipelined(sliceMs, 4, decRaw));
        }
      }
      const row = { size };
      for (const [k, v] of Object.entries(rows)) row[k] = v.count ? mbps(v) : NaN;
      results.rows.push(row);
    }
    return results;
  }

  global.runSecureBench = runSecureBench;
})(globalThis);
