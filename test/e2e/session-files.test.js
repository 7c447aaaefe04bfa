// Files in both directions and the remote computer's folders, in Chromium against the real host, relay
// and simulated computer: what arrives in the computer's sandbox and in Chromium's download folder is
// compared by hash with what was sent, and the flow of pieces is read from what the agent recorded.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { scenario } = require('./harness');
const { machineStage, connect } = require('./session-support');

const { limits: LIMITS } = require('../lib/catalogue').pageCatalogue();

const CHUNK = LIMITS.filePiece.value;
// Pieces in flight before the agent's first acknowledgement: the window starts at its least.
const FIRST = LIMITS.uploadWindow.least / CHUNK;
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const SENT_TO = 'Enviado para Downloads › Tessary no computador remoto';

async function liveSession(s, opts) {
  const stage = await machineStage(s, opts);
  const win = await connect(s, stage.page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  const [state] = (await stage.agent.control('/agents')).filter((a) => a.id === stage.agent.id);
  return { ...stage, win, sandbox: state.sandbox, received: path.join(state.sandbox, 'Downloads', 'Tessary') };
}

const hold = (agent, body) => agent.control(`/agents/${agent.id}/hold`, body);
const pieces = (events, from = 0) => events.slice(from).filter((e) => e.event === 'file_piece');
const transferBox = (win) => win.evaluate(() => ({
  hidden: document.getElementById('transfer').hidden,
  name: document.getElementById('tr-name').textContent,
  info: document.getElementById('tr-info').textContent,
  err: document.getElementById('transfer').classList.contains('err'),
}));
const infoShows = (win, text, timeout = 20000) =>
  win.waitForFunction((t) => document.getElementById('tr-info').textContent === t, text, { timeout });

// The window's file input, as the picker fills it.
const chooseFile = (win, name, buffer) => win.setInputFiles('#file', { name, mimeType: 'application/octet-stream', buffer });

scenario('uploads of 0, 262144, 262145 bytes and a few MiB arrive whole in the sandbox, in pieces of 256 KiB', { timeout: 120000 }, async (s) => {
  const { win, agent, received } = await liveSession(s);
  for (const size of [0, CHUNK, CHUNK + 1, 3 * 1048576 + 12345]) {
    const name = `envio-${size}.bin`;
    const bytes = crypto.randomBytes(size);
    const before = (await agent.events()).length;
    await chooseFile(win, name, bytes);
    const events = await agent.until((ev) => ev.some((e) => e.event === 'file_done' && e.name === name), `${name} stored`);
    await infoShows(win, SENT_TO);
    const done = events.find((e) => e.event === 'file_done' && e.name === name);
    const expected = [];
    for (let left = size; left > 0; left -= CHUNK) expected.push(Math.min(CHUNK, left));
    assert.deepEqual(pieces(events, before).map((e) => e.size), expected, `${name}: its pieces`);
    assert.equal(done.stored, name);
    assert.equal(sha256(fs.readFileSync(path.join(received, name))), sha256(bytes), `${name} arrived whole`);
    assert.equal((await transferBox(win)).name, name);
  }
});

scenario('the piece past the first window waits for the first acknowledgement; a second file meanwhile is refused; cancel leaves nothing', { timeout: 120000 }, async (s) => {
  const { win, agent, received } = await liveSession(s);
  await hold(agent, { acks: true });
  const bytes = crypto.randomBytes(8 * CHUNK);
  await chooseFile(win, 'grande.bin', bytes);
  await agent.until((ev) => pieces(ev).length >= FIRST, 'the first window of pieces');
  // Anything the window sends from now on follows whatever it had sent before; once this text has
  // arrived, a further piece sent without an acknowledgement would have arrived too.
  await win.evaluate(() => window.nimbSetClipboard('marcador'));
  let events = await agent.until((ev) => ev.some((e) => e.event === 'clipboard' && e.text === 'marcador'), 'the marker');
  assert.equal(pieces(events).length, FIRST, 'no more than the first window of pieces without an acknowledgement');
  assert.equal((await transferBox(win)).info, '0.0 MB de 2.0 MB');

  // A second file while this one runs: refused in the box; the first goes on.
  await chooseFile(win, 'segundo.txt', Buffer.from('outro'));
  await win.waitForFunction(() => document.getElementById('tr-info').textContent === 'Já há um arquivo sendo enviado.');
  assert.deepEqual(await transferBox(win), { hidden: false, name: 'segundo.txt', info: 'Já há um arquivo sendo enviado.', err: true });

  await hold(agent, { release: 1 });
  events = await agent.until((ev) => pieces(ev).length > FIRST, 'the next piece');
  const released = events.findIndex((e) => e.event === 'file_ack_released');
  const next = events.indexOf(pieces(events)[FIRST]);
  assert.ok(released >= 0 && released < next, 'the next piece came after the first acknowledgement');
  await win.waitForFunction(() => document.getElementById('tr-info').textContent === '0.3 MB de 2.0 MB');

  // Cancel with the box's ×: the agent hears of it, the box goes, and nothing is kept.
  await win.click('#tr-x');
  await agent.until((ev) => ev.some((e) => e.event === 'file_cancelled' && e.name === 'grande.bin'), 'the cancel');
  assert.equal((await transferBox(win)).hidden, true);
  assert.deepEqual(fs.readdirSync(received), []);
  await hold(agent, { acks: false });
  events = await agent.events();
  assert.equal(events.filter((e) => e.event === 'file_done').length, 0);
});

scenario('the agent\'s refusal is shown as it gave it; three dropped files arrive one after another', { timeout: 120000 }, async (s) => {
  const { win, agent, received } = await liveSession(s, { agentArgs: ['--max-upload', String(1048576)] });
  await chooseFile(win, 'enorme.iso', crypto.randomBytes(1048577));
  await win.waitForFunction(() => document.getElementById('transfer').classList.contains('err'));
  assert.deepEqual(await transferBox(win), { hidden: false, name: 'enorme.iso', info: 'O arquivo é grande demais para este computador.', err: true });

  // Three files dropped on the screen as the browser delivers them, with a drag over the area first.
  const files = ['um.txt', 'dois.csv', 'três.bin'].map((name, i) => ({ name, bytes: crypto.randomBytes(CHUNK * i + 100) }));
  await win.evaluate((list) => {
    const wrap = document.getElementById('screen-wrap');
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
    wrap.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    wrap.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__dropOutline = wrap.classList.contains('drop');
    wrap.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files.map((f) => ({ name: f.name, b64: f.bytes.toString('base64') })));
  assert.equal(await win.evaluate(() => window.__dropOutline), true, 'the area showed it takes the files');
  assert.equal(await win.evaluate(() => document.getElementById('screen-wrap').classList.contains('drop')), false);
  const events = await agent.until((ev) => ev.filter((e) => e.event === 'file_done').length === 3, 'three files');
  // Each begins only once the one before is stored.
  const order = events.filter((e) => e.event === 'file_begin' || e.event === 'file_done').map((e) => `${e.event} ${e.name}`);
  assert.deepEqual(order.slice(-6), files.flatMap((f) => [`file_begin ${f.name}`, `file_done ${f.name}`]));
  for (const f of files) assert.equal(sha256(fs.readFileSync(path.join(received, f.name))), sha256(f.bytes), f.name);
});

scenario('the file browser: places, folders in order, a closed folder\'s refusal, downloads byte for byte, cancel', { timeout: 120000 }, async (s) => {
  const { win, agent, sandbox } = await liveSession(s);
  const rows = () => win.$$eval('#f-list > *', (els) => els.map((e) => e.textContent));
  const header = () => win.evaluate(() => [document.getElementById('f-path').textContent, document.getElementById('f-up').disabled]);
  const listed = (n) => agent.until((ev) => ev.filter((e) => e.event === 'fs').length >= n, `${n} listings`);

  await win.click('#files-btn');
  await win.waitForFunction(() => document.querySelector('#f-list .f-row'));
  assert.deepEqual(await header(), ['Locais', true]);
  assert.deepEqual(await rows(), ['📁Área de trabalho', '📁Documentos', '📁Downloads', '📁Imagens', '📁Disco local']);

  // Documents and Downloads asked one right after the other: both listings go, are answered in the
  // order asked, and the list shows the one that came last.
  await win.evaluate(() => {
    const [, documents, downloads] = document.querySelectorAll('#f-list .f-row');
    documents.click();
    downloads.click();
  });
  await listed(3);
  await win.waitForFunction((p) => document.getElementById('f-path').textContent === p && document.querySelector('#f-list .f-row'),
    path.join(sandbox, 'Downloads'));
  const fsEvents = (await agent.events()).filter((e) => e.event === 'fs').map((e) => e.path);
  assert.deepEqual(fsEvents.slice(0, 3), ['', path.join(sandbox, 'Documents'), path.join(sandbox, 'Downloads')]);
  assert.deepEqual(await rows(), ['📁Tessary', '📄driver-impressora.txt53 B']);
  // Up from Downloads: the whole disk, whose folders go by their own names.
  await win.click('#f-up');
  await win.waitForFunction((p) => document.getElementById('f-path').textContent === p, sandbox);

  await win.locator('#f-list .f-row', { hasText: 'Documents' }).click();
  await win.waitForFunction((p) => document.getElementById('f-path').textContent === p, path.join(sandbox, 'Documents'));
  assert.deepEqual(await rows(), ['📁Contratos', '📁Planilhas', '📁Privado', '📁Projetos antigos', '📄notas.md49 B', '📄Relatório mensal.txt50 B']);
  await win.locator('#f-list .f-row', { hasText: 'Projetos antigos' }).click();
  await win.waitForFunction(() => document.querySelector('#f-list .f-empty'));
  assert.deepEqual(await rows(), ['Pasta vazia']);
  await win.click('#f-up');
  await win.locator('#f-list .f-row', { hasText: 'Privado' }).click();
  await win.waitForFunction(() => document.querySelector('#f-list .f-error'));
  assert.deepEqual([await rows(), await header()], [['Acesso negado.'], [path.join(sandbox, 'Documents'), false]]);

  // Downloads land in Chromium's download folder under the agent's name, byte for byte; an empty one too.
  const big = await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/instalador.bin', size: 5 * 1048576 + 3 });
  const empty = await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/vazio.txt', size: 0 });
  await win.click('#f-up');
  await win.locator('#f-list .f-row', { hasText: 'Downloads' }).click();
  await win.waitForSelector('#f-list .f-row:has-text("instalador.bin")');
  for (const [name, made] of [['instalador.bin', big], ['vazio.txt', empty]]) {
    const [download] = await Promise.all([win.waitForEvent('download'), win.locator('#f-list .f-row', { hasText: name }).click()]);
    assert.equal(download.suggestedFilename(), name);
    assert.equal(sha256(fs.readFileSync(await download.path())), made.sha256, `${name} saved whole`);
    await infoShows(win, 'Salvo na pasta Downloads deste computador');
    assert.equal((await transferBox(win)).name, '⬇ ' + name);
  }

  // A download held halfway, then cancelled with ×: the agent hears of it and nothing is saved.
  await hold(agent, { download: true, pieces: 3 });
  let saved = 0;
  win.on('download', () => { saved += 1; });
  await win.locator('#f-list .f-row', { hasText: 'instalador.bin' }).click();
  await win.waitForFunction(() => document.getElementById('tr-info').textContent === '0.8 MB de 5.0 MB');
  await win.click('#tr-x');
  await agent.until((ev) => ev.some((e) => e.event === 'download_cancelled'), 'the cancel');
  await hold(agent, { download: false });
  // The window stays usable: the next download works and is the only one saved.
  const [again] = await Promise.all([win.waitForEvent('download'), win.locator('#f-list .f-row', { hasText: 'vazio.txt' }).click()]);
  assert.equal(again.suggestedFilename(), 'vazio.txt');
  assert.equal(saved, 1);
});

scenario('a download whose begin names no file is saved under the name asked for', async (s) => {
  const { win, agent } = await liveSession(s, { agentArgs: ['--misbehave', 'nameless-download'] });
  const made = await agent.control(`/agents/${agent.id}/file`, { path: 'Desktop/sem-nome.dat', size: 300000 });
  const [download] = await Promise.all([
    win.waitForEvent('download'),
    win.evaluate((p) => window.nimbDownload(p), made.path),
  ]);
  assert.equal(download.suggestedFilename(), 'sem-nome.dat');
  assert.equal(sha256(fs.readFileSync(await download.path())), made.sha256);
});

scenario('closing the window during transfers leaves nothing half-written reported as done', { timeout: 120000 }, async (s) => {
  const { win, agent, received } = await liveSession(s);
  const made = await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/grande.bin', size: 4 * 1048576 });
  await hold(agent, { acks: true, download: true, pieces: 2 });
  let saved = 0;
  win.on('download', () => { saved += 1; });
  await chooseFile(win, 'meio.bin', crypto.randomBytes(6 * CHUNK));
  await agent.until((ev) => pieces(ev).length >= FIRST, 'the upload under way');
  await win.evaluate((p) => window.nimbDownload(p), made.path);
  await agent.until((ev) => ev.filter((e) => e.event === 'download_piece').length >= 2, 'the download under way');
  await win.close();
  const events = await agent.until((ev) => ev.some((e) => e.event === 'session_end'), 'the end of the session');
  assert.equal(events.some((e) => e.event === 'file_done' || e.event === 'download_end'), false);
  assert.deepEqual(fs.readdirSync(received), [], 'no file, not even a partial one, in the received folder');
  assert.equal(saved, 0, 'nothing saved in the download folder');
});
