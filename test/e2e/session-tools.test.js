// The clipboard exchange, the chat and the tools' capability rules, in Chromium (with clipboard
// permissions granted) against the real host, relay and simulated computer; and what the window shows
// with the file browser, a transfer under way and the chat open, read from a virtual display's pixels.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { scenario, ARTIFACTS } = require('./harness');
const { limits: LIMITS } = require('../lib/catalogue').pageCatalogue();
const { machineStage, connect } = require('./session-support');

// Pieces in flight before the agent's first acknowledgement: the upload's window starts at its least.
const FIRST = LIMITS.uploadWindow.least / LIMITS.filePiece.value;

// In session windows: every clipboard text the window read, by length, so that a test knows a copied
// text has been seen (and refused or sent) before it moves on.
const WATCH_CLIPBOARD = () => {
  if (location.pathname !== '/session.html') return;
  window.__clipboardReads = [];
  const clip = navigator.clipboard;
  const read = clip.readText.bind(clip);
  clip.readText = async () => {
    const t = await read();
    window.__clipboardReads.push(t.length);
    return t;
  };
};

async function liveSession(s, { agentArgs = [], display } = {}) {
  const stage = await machineStage(s, { agentArgs, page: { init: WATCH_CLIPBOARD, display } });
  await stage.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stage.host.origin });
  const win = await connect(s, stage.page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  return { ...stage, win };
}

const agentGot = (agent, type, pred, what) =>
  agent.until((ev) => ev.some((e) => e.event === type && pred(e)), what);

scenario('clipboard both ways: 262144 characters go, 262145 do not; a remote text lands here and is not sent back', { timeout: 120000 }, async (s) => {
  const { win, agent } = await liveSession(s);
  const copy = (t) => win.evaluate((text) => navigator.clipboard.writeText(text), t);
  const readHere = () => win.evaluate(() => navigator.clipboard.readText());
  const seenHere = (n) => win.waitForFunction((len) => window.__clipboardReads.includes(len), n, { timeout: 15000 });

  const longest = 'a'.repeat(262143) + 'z';
  await copy(longest);
  await agentGot(agent, 'clipboard', (e) => e.text === longest, 'the 262144 characters');

  const tooLong = 'b'.repeat(262145);
  await copy(tooLong);
  await seenHere(262145);
  await copy('depois');
  const events = await agentGot(agent, 'clipboard', (e) => e.text === 'depois', 'the text copied after');
  assert.equal(events.some((e) => e.event === 'clipboard' && e.text.length === 262145), false, 'the too long text stayed here');

  // The person copies something there: it arrives here, and the window does not send it back.
  await agent.control(`/agents/${agent.id}/clipboard`, { text: 'copiado lá 🎉' });
  await win.waitForFunction(async () => (await navigator.clipboard.readText()) === 'copiado lá 🎉');
  const reads = await win.evaluate(() => window.__clipboardReads.length);
  await win.waitForFunction((n) => window.__clipboardReads.length > n + 1, reads, { timeout: 15000 });
  await copy('de novo aqui');
  const after = await agentGot(agent, 'clipboard', (e) => e.text === 'de novo aqui', 'the next text copied here');
  assert.deepEqual(after.filter((e) => e.event === 'clipboard').map((e) => e.text.slice(0, 12)),
    [longest.slice(0, 12), 'depois', 'de novo aqui'], 'the remote text never went back');
  assert.equal(await readHere(), 'de novo aqui');
});

