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
  // The frame codes on the display just before and just after the shot: the shot holds one of them, or
  // on a busy machine one that came between.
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
  assert.ok(code >= before && code <= after, `a frame the display showed (${code}; the display: ${before}, then ${after})`);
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
  // Ten frames a second, well below what the recording takes, so that on a busy machine too every frame
  // drawn can be in it.
  const { win, agent, id } = await liveSession(s, { display, agentArgs: ['--frame-code', '--fps', '10', '--width', '1280', '--height', '720'] });
  await assistantAside(win);
  await win.evaluate(() => {
    window.__drawn = [];
    window.nimbObserve((what, d) => { if (what === 'drawn' && window.Recorder.isRecording()) window.__drawn.push(d.at); });
  });
  await choose(win, 'm-rec');
  assert.equal(await win.isVisible('#mark-rec'), true);
  assert.equal(await win.textContent('#m-rec .m-text'), 'Parar a gravação');
  await win.waitForFunction(() => window.__drawn.length >= 40, null, { timeout: 60000 });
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

// ---- The event log, the live figures, the clipboard panel ----

scenario('the event log: files with their SHA-256, combinations, chat, clipboard sizes, monitor, view-only and the end, exported as JSON and text', { timeout: 150000 }, async (s) => {
  const { win, agent } = await liveSession(s, { agentArgs: ['--monitors', '2'] });
  await choose(win, 'm-log');
  assert.equal(await win.isVisible('#log-panel'), true);

  const upload = crypto.randomBytes(3 * 1048576 + 17);
  await win.setInputFiles('#file', { name: 'relatório.bin', mimeType: 'application/octet-stream', buffer: upload });
  await win.waitForFunction(() => document.getElementById('tr-info').textContent.startsWith('Enviado para'), null, { timeout: 30000 });
  // The digest is worked out by a thread of its own, never on the page's, which the keys need.
  assert.ok(win.workers().some((w) => new URL(w.url()).pathname === '/session/sha256.js'), `workers: ${win.workers().map((w) => w.url()).join(', ')}`);

  const made = await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/instalador.bin', size: 2 * 1048576 + 5 });
  await win.click('#files-btn');
  await win.locator('#f-list .f-row', { hasText: 'Downloads' }).click();
  await win.waitForSelector('#f-list .f-row:has-text("instalador.bin")');
  const [download] = await Promise.all([win.waitForEvent('download'), win.locator('#f-list .f-row', { hasText: 'instalador.bin' }).click()]);
  assert.equal(sha256(fs.readFileSync(await download.path())), made.sha256);
  await win.click('#f-close');

  await win.click('#chat-btn');
  await win.fill('#c-input', 'Posso reiniciar?');
  await win.press('#c-input', 'Enter');
  await agent.control(`/agents/${agent.id}/chat`, { text: 'Pode sim' });
  // The key menu opens above the chat panel and is used with it open.
  await win.click('#keys-btn');
  await win.click('#keys button:text-is("Alt + Tab")');
  await win.evaluate(() => navigator.clipboard.writeText('segredo copiado aqui'));
  await agent.until((ev) => ev.some((e) => e.event === 'clipboard' && e.text === 'segredo copiado aqui'), 'the clipboard text');
  await agent.control(`/agents/${agent.id}/clipboard`, { text: 'senha lá 🎉' });
  await win.evaluate(() => window.nimbSendCombo(['MetaLeft', 'KeyR'], 'assistant'));
  await win.selectOption('#monitor', '1');
  await agent.until((ev) => ev.some((e) => e.event === 'screen' && e.monitor === 1), 'the second monitor');
  await win.waitForFunction(() => window.EventLog.entries().some((e) => e.type === 'monitor'));
  await choose(win, 'm-view');
  await choose(win, 'm-view');
  await agent.stop();
  await win.waitForFunction(() => window.EventLog.entries().some((e) => e.type === 'ended'), null, { timeout: 20000 });

  const [json] = await Promise.all([win.waitForEvent('download'), win.click('#l-json')]);
  assert.match(json.suggestedFilename(), /^tessary-\d{12}-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-log\.json$/);
  const exported = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
  assert.equal(exported.computer, agent.id);
  const entries = exported.entries;
  const kinds = entries.map((e) => e.type);
  for (const kind of ['approval', 'connected', 'fileSent', 'fileReceived', 'chatOut', 'chatIn', 'clipOut', 'clipIn',
    'combo', 'shortcut', 'monitor', 'viewOn', 'viewOff', 'ended']) assert.ok(kinds.includes(kind), `${kind} is in the log: ${kinds.join(', ')}`);
  assert.ok(kinds.indexOf('approval') < kinds.indexOf('connected') && kinds.indexOf('connected') < kinds.indexOf('fileSent'), 'in the order they happened');
  assert.equal(kinds[kinds.length - 1], 'ended');
  for (const e of entries) assert.ok(!Number.isNaN(Date.parse(e.time)), `each with its time: ${JSON.stringify(e)}`);
  const one = (type) => entries.find((e) => e.type === type);
  assert.deepEqual([one('fileSent').name, one('fileSent').bytes, one('fileSent').sha256], ['relatório.bin', upload.length, sha256(upload)]);
  assert.deepEqual([one('fileReceived').name, one('fileReceived').bytes, one('fileReceived').sha256], ['instalador.bin', 2 * 1048576 + 5, made.sha256]);
  assert.deepEqual([one('combo').keys, one('shortcut').keys], ['AltLeft + Tab', 'MetaLeft + KeyR']);
  assert.deepEqual([one('chatOut').text, one('chatIn').text], ['Posso reiniciar?', 'Pode sim']);
  // The clipboard's direction and size, never its text.
  // (The browser's clipboard may still hold an earlier test's text, which goes out first.)
  const sizes = (type) => entries.filter((e) => e.type === type).map((e) => e.chars);
  assert.ok(sizes('clipOut').includes(20), `the 20 characters copied here: ${sizes('clipOut')}`);
  assert.deepEqual(sizes('clipIn'), [10]);
  for (const e of entries.filter((x) => x.type.startsWith('clip'))) assert.deepEqual(Object.keys(e).sort(), ['chars', 'time', 'type']);
  assert.equal(JSON.stringify(entries).includes('segredo'), false);
  assert.equal(JSON.stringify(entries).includes('senha lá'), false);
  assert.deepEqual([one('monitor').n, one('monitor').total], [2, 2]);

  const [text] = await Promise.all([win.waitForEvent('download'), win.click('#l-text')]);
  const lines = fs.readFileSync(await text.path(), 'utf8').split('\n');
  assert.match(lines[0], /^Tessary · Computador \d{3} \d{3} \d{3} \d{3}$/);
  const line = (pattern) => lines.find((l) => pattern.test(l));
  assert.ok(line(new RegExp(`^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  Arquivo enviado: relatório\\.bin, 3\\.0 MB \\(${upload.length} bytes\\), SHA-256 ${sha256(upload)}$`)), lines.join('\n'));
  assert.ok(line(new RegExp(`Arquivo recebido: instalador\\.bin, 2\\.0 MB \\(2097157 bytes\\), SHA-256 ${made.sha256}$`)), lines.join('\n'));
  assert.ok(line(/Área de transferência recebida: 10 caracteres$/));
  assert.ok(line(/Sessão encerrada: O computador remoto encerrou o compartilhamento\.$/));
  // The panel shows the same entries, one row each.
  assert.equal(await win.$$eval('#l-list .l-row', (r) => r.length), entries.length);
});

