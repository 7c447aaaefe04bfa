// Remote input from a real Chromium to the simulated computer, through the real host, relay and agent:
// what the technician does in the session window and what the computer received, in order. A remote
// screen of 1920 × 1080 is shown at 960 × 540 (the window's page is 1075 × 586: a bar of 46 px, and
// below it the assistant's rail of 75 px while the session is live, then the screen from x 95 to 1055).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { scenario, ARTIFACTS } = require('./harness');
const { machineStage, connect, overlayShows, imageOnScreen, assistantAside } = require('./session-support');

const SCREEN = ['--width', '1920', '--height', '1080'];

// An input message as a short line: "keydown KeyA", "text a", "down 960,540 left", "wheel 960,540 -200".
function brief(m) {
  if (m.action === 'keydown' || m.action === 'keyup') return `${m.action} ${m.key}`;
  if (m.action === 'text') return `text ${m.text}`;
  if (m.action === 'wheel' || m.action === 'hwheel') return `${m.action} ${m.x},${m.y} ${m.delta}`;
  return `${m.action} ${m.x},${m.y} ${m.key}`;
}

const MARKER = 'Pause';
const isMarker = (e) => e.event === 'input' && e.message.action === 'keyup' && e.message.key === MARKER;

// Reads the agent's input in steps. `next()` presses a marker key in the window and waits until the
// agent has received it: messages keep their order, so everything the window sent before has arrived
// too. It resolves with the input messages since the previous step, markers left out. A message the
// agent ignored fails the test at once.
function inputLog(win, agent) {
  let seen = 0;
  return {
    async next() {
      const markers = (await agent.events()).filter(isMarker).length;
      await win.keyboard.press(MARKER);
      const events = await agent.until((ev) => ev.filter(isMarker).length > markers, 'the marker key');
      const ignored = events.filter((e) => e.event === 'input_ignored');
      assert.deepEqual(ignored, [], 'the agent ignored input messages');
      const input = events.filter((e) => e.event === 'input');
      const fresh = input.slice(seen);
      seen = input.length;
      return fresh.map((e) => brief(e.message)).filter((b) => !b.endsWith(' ' + MARKER));
    },
  };
}

// The assistant's tab rail runs down the left edge while the session is live; the screen area starts to
// its right. Positions below are given as if the screen started at x 20, and moved right by the rail.
const RAIL = 75;
const VIEWPORT = { width: 1000 + RAIL, height: 586 };

// Waits until the live window's screen lies at 960 × 540 from (20 + RAIL, 46).
function screenInPlace(win) {
  return win.waitForFunction((rail) => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].join() === `${20 + rail},46,960,540`;
  }, RAIL);
}

// The page's mouse, with x given as if the screen started at 20.
function mouseOf(win) {
  const m = win.mouse;
  return {
    move: (x, y, opts) => m.move(x + RAIL, y, opts),
    down: (opts) => m.down(opts),
    up: (opts) => m.up(opts),
    wheel: (dx, dy) => m.wheel(dx, dy),
  };
}

// A live session window sized so that the remote screen shows at 960 × 540.
async function liveWindow(s, { agentArgs = [], clock = false } = {}) {
  const stage = await machineStage(s, { agentArgs: [...SCREEN, ...agentArgs] });
  if (clock) await stage.page.context().clock.install();
  const win = await connect(s, stage.page);
  await win.setViewportSize(VIEWPORT);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  await screenInPlace(win);
  return { ...stage, win, mouse: mouseOf(win), log: inputLog(win, stage.agent) };
}

// A wheel report with a delta mode the browser's own input can't produce (lines, pages).
const DELTA_LINES = 1;
const DELTA_PAGES = 2;
const wheelEvent = (win, x, y, deltaY, deltaMode) => win.evaluate(([x, y, deltaY, deltaMode]) => {
  document.getElementById('screen-wrap').dispatchEvent(new WheelEvent('wheel', { clientX: x, clientY: y, deltaY, deltaMode, bubbles: true, cancelable: true }));
}, [x + RAIL, y, deltaY, deltaMode]);

