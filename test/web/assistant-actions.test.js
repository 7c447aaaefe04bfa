'use strict';
// The assistant panel's proposed actions (web/session/assistant.js), in a Node `vm` context on the session
// page built from its markup (page-dom.js): for every tag of the panel's table and every platform the
// agent reports, an answer that ends with the tag is given to the panel, and what the technician then
// finds is checked against the table's invariants. The panel itself runs in the browser in
// test/e2e/session-assistant.test.js.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pageDocument } = require('./page-dom.js');
const { KEY_CODES, MODIFIER_KEYS } = require('../lib/key-codes.js');
const { pageCatalogue } = require('../lib/catalogue.js');

const WEB = path.join(__dirname, '..', '..', 'web');
const FILE = path.join(WEB, 'session', 'assistant.js');
const SOURCE = fs.readFileSync(FILE, 'utf8');
const SCRIPT = new vm.Script(SOURCE, { filename: FILE });
// The tags as the panel's table lists them, in its order.
const TAGS = [...SOURCE.matchAll(/^\s*tag: '([^']*)'/gm)].map((m) => m[1]);
const PLATFORMS = ['windows', 'darwin', 'linux'];
const NO_ACTION = 'Nenhuma ação disponível para este computador.';
const ACTION_BELOW = 'Ação disponível abaixo.';

const settle = () => new Promise((r) => setImmediate(r));

// The panel, live for a remote computer on `platform`, whose assistant answers every question with `reply`.
function livePanel(platform, reply) {
  const doc = pageDocument('session.html');
  const combos = [];
  const ctx = {
    document: doc,
    location: { hash: '#k=ab&s=s1&id=123456789012' },
    URLSearchParams,
    AbortController,
    innerWidth: 1280,
    innerHeight: 800,
    addEventListener() {},
    getComputedStyle: () => ({ borderTopWidth: '1px', borderBottomWidth: '1px' }),
    matchMedia: () => ({ matches: true }),
    fetch: () => Promise.resolve({ ok: true, text: () => Promise.resolve(JSON.stringify({ reply })) }),
    nimbSendCombo: (codes) => combos.push(codes),
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  SCRIPT.runInContext(ctx);
  ctx.remoteAssistantSession(true, '123456789012', platform, '1920 × 1080');
  const section = doc.getElementById('assistant');
  return { doc, combos, section, ctx };
}

// Asks one question and reads back the answer's row and the action offered, if any.
async function answerFor(platform, reply) {
  const p = livePanel(platform, reply);
  const field = p.section.querySelector('textarea');
  field.value = 'A tela está piscando';
  field.fire('input');
  p.section.querySelector('form').fire('submit');
  await settle();
  await settle();
  const rows = p.section.querySelector('.assistant-lines').children;
  const button = p.section.querySelector('.assistant-action');
  if (button) button.click();
  return { row: rows.filter((r) => r !== button).at(-1).textContent, label: button ? button.textContent : null, combos: p.combos };
}

test('every proposed action: its tag once in the table, taken off the answer, a label of its own, known key codes with the modifiers first', async () => {
  assert.ok(TAGS.length > 0, 'the table has tags');
  const limit = pageCatalogue().limits.keyCode.value;
  const faults = [];
  const labels = new Map();
  for (const tag of TAGS) {
    if (TAGS.indexOf(tag) !== TAGS.lastIndexOf(tag)) faults.push(`${tag}: twice in the table`);
    if (!/^\[[a-z]+(-[a-z]+)*\]$/.test(tag)) faults.push(`${tag}: not a tag`);
    let offered = 0;
    for (const platform of PLATFORMS) {
      const { row, label, combos } = await answerFor(platform, `Vamos tentar isto. ${tag} \n`);
      const alone = await answerFor(platform, tag);
      if (row !== 'Vamos tentar isto.') faults.push(`${tag} on ${platform}: the answer shows as "${row}"`);
      if (label === null) {
        if (alone.row !== NO_ACTION) faults.push(`${tag} on ${platform}: the tag alone shows "${alone.row}"`);
        if (combos.length) faults.push(`${tag} on ${platform}: keys sent without a button`);
        continue;
      }
      offered += 1;
      if (alone.label !== label) faults.push(`${tag} on ${platform}: the tag alone offers ${alone.label}`);
      if (alone.row !== ACTION_BELOW) faults.push(`${tag} on ${platform}: the tag alone shows "${alone.row}"`);
      if (!label.trim()) faults.push(`${tag} on ${platform}: a button without a label`);
      if (!labels.has(label)) labels.set(label, tag);
      else if (labels.get(label) !== tag) faults.push(`${label}: the label of ${labels.get(label)} and ${tag}`);
      if (combos.length !== 1) { faults.push(`${tag} on ${platform}: ${combos.length} combinations sent by one click`); continue; }
      const [codes] = combos;
      const unknown = codes.filter((c) => !KEY_CODES.has(c) || c.length > limit);
      if (unknown.length) faults.push(`${tag} on ${platform}: ${unknown.join(', ')} is no key code`);
      if (new Set(codes).size !== codes.length) faults.push(`${tag} on ${platform}: a key pressed twice`);
      const firstOther = codes.findIndex((c) => !MODIFIER_KEYS.has(c));
      if (firstOther !== codes.length - 1) faults.push(`${tag} on ${platform}: ${codes.join(', ')} is not modifiers and then one key`);
      // The shortcuts of a Mac take Command where the other systems take Ctrl.
      if (platform === 'darwin' && codes.includes('ControlLeft') && !codes.includes('MetaLeft')) faults.push(`${tag} on darwin: Ctrl where a Mac has Command`);
    }
    if (!offered) faults.push(`${tag}: offered on no platform`);
  }
  assert.deepEqual(faults, []);
});
