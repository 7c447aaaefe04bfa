/*
 * The secure channel's helper thread (started by secure.js): seals and opens the channel's large
 * messages, file pieces and frames, off the page's thread. Every copy of a quarter of a MiB costs the
 * page about as much as the encryption itself, and the page's thread is also the one that feeds the
 * socket and takes the technician's keys; here the platform's own copies, and the one that puts the
 * counter in front of a sealed message, happen on a thread of their own.
 *
 * It holds the channel's two AES-GCM keys as the page imported them (not extractable) and knows
 * nothing else of the session: the page gives each message its counter, in the channel's order, and
 * takes the results in that order. Buffers come in and go back transferred, never copied.
 *
 *   page → helper   { op: 'keys', out, in, aadOut, aadIn }       once, before anything else
 *                   { op: 'seal', id, counter, plain, offset, length }
 *                   { op: 'open', id, counter, sealed, offset, length }
 *                   { op: 'spare', buffer }   a sealed message's buffer the page has sent, to fill again
 *   helper → page   { id, sealed, plain }   the sealed message, and the plaintext's buffer back
 *                   { id, plain, offset }   the opened plaintext: its kind byte at offset
 *                   { id, error: { name, message } }
 */
'use strict';

(function (self) {
  let keys = null;
  // Buffers of sealed messages the page has sent, by size, to be filled again: a new one of a quarter of
  // a MiB is fresh memory that the system must first hand over page by page.
  const SPARE_MOST = 4;
  const spare = new Map();

  function bufferOf(size) {
    const list = spare.get(size);
    return (list && list.pop()) || new ArrayBuffer(size);
  }

  function nonceFor(counter) {
    const n = new Uint8Array(12);
    new DataView(n.buffer).setBigUint64(4, counter, false);
    return n;
  }

  async function seal(m) {
    const sealed = await self.crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonceFor(m.counter), additionalData: keys.aadOut, tagLength: 128 },
      keys.out, new Uint8Array(m.plain, m.offset, m.length));
    const out = new Uint8Array(bufferOf(8 + sealed.byteLength));
    new DataView(out.buffer).setBigUint64(0, m.counter, false);
    out.set(new Uint8Array(sealed), 8);
    self.postMessage({ id: m.id, sealed: out.buffer, plain: m.plain }, [out.buffer, m.plain]);
  }

  async function open(m) {
    const plain = await self.crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonceFor(m.counter), additionalData: keys.aadIn, tagLength: 128 },
      keys.in, new Uint8Array(m.sealed, m.offset + 8, m.length - 8));
    self.postMessage({ id: m.id, plain, offset: 0 }, [plain]);
  }

  self.onmessage = (e) => {
    const m = e.data;
    if (m.op === 'keys') {
      keys = { out: m.out, in: m.in, aadOut: new Uint8Array([m.aadOut]), aadIn: new Uint8Array([m.aadIn]) };
      return;
    }
    if (m.op === 'spare') {
      const list = spare.get(m.buffer.byteLength) || [];
      if (list.length < SPARE_MOST) list.push(m.buffer);
      spare.set(m.buffer.byteLength, list);
      return;
    }
    const job = !keys ? Promise.reject(new Error('no keys')) : m.op === 'seal' ? seal(m) : m.op === 'open' ? open(m)
      : Promise.reject(new Error('unknown operation'));
    job.catch((err) => {
      self.postMessage({ id: m.id, error: { name: String(err && err.name || 'Error'), message: String(err && err.message || err) } });
    });
  };
})(self);
