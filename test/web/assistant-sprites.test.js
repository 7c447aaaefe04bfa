'use strict';
// The assistant's tab sprites in the web folder: one strip of 96 × 96 frames per tab, at the frame counts
// the panel plays (web/session/assistant.js), white line art with smooth edges on a transparent ground,
// the first and the last frame alike; and the committed strips are what scripts/make-sprites.mjs draws, so
// that the art can be changed there and rebuilt.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { readPng } = require('../lib/png.js');

const ROOT = path.join(__dirname, '..', '..');
const MENU = path.join(ROOT, 'web', 'session', 'menu');
const FRAME = 96;
const STRIPS = { Chat: 65, Search: 51, Ideas: 65, Goals: 65 };

const strip = (name) => readPng(fs.readFileSync(path.join(MENU, name + '.png')));

// One frame's pixels as RGBA rows.
function frame(png, f) {
  const out = Buffer.alloc(FRAME * FRAME * 4);
  for (let y = 0; y < FRAME; y++) png.rgba.copy(out, y * FRAME * 4, (y * png.width + f * FRAME) * 4, (y * png.width + (f + 1) * FRAME) * 4);
  return out;
}

test('each strip has its size, frames of white line art on a transparent ground, and rests on the same pose at both ends', () => {
  // The panel plays as many frames as its table says; the strips must hold exactly those.
  const script = fs.readFileSync(path.join(ROOT, 'web', 'session', 'assistant.js'), 'utf8');
  for (const [name, frames] of Object.entries(STRIPS)) {
    assert.match(script, new RegExp(`key: '${name}',[^}]*frames: ${frames}\\b`), `the panel plays ${frames} frames of ${name}`);
    const png = strip(name);
    assert.deepEqual([png.width, png.height, png.colorType], [FRAME * frames, FRAME, 6], `${name}: ${frames} frames of 96 × 96, RGBA`);

    let covered = 0;
    let soft = 0;
    for (let f = 0; f < frames; f++) {
      const px = frame(png, f);
      for (let y = 0; y < FRAME; y++) {
        for (let x = 0; x < FRAME; x++) {
          const o = (y * FRAME + x) * 4;
          const alpha = px[o + 3];
          if (x === 0 || y === 0 || x === FRAME - 1 || y === FRAME - 1) {
            assert.equal(alpha, 0, `${name} frame ${f}: the ground at its edge (${x}, ${y}) is transparent, nothing is cut off`);
          }
          if (!alpha) continue;
          covered += 1;
          if (alpha < 255) soft += 1;
          assert.deepEqual([px[o], px[o + 1], px[o + 2]], [255, 255, 255], `${name} frame ${f}: white at (${x}, ${y})`);
        }
      }
    }
    const share = covered / (frames * FRAME * FRAME);
    assert.ok(share > 0.04 && share < 0.4, `${name}: line art, not an empty or filled square (${(share * 100).toFixed(1)} % covered)`);
    assert.ok(soft / covered > 0.15, `${name}: anti-aliased edges (${soft} of ${covered} covered pixels partly transparent)`);

    const first = frame(png, 0);
    assert.ok(frame(png, frames - 1).equals(first), `${name}: the last frame is the rest pose of the first`);
    const middle = Math.floor(frames / 2);
    assert.ok(!frame(png, middle).equals(first), `${name}: the strip moves (frame ${middle} differs from the rest pose)`);
  }
});

test('the committed strips are what the drawing script makes', async () => {
  const { drawStrip, SPRITES } = await import(pathToFileURL(path.join(ROOT, 'scripts', 'make-sprites.mjs')).href);
  assert.deepEqual(Object.fromEntries(Object.entries(SPRITES).map(([k, v]) => [k, v.frames])), STRIPS);
  for (const name of Object.keys(STRIPS)) {
    const drawn = drawStrip(name);
    assert.ok(strip(name).rgba.equals(drawn.rgba), `web/session/menu/${name}.png is out of date: run node scripts/make-sprites.mjs`);
  }
});