scenario('the pointer at 960 × 540: positions and clamping, the move limit, buttons; the wheel: batches, delta modes, the limit', async (s) => {
  const { win, log, mouse } = await liveWindow(s, { clock: true });
  // From here on the page's clock moves only when told, so the 22 ms and 30 ms rules are exact.
  await win.clock.pauseAt(await win.evaluate(() => Date.now()) + 1000);

  await mouse.move(500, 316);              // the screen's centre: sent
  await win.clock.runFor(10);
  await mouse.move(505, 316);              // 10 ms later: dropped
  await win.clock.runFor(12);
  await mouse.move(510, 316);              // 22 ms after the last one sent
  await mouse.down();                      // a press right after a move
  await win.clock.runFor(21);
  await mouse.move(515, 316);              // 21 ms after the press: dropped
  await mouse.move(500, 20);               // over the toolbar: not over the screen
  await mouse.up();                        // released over the toolbar: y 0
  assert.deepEqual(await log.next(), ['move 960,540 left', 'move 980,540 left', 'down 980,540 left', 'up 960,0 left']);

  // The last pixel of the screen, and a release far outside the window (the browser keeps the drag and
  // reports the release; the move out there is not over the screen).
  await win.clock.runFor(100);
  await mouse.move(979, 585);
  await mouse.down({ button: 'right' });
  await win.clock.runFor(100);
  await mouse.move(1300, 900);
  await mouse.up({ button: 'right' });
  await win.clock.runFor(100);
  await mouse.move(30, 100);
  await mouse.down({ button: 'middle' });
  await mouse.up({ button: 'middle' });
  assert.deepEqual(await log.next(), [
    'move 1918,1078 left', 'down 1918,1078 right', 'up 1919,1079 right',
    'move 20,108 left', 'down 20,108 middle', 'up 20,108 middle',
  ]);
  assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'the keyboard stays with the sink');

  // Wheel: two reports of 50 px within 30 ms make one message, at the latest position; lines and pages.
  await win.clock.runFor(100);
  await mouse.move(500, 316);
  await mouse.wheel(0, 50);
  await win.clock.runFor(10);
  await mouse.move(502, 316);
  await mouse.wheel(0, 50);
  await win.clock.runFor(20);
  await mouse.wheel(30, -60);
  await win.clock.runFor(30);
  await wheelEvent(win, 500, 316, 3, DELTA_LINES);
  await win.clock.runFor(30);
  await wheelEvent(win, 500, 316, 1, DELTA_PAGES);
  await win.clock.runFor(30);
  assert.deepEqual(await log.next(), [
    'move 960,540 left', 'wheel 964,540 -200', 'wheel 964,540 120', 'hwheel 964,540 60', 'wheel 960,540 -240', 'wheel 960,540 -1200',
  ]);
  // The wheel never scrolled the page.
  assert.deepEqual(await win.evaluate(() => [document.getElementById('screen-wrap').scrollTop, window.scrollY]), [0, 0]);
});

