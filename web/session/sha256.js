/*
 * SHA-256 of a file, for the event log: Web Crypto for a file that fits in memory at once, and for a
 * larger one an incremental SHA-256 (FIPS 180-4) fed piece by piece, since Web Crypto digests only
 * whole buffers and a file of gigabytes must not be read whole into the page.
 *
 *   Sha256.create()        → { update(bytes), digest() → Uint8Array(32) }
 *   Sha256.ofBlob(blob)    → promise of the lowercase hexadecimal digest
 *   Sha256.ofBlobAside(blob) → the same, worked out on a thread of its own (this file run as a worker),
 *                          so that a file of gigabytes hashed during its upload never holds up the
 *                          technician's keys; here when no worker can be had
 *   Sha256.hex(bytes)
 *
 * Classic script (also read by the unit tests outside a page): its one global is Sha256. Run as a
 * worker, it answers { id, blob } with { id, hex } or { id, error }.
 */
'use strict';

(function (global) {
  // Files up to this size are digested by Web Crypto in one call; larger ones in pieces of PIECE.
  const WHOLE_LIMIT = 64 * 1048576;
  const PIECE = 4 * 1048576;

  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  function create() {
    const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const w = new Uint32Array(64);
    const block = new Uint8Array(64);
    let filled = 0;      // bytes waiting in block
    let length = 0;      // bytes hashed in all, as a double: exact up to 2^53
    let finished = false;

    function compress(bytes, at) {
      for (let i = 0; i < 16; i++) {
        const j = at + i * 4;
        w[i] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let i = 16; i < 64; i++) {
        const a = w[i - 15];
        const b = w[i - 2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let [a, b, c, d, e, f, g, k] = h;
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    }

    function update(bytes) {
      if (finished) throw new Error('digest already taken');
      const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      length += data.length;
      let i = 0;
      if (filled) {
        const take = Math.min(64 - filled, data.length);
        block.set(data.subarray(0, take), filled);
        filled += take;
        i = take;
        if (filled < 64) return this;
        compress(block, 0);
        filled = 0;
      }
      for (; i + 64 <= data.length; i += 64) compress(data, i);
      if (i < data.length) {
        block.set(data.subarray(i), 0);
        filled = data.length - i;
      }
      return this;
    }

    function digest() {
      if (finished) throw new Error('digest already taken');
      finished = true;
      const bits = length * 8;
      block[filled++] = 0x80;
      if (filled > 56) {
        block.fill(0, filled);
        compress(block, 0);
        filled = 0;
      }
      block.fill(0, filled, 56);
      const high = Math.floor(bits / 0x100000000);
      const low = bits >>> 0;
      block[56] = high >>> 24; block[57] = high >>> 16; block[58] = high >>> 8; block[59] = high;
      block[60] = low >>> 24; block[61] = low >>> 16; block[62] = low >>> 8; block[63] = low;
      compress(block, 0);
      const out = new Uint8Array(32);
      for (let i = 0; i < 8; i++) {
        out[i * 4] = h[i] >>> 24; out[i * 4 + 1] = h[i] >>> 16; out[i * 4 + 2] = h[i] >>> 8; out[i * 4 + 3] = h[i];
      }
      return out;
    }

    return { update, digest };
  }

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

  async function ofBlob(blob) {
    const subtle = global.crypto && global.crypto.subtle;
    if (subtle && blob.size <= WHOLE_LIMIT) {
      return hex(new Uint8Array(await subtle.digest('SHA-256', await blob.arrayBuffer())));
    }
    const hash = create();
    for (let at = 0; at < blob.size; at += PIECE) {
      hash.update(new Uint8Array(await blob.slice(at, at + PIECE).arrayBuffer()));
    }
    return hex(hash.digest());
  }

  // ---- On a thread of its own ----

  const SELF_URL = '/session/sha256.js';
  let aside;            // the worker; undefined until first asked, null when there is none
  let nextId = 1;
  const waiting = new Map();

  function thread() {
    if (aside !== undefined) return aside;
    aside = null;
    if (typeof global.Worker !== 'function') return null;
    try {
      const w = new global.Worker(SELF_URL);
      w.onmessage = (e) => {
        const job = waiting.get(e.data && e.data.id);
        if (!job) return;
        waiting.delete(e.data.id);
        if (typeof e.data.hex === 'string') job.resolve(e.data.hex);
        else job.retry();
      };
      // A worker that cannot load or breaks leaves its digests, and later ones, to this thread.
      w.onerror = () => {
        aside = null;
        w.terminate();
        for (const job of waiting.values()) job.retry();
        waiting.clear();
      };
      aside = w;
    } catch (e) {
      aside = null;
    }
    return aside;
  }

  function ofBlobAside(blob) {
    const w = thread();
    if (!w) return ofBlob(blob);
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const retry = () => ofBlob(blob).then(resolve, reject);
      waiting.set(id, { resolve, retry });
      try {
        w.postMessage({ id, blob });
      } catch (e) {
        waiting.delete(id);
        retry();
      }
    });
  }

  const inWorker = typeof global.WorkerGlobalScope !== 'undefined' && global instanceof global.WorkerGlobalScope;
  if (inWorker) {
    global.onmessage = (e) => {
      const { id, blob } = e.data || {};
      ofBlob(blob).then((h) => global.postMessage({ id, hex: h }), (err) => global.postMessage({ id, error: String(err) }));
    };
  }

  global.Sha256 = Object.freeze({ create, ofBlob, ofBlobAside, hex, WHOLE_LIMIT });
})(typeof window !== 'undefined' ? window : globalThis);
