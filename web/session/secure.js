// The session's secure channel, viewer side: CPace over ristretto255 with the agent (which opens the
// exchange), confirmation tags both ways, then sealed messages in AES-256-GCM with one key and one
// counter per direction. Bytes only: the session engine carries the messages and decides what every
// failure means. Needs NimbRistretto (vendor-ristretto.js) and Web Crypto.
(function (global) {
  'use strict';

  // ---- Constants shared with the agent ----

  // Substituted when the build assembles the served folder; the agent is built with the same 29 bytes.
  const DSI_TEXT = '@TESSARY_CPACE_DSI@';
  const DSI_SIZE = 29;
  const SID_SIZE = 16;
  const POINT_SIZE = 32;
  const TAG_SIZE = 32;
  const L = (1n << 252n) + 27742317777372353535851937790883648493n;
  const MAX_COUNTER = (1n << 64n) - 1n;
  const KIND = Object.freeze({ JSON: 1, FRAME: 2, FILE: 3 });
  const DIR_A2V = 1;
  const DIR_V2A = 2;
  const MIN_SEALED = 8 + 1 + 16;

  const utf8 = new TextEncoder();
  const DSI = utf8.encode(DSI_TEXT);
  const HANDSHAKE = 'handshake inválido';

  const subtle = () => global.crypto.subtle;

  // ---- Bytes ----

  function concat(...parts) {
    let n = 0;
    for (const p of parts) n += p.length;
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function bytesOf(payload) {
    if (payload instanceof Uint8Array) return payload;
    if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
    if (payload === undefined || payload === null) return new Uint8Array(0);
    if (typeof payload === 'string') return utf8.encode(payload);
    // Buffers from another realm (a worker, a test context) fail the instanceof checks above.
    if (Object.prototype.toString.call(payload) === '[object ArrayBuffer]') return new Uint8Array(payload);
    throw new TypeError('payload must be bytes');
  }

  // What we write is padded standard base64; what we read goes through the platform's forgiving
  // decoder (whitespace ignored, padding optional), which throws its own error for anything else.
  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return global.btoa(s);
  }

  function fromBase64(text) {
    if (typeof text !== 'string') throw new TypeError('base64 text expected');
    const s = global.atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  async function sha512(bytes) {
    return new Uint8Array(await subtle().digest('SHA-512', bytes));
  }

  async function sha256(bytes) {
    return new Uint8Array(await subtle().digest('SHA-256', bytes));
  }

  async function hmac(key, data) {
    const k = await subtle().importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await subtle().sign('HMAC', k, data));
  }

  // ---- Group ----

  function Point() {
    return global.NimbRistretto.RistrettoPoint;
  }

  // 64 bytes of the secure random source, read little-endian, reduced modulo ℓ; 0 is drawn again.
  function randomScalar() {
    const wide = new Uint8Array(64);
    for (;;) {
      global.crypto.getRandomValues(wide);
      let n = 0n;
      for (let i = wide.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(wide[i]);
      const s = n % L;
      wide.fill(0);
      if (s !== 0n) return s;
    }
  }

  function fieldsOf(id, password, sid) {
    return concat(DSI, [0], utf8.encode(String(id)), [0], utf8.encode(String(password)), [0], sid);
  }

  async function generator(id, password, sid) {
    const input = fieldsOf(id, password, sid);
    const digest = await sha512(input);
    input.fill(0);
    const G = Point().hashToCurve(digest);
    digest.fill(0);
    return G;
  }

  // ---- The channel's helper thread ----

  // Messages of OFF_THREAD bytes or more (file pieces, frames) are sealed and opened on a helper thread
  // (channel-worker.js): there the platform's copies of a quarter of a MiB, and the one that puts the
  // counter in front of a sealed message, no longer hold up the page's thread, which feeds the socket and
  // takes the technician's keys. Smaller messages, keys and acknowledgements among them, are sealed here,
  // where they take no detour. Without workers everything is done here.
  const OFF_THREAD = 65536;
  const HELPER_URL = '/session/channel-worker.js';
  // Sent buffers kept to be filled again on the page's own thread.
  const SPARE_HERE = 4;

  class Helper {
    constructor(outKey, inKey) {
      this.keys = { out: outKey, in: inKey };
      this.worker = undefined;   // not started yet; null when there is none to be had
      this.jobs = new Map();
      this.nextId = 1;
    }

    // The worker, started on first use (a channel that is never adopted starts none).
    thread() {
      if (this.worker !== undefined) return this.worker;
      this.worker = null;
      if (typeof global.Worker !== 'function') return null;
      try {
        const w = new global.Worker(HELPER_URL);
        w.onmessage = (e) => this.settle(e.data);
        // A helper that fails (it could not load, or broke) fails what it had; later work is done here.
        w.onerror = () => this.stop(new Error('auxiliar do canal falhou'));
        w.postMessage({ op: 'keys', out: this.keys.out, in: this.keys.in, aadOut: DIR_V2A, aadIn: DIR_A2V });
        this.worker = w;
      } catch (e) {
        this.worker = null;
      }
      return this.worker;
    }

    call(message, transfer) {
      const w = this.thread();
      if (!w) return null;
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.jobs.set(id, { resolve, reject });
        try {
          w.postMessage({ ...message, id }, transfer);
        } catch (e) {
          this.jobs.delete(id);
          reject(e);
        }
      });
    }

    settle(reply) {
      const job = reply && this.jobs.get(reply.id);
      if (!job) return;
      this.jobs.delete(reply.id);
      if (reply.error) job.reject(Object.assign(new Error(String(reply.error.message)), { name: String(reply.error.name) }));
      else job.resolve(reply);
    }

    // A sealed message's buffer that came from the helper, back to be filled again.
    spare(buffer) {
      if (!this.worker) return;
      try {
        this.worker.postMessage({ op: 'spare', buffer }, [buffer]);
      } catch (e) { /* not transferable any more: it is simply not reused */ }
    }

    stop(reason) {
      const w = this.worker;
      this.worker = null;
      if (w) w.terminate();
      for (const job of this.jobs.values()) job.reject(reason);
      this.jobs.clear();
    }
  }

  // ---- Channel ----

  function nonceFor(counter) {
    const n = new Uint8Array(12);
    new DataView(n.buffer).setBigUint64(4, counter, false);
    return n;
  }

  class Channel {
    constructor(outKey, inKey) {
      this.out = outKey;
      this.in = inKey;
      this.outCtr = 0n;
      this.inCtr = 0n;
      this.queue = Promise.resolve();
      this.helper = new Helper(outKey, inKey);
      // Buffers of large sealed messages given back by the caller once sent (recycle), by where they
      // are filled again: those sealed here, and those the helper made.
      this.spareHere = [];
      this.fromHelper = new WeakSet();
    }

    static async create(outKey, inKey) {
      const aes = (raw, use) => subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, [use]);
      const [o, i] = await Promise.all([aes(outKey, 'encrypt'), aes(inKey, 'decrypt')]);
      return new Channel(o, i);
    }

    // The counter is taken at the call, before any waiting, and each call completes only after the one
    // before it, so messages complete in call order with consecutive numbers whatever their sizes. The
    // encryption itself starts at the call too, without waiting for the earlier ones: the platform (or
    // the helper thread) works on the next message while this page sends the last. The plaintext is
    // copied at the call, so a caller may reuse its buffer as soon as seal returns.
    seal(kind, payload) {
      let plain;
      try {
        const data = bytesOf(payload);
        plain = new Uint8Array(1 + data.length);
        plain[0] = kind;
        plain.set(data, 1);
      } catch (e) {
        // Refused before a number is taken, so the stream keeps no gap for a caller's mistake.
        return Promise.reject(e);
      }
      return this.sealFramed(plain);
    }

    // Seals a plaintext that already starts with its kind byte, as a file piece is read into its buffer,
    // without copying it again: a copy of a quarter of a MiB costs the page about as much as the
    // encryption itself. The buffer behind the view is the channel's until the call completes (a large
    // one travels to the helper thread and back); `giveBack`, when given, then receives it, ready to be
    // filled again.
    sealFramed(plain, giveBack) {
      let bytes;
      try {
        bytes = bytesOf(plain);
        if (bytes.length < 1) throw new TypeError('the plaintext starts with its kind byte');
      } catch (e) {
        return Promise.reject(e);
      }
      const counter = this.outCtr;
      this.outCtr += 1n;
      let sealing;
      try {
        // A counter past 2^64 − 1 would repeat a nonce under the same key.
        if (counter > MAX_COUNTER) throw new Error('canal esgotado');
        sealing = (bytes.length >= OFF_THREAD && this.helper.call(
          { op: 'seal', counter, plain: bytes.buffer, offset: bytes.byteOffset, length: bytes.length }, [bytes.buffer]))
          || this.sealHere(counter, bytes);
      } catch (e) {
        sealing = Promise.reject(e);
      }
      // Its failure is this call's, reported in turn below; it is not left unhandled meanwhile.
      sealing.catch(() => {});
      const job = this.queue.then(() => sealing).then((done) => {
        if (giveBack) giveBack(done.plain || bytes.buffer);
        if (done.sealed instanceof Uint8Array) return done.sealed;
        this.fromHelper.add(done.sealed);
        return new Uint8Array(done.sealed);
      });
      // A failed job fails only its own call; the next one still completes in its turn.
      this.queue = job.then(() => undefined, () => undefined);
      return job;
    }

    async sealHere(counter, bytes) {
      const sealed = await subtle().encrypt(
        { name: 'AES-GCM', iv: nonceFor(counter), additionalData: new Uint8Array([DIR_V2A]), tagLength: 128 },
        this.out, bytes);
      const size = 8 + sealed.byteLength;
      const reuse = size >= OFF_THREAD ? this.spareHere.findIndex((b) => b.byteLength === size) : -1;
      const out = reuse >= 0 ? new Uint8Array(this.spareHere.splice(reuse, 1)[0]) : new Uint8Array(size);
      new DataView(out.buffer).setBigUint64(0, counter, false);
      out.set(new Uint8Array(sealed), 8);
      return { sealed: out };
    }

    // The length and counter checks and the counter's increase happen synchronously at the call, before
    // the first wait: a message that then fails authentication has still used up its number. So the next
    // message may be opened before the last one has completed, as long as the calls come in arrival
    // order; the caller takes the results in that order.
    //
    // A large message that fills its buffer exactly (as a socket delivers it) is opened on the helper
    // thread, and its buffer goes there with it: the caller no longer reads it.
    async open(buf) {
      const bytes = bytesOf(buf);
      if (bytes.length < MIN_SEALED) throw new Error('mensagem inválida');
      const counter = new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, false);
      if (counter !== this.inCtr) throw new Error('mensagem fora de ordem');
      this.inCtr += 1n;
      const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
      const away = bytes.length >= OFF_THREAD && whole && this.helper.call(
        { op: 'open', counter, sealed: bytes.buffer, offset: 0, length: bytes.length }, [bytes.buffer]);
      const plain = away ? (await away).plain : await subtle().decrypt(
        { name: 'AES-GCM', iv: nonceFor(counter), additionalData: new Uint8Array([DIR_A2V]), tagLength: 128 },
        this.in, bytes.subarray(8));
      return { kind: new Uint8Array(plain, 0, 1)[0], data: new Uint8Array(plain, 1) };
    }

    // The caller has sent a large sealed message (a socket copies what it is given) and needs its bytes
    // no more: its buffer is filled again for a later one of the same size, rather than fresh memory
    // that the system must first hand over page by page.
    recycle(sealed) {
      const buffer = sealed && sealed.buffer;
      if (!buffer || buffer.byteLength < OFF_THREAD || sealed.byteLength !== buffer.byteLength) return;
      if (this.fromHelper.has(buffer)) {
        this.fromHelper.delete(buffer);
        this.helper.spare(buffer);
      } else if (this.spareHere.length < SPARE_HERE) {
        this.spareHere.push(buffer);
      }
    }

    // The session is over: the helper thread ends, and what it still had fails.
    close() {
      this.helper.stop(new Error('canal encerrado'));
    }
  }

  // ---- Exchange ----

  // Accumulates the differences over all 32 bytes, so the time taken says nothing about where the
  // received tag first differs.
  function sameTag(a, b) {
    let acc = 0;
    for (let i = 0; i < TAG_SIZE; i++) acc |= a[i] ^ b[i];
    return acc === 0;
  }

  async function respond(id, password, sidB64, agentYB64) {
    if (DSI.length !== DSI_SIZE) throw new Error('rótulo da troca de chaves ausente: sirva a pasta montada pelo build');
    const sid = fromBase64(sidB64);
    const ya = fromBase64(agentYB64);
    if (sid.length !== SID_SIZE || ya.length !== POINT_SIZE) throw new Error(HANDSHAKE);
    const P = Point();
    let Ya;
    try {
      Ya = P.fromBytes(ya);
    } catch (e) {
      throw new Error(HANDSHAKE);
    }
    if (Ya.equals(P.ZERO)) throw new Error(HANDSHAKE);

    const s = randomScalar();
    const G = await generator(id, password, sid);
    const yv = G.multiply(s).toBytes();
    const K = Ya.multiply(s);
    if (K.equals(P.ZERO)) throw new Error(HANDSHAKE);

    const transcript = concat(DSI, sid, ya, yv);
    const iskInput = concat(utf8.encode('ISK'), transcript, K.toBytes());
    const isk = await sha512(iskInput);
    iskInput.fill(0);
    const key = (label) => sha256(concat(isk, utf8.encode(label)));
    const [a2v, v2a, confirmA, confirmV] = await Promise.all(
      [key('a2v'), key('v2a'), key('confirm-a'), key('confirm-v')]);
    isk.fill(0);
    const [expectedAgent, viewerTag] = await Promise.all([hmac(confirmA, transcript), hmac(confirmV, transcript)]);
    confirmA.fill(0);
    confirmV.fill(0);
    const channel = await Channel.create(v2a, a2v);
    a2v.fill(0);
    v2a.fill(0);

    function checkAgent(tagB64) {
      let tag;
      try {
        tag = fromBase64(tagB64);
      } catch (e) {
        return false;
      }
      if (tag.length !== TAG_SIZE) return false;
      return sameTag(tag, expectedAgent);
    }

    return { y: toBase64(yv), confirm: toBase64(viewerTag), checkAgent, channel };
  }

  global.NimbSecure = Object.freeze({ respond, KIND });
})(globalThis);
