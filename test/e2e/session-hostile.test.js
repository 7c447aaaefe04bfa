// A remote computer that lies, in Chromium against the real host, relay and a simulated computer told
// to misbehave (its --misbehave options): the window stays usable, and nothing the computer says makes
// it pass a text on to another customer, save a file the technician did not click, report a file saved
// that is not whole, or grow without end.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { scenario } = require('./harness');
const { limits: LIMITS } = require('../lib/catalogue').pageCatalogue();
const { machineStage, connect } = require('./session-support');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// In session windows: the length of every clipboard text the window read or wrote, so that a test
// knows the window has looked at the clipboard (and what it put there) before it draws a conclusion.
const WATCH_CLIPBOARD = () => {
  if (location.pathname !== '/session.html') return;
  window.__clipboard = { reads: [], writes: [] };
  const clip = navigator.clipboard;
  const read = clip.readText.bind(clip);
  const write = clip.writeText.bind(clip);
  clip.readText = async () => {
    const t = await read();
    window.__clipboard.reads.push(t);
    return t;
  };
  clip.writeText = (t) => {
    window.__clipboard.writes.push(t.length);
    return write(t);
  };
};

async function stage(s, { agentArgs = [], others = [] } = {}) {
  const st = await machineStage(s, { agentArgs, others, page: { init: WATCH_CLIPBOARD } });
  await st.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: st.host.origin });
  return st;
}

async function live(s, page, name = null) {
  const win = await connect(s, page, undefined, name);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  return win;
}

const transferBox = (win) => win.evaluate(() => ({
  name: document.getElementById('tr-name').textContent,
  info: document.getElementById('tr-info').textContent,
  err: document.getElementById('transfer').classList.contains('err'),
}));
const transferFails = (win) => win.waitForFunction(() => document.getElementById('transfer').classList.contains('err'), null, { timeout: 20000 });
const rows = (win) => win.$$eval('#f-list > *', (els) => els.map((e) => e.textContent));
async function openDownloads(win) {
  await win.click('#files-btn');
  await win.locator('#f-list .f-row', { hasText: 'Downloads' }).first().click();
  await win.waitForFunction(() => document.getElementById('f-path').textContent.endsWith('Downloads'));
}

scenario('a text copied on one customer\'s computer never goes by itself to another\'s, nor to a session opened after it; a text copied here still goes', { timeout: 150000 }, async (s) => {
  const { page, agent: a, others: [b, c] } = await stage(s, { others: [{ name: 'Financeiro' }, { name: 'Estoque' }] });
  const winA = await live(s, page, 'Recepção');
  const winB = await live(s, page, 'Financeiro');
  const secret = 'senha-do-cliente-' + crypto.randomBytes(4).toString('hex');
  await a.control(`/agents/${a.id}/clipboard`, { text: secret });
  await winA.waitForFunction(async (t) => (await navigator.clipboard.readText()) === t, secret);

  // B has the focus and reads the clipboard, more than once; the text stays here.
  await winB.bringToFront();
  await winB.waitForFunction((t) => window.__clipboard.reads.filter((r) => r === t).length >= 2, secret, { timeout: 15000 });
  // A window opened afterwards knows it too, from the others.
  const winC = await live(s, page, 'Estoque');
  await winC.bringToFront();
  await winC.waitForFunction((t) => window.__clipboard.reads.filter((r) => r === t).length >= 2, secret, { timeout: 15000 });

  // What the technician copies here still goes, to the window that has the focus.
  await winC.evaluate(() => navigator.clipboard.writeText('copiado aqui'));
  await c.until((ev) => ev.some((e) => e.event === 'clipboard' && e.text === 'copiado aqui'), 'the text copied here');
  for (const agent of [a, b, c]) {
    const got = (await agent.events()).filter((e) => e.event === 'clipboard').map((e) => e.text);
    assert.equal(got.includes(secret), false, `computer ${agent.id} got nothing of the secret`);
  }
});

scenario('a clipboard text longer than the limit never lands here, and a later one does; 2001 chat messages leave the newest with a line for the rest', { timeout: 120000 }, async (s) => {
  const { page, agent } = await stage(s, { agentArgs: ['--misbehave', `big-clipboard=${LIMITS.clipboard.value + 1},chat-flood=2001`] });
  const win = await live(s, page);
  await win.waitForFunction(() => document.querySelectorAll('#c-list .c-msg').length > 0 && document.querySelector('#c-list .c-more'), null, { timeout: 20000 });
  await win.waitForFunction(() => document.getElementById('c-list').lastElementChild.textContent === 'mensagem 2001', null, { timeout: 20000 });
  const most = LIMITS.chatHistory.value;
  const chat = await win.evaluate(() => {
    const list = document.getElementById('c-list');
    return { panel: !document.getElementById('chat').hidden, first: list.firstElementChild.textContent,
      bubbles: list.querySelectorAll('.c-msg').length, oldest: list.querySelector('.c-msg').textContent };
  });
  assert.deepEqual(chat, { panel: true, first: `${2001 - most} mensagens anteriores não são mostradas`, bubbles: most, oldest: `mensagem ${2001 - most + 1}` });

  await agent.control(`/agents/${agent.id}/clipboard`, { text: 'depois' });
  await win.waitForFunction(async () => (await navigator.clipboard.readText()) === 'depois');
  assert.deepEqual(await win.evaluate(() => window.__clipboard.writes), ['depois'.length], 'only the text within the limit was written here');
});

