'use strict';
// The page's AES-GCM (Web Crypto, called with the parameters the secure channel uses: 96-bit nonce,
// additional data, 128-bit tag) against the Wycheproof vectors with 256-bit keys.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { repo } = require('../lib/secure-env.js');

const file = path.join(repo, 'test', 'data', 'wycheproof', 'aes_gcm_test.json');

test('Web Crypto AES-256-GCM passes the Wycheproof vectors', async () => {
  const { subtle } = globalThis.crypto;
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  const hex = (h) => Buffer.from(h, 'hex');
  let valid = 0;
  let invalid = 0;
  for (const group of doc.testGroups) {
    if (group.keySize !== 256 || group.ivSize !== 96 || group.tagSize !== 128) continue;
    for (const t of group.tests) {
      const label = `tcId ${t.tcId}`;
      const params = { name: 'AES-GCM', iv: hex(t.iv), additionalData: hex(t.aad), tagLength: 128 };
      const key = await subtle.importKey('raw', hex(t.key), { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
      const sealed = Buffer.concat([hex(t.ct), hex(t.tag)]);
      if (t.result === 'invalid') {
        invalid++;
        await assert.rejects(subtle.decrypt(params, key, sealed), { name: 'OperationError' }, label);
        continue;
      }
      valid++;
      assert.equal(Buffer.from(await subtle.decrypt(params, key, sealed)).toString('hex'), t.msg, label);
      assert.equal(Buffer.from(await subtle.encrypt(params, key, hex(t.msg))).toString('hex'), t.ct + t.tag, label);
    }
  }
  assert.ok(valid > 0 && invalid > 0);
});