scenario('chat both ways: the person\'s answer, 2001 characters cut to 2000, spaces refused, a remote message opens the panel', { timeout: 120000 }, async (s) => {
  const { win, agent } = await liveSession(s);
  const bubbles = () => win.$$eval('#c-list .c-msg', (els) => els.map((e) => [e.textContent, e.classList.contains('mine')]));

  await win.click('#chat-btn');
  assert.equal(await win.evaluate(() => document.activeElement.id), 'c-input');
  assert.equal(await win.getAttribute('#c-input', 'placeholder'), 'A mensagem aparece no painel do computador remoto.');
  await win.fill('#c-input', 'Bom dia! Posso reiniciar?');
  await win.press('#c-input', 'Enter');
  await agentGot(agent, 'chat', (e) => e.text === 'Bom dia! Posso reiniciar?', 'the message');
  await win.waitForFunction(() => document.querySelectorAll('#c-list .c-msg').length === 2);
  assert.deepEqual(await bubbles(), [['Bom dia! Posso reiniciar?', true], ['Pode reiniciar, já salvei o que estava fazendo.', false]]);
  assert.equal(await win.inputValue('#c-input'), '');

  // Typing stops at 2000 characters; a longer text that reaches the engine is cut to 2000.
  await win.fill('#c-input', 'x'.repeat(2001));
  assert.equal((await win.inputValue('#c-input')).length, 2000);
  await win.evaluate(() => { document.getElementById('c-input').value = 'y'.repeat(2001); });
  await win.click('#c-form button[type=submit]');
  await agentGot(agent, 'chat', (e) => e.text === 'y'.repeat(2000), 'the 2000 characters');

  // Spaces only: nothing goes, the input keeps them.
  await win.fill('#c-input', '     ');
  await win.press('#c-input', 'Enter');
  assert.equal(await win.inputValue('#c-input'), '     ');
  await win.fill('#c-input', 'fim');
  await win.press('#c-input', 'Enter');
  const events = await agentGot(agent, 'chat', (e) => e.text === 'fim', 'the last message');
  assert.deepEqual(events.filter((e) => e.event === 'chat').map((e) => e.text.length), [25, 2000, 3]);

  // The person answers each of the three messages in turn, a moment later; once all three answers are
  // in, nothing but the message below can open the panel again.
  await win.waitForFunction(() => document.querySelectorAll('#c-list .c-msg:not(.mine)').length === 3);

  // Closed, the panel opens again for a message from the person, shown as plain text.
  await win.click('#c-close');
  assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd');
  await agent.control(`/agents/${agent.id}/chat`, { text: '<b>Pronto</b>, pode ver?' });
  await win.waitForSelector('#chat:not([hidden])');
  const last = await win.$eval('#c-list .c-msg:last-child', (e) => [e.textContent, e.children.length, e.classList.contains('mine')]);
  assert.deepEqual(last, ['<b>Pronto</b>, pode ver?', 0, false]);
});

scenario('an agent without files, folders, clipboard or chat: their tools are off and the engine refuses them', async (s) => {
  const { win, agent } = await liveSession(s, { agentArgs: ['--caps', 'monitors'] });
  const state = () => win.evaluate(async () => ({
    chat: document.getElementById('chat-btn').disabled,
    files: document.getElementById('files-btn').disabled,
    send: [document.getElementById('file').disabled, document.getElementById('file-btn').getAttribute('aria-disabled')],
    engine: [window.nimbChat('oi'), window.nimbSetClipboard('x'), window.nimbFileBegin('a.txt', 1),
      await window.nimbListFiles('').then(() => 'listed', (e) => e.message)],
  }));
  assert.deepEqual(await state(), {
    chat: true, files: true, send: [true, 'true'],
    engine: [false, false, 'O computador remoto usa uma versão antiga do Tessary, que não recebe arquivos. Atualize-o.',
      'O computador remoto precisa da versão nova para navegar nos arquivos.'],
  });
  // A message from the person still opens the chat panel.
  await agent.control(`/agents/${agent.id}/chat`, { text: 'Olá?' });
  await win.waitForSelector('#chat:not([hidden])');

  // The agent gains the capabilities during the session: the tools come on at once.
  await agent.control(`/agents/${agent.id}/screen`, { caps: ['file', 'clipboard', 'download', 'chat'] });
  await win.waitForFunction(() => !document.getElementById('chat-btn').disabled);
  assert.deepEqual(await win.evaluate(() => ['chat-btn', 'files-btn', 'file'].map((id) => document.getElementById(id).disabled)), [false, false, false]);
});

// ---- What the display shows ----

// The display probe's PNG: 8-bit RGB, one IDAT, no filter on any row.
function readPng(file) {
  const png = fs.readFileSync(file);
  let at = 8;
  let width = 0;
  let height = 0;
  const data = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
    if (type === 'IDAT') data.push(body);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = 1 + width * 3;
  return {
    width, height,
    at(x, y) {
      const o = Math.round(y) * stride + 1 + Math.round(x) * 3;
      return [raw[o], raw[o + 1], raw[o + 2]];
    },
  };
}