scenario('on the display: view-only mark, live figures and the clipboard panel with the remote text, its copy button, a text sent on purpose and the switch', { timeout: 150000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  const { win, agent } = await liveSession(s, { display, agentArgs: ['--fps', '30'] });
  await assistantAside(win);
  await choose(win, 'm-figures');
  await win.waitForFunction(() => {
    const f = window.LiveFigures.current();
    return f && f.shown > 0 && f.agent > 0 && f.rtt !== null && f.delay !== null && f.in > 0 && f.out > 0;
  }, null, { timeout: 20000 });
  const figures = await win.$$eval('#g-list dd', (dd) => dd.map((d) => d.textContent));
  assert.equal(figures.length, 6);
  assert.ok(figures.every((f) => /^\d+(\.\d)?( ms| KB\/s| MB\/s)?$/.test(f)), `figures: ${figures.join(' | ')}`);

  // The switch off: a text copied here stays here, and one from there waits in the panel.
  await choose(win, 'm-clip');
  await win.uncheck('#k-auto');
  await win.evaluate(() => navigator.clipboard.writeText('fica aqui'));
  await agent.control(`/agents/${agent.id}/clipboard`, { text: 'texto do computador remoto' });
  await win.waitForFunction(() => document.getElementById('k-last').textContent === 'texto do computador remoto');
  assert.equal(await win.evaluate(() => navigator.clipboard.readText()), 'fica aqui', 'not written here by itself');
  await win.click('#k-copy');
  await win.waitForFunction(async () => (await navigator.clipboard.readText()) === 'texto do computador remoto');
  // On purpose: the box's text goes, whatever the switch says.
  await win.fill('#k-text', 'enviado de propósito');
  await win.click('#k-send');
  await agent.until((ev) => ev.some((e) => e.event === 'clipboard' && e.text === 'enviado de propósito'), 'the text sent on purpose');
  assert.equal(await win.textContent('#k-info'), 'Enviado para a área de transferência do computador remoto.');
  assert.equal((await agent.events()).some((e) => e.event === 'clipboard' && e.text === 'fica aqui'), false, 'the copied text stayed here');

  await choose(win, 'm-view');
  await win.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const capture = path.join(ARTIFACTS, 'session-more-panels.png');
  await display.capture(capture);
  const f = rgbFrames(capture, display.width, display.height)[0];
  const at = async (sel) => win.evaluate((q) => {
    const r = document.querySelector(q).getBoundingClientRect();
    return { x: Math.round(window.screenX + (window.outerWidth - window.innerWidth) / 2 + r.x + 4), y: Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.y + r.height / 2) };
  }, sel);
  const pixel = ({ x, y }) => { const o = (y * display.width + x) * 3; return [f[o], f[o + 1], f[o + 2]]; };
  const mark = pixel(await at('#mark-view'));
  assert.ok(mark[0] > 60 && mark[0] > mark[2] + 20, `the view-only mark is drawn in amber: ${mark}`);
  const panel = pixel(await at('#figures'));
  assert.ok(panel[2] > panel[1], `the figures panel is drawn: ${panel}`);
  console.log(`display capture: ${capture}`);

  // In a window 760 px wide the title and the mark's word give way, never the toolbar: End stays whole
  // inside the window (it was pushed out of it once the mark was shown).
  await win.setViewportSize({ width: 760, height: 700 });
  await win.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const bar = await win.evaluate(() => ({
    end: document.getElementById('end').getBoundingClientRect().right,
    mark: document.getElementById('mark-view').getBoundingClientRect().width,
    width: window.innerWidth,
  }));
  assert.ok(bar.end <= bar.width && bar.mark > 0, `End ends at ${bar.end} px of ${bar.width}, the mark is ${bar.mark} px wide`);
  await display.capture(path.join(ARTIFACTS, 'session-more-narrow.png'));
});

