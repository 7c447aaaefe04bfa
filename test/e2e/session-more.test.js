// The ⋯ menu's tools in Chromium against the real host, relay and simulated computer: view-only (what
// the computer received: nothing), the screenshot's pixels against the frame on the display, the
// recording decoded by ffprobe and ffmpeg (duration, frames, the frame codes in it), the event log's
// digests against the files, the live figures, the clipboard panel, and full screen with the keyboard
// locked to the page, on a headed Chromium where it can be driven. Display captures are kept in the
// artifacts folder.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { scenario, ARTIFACTS } = require('./harness');
const { machineStage, connect, imageOnScreen, assistantAside } = require('./session-support');
const { probe, rgbFrames, frameCode } = require('./media');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const inputs = (events) => events.filter((e) => e.event === 'input');

async function liveSession(s, { agentArgs = [], display, init } = {}) {
  const stage = await machineStage(s, { agentArgs, page: { display, init } });
  await stage.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stage.host.origin });
  const win = await connect(s, stage.page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  return { ...stage, win };
}

// A row of the ⋯ menu, chosen as a technician would: the menu opened, the row clicked.
async function choose(win, row) {
  await win.click('#more-btn');
  await win.waitForSelector('#more:not([hidden])');
  await win.click(`#${row}`);
  await win.waitForSelector('#more', { state: 'hidden' });
}

const log = (win) => win.evaluate(() => window.EventLog.entries());

scenario('the ⋯ menu sits just before End and is reached and worked with the keyboard', async (s) => {
  const { win } = await liveSession(s);
  const order = await win.$$eval('header.bar .tb, header.bar select', (els) => els.map((e) => e.id));
  assert.deepEqual(order.slice(-2), ['more-btn', 'end']);
  assert.equal(await win.getAttribute('#more-btn', 'aria-label'), 'Mais ferramentas');
  await win.focus('#more-btn');
  await win.keyboard.press('ArrowDown');
  assert.equal(await win.evaluate(() => document.activeElement.id), 'm-full', 'the first row takes the keyboard');
  await win.keyboard.press('ArrowDown');
  assert.equal(await win.evaluate(() => document.activeElement.id), 'm-view');
  await win.keyboard.press('End');
  assert.equal(await win.evaluate(() => document.activeElement.id), 'm-clip');
  await win.keyboard.press('Enter');
  await win.waitForSelector('#clip-panel:not([hidden])');
  assert.equal(await win.getAttribute('#m-clip', 'aria-checked'), 'true');
  await win.click('#k-close');
  await win.focus('#more-btn');
  await win.keyboard.press('ArrowDown');
  await win.keyboard.press('Escape');
  assert.equal(await win.isHidden('#more'), true);
  assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'Escape gives the keyboard back to the remote computer');
  const rows = await win.$$eval('#more [role^="menuitem"] .m-text', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['Tela cheia', 'Somente visualização', 'Capturar a tela (PNG)', 'Gravar a sessão',
    'Registro de eventos', 'Números ao vivo', 'Área de transferência']);
});

