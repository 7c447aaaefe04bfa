'use strict';
// The catalogue of sealed messages (web/session/messages.js) as a conformance table for the engine, in
// Node with the fakes of session-fakes.js: the catalogue's own invariants; every message the engine
// seals for the agent is one the catalogue lists, with its members in order and within its limits, and
// every message the catalogue lists for the agent is one the engine sends; every message the catalogue
// lists for the window is taken; and the engine's limits are the catalogue's, not copies of them.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { EngineWindow } = require('./session-fakes.js');

const WEB = path.join(__dirname, '..', '..', 'web');
const FILE = path.join(WEB, 'session', 'messages.js');
const TEXT = fs.readFileSync(FILE, 'utf8');

function pageCatalogue() {
  const ctx = { window: {} };
  vm.runInNewContext(TEXT, ctx, { filename: FILE });
  return ctx.window.NimbMessages;
}
const CATALOGUE = pageCatalogue();
// Read as plain data of this realm, so that what is built from it compares with what a case expects.
const { limits: LIMITS, messages: MESSAGES } = JSON.parse(JSON.stringify(CATALOGUE));

// ---- Reading the table, as its header tells it ----------------------------------------------------------

const MEASURE = {
  codePoints: (v) => Array.from(v).length,
  utf16Units: (v) => v.length,
  characters: (v) => v.length,
  magnitude: (v) => Math.abs(v),
  bytes: (v) => v,
  count: (v) => (Array.isArray(v) ? v.length : v),
};
const TYPES = {
  text: (v) => typeof v === 'string',
  integer: (v) => Number.isInteger(v),
  boolean: (v) => typeof v === 'boolean',
  texts: (v) => Array.isArray(v) && v.every((e) => typeof e === 'string'),
  list: (v) => Array.isArray(v) && v.every((e) => e !== null && typeof e === 'object' && !Array.isArray(e)),
};

const keyOf = (e) => [e.kind, e.type, e.action, e.direction].filter(Boolean).join(' ');

function entryFor(m, direction) {
  return MESSAGES.find((e) => e.kind === 'JSON' && e.direction === direction && e.type === m.type &&
    (e.action === undefined || e.action === m.action));
}

// What is wrong with a record against a list of fields: members missing, extra or out of order, of
// another type, outside their values, bounds or limit. `screen` gives the bounds "width - 1" and
// "height - 1".
function recordProblems(record, head, fields, screen) {
  const problems = [];
  const expected = [...head, ...fields.filter((f) => !f.optional || f.name in record).map((f) => f.name)];
  const names = Object.keys(record);
  if (names.join() !== expected.join()) problems.push(`members ${names.join()} where the catalogue has ${expected.join()}`);
  const bound = (b) => (typeof b === 'number' ? b : { 'width - 1': screen.width - 1, 'height - 1': screen.height - 1 }[b]);
  for (const f of fields) {
    if (!(f.name in record)) continue;
    const v = record[f.name];
    if (!TYPES[f.type](v)) {
      problems.push(`${f.name} ${JSON.stringify(v)} is not of type ${f.type}`);
      continue;
    }
    for (const e of f.values ? (f.type === 'texts' ? v : [v]) : []) if (!f.values.includes(e)) problems.push(`${f.name} ${e} is not among ${f.values}`);
    if ('min' in f && !(v >= bound(f.min))) problems.push(`${f.name} ${v} is below ${f.min}`);
    if ('max' in f && !(v <= bound(f.max))) problems.push(`${f.name} ${v} is above ${f.max}`);
    if (f.limit) {
      const l = LIMITS[f.limit];
      if (!(MEASURE[l.measure](v) <= l.value)) problems.push(`${f.name} is over the limit ${f.limit}`);
    }
    if (f.type === 'list') v.forEach((e, i) => problems.push(...recordProblems(e, [], f.fields, screen).map((p) => `${f.name}[${i}] ${p}`)));
  }
  return problems;
}

function messageProblems(m, direction, screen) {
  const entry = entryFor(m, direction);
  if (!entry) return [`${JSON.stringify(m)}: not in the catalogue ${direction}`];
  return recordProblems(m, entry.action ? ['type', 'action'] : ['type'], entry.fields, screen).map((p) => `${keyOf(entry)}: ${p}`);
}

// ---- Driving the engine ------------------------------------------------------------------------------------

const SCREEN = { type: 'screen', width: 1920, height: 1080, platform: 'linux', caps: ['file', 'clipboard', 'download', 'monitors', 'chat'], monitors: 2, monitor: 0 };

// A joined session with its first frame on screen, shown at half size from the window's corner.
async function liveWindow(opts) {
  const w = new EngineWindow(opts);
  await w.toJoined(SCREEN);
  w.screen.rect = { left: 0, top: 0, width: 960, height: 540 };
  await w.frameOnScreen();
  w.clock.advance(1000);
  return w;
}