// ---- Full screen ----

scenario('full screen on a headed Chromium: the keyboard locked to the page, Escape reaches the computer, leaving lets go of held keys', { timeout: 150000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  const { win, agent } = await liveSession(s, { display });
  await choose(win, 'm-full');
  await win.waitForFunction(() => !!document.fullscreenElement);
  // Where the browser locks the keyboard in full screen, the hint says so; otherwise it says how to leave.
  const locked = await win.evaluate(() => window.FullScreen.isLocked());
  assert.equal(locked, true, 'Chromium locks the keyboard to the page in full screen');
  assert.equal(await win.isVisible('#fs-hint'), true);
  assert.match(await win.textContent('#fs-hint'), /mantenha Esc pressionada ou use o menu ⋯/);
  assert.equal(await win.getAttribute('#m-full', 'aria-checked'), 'true');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await display.capture(path.join(ARTIFACTS, 'session-more-fullscreen.png'));

  // Escape typed on the keyboard, as the X server delivers it: the computer gets it, full screen stays.
  // (The virtual display has no window manager to grow the window to the screen's size: the page is full
  // screen as far as the browser goes, which is what locks the keyboard.)
  await display.probe(['keys', '--at', '800,600', '--key', 'Escape', '--count', '1']);
  await agent.until((ev) => inputs(ev).some((e) => e.message.action === 'keydown' && e.message.key === 'Escape'), 'Escape on the computer');
  assert.equal(await win.evaluate(() => !!document.fullscreenElement), true, 'a short Escape does not leave full screen');

  // A key held while leaving full screen by the menu is let go on the computer.
  await win.focus('#kbd');
  await win.keyboard.down('Shift');
  await agent.until((ev) => inputs(ev).some((e) => e.message.action === 'keydown' && e.message.key === 'ShiftLeft'), 'Shift held');
  await choose(win, 'm-full');
  await win.waitForFunction(() => !document.fullscreenElement);
  await agent.until((ev) => inputs(ev).some((e) => e.message.action === 'keyup' && e.message.key === 'ShiftLeft'), 'Shift let go');
  assert.equal(await win.getAttribute('#m-full', 'aria-checked'), 'false');
  await win.keyboard.up('Shift');
});