scenario('view-only: held keys and buttons let go as it turns on, then nothing at all reaches the computer until it is off', { timeout: 120000 }, async (s) => {
  const { win, agent } = await liveSession(s);
  const box = await win.$eval('#screen', (c) => c.getBoundingClientRect().toJSON());
  const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
  await win.mouse.move(cx, cy);
  await win.mouse.down();
  await win.keyboard.down('Shift');
  await agent.until((ev) => inputs(ev).some((e) => e.message.action === 'keydown' && e.message.key === 'ShiftLeft') &&
    inputs(ev).some((e) => e.message.action === 'down'), 'the held key and button');

  await choose(win, 'm-view');
  assert.equal(await win.isVisible('#mark-view'), true, 'the bar shows the mark');
  const released = await agent.until((ev) => inputs(ev).some((e) => e.message.action === 'keyup' && e.message.key === 'ShiftLeft') &&
    inputs(ev).some((e) => e.message.action === 'up'), 'the releases');
  const before = inputs(released).length;

  // Everything that drives the remote computer, tried while view-only is on.
  await win.keyboard.up('Shift');
  await win.mouse.up();
  await win.mouse.move(cx + 40, cy + 30, { steps: 5 });
  await win.mouse.click(cx, cy);
  await win.mouse.wheel(0, 300);
  await win.focus('#kbd');
  await win.keyboard.type('abc');
  await win.keyboard.press('Enter');
  await win.keyboard.press('Control+KeyC');
  assert.equal(await win.isDisabled('#keys-btn'), true, 'the key menu is off');
  assert.equal(await win.getAttribute('#keys-btn', 'title'), 'Desligado: a sessão está em somente visualização.');
  await win.evaluate(() => { window.nimbSendCombo(['AltLeft', 'Tab']); window.nimbSendCombo(['MetaLeft'], 'assistant'); });
  // The clipboard is no input: the exchange goes on (its own switch is in the clipboard panel).
  await win.evaluate(() => navigator.clipboard.writeText('ainda passa'));
  await agent.until((ev) => ev.some((e) => e.event === 'clipboard' && e.text === 'ainda passa'), 'the clipboard text');

  await choose(win, 'm-view');
  assert.equal(await win.isHidden('#mark-view'), true);
  await win.keyboard.press('F9');
  const events = await agent.until((ev) => inputs(ev).some((e) => e.message.key === 'F9'), 'the key after view-only');
  const during = inputs(events).slice(before).filter((e) => e.message.key !== 'F9');
  assert.deepEqual(during.map((e) => e.message), [], 'nothing reached the computer while view-only was on');
  const kinds = (await log(win)).map((e) => e.type);
  assert.deepEqual(kinds.filter((k) => k.startsWith('view')), ['viewOn', 'viewOff']);
  assert.equal(kinds.includes('combo') || kinds.includes('shortcut'), false, 'no combination is logged as sent');
});

// ---- Screenshot and recording, on a display ----

async function saved(win, action) {
  const [download] = await Promise.all([win.waitForEvent('download'), action()]);
  const file = await download.path();
  return { name: download.suggestedFilename(), file };
}

const STAMP = /^tessary-(\d{12})-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.(png|webm)$/;

scenario('the screenshot of a 3840 × 2160 screen shown small: a PNG at its own size, of the frame the display shows', { timeout: 150000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  // One frame a second: the frame on the display stays put around the screenshot.
  const { win, id } = await liveSession(s, { display, agentArgs: ['--frame-code', '--fps', '1', '--width', '3840', '--height', '2160'] });
  await assistantAside(win);
  assert.equal(await win.$eval('#screen', (c) => `${c.width}x${c.height}`), '1920x1080', 'the canvas holds the picture at half its size');
  const where = await imageOnScreen(win);
  const region = [where.x, where.y, where.width, where.height].map(Math.round);
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  // The frame on the display before and after the shot is the same one, the one the shot must hold.
  const displayCode = async (file) => {
    await display.probe(['capture', file, ...region.map(String)]);
    return frameCode(rgbFrames(file, region[2], region[3])[0], region[2], 3840);
  };
  // The frame codes on the display just before and just after the shot: the shot holds one of them.
  const before = await displayCode(path.join(ARTIFACTS, 'session-more-before.png'));
  const shot = await saved(win, () => choose(win, 'm-shot'));
  const shown = await win.evaluate(() => Array.from(window.nimbShownFrame().jpeg));
  const after = await displayCode(path.join(ARTIFACTS, 'session-more-after.png'));
  assert.ok(before >= 0 && after >= before, `the display showed frames ${before} and ${after}`);
  const m = STAMP.exec(shot.name);
  assert.ok(m && m[1] === id && m[2] === 'png', `named with the computer's ID and the local time: ${shot.name}`);
  const info = probe(shot.file);
  assert.deepEqual([info.codec, info.width, info.height], ['png', 3840, 2160], 'the remote screen\'s own size');
  const png = rgbFrames(shot.file, 3840, 2160)[0];
  const code = frameCode(png, 3840, 3840);
  assert.ok(code === before || code === after, `the frame the display showed (${code}; the display: ${before}, then ${after})`);
  // Its pixels are the frame's own, decoded at full size: against ffmpeg's decode of the same JPEG.
  const jpegFile = path.join(s.dir, 'shown.jpg');
  fs.writeFileSync(jpegFile, Buffer.from(shown));
  const jpeg = rgbFrames(jpegFile, 3840, 2160)[0];
  let total = 0;
  for (let i = 0; i < png.length; i += 7) total += Math.abs(png[i] - jpeg[i]);
  const mean = total / Math.ceil(png.length / 7);
  assert.ok(mean < 3, `the PNG's pixels are the frame's (mean difference ${mean.toFixed(2)} of 255)`);
  assert.match(await win.textContent('#notice'), /^Captura salva: tessary-/);
  fs.copyFileSync(shot.file, path.join(ARTIFACTS, 'session-more-screenshot.png'));
});