// A file as the browser's picker gives it, read in slices that the fakes' idle() waits for.
function localFile(w, size, name = 'a.bin') {
  const blob = new Blob([Buffer.alloc(size, 7)]);
  return {
    name,
    size,
    slice: (from, to) => ({
      arrayBuffer() {
        w.work.pending += 1;
        return blob.slice(from, to).arrayBuffer().finally(() => { w.work.pending -= 1; });
      },
    }),
  };
}

const fromEngine = (w, at = 0) => w.record.slice(at).filter((r) => r[0] === 'agent').map((r) => r[1]);
const piecesFrom = (w, at = 0) => w.record.slice(at).filter((r) => r[0] === 'piece').map((r) => r[1]);
const eventsFrom = (w, at = 0) => w.record.slice(at).filter((r) => r[0] === 'event').map((r) => r[1]);
const mouse = (w, target, type, x, y, button = 0) => w.fire(target, type, { clientX: x, clientY: y, button });

// ---- The catalogue itself ------------------------------------------------------------------------------------

describe('the catalogue', () => {
  test('the page parses the very text a JSON reader finds between the backticks, and freezes it', () => {
    const between = TEXT.slice(TEXT.indexOf('`') + 1, TEXT.lastIndexOf('`'));
    assert.equal(TEXT.split('`').length, 3, 'exactly two backticks');
    assert.ok(!between.includes('${'), 'nothing the page would interpolate');
    assert.deepEqual(JSON.parse(between), JSON.parse(JSON.stringify(CATALOGUE)));
    const frozen = (v) => v === null || typeof v !== 'object' || (Object.isFrozen(v) && Object.values(v).every(frozen));
    assert.ok(frozen(CATALOGUE));
  });

  test('every limit is stated whole and bounds something; every message is listed once, owned by an engine file', () => {
    const html = fs.readFileSync(path.join(WEB, 'session.html'), 'utf8');
    const loaded = new Set([...html.matchAll(/<script src="\/session\/([a-z]+)\.js">/g)].map((m) => m[1]));
    const problems = [];
    const used = new Set();
    const fieldsOf = (fields) => fields.flatMap((f) => [f, ...(f.fields ? fieldsOf(f.fields) : [])]);
    for (const [name, l] of Object.entries(LIMITS)) {
      if (!(Number.isInteger(l.value) && l.value > 0)) problems.push(`${name}: value ${l.value}`);
      if (!MEASURE[l.measure]) problems.push(`${name}: measure ${l.measure}`);
      for (const k of ['unit', 'reason']) if (typeof l[k] !== 'string' || !l[k]) problems.push(`${name}: no ${k}`);
      if (!l.viewer && !l.agent) problems.push(`${name}: neither side does anything at it`);
    }
    const seen = new Set();
    for (const e of MESSAGES) {
      const key = keyOf(e);
      if (seen.has(key)) problems.push(`${key}: listed twice`);
      seen.add(key);
      if (!['to-agent', 'to-viewer'].includes(e.direction)) problems.push(`${key}: direction`);
      if (!loaded.has(e.owner)) problems.push(`${key}: owner ${e.owner} is not a script of the page`);
      if (typeof e.means !== 'string' || !e.means) problems.push(`${key}: says nothing of what it means`);
      if (e.kind === 'JSON') {
        if (!Array.isArray(e.fields)) problems.push(`${key}: no fields`);
        for (const f of fieldsOf(e.fields || [])) {
          if (!TYPES[f.type]) problems.push(`${key}: ${f.name} of type ${f.type}`);
          if (f.limit) used.add(f.limit);
        }
      } else if (!['FRAME', 'FILE'].includes(e.kind) || e.fields) problems.push(`${key}: kind`);
      for (const l of e.limits || []) used.add(l);
    }
    for (const l of used) if (!LIMITS[l]) problems.push(`${l}: named but not in limits`);
    for (const l of Object.keys(LIMITS)) if (!used.has(l)) problems.push(`${l}: bounds no message`);
    assert.deepEqual(problems, []);
  });
});

// ---- What the engine seals for the agent ------------------------------------------------------------------------