scenario('three million monitors: the selector lists the most there can be, the shown one is the last, and the window and the console keep answering', { timeout: 120000 }, async (s) => {
  const { page, agent } = await stage(s, { agentArgs: ['--misbehave', 'monitors=3000000'] });
  const win = await live(s, page);
  const most = LIMITS.monitors.value;
  const selector = await win.evaluate(() => {
    const m = document.getElementById('monitor');
    return { hidden: m.hidden, options: m.options.length, value: m.value, last: m.options[m.options.length - 1].textContent };
  });
  assert.deepEqual(selector, { hidden: false, options: most, value: String(most - 1), last: `Monitor ${most}` });
  // Still a live session: a key reaches the computer, and the console answers.
  await win.focus('#kbd');
  await win.keyboard.press('ArrowDown');
  await agent.until((ev) => ev.some((e) => e.event === 'input' && e.message.action === 'keydown' && e.message.key === 'ArrowDown'), 'the key');
  assert.equal(await page.evaluate(() => document.readyState), 'complete');
});

scenario('a listed name with a direction mark is shown and saved without it, byte for byte', { timeout: 120000 }, async (s) => {
  const { page, agent } = await stage(s, { agentArgs: ['--misbehave', 'bidi-names'] });
  const win = await live(s, page);
  const made = await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/Relatorio_2024fdp.exe', size: 1234 });
  await openDownloads(win);
  await win.waitForSelector('#f-list .f-row:has-text("Relatorio_2024fdp.exe")');
  const shown = await rows(win);
  assert.equal(shown.some((r) => /[\u202a-\u202e\u2066-\u2069]/.test(r)), false, `no direction mark shown: ${JSON.stringify(shown)}`);
  const [download] = await Promise.all([win.waitForEvent('download'), win.locator('#f-list .f-row', { hasText: 'Relatorio_2024fdp.exe' }).click()]);
  assert.equal(download.suggestedFilename(), 'Relatorio_2024fdp.exe');
  assert.equal(sha256(fs.readFileSync(await download.path())), made.sha256);
});

scenario('a second begin naming another file fails the download: nothing saved, the agent told to stop', { timeout: 120000 }, async (s) => {
  const { page, agent } = await stage(s, { agentArgs: ['--misbehave', 'second-begin'] });
  const win = await live(s, page);
  await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/notas.txt', size: 3 * 1048576 });
  let saved = 0;
  win.on('download', () => { saved += 1; });
  await openDownloads(win);
  await win.locator('#f-list .f-row', { hasText: 'notas.txt' }).click();
  await transferFails(win);
  await agent.until((ev) => ev.some((e) => e.event === 'download_cancelled'), 'the cancel');
  assert.deepEqual(await transferBox(win), {
    name: '⬇ notas.txt', err: true,
    info: 'O computador remoto quis enviar outro arquivo, e o download foi interrompido. Nada foi salvo.',
  });
  assert.equal(saved, 0);
});

for (const [declared, size, info] of [
  [10, 4 * 1048576, 'O computador remoto enviou mais do que o tamanho do arquivo, e o download foi interrompido. Nada foi salvo.'],
  [1048576, 5, 'O arquivo chegou incompleto (5 de 1048576 bytes). Nada foi salvo.'],
]) {
  scenario(`a declared size of ${declared} bytes for a file of ${size}: an error, nothing saved`, { timeout: 120000 }, async (s) => {
    const { page, agent } = await stage(s, { agentArgs: ['--misbehave', `declare-size=${declared}`] });
    const win = await live(s, page);
    await agent.control(`/agents/${agent.id}/file`, { path: 'Downloads/medido.bin', size });
    let saved = 0;
    win.on('download', () => { saved += 1; });
    await openDownloads(win);
    await win.locator('#f-list .f-row', { hasText: 'medido.bin' }).click();
    await transferFails(win);
    assert.deepEqual(await transferBox(win), { name: '⬇ medido.bin', err: true, info });
    // The window goes on: the file browser still answers.
    await win.click('#f-up');
    await win.waitForSelector('#f-list .f-row:has-text("Downloads")');
    assert.equal(saved, 0);
  });
}

scenario('malformed listing entries are skipped and 20,000 rows end with a line for the rest', { timeout: 120000 }, async (s) => {
  const { page } = await stage(s, { agentArgs: ['--misbehave', 'bad-entries,many-entries=20000'] });
  const win = await live(s, page);
  await win.click('#files-btn');
  await win.waitForSelector('#f-list .f-more', { timeout: 20000 });
  const most = LIMITS.listingEntries.value;
  const list = await rows(win);
  const places = ['📁Área de trabalho', '📁Documentos', '📁Downloads', '📁Imagens', '📁Disco local'];
  assert.deepEqual(list.slice(0, places.length), places, 'the places first, the malformed entries gone');
  assert.equal(list.length, most + 1);
  assert.ok(list[most - 1].startsWith(`📄item-${String(most - places.length).padStart(5, '0')}.txt`), list[most - 1]);
  assert.equal(list[most], `Mais ${20000 - (most - places.length)} itens nesta pasta não são mostrados`);
});