scenario('nothing before joined; once joined keys flow at once, while pointer and wheel wait for the first frame', async (s) => {
  const { page, agent } = await machineStage(s, { agentArgs: [...SCREEN, '--approval', 'delay:1500', '--inflight', '1'] });
  // The relay's messages pass through here: after the first sealed message (the screen report) the
  // frames are held back until the test lets them go.
  let held = null;
  let sealed = 0;
  const release = () => { const h = held; held = null; for (const m of h) m.send(); };
  await page.context().routeWebSocket(/\/viewer$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      const pass = { send: () => ws.send(m) };
      if (typeof m !== 'string' && ++sealed > 1 && held) held.push(pass);
      else pass.send();
    });
  });
  held = [];
  const win = await connect(s, page);
  await win.setViewportSize(VIEWPORT);
  const log = inputLog(win, agent);
  const mouse = mouseOf(win);

  // The person at the remote computer has not approved yet: neither keys nor combinations go.
  await overlayShows(win, 'Aguardando permissão');
  await win.keyboard.press('ArrowDown');
  await win.evaluate(() => window.nimbSendCombo(['MetaLeft']));
  // Joined, no frame yet: the overlay still covers the screen area and takes the pointer and the wheel
  // (a press on it takes the keyboard focus too, which the engine's nimbFocus gives back). Keys go.
  await overlayShows(win, 'Conectado');
  await win.evaluate(() => window.nimbSendCombo('MetaLeft'));   // not a list: nothing
  await mouse.move(500, 316);
  await mouse.down();
  await mouse.up();
  await mouse.wheel(0, 100);
  await win.evaluate(() => window.nimbFocus());
  await win.keyboard.press('ArrowUp');
  assert.deepEqual(await log.next(), ['keydown ArrowUp', 'keyup ArrowUp']);

  release();
  await win.waitForSelector('#screen.visible');
  await screenInPlace(win);
  await mouse.move(600, 316);
  assert.deepEqual(await log.next(), ['move 1160,540 left']);
});

scenario('keys: letters as text, Shift, Ctrl+C, editing keys, auto-repeat; a blur releases Ctrl; the key menu', async (s) => {
  const { win, log } = await liveWindow(s);
  const kb = win.keyboard;

  await kb.press('KeyA');
  await kb.press('Space');
  await kb.down('Shift');
  await kb.press('KeyA');
  await kb.up('Shift');
  await kb.down('Control');
  await kb.press('KeyC');
  await kb.up('Control');
  for (const key of ['Enter', 'Backspace', 'Tab', 'ArrowLeft']) await kb.press(key);
  assert.deepEqual(await log.next(), [
    'text a', 'text  ', 'keydown ShiftLeft', 'text A', 'keyup ShiftLeft',
    'keydown ControlLeft', 'keydown KeyC', 'keyup KeyC', 'keyup ControlLeft',
    'keydown Enter', 'keyup Enter', 'keydown Backspace', 'keyup Backspace', 'keydown Tab', 'keyup Tab', 'keydown ArrowLeft', 'keyup ArrowLeft',
  ]);
  // Enter, Tab and the rest did nothing in the window itself: the sink keeps the focus and no text.
  assert.deepEqual(await win.evaluate(() => [document.activeElement.id, document.getElementById('kbd').value]), ['kbd', '']);

  // Held keys repeat: ArrowDown once per repeat, Shift only once.
  for (let i = 0; i < 3; i++) await kb.down('ArrowDown');
  await kb.up('ArrowDown');
  for (let i = 0; i < 3; i++) await kb.down('Shift');
  await kb.up('Shift');
  assert.deepEqual(await log.next(), ['keydown ArrowDown', 'keydown ArrowDown', 'keydown ArrowDown', 'keyup ArrowDown', 'keydown ShiftLeft', 'keyup ShiftLeft']);

  // Ctrl held while the keyboard goes elsewhere: released at once, and its late release sends nothing.
  await kb.down('Control');
  await win.focus('#fit');
  await kb.up('Control');
  await win.evaluate(() => window.nimbFocus());
  assert.deepEqual(await log.next(), ['keydown ControlLeft', 'keyup ControlLeft']);

  // The key menu: every row of it, and Alt + Tab chosen. The clicks themselves send nothing: a release
  // goes out only for a press on the remote screen.
  await win.click('#keys-btn');
  const rows = await win.$$eval('#keys button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(rows, ['Tecla Windows', 'Windows + R (Executar)', 'Windows + E (Explorador)', 'Windows + D (Área de trabalho)',
    'Windows + L (Bloquear)', 'Alt + Tab', 'Alt + F4', 'Ctrl + Shift + Esc (Gerenciador de Tarefas)', 'Print Screen']);
  await win.click('#keys button:text-is("Alt + Tab")');
  assert.deepEqual(await win.evaluate(() => [document.getElementById('keys').hidden, document.activeElement.id]), [true, 'kbd']);
  assert.deepEqual(await log.next(), ['keydown AltLeft', 'keydown Tab', 'keyup Tab', 'keyup AltLeft']);

  // Ctrl+Shift+Esc with Ctrl held: Ctrl is released first.
  await kb.down('Control');
  await win.click('#keys-btn');
  await win.click('#keys button:text-is("Ctrl + Shift + Esc (Gerenciador de Tarefas)")');
  await kb.up('Control');
  assert.deepEqual(await log.next(), [
    'keydown ControlLeft', 'keyup ControlLeft',
    'keydown ControlLeft', 'keydown ShiftLeft', 'keydown Escape', 'keyup Escape', 'keyup ShiftLeft', 'keyup ControlLeft',
  ]);
});