describe('the engine against the catalogue', () => {
  test('every message sealed for the agent is listed, in order and within its limits; every one listed is sealed', async () => {
    const w = await liveWindow();
    // Each use of the window, then how the agent plays its part.
    w.ctx.nimbSetMonitor('1');
    mouse(w, w.screen, 'mousemove', 100, 100);
    mouse(w, w.screen, 'mousedown', 959.9, 539.9, 2);
    mouse(w, 'window', 'mouseup', 2000, 2000, 2);
    w.fire(w.wrap, 'wheel', { clientX: 10, clientY: 10, deltaMode: 0, deltaY: 5000, deltaX: -3 });
    w.clock.advance(30);
    w.key('keydown', 'ControlLeft', 'Control', { mods: ['ctrl'] });
    w.key('keydown', 'KeyC', 'c', { mods: ['ctrl'] });
    w.key('keyup', 'KeyC', 'c', { mods: ['ctrl'] });
    w.key('keyup', 'ControlLeft', 'Control');
    w.typed('😀'.repeat(20) + 'ção');
    w.ctx.nimbSetClipboard('x'.repeat(LIMITS.clipboard.value));
    w.ctx.nimbChat('y'.repeat(LIMITS.chat.value + 5));
    const listing = w.ctx.nimbListFiles('');
    await w.idle();
    w.agentJson({ type: 'fs', action: 'list', path: '', parent: '', entries: [] });
    await listing;
    w.ctx.nimbDownload('C:\\a.txt');
    await w.idle();
    w.agentJson({ type: 'download', action: 'begin', name: 'a.txt', size: 4 });
    w.agentPiece(Buffer.from('abcd'));
    await w.idle();
    w.ctx.nimbCancelDownload();
    const upload = w.ctx.nimbSendFile(localFile(w, LIMITS.filePiece.value * 5 + 1));
    await w.idle();
    w.agentJson({ type: 'file', action: 'ready' });
    await w.idle();
    for (let acked = 0; acked < LIMITS.filePiece.value * 5 + 1; acked += LIMITS.filePiece.value) {
      w.agentJson({ type: 'file', action: 'ack', size: Math.min(acked + LIMITS.filePiece.value, LIMITS.filePiece.value * 5 + 1) });
      await w.idle();
    }
    w.agentJson({ type: 'file', action: 'done', name: 'a.bin', text: 'Downloads › Tessary' });
    assert.equal(await upload, true);
    w.ctx.nimbFileBegin('b.bin', 10);
    w.ctx.nimbFileCancel();
    await w.idle();

    const sent = fromEngine(w);
    const problems = sent.flatMap((m) => messageProblems(m, 'to-agent', SCREEN));
    const pieces = piecesFrom(w);
    const listed = MESSAGES.filter((e) => e.kind === 'JSON' && e.direction === 'to-agent').map(keyOf);
    const sealed = new Set(sent.map((m) => keyOf(entryFor(m, 'to-agent') || {})));
    assert.deepEqual({
      problems,
      notSealed: listed.filter((k) => !sealed.has(k)),
      piecesOverTheLimit: pieces.filter((n) => n > LIMITS.filePiece.value),
      pieces: pieces.length,
    }, { problems: [], notSealed: [], piecesOverTheLimit: [], pieces: 6 });
  });

  test('every message listed for the window is taken: it moves what it belongs to on; an unlisted type changes nothing', async () => {
    // One case per message the catalogue lists for the window: what makes it expected, the message as
    // the agent sends it, and what the window sees when the engine takes it.
    const cases = {
      'JSON screen to-viewer': {
        message: { type: 'screen', width: 800, height: 600, platform: 'windows', caps: ['chat'], monitors: 1, monitor: 0 },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'screen' && e.width === 800),
      },
      'JSON file ready to-viewer': {
        before: (w) => { w.ctx.nimbSendFile(localFile(w, 3)); },
        message: { type: 'file', action: 'ready' },
        taken: (w) => piecesFrom(w, w.at).length === 1,
      },
      'JSON file ack to-viewer': {
        before: (w) => { w.ctx.nimbFileBegin('a.bin', 3); },
        message: { type: 'file', action: 'ack', size: 3 },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'file' && e.state === 'progress' && e.sent === 3),
      },
      'JSON file done to-viewer': {
        before: (w) => { w.ctx.nimbFileBegin('a.bin', 0); },
        message: { type: 'file', action: 'done', name: 'a (1).bin', text: 'Downloads › Tessary' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'file' && e.state === 'done' && e.name === 'a (1).bin'),
      },
      'JSON file error to-viewer': {
        before: (w) => { w.ctx.nimbFileBegin('a.bin', 3); },
        message: { type: 'file', action: 'error', error: 'Disco cheio.' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'file' && e.state === 'failed' && e.message === 'Disco cheio.'),
      },
      'JSON fs list to-viewer': {
        before: (w) => { w.listing = w.ctx.nimbListFiles('C:\\'); w.listing.catch(() => {}); },
        message: { type: 'fs', action: 'list', path: 'C:\\', parent: '', entries: [{ name: 'a.txt', path: 'C:\\a.txt', dir: false, size: 4, mod: '2024-05-01T10:00:00Z' }] },
        taken: async (w) => (await w.listing).entries[0].name === 'a.txt',
      },
      'JSON fs error to-viewer': {
        before: (w) => { w.listing = w.ctx.nimbListFiles('C:\\x'); w.listing.catch(() => {}); },
        message: { type: 'fs', action: 'error', error: 'Acesso negado.' },
        taken: (w) => w.listing.then(() => false, (e) => e.message === 'Acesso negado.'),
      },
      'JSON download begin to-viewer': {
        before: (w) => { w.ctx.nimbDownload('C:\\a.txt'); },
        message: { type: 'download', action: 'begin', name: 'a.txt', size: 4 },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'download' && e.state === 'begin' && e.size === 4),
      },
      'JSON download end to-viewer': {
        before: (w) => { w.ctx.nimbDownload('C:\\a.txt'); },
        message: { type: 'download', action: 'end' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'download' && e.state === 'done'),
      },
      'JSON download error to-viewer': {
        before: (w) => { w.ctx.nimbDownload('C:\\a.txt'); },
        message: { type: 'download', action: 'error', error: 'Arquivo em uso.' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'download' && e.state === 'failed' && e.message === 'Arquivo em uso.'),
      },
      'JSON clipboard to-viewer': {
        message: { type: 'clipboard', text: 'copiado lá' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'clipboard' && e.text === 'copiado lá'),
      },
      'JSON chat to-viewer': {
        message: { type: 'chat', text: 'Oi!' },
        taken: (w) => eventsFrom(w, w.at).some((e) => e.type === 'chat' && e.text === 'Oi!'),
      },
    };
    const results = {};
    for (const [key, c] of Object.entries(cases)) {
      const w = await liveWindow();
      if (c.before) c.before(w);
      await w.idle();
      w.at = w.record.length;
      w.agentJson(c.message);
      await w.idle();
      results[key] = { problems: messageProblems(c.message, 'to-viewer', SCREEN), taken: await c.taken(w) };
    }
    const listed = MESSAGES.filter((e) => e.kind === 'JSON' && e.direction === 'to-viewer').map(keyOf);
    // A type the catalogue doesn't list, from the agent, while everything is waiting for something.
    const w = await liveWindow();
    w.ctx.nimbFileBegin('a.bin', 3);
    w.ctx.nimbDownload('C:\\a.txt');
    w.ctx.nimbListFiles('C:\\').catch(() => {});
    await w.idle();
    const at = w.record.length;
    w.agentJson({ type: 'files', action: 'done', name: 'a.bin', text: 'x' });
    await w.idle();
    assert.deepEqual({ cases: Object.keys(cases).sort(), results, unlisted: w.record.slice(at) }, {
      cases: listed.sort(),
      results: Object.fromEntries(Object.keys(cases).map((k) => [k, { problems: [], taken: true }])),
      unlisted: [],
    });
  });

  test('the engine takes its limits from the catalogue: with other values there, it keeps to those', async () => {
    const small = { textPiece: 3, wheelDelta: 100, filePiece: 1000, uploadWindow: 2000, clipboard: 5, chat: 4 };
    const catalogue = JSON.parse(JSON.stringify(CATALOGUE));
    for (const [name, value] of Object.entries(small)) catalogue.limits[name].value = value;
    const w = await liveWindow({ messages: catalogue });
    const at = w.record.length;
    w.typed('abcdefgh');
    w.fire(w.wrap, 'wheel', { clientX: 10, clientY: 10, deltaMode: 0, deltaY: 5000 });
    w.clock.advance(30);
    const clipboard = [w.ctx.nimbSetClipboard('abcde'), w.ctx.nimbSetClipboard('abcdef')];
    w.ctx.nimbChat('abcdefg');
    const upload = w.ctx.nimbSendFile(localFile(w, 3500));
    await w.idle();
    w.agentJson({ type: 'file', action: 'ready' });
    await w.idle();
    const beforeAck = piecesFrom(w, at);
    w.agentJson({ type: 'file', action: 'ack', size: 1000 });
    await w.idle();
    const afterFirstAck = piecesFrom(w, at);
    w.agentJson({ type: 'file', action: 'ack', size: 3000 });
    w.agentJson({ type: 'file', action: 'ack', size: 3500 });
    await w.idle();
    w.agentJson({ type: 'file', action: 'done', name: 'a.bin', text: '' });
    await upload;
    const brief = (m) => (m.type === 'input' ? `${m.action} ${m.text ?? m.delta}` : `${m.type} ${m.text ?? m.action}`);
    assert.deepEqual({
      sent: fromEngine(w, at).map(brief),
      clipboard,
      beforeAck,
      afterFirstAck,
      pieces: piecesFrom(w, at),
    }, {
      sent: ['text abc', 'text def', 'text gh', 'wheel -100', 'clipboard abcde', 'chat abcd', 'file begin', 'file end'],
      clipboard: [true, false],
      beforeAck: [1000, 1000],
      afterFirstAck: [1000, 1000, 1000],
      pieces: [1000, 1000, 1000, 500],
    });
  });
});
