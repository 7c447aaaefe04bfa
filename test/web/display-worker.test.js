'use strict';
// The remote screen's decoder (web/session/display-worker.js) in a Node `vm` context of its own, with
// stand-ins for the browser's two decoders: createImageBitmap, which decodes a picture whole, and
// ImageDecoder, which decodes a JPEG at the largest eighth of its size that does not exceed the size
// asked for (as Chromium's does). The "JPEG" bytes here are a text that names the picture's size, so that
// the stand-ins know what they decode; anything else fails to decode in both.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const FILE = path.join(__dirname, '..', '..', 'web', 'session', 'display-worker.js');
const SOURCE = new vm.Script(fs.readFileSync(FILE, 'utf8'), { filename: FILE });

const sizeOf = (text) => {
  const m = /^jpeg (\d+)x(\d+)$/.exec(text);
  if (!m) throw new Error('EncodingError: not a picture');
  return { width: Number(m[1]), height: Number(m[2]) };
};

// A decoder worker and everything it did: replies, the ImageDecoders it made, what it closed.
function worker({ imageDecoder = true, eighthsFor = null } = {}) {
  const w = { replies: [], decoders: [], closed: [] };
  const ctx = {
    Blob,
    postMessage: (m, transfer) => w.replies.push({ m, transferred: (transfer || []).includes(m.bitmap) }),
    async createImageBitmap(source) {
      if (source instanceof Blob) {
        const size = sizeOf(Buffer.from(await source.arrayBuffer()).toString());
        return { ...size, from: 'whole' };
      }
      return { width: source.displayWidth, height: source.displayHeight, from: 'fraction' };
    },
  };
  if (imageDecoder) {
    ctx.ImageDecoder = class {
      constructor(init) {
        this.init = init;
        w.decoders.push({ desired: [init.desiredWidth, init.desiredHeight] });
      }
      async decode() {
        const full = sizeOf(Buffer.from(this.init.data).toString());
        // The largest eighth whose size fits in the desired one (or another rule, for a browser that differs).
        let e = 8;
        while (e > 1 && (Math.ceil(full.width * e / 8) > this.init.desiredWidth || Math.ceil(full.height * e / 8) > this.init.desiredHeight)) e -= 1;
        if (eighthsFor) e = eighthsFor(e);
        const image = { displayWidth: Math.ceil(full.width * e / 8), displayHeight: Math.ceil(full.height * e / 8), close: () => w.closed.push('frame') };
        return { image, complete: true };
      }
      close() { w.closed.push('decoder'); }
    };
  }
  ctx.self = ctx;
  vm.createContext(ctx);
  SOURCE.runInContext(ctx);
  // Gives a frame as display.js does: its bytes in a buffer of their own, past one byte that is not theirs.
  w.give = async (seq, text, { screen = sizeOf('jpeg 1x1'), shown = { width: 0, height: 0 } } = {}) => {
    const buffer = new ArrayBuffer(text.length + 1);
    Buffer.from(buffer).write(text, 1);
    ctx.onmessage({ data: { seq, buffer, offset: 1, length: text.length, width: screen.width, height: screen.height, shownWidth: shown.width, shownHeight: shown.height } });
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  return w;
}

const reply = (r) => (r.m.failed ? [r.m.seq, 'failed'] : [r.m.seq, `${r.m.bitmap.width}x${r.m.bitmap.height}`, r.m.bitmap.from, `of ${r.m.width}x${r.m.height}`, r.transferred]);

test('the fraction decoded: the smallest of a half, a quarter and an eighth that covers the size shown, else the whole picture', async () => {
  const uhd = { width: 3840, height: 2160 };
  const cases = [
    // [screen, size shown, what comes back, the size ImageDecoder was asked for]
    [uhd, { width: 1205, height: 678 }, '1920x1080 fraction', [1920, 1080]],
    [uhd, { width: 960, height: 540 }, '960x540 fraction', [960, 540]],
    [uhd, { width: 961, height: 300 }, '1920x1080 fraction', [1920, 1080]],
    [uhd, { width: 400, height: 225 }, '480x270 fraction', [480, 270]],
    [uhd, { width: 2000, height: 1125 }, '3840x2160 whole', undefined],
    [uhd, { width: 0, height: 0 }, '3840x2160 whole', undefined],
    [{ width: 1920, height: 1080 }, { width: 1205, height: 678 }, '1920x1080 whole', undefined],
    [{ width: 1366, height: 768 }, { width: 683, height: 384 }, '683x384 fraction', [683, 384]],
  ];
  const got = [];
  for (const [screen, shown] of cases) {
    const w = worker();
    await w.give(1, `jpeg ${screen.width}x${screen.height}`, { screen, shown });
    const [, size, from] = reply(w.replies[0]);
    got.push([screen, shown, `${size} ${from}`, w.decoders.length ? w.decoders[0].desired : undefined]);
  }
  assert.deepEqual(got, cases);
});

test('a picture decoded at a fraction comes with the screen\'s size and is handed over; the frame and the decoder are closed', async () => {
  const w = worker();
  const screen = { width: 3840, height: 2160 };
  await w.give(7, 'jpeg 3840x2160', { screen, shown: { width: 1205, height: 678 } });
  await w.give(8, 'jpeg 1280x720', { screen: { width: 1280, height: 720 } });
  assert.deepEqual({ replies: w.replies.map(reply), closed: w.closed }, {
    replies: [[7, '1920x1080', 'fraction', 'of 3840x2160', true], [8, '1280x720', 'whole', 'of 1280x720', true]],
    closed: ['decoder', 'frame'],
  });
});

test('a browser whose ImageDecoder does not give the fraction asked for: that frame and the next ones are decoded whole', async () => {
  const w = worker({ eighthsFor: (e) => e - 1 });
  const screen = { width: 3840, height: 2160 };
  for (const seq of [1, 2, 3]) await w.give(seq, 'jpeg 3840x2160', { screen, shown: { width: 1205, height: 678 } });
  assert.deepEqual({ replies: w.replies.map(reply), decoders: w.decoders.length, closed: w.closed }, {
    replies: [1, 2, 3].map((seq) => [seq, '3840x2160', 'whole', 'of 3840x2160', true]),
    decoders: 1,
    closed: ['decoder', 'frame'],
  });
});

test('without ImageDecoder every picture is decoded whole; bytes that are no picture fail; a message without seq is ignored', async () => {
  const w = worker({ imageDecoder: false });
  const screen = { width: 3840, height: 2160 };
  await w.give(1, 'jpeg 3840x2160', { screen, shown: { width: 1205, height: 678 } });
  await w.give(2, 'this is not a JPEG image', { screen, shown: { width: 1205, height: 678 } });
  await w.give('3', 'jpeg 3840x2160', { screen });
  const scaled = worker();
  await scaled.give(4, 'this is not a JPEG image', { screen, shown: { width: 1205, height: 678 } });
  assert.deepEqual([...w.replies.map(reply), ...scaled.replies.map(reply)], [
    [1, '3840x2160', 'whole', 'of 3840x2160', true],
    [2, 'failed'],
    [4, 'failed'],
  ]);
});
