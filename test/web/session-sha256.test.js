// The incremental SHA-256 of the event log (web/session/sha256.js) against Web Crypto on the same bytes,
// fed in pieces cut at every place that matters to the padding and the 64-byte blocks.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');
const { webcrypto } = require('node:crypto');

function load() {
  const ctx = { crypto: webcrypto };
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'session', 'sha256.js'), 'utf8'), ctx);
  return ctx.Sha256;
}
const Sha256 = load();
const webDigest = async (bytes) => Buffer.from(await webcrypto.subtle.digest('SHA-256', bytes)).toString('hex');

// Deterministic bytes of any length.
function bytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24; }
  return out;
}

test('whole inputs around the padding and block boundaries equal Web Crypto', async () => {
  for (const n of [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536 + 7]) {
    const b = bytes(n, n + 1);
    assert.equal(Sha256.hex(Sha256.create().update(b).digest()), await webDigest(b), `${n} bytes`);
  }
});

test('the same bytes in pieces of every cut give the same digest', async () => {
  const b = bytes(300, 7);
  const want = await webDigest(b);
  for (const piece of [1, 2, 7, 63, 64, 65, 100, 299]) {
    const h = Sha256.create();
    for (let at = 0; at < b.length; at += piece) h.update(b.subarray(at, at + piece));
    assert.equal(Sha256.hex(h.digest()), want, `pieces of ${piece}`);
  }
  // Two cuts anywhere, empty pieces among them.
  for (let i = 0; i <= b.length; i += 37) {
    for (let j = i; j <= b.length; j += 53) {
      const h = Sha256.create().update(b.subarray(0, i)).update(b.subarray(i, j)).update(b.subarray(j));
      assert.equal(Sha256.hex(h.digest()), want, `cut at ${i} and ${j}`);
    }
  }
});

test('a blob larger than the whole-file limit is read in pieces and still matches', async () => {
  const n = Sha256.WHOLE_LIMIT + 4097;
  const b = bytes(n, 3);
  const blob = new Blob([b]);
  assert.equal(await Sha256.ofBlob(blob), await webDigest(b));
  assert.equal(await Sha256.ofBlob(new Blob([bytes(10, 9)])), await webDigest(bytes(10, 9)));
});

test('a digest is taken once', () => {
  const h = Sha256.create().update(bytes(5));
  h.digest();
  assert.throws(() => h.digest());
  assert.throws(() => h.update(bytes(1)));
});