scenario('Meta for a Windows computer and for another one; input-method text in pieces of 16 characters', async (s) => {
  const { win, log, agent } = await liveWindow(s);
  const kb = win.keyboard;
  await kb.press('Meta');
  await kb.down('Meta');
  await kb.press('KeyR');
  await kb.up('Meta');
  await kb.down('Meta');
  await kb.press('KeyV');
  await kb.up('Meta');
  assert.deepEqual(await log.next(), ['keydown ControlLeft', 'keydown KeyV', 'keyup KeyV', 'keyup ControlLeft']);

  await agent.control(`/agents/${agent.id}/screen`, { platform: 'mac', width: 1600, height: 900 });
  await win.waitForFunction(() => / 1600 × 900/.test(document.getElementById('t-sub').textContent));
  await kb.down('Meta');
  await kb.press('KeyC');
  await kb.up('Meta');
  assert.deepEqual(await log.next(), ['keydown MetaLeft', 'keydown KeyC', 'keyup KeyC', 'keyup MetaLeft']);

  // An input method: nothing while it composes (no piece of it comes before the commit), its commit of
  // 40 characters as 16, 16 and 8; emoji
  // outside the Basic Multilingual Plane count as one character each.
  const cdp = await win.context().newCDPSession(win);
  const forty = 'あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらり';
  await cdp.send('Input.imeSetComposition', { text: 'あ', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.imeSetComposition', { text: 'あい', selectionStart: 2, selectionEnd: 2 });
  const texts = (ev) => ev.filter((e) => e.event === 'input' && e.message.action === 'text').length;
  const before = texts(await agent.events());
  await cdp.send('Input.insertText', { text: forty });
  // The commit's text goes on the next turn of the page's event loop; text typed before that turn would join
  // it in the keyboard sink. The second text comes once the first has arrived.
  await agent.until((ev) => texts(ev) >= before + 3, 'the committed text');
  await cdp.send('Input.insertText', { text: '😀'.repeat(17) });
  assert.deepEqual(await log.next(), [
    'text ' + forty.slice(0, 16), 'text ' + forty.slice(16, 32), 'text ' + forty.slice(32), 'text ' + '😀'.repeat(16), 'text 😀',
  ]);
});

// ---- what the technician sees ----

// The RGB pixels of a PNG written by the display probe (8-bit RGB, no filters).
function readPng(file) {
  const data = fs.readFileSync(file);
  let width = 0;
  let height = 0;
  const idat = [];
  for (let at = 8; at < data.length;) {
    const size = data.readUInt32BE(at);
    const type = data.toString('latin1', at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + size);
    if (type === 'IHDR') [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
    if (type === 'IDAT') idat.push(body);
    at += 12 + size;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 3 + 1;
  const at = (x, y) => {
    const i = y * stride + 1 + x * 3;
    return [raw[i], raw[i + 1], raw[i + 2]];
  };
  for (let y = 0; y < height; y++) assert.equal(raw[y * stride], 0, 'a filtered PNG row');
  return { width, height, at };
}

scenario('typed text shows on the simulated desktop, and the key menu over it, on the display itself', { timeout: 120000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  const { page, agent } = await machineStage(s, { agentArgs: ['--frame-code', '--width', '1280', '--height', '720'], page: { display } });
  const win = await connect(s, page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  // The assistant's composer floats over the bottom of the screen, where the frame code is read.
  await assistantAside(win);
  await win.evaluate(() => window.nimbFocus());
  const where = await imageOnScreen(win);
  const typed = 'Tessary 123';
  await win.keyboard.type(typed);
  await win.keyboard.press('Enter');
  await win.keyboard.type('ok');
  // The agent has every message, and the display shows a frame painted after the last of them.
  const events = await agent.until((ev) => ev.filter((e) => e.event === 'input').length >= typed.length + 4, 'the typed text');
  const inputs = events.filter((e) => e.event === 'input').length;
  const painted = new Set();
  for (let tries = 0; ; tries++) {
    for (const e of await agent.events()) if (e.event === 'frame' && e.inputs >= inputs) painted.add(e.code);
    const seen = await display.watch(where, { frames: 2, ms: 5000 });
    if (seen.changes.some((c) => c.top === c.bottom && painted.has(c.top))) break;
    assert.ok(tries < 10, 'no frame showing the typed text reached the display');
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, 'session-typed-text.png');
  await display.capture(file);

  // Where the simulated desktop writes the note window's lines (agent/desktop.cpp: 6 × 2 px a character,
  // 10 × 2 px a line, from (24, 138) at this size), as they lie on the display.
  const png = readPng(file);
  const scale = where.width / where.pictureWidth;
  const cell = (line, column) => ({ x: where.x + (24 + column * 12) * scale, y: where.y + (138 + line * 20) * scale, w: 10 * scale, h: 14 * scale });
  const ink = ({ x, y, w, h }) => {
    let dark = 0;
    for (let py = Math.round(y); py < y + h; py++) {
      for (let px = Math.round(x); px < x + w; px++) {
        const [r, g, b] = png.at(px, py);
        if (r + g + b < 200) dark += 1;
      }
    }
    return dark > 2;
  };
  const shown = (text, line) => [...text].map((ch, i) => (ink(cell(line, i)) ? '#' : '.')).join('');
  const expected = (text) => [...text].map((ch) => (ch === ' ' ? '.' : '#')).join('');
  assert.deepEqual([shown(typed + '   ', 0), shown('ok   ', 1)], [expected(typed + '   '), expected('ok   ')],
    `the note window's lines on the display (# a character cell with ink); see ${file}`);

  // The key menu opens over the remote screen: its card's violet shows on the display, in the padding
  // left of its rows.
  await win.click('#keys-btn');
  const card = await win.evaluate(() => {
    const r = document.getElementById('keys').getBoundingClientRect();
    return {
      x: Math.round(window.screenX + (window.outerWidth - window.innerWidth) / 2 + r.x + 3),
      y: Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.y + r.height / 2),
    };
  });
  // The click has returned once the page has the menu; the display shows it after the next paint.
  const menuFile = path.join(ARTIFACTS, 'session-key-menu.png');
  const violet = ([r, g, b]) => Math.abs(r - 40) < 16 && Math.abs(g - 26) < 16 && Math.abs(b - 92) < 16;
  let colour = null;
  for (let tries = 0; tries < 50 && !(colour && violet(colour)); tries++) {
    await display.capture(menuFile);
    colour = readPng(menuFile).at(card.x, card.y);
  }
  assert.ok(violet(colour), `the menu's card at ${card.x},${card.y} is ${colour}; see ${menuFile}`);
});