// Where an element lies on the virtual display (no window manager: the window's corner is at
// screenX/screenY, the browser's own frame above the page).
const onScreen = (win, selector) => win.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  const x = window.screenX + (window.outerWidth - window.innerWidth) / 2;
  const y = window.screenY + (window.outerHeight - window.innerHeight);
  return { x: x + r.x, y: y + r.y, width: r.width, height: r.height };
}, selector);

const near = (rgb, want, tolerance = 40) => rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);

scenario('on the display: the file browser, the transfer box halfway through an upload, and the chat panel', { timeout: 150000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  const { win, agent } = await liveSession(s, { display });
  await agent.control(`/agents/${agent.id}/hold`, { acks: true });

  await win.click('#files-btn');
  await win.waitForSelector('#f-list .f-row');
  await win.locator('#f-list .f-row', { hasText: 'Documentos' }).click();
  await win.waitForSelector('#f-list .f-row:has-text("Relatório mensal.txt")');

  await win.setInputFiles('#file', { name: 'Planilha de custos — março.xlsx', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(8 * 262144) });
  // Three of its eight pieces acknowledged: the first window's, then one more of those that follow.
  const pieces = (n) => (ev) => ev.filter((e) => e.event === 'file_piece').length >= n;
  await agent.until(pieces(FIRST), 'the first window of pieces');
  await agent.control(`/agents/${agent.id}/hold`, { release: FIRST });
  await agent.until(pieces(3), 'a third piece');
  await agent.control(`/agents/${agent.id}/hold`, { release: 3 - FIRST });
  await win.waitForFunction(() => document.getElementById('tr-info').textContent === '0.8 MB de 2.0 MB');

  await win.click('#chat-btn');
  await win.fill('#c-input', 'Vou enviar a planilha agora.');
  await win.press('#c-input', 'Enter');
  await win.waitForFunction(() => document.querySelectorAll('#c-list .c-msg').length === 2);
  await win.fill('#c-input', 'Já está chegando?');
  // The bar's growth has finished and a frame has been painted since.
  await win.waitForFunction(() => document.getElementById('tr-bar').getAnimations().length === 0);
  await win.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, 'session-tools-display.png');
  await display.capture(file);
  const shot = readPng(file);

  // The transfer bar: the violet start of its fill, its pink end, and the empty track after it.
  const bar = await onScreen(win, '#tr-bar');
  const track = await onScreen(win, '.tr-track');
  const mid = bar.y + bar.height / 2;
  const start = shot.at(bar.x + 2, mid);
  const end = shot.at(bar.x + bar.width - 2, mid);
  const empty = shot.at(track.x + track.width - 4, mid);
  assert.ok(start[2] > 200 && start[0] < 160, `the fill starts violet: ${start}`);
  assert.ok(end[0] > start[0] && end[2] < start[2], `and turns towards pink: ${start} → ${end}`);
  assert.ok(empty[0] < 110 && empty[2] < 130, `the rest of the track is dark: ${empty}`);

  // The chat: our bubble in the gradient on the right, the person's answer in light fill on the left.
  const mine = await onScreen(win, '#c-list .c-msg.mine');
  const theirs = await onScreen(win, '#c-list .c-msg:not(.mine)');
  assert.ok(mine.x > theirs.x, 'ours on the right, theirs on the left');
  // Inside the bubble's padding, left of its text.
  const ours = shot.at(mine.x + 5, mine.y + mine.height / 2);
  assert.ok(ours[0] > 110 && ours[2] > 150, `our bubble is in the gradient: ${ours}`);
  const answer = shot.at(theirs.x + 2, theirs.y + theirs.height / 2);
  const chatPanel = await onScreen(win, '#chat');
  const panelFill = shot.at(chatPanel.x + chatPanel.width - 6, chatPanel.y + 60);
  assert.ok(answer[0] > panelFill[0] + 15, `the person's bubble is lighter than the panel: ${answer} vs ${panelFill}`);

  // The file panel to the right of the chat, both over the remote screen.
  const files = await onScreen(win, '#files');
  assert.ok(files.x >= chatPanel.x + chatPanel.width, 'the file panel lies right of the chat');
  assert.ok(near(shot.at(files.x + files.width - 8, files.y + files.height - 6), [34, 27, 58], 25), 'the file panel is drawn');
  console.log(`display capture: ${file}`);
});