scenario('a recording: red mark and time in the bar, a WebM whose frames are the ones drawn, saved when the session ends', { timeout: 180000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  const { win, agent, id } = await liveSession(s, { display, agentArgs: ['--frame-code', '--fps', '30', '--width', '1280', '--height', '720'] });
  await assistantAside(win);
  await win.evaluate(() => {
    window.__drawn = [];
    window.nimbObserve((what, d) => { if (what === 'drawn' && window.Recorder.isRecording()) window.__drawn.push(d.at); });
  });
  await choose(win, 'm-rec');
  assert.equal(await win.isVisible('#mark-rec'), true);
  assert.equal(await win.textContent('#m-rec .m-text'), 'Parar a gravação');
  await win.waitForFunction(() => window.__drawn.length >= 90, null, { timeout: 60000 });
  await win.waitForFunction(() => document.getElementById('rec-time').textContent !== '0:00');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const capture = path.join(ARTIFACTS, 'session-more-recording-bar.png');
  await display.capture(capture);

  // Closing the window now would ask first.
  const asks = await win.evaluate(() => {
    const ev = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(asks, true, 'closing while recording asks');

  // The computer stops sharing: the session ends and the recording is saved by itself.
  const [rec] = await Promise.all([saved(win, () => agent.stop()), win.waitForSelector('#mark-rec', { state: 'hidden', timeout: 30000 })]);
  const drawn = await win.evaluate(() => ({ n: window.__drawn.length, ms: window.__drawn[window.__drawn.length - 1] - window.__drawn[0] }));
  const m = STAMP.exec(rec.name);
  assert.ok(m && m[1] === id && m[2] === 'webm', `named with the computer's ID and the local time: ${rec.name}`);
  const info = probe(rec.file);
  console.log(`recording: ${JSON.stringify(info)}; frames drawn meanwhile: ${drawn.n} in ${Math.round(drawn.ms)} ms`);
  assert.match(info.format, /webm|matroska/);
  assert.match(info.codec, /^vp[89]$/);
  assert.deepEqual([info.width, info.height], [1280, 720]);
  assert.ok(Math.abs(info.duration * 1000 - drawn.ms) < 1500, `its duration (${info.duration} s) is the time recorded (${drawn.ms} ms)`);
  const codes = rgbFrames(rec.file, info.width, info.height, 16).map((f) => frameCode(f, info.width, 1280));
  assert.equal(codes.length, info.frames);
  const valid = codes.filter((c) => c >= 0);
  assert.ok(valid.length >= 0.9 * codes.length, `its frames carry readable codes (${valid.length} of ${codes.length})`);
  for (let i = 1; i < valid.length; i++) assert.ok(valid[i] >= valid[i - 1], `frame ${valid[i]} after ${valid[i - 1]}`);
  const distinct = new Set(valid).size;
  assert.ok(distinct >= 0.8 * drawn.n, `the frames drawn are in it: ${distinct} different of ${drawn.n} drawn`);
  const sent = new Set((await agent.events()).filter((e) => e.event === 'frame').map((e) => e.code));
  assert.ok(valid.every((c) => sent.has(c)), 'each is a frame the computer sent');
  const entry = (await log(win)).find((e) => e.type === 'recStop');
  assert.equal(entry && entry.name, rec.name);
});
