'use strict';
// The session window's tool panels (web/session/window.js): the transfer box, the remote file browser, the
// chat panel, the clipboard exchange and Send file, driven by engine events in a Node `vm` context. The
// engine's operations are recorders whose answers a case chooses; the page is built from session.html's
// own markup (page-dom.js), and the elements the panels make join its tree, whose text a case reads
// back. Real pixels are checked in test/e2e/session-tools.test.js.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pageDocument } = require('./page-dom.js');

const WEB = path.join(__dirname, '..', '..', 'web');
const { limits: LIMITS } = require('../lib/catalogue').pageCatalogue();
const SCRIPTS = ['i18n.js', 'session/texts.js', 'session/messages.js', 'session/window.js']
  .map((f) => new vm.Script(fs.readFileSync(path.join(WEB, f), 'utf8'), { filename: f }));

function panelWindow({ clipboard = { text: '', fail: false } } = {}) {
  const doc = pageDocument('session.html');
  const calls = [];
  const timers = [];
  const intervals = [];
  const winListeners = {};
  const answers = { chat: true, listings: [] };
  const ctx = {
    document: doc,
    navigator: {
      language: 'pt-BR',
      clipboard: {
        readText: () => { calls.push(['readText']); return clipboard.fail ? Promise.reject(new Error('NotAllowedError')) : Promise.resolve(clipboard.text); },
        writeText: (t) => { calls.push(['writeText', t]); clipboard.text = t; return Promise.resolve(); },
      },
    },
    location: { hash: '#k=ab&s=s1&id=123456789012' },
    URLSearchParams,
    opener: { takeSession: () => ({ relay: 'ws://r/remote', id: '123456789012', code: '1' }) },
    fetch: () => Promise.resolve({}),
    setInterval: (fn, ms) => { intervals.push({ fn, ms }); return intervals.length; },
    setTimeout: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].live = false; },
    addEventListener: (type, fn) => { (winListeners[type] = winListeners[type] || []).push(fn); },
    close: () => {},
    nimbStart: () => {},
    nimbStop: () => {},
    nimbFocus: () => calls.push(['nimbFocus']),
    nimbSetFit: () => {},
    nimbSetMonitor: () => {},
    nimbChat: (t) => { calls.push(['nimbChat', t]); return answers.chat; },
    nimbSetClipboard: (t) => { calls.push(['nimbSetClipboard', t]); return true; },
    nimbPushClipboard: (t) => { calls.push(['nimbPushClipboard', t]); return true; },
    nimbSendFile: (f) => { calls.push(['nimbSendFile', f.name]); return Promise.resolve(true); },
    nimbDownload: (p, name) => { calls.push(['nimbDownload', p, name]); return true; },
    nimbListFiles: (p) => {
      calls.push(['nimbListFiles', p]);
      return new Promise((resolve, reject) => answers.listings.push({ path: p, resolve, reject }));
    },
    // Cancelling tells the window at once, as the engine does.
    nimbFileCancel: () => { calls.push(['nimbFileCancel']); ctx.onNimbEvent({ type: 'file', state: 'failed', name: 'a.bin', message: 'Envio cancelado.' }); },
    nimbCancelDownload: () => calls.push(['nimbCancelDownload']),
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const s of SCRIPTS) s.runInContext(ctx);
  doc.load();
  const el = (id) => doc.getElementById(id);
  const w = {
    ctx, doc, el, calls, timers, intervals, winListeners, answers, clipboard,
    send: (...events) => { for (const e of events) ctx.onNimbEvent(e); },
    live(caps = {}) {
      w.send({ type: 'ready' }, { type: 'caps', file: true, clipboard: true, download: true, chat: true, ...caps },
        { type: 'joined' }, { type: 'firstFrame' });
      calls.length = 0;
    },
    // Runs the timers that fall due within `ms` (the transfer box's hiding).
    later(ms) {
      for (const t of timers) if (t.live && t.ms <= ms) { t.live = false; t.fn(); }
    },
    transfer() {
      const box = el('transfer');
      return [box.hidden, el('tr-name').textContent, el('tr-bar').style.width, el('tr-info').textContent, box.classList.contains('err')];
    },
    // The file list as the technician reads it: one text per row.
    rows: () => el('f-list').children.map((r) => (r.tagName === 'BUTTON' ? r.children.map((c) => c.textContent).join(' | ') : `(${r.textContent})`)),
    header: () => [el('f-path').textContent, el('f-up').disabled],
    bubbles: () => el('c-list').children.map((b) => [b.textContent, b.classList.contains('mine')]),
  };
  return w;
}

const settle = () => new Promise((r) => setImmediate(r));

describe('transfer box', () => {
  test('an upload as it goes: amounts in MB, the bar, the agent\'s folder when done, then hidden after 7 s', () => {
    const w = panelWindow();
    w.live();
    const seen = [];
    const file = (state, fields) => { w.send({ type: 'file', state, name: 'backup.zip', ...fields }); seen.push(w.transfer()); };
    file('start', { size: 20971520, sent: 0 });
    file('progress', { size: 20971520, sent: 10485760 });
    file('progress', { size: 20971520, sent: 10485761 });
    file('done', { size: 20971520, sent: 20971520, folder: 'Downloads › Tessary' });
    w.later(6999);
    seen.push(w.transfer()[0]);
    w.later(7000);
    seen.push(w.transfer()[0]);
    assert.deepEqual(seen, [
      [false, 'backup.zip', '0%', '0.0 MB de 20 MB', false],
      [false, 'backup.zip', '50%', '10.0 MB de 20 MB', false],
      [false, 'backup.zip', '50%', '10 MB de 20 MB', false],
      [false, 'backup.zip', '100%', 'Enviado para Downloads › Tessary no computador remoto', false],
      false, true,
    ]);
  });

  const cases = [
    ['a download: ⬇ and the done amount; saved here when done',
      [{ type: 'download', state: 'begin', name: 'foto.jpg', size: 3000000 },
        { type: 'download', state: 'progress', name: 'foto.jpg', got: 1000000, size: 3000000 }],
      [false, '⬇ foto.jpg', '33%', '1.0 MB de 2.9 MB', false]],
    ['a download done', [{ type: 'download', state: 'done', name: 'foto.jpg', size: 3000000 }],
      [false, '⬇ foto.jpg', '100%', 'Salvo na pasta Downloads deste computador', false]],
    ['a failure: its text in the error style', [{ type: 'download', state: 'failed', name: 'foto.jpg', message: 'Arquivo em uso.' }],
      [false, '⬇ foto.jpg', '0%', 'Arquivo em uso.', true]],
    ['a failure without a text', [{ type: 'file', state: 'failed', name: 'x' }], [false, 'x', '0%', '', true]],
    ['size 0: an empty bar until it is done', [{ type: 'file', state: 'start', name: 'vazio.txt', size: 0, sent: 0 }],
      [false, 'vazio.txt', '0%', '0.0 MB de 0.0 MB', false]],
    ['halves round up', [{ type: 'file', state: 'progress', name: 'h', size: 200, sent: 1 }], [false, 'h', '1%', '0.0 MB de 0.0 MB', false]],
  ];
  for (const [name, events, expected] of cases) {
    test(name, () => {
      const w = panelWindow();
      w.live();
      w.send(...events);
      assert.deepEqual(w.transfer(), expected);
    });
  }

  test('a new state cancels the pending hiding: a failure shown after a done stays its own 7 s', () => {
    const w = panelWindow();
    w.live();
    w.send({ type: 'file', state: 'done', name: 'a', size: 1, sent: 1 });
    w.send({ type: 'download', state: 'begin', name: 'b', size: 10 });
    w.later(7000);
    const afterOldTimer = w.transfer()[0];
    w.send({ type: 'download', state: 'failed', name: 'b', message: 'x' });
    w.later(7000);
    assert.deepEqual([afterOldTimer, w.transfer()[0]], [false, true]);
  });

  test('× cancels both transfers and leaves the box hidden, though the cancel reports a failure', () => {
    const w = panelWindow();
    w.live();
    w.send({ type: 'file', state: 'progress', name: 'a.bin', size: 10, sent: 5 });
    w.el('tr-x').click();
    w.later(7000);
    assert.deepEqual([w.calls, w.transfer()[0]], [[['nimbFileCancel'], ['nimbCancelDownload']], true]);
  });
});

describe('remote file browser', () => {
  const entries = [
    { name: 'Documentos', path: 'C:\\Users\\Ana\\Documents', dir: true, size: 0, mod: '' },
    { name: 'vazio.txt', path: 'C:\\Users\\Ana\\vazio.txt', dir: false, size: 0 },
    { name: 'a.txt', path: 'C:\\a.txt', dir: false, size: 1023 },
    { name: 'b.txt', path: 'C:\\b.txt', dir: false, size: 1024 },
    { name: 'c.bin', path: 'C:\\c.bin', dir: false, size: 1048575 },
    { name: 'd.iso', path: 'C:\\d.iso', dir: false, size: 1048576 },
    { name: '<img src=x onerror=alert(1)>', path: 'C:\\e', dir: false, size: 5 * 1048576 + 52428 },
  ];

  test('Files opens the places: "Locais" with ↑ off, a row per entry in order, sizes for files only', async () => {
    const w = panelWindow();
    w.live();
    w.el('files-btn').click();
    const loading = [w.el('files').hidden, w.rows(), w.calls];
    w.answers.listings.shift().resolve({ type: 'fs', action: 'list', path: '', parent: '', entries });
    await settle();
    assert.deepEqual([loading, w.header(), w.rows()], [
      [false, ['(…)'], [['nimbListFiles', '']]],
      ['Locais', true],
      ['📁 | Documentos', '📄 | vazio.txt | 0 B', '📄 | a.txt | 1023 B', '📄 | b.txt | 1 KB', '📄 | c.bin | 1024 KB', '📄 | d.iso | 1.0 MB',
        '📄 | <img src=x onerror=alert(1)> | 5.0 MB'],
    ]);
  });

  test('a folder row opens its path, ↑ its parent, a file row downloads; an empty folder says so', async () => {
    const w = panelWindow();
    w.live();
    w.el('files-btn').click();
    w.answers.listings.shift().resolve({ parent: '', entries });
    await settle();
    w.el('f-list').children[0].click();
    w.answers.listings.shift().resolve({ path: 'ignored: the window shows what it asked for', parent: 'C:\\Users\\Ana', entries: [] });
    await settle();
    const inFolder = [w.header(), w.rows()];
    w.el('f-up').click();
    const up = w.answers.listings.shift();
    up.resolve({ parent: 'C:\\Users', entries: [entries[2]] });
    await settle();
    w.el('f-list').children[0].click();
    assert.deepEqual([inFolder, up.path, w.header(), w.calls.filter((c) => c[0] !== 'nimbListFiles' || c[1] !== '')], [
      [['C:\\Users\\Ana\\Documents', false], ['(Pasta vazia)']],
      'C:\\Users\\Ana',
      ['C:\\Users\\Ana', false],
      [['nimbListFiles', 'C:\\Users\\Ana\\Documents'], ['nimbListFiles', 'C:\\Users\\Ana'], ['nimbDownload', 'C:\\a.txt', 'a.txt']],
    ]);
  });

  test('a folder the engine cut short ends with a line of how many more it holds, in the page\'s language', async () => {
    const w = panelWindow();
    w.live();
    w.el('files-btn').click();
    w.answers.listings.shift().resolve({ parent: '', entries: entries.slice(2, 4), more: 18004 });
    await settle();
    const shown = w.rows();
    w.el('files-btn').click();
    w.answers.listings.shift().resolve({ parent: '', entries: [], more: 3 });
    await settle();
    assert.deepEqual([shown, w.rows()], [
      ['📄 | a.txt | 1023 B', '📄 | b.txt | 1 KB', '(Mais 18004 itens nesta pasta não são mostrados)'],
      ['(Pasta vazia)', '(Mais 3 itens nesta pasta não são mostrados)'],
    ]);
  });

  test('a failing listing shows its message; the header, ↑ and the parent stay as they were', async () => {
    const w = panelWindow();
    w.live();
    w.el('files-btn').click();
    w.answers.listings.shift().resolve({ parent: '', entries });
    await settle();
    w.el('f-list').children[0].click();
    w.answers.listings.shift().resolve({ parent: 'C:\\Users\\Ana', entries: [entries[0]] });
    await settle();
    w.el('f-list').children[0].click();
    w.answers.listings.shift().reject(new Error('Não foi possível abrir a pasta.'));
    await settle();
    const failed = [w.header(), w.rows()];
    w.el('f-up').click();
    assert.deepEqual([failed, w.calls.at(-1)], [
      [['C:\\Users\\Ana\\Documents', false], ['(Não foi possível abrir a pasta.)']],
      ['nimbListFiles', 'C:\\Users\\Ana'],
    ]);
  });

  test('× hides the panel and gives the keyboard back to the remote screen', () => {
    const w = panelWindow();
    w.live();
    w.el('files-btn').click();
    w.calls.length = 0;
    w.el('f-close').click();
    assert.deepEqual([w.el('files').hidden, w.calls], [true, [['nimbFocus']]]);
  });
});

describe('chat panel', () => {
  test('Chat toggles the panel, the focus into its input and back to the remote screen; the hint is the placeholder', () => {
    const w = panelWindow();
    w.live();
    w.el('chat-btn').click();
    const open = [w.el('chat').hidden, w.doc.activeElement && w.doc.activeElement.id, w.el('c-input').placeholder];
    w.el('chat-btn').click();
    assert.deepEqual([open, w.el('chat').hidden, w.calls], [[false, 'c-input', 'A mensagem aparece no painel do computador remoto.'], true, [['nimbFocus']]]);
  });

  test('sending: the trimmed text goes, and shows as our own once the engine took it; refused or blank, the input keeps it', () => {
    const w = panelWindow();
    w.live();
    const input = w.el('c-input');
    const submit = (value) => { input.value = value; return w.el('c-form').fire('submit'); };
    const first = submit('  Bom dia!  ');
    const afterFirst = input.value;
    w.answers.chat = false;
    submit('não vai');
    const afterRefused = input.value;
    submit('   ');
    assert.deepEqual([first.defaultPrevented, afterFirst, afterRefused, input.value, w.bubbles(), w.calls], [
      true, '', 'não vai', '   ', [['Bom dia!', true]], [['nimbChat', 'Bom dia!'], ['nimbChat', 'não vai']],
    ]);
  });

  test('a message from the remote computer opens the panel, even with the Chat button off, as plain text and not ours', () => {
    const w = panelWindow();
    w.live({ chat: false });
    w.send({ type: 'chat', from: 'local', text: '<b>Oi</b>, pode entrar' });
    assert.deepEqual([w.el('chat-btn').disabled, w.el('chat').hidden, w.bubbles(), w.doc.activeElement],
      [true, false, [['<b>Oi</b>, pode entrar', false]], null]);
    w.el('c-close').click();
    assert.deepEqual([w.el('chat').hidden, w.calls], [true, [['nimbFocus']]]);
  });
});

describe('chat history', () => {
  test('the panel keeps the newest messages; a line at the top counts the older ones that went', () => {
    const w = panelWindow();
    w.live();
    const most = LIMITS.chatHistory.value;
    for (let i = 1; i <= most; i++) w.send({ type: 'chat', from: 'local', text: `m${i}` });
    const full = w.bubbles();
    w.send({ type: 'chat', from: 'local', text: `m${most + 1}` });
    w.answers.chat = true;
    w.el('c-input').value = 'nossa';
    w.el('c-form').fire('submit');
    const list = w.bubbles();
    assert.deepEqual([full.length, full[0][0]], [most, 'm1']);
    assert.deepEqual([list.length, list[0], list[1], list[list.length - 2], list[list.length - 1]], [
      most + 1, ['2 mensagens anteriores não são mostradas', false], ['m3', false], [`m${most + 1}`, false], ['nossa', true],
    ]);
  });
});

describe('clipboard', () => {
  const push = async (w) => { w.intervals.find((i) => i.ms === 1000).fn(); await settle(); };

  test('a text copied here goes once; the same again does not, until something else was copied', async () => {
    const w = panelWindow();
    w.live();
    w.clipboard.text = 'senha do wifi';
    await push(w);
    await push(w);
    w.clipboard.text = 'outra';
    for (const fn of w.winListeners.focus) fn({});
    await settle();
    w.clipboard.text = 'senha do wifi';
    await push(w);
    assert.deepEqual(w.calls.filter((c) => c[0] !== 'readText'), [
      ['nimbPushClipboard', 'senha do wifi'], ['nimbPushClipboard', 'outra'], ['nimbPushClipboard', 'senha do wifi'],
    ]);
  });

  test('a text from the remote computer is written here and never sent back', async () => {
    const w = panelWindow();
    w.live();
    w.send({ type: 'clipboard', text: 'copiado lá' });
    await push(w);
    assert.deepEqual([w.clipboard.text, w.calls], [
      'copiado lá', [['writeText', 'copiado lá'], ['readText']],
    ]);
  });

  const quiet = [
    ['not live', (w) => { w.send({ type: 'ready' }, { type: 'caps', clipboard: true }); w.calls.length = 0; }, false],
    ['the remote side takes no clipboard', (w) => w.live({ clipboard: false }), false],
    ['the window does not have the focus', (w) => { w.live(); w.doc.focused = false; }, false],
    ['reading is refused', (w) => { w.live(); w.clipboard.fail = true; }, true],
    ['the clipboard is empty', (w) => { w.live(); w.clipboard.text = ''; }, true],
  ];
  for (const [name, arrange, reads] of quiet) {
    test(`${name}: nothing is sent`, async () => {
      const w = panelWindow();
      w.clipboard.text = 'algo';
      arrange(w);
      await push(w);
      assert.deepEqual(w.calls, reads ? [['readText']] : []);
    });
  }
});

describe('Send file', () => {
  test('the first chosen file goes to the engine and the input is emptied, so the same file can be chosen again', () => {
    const w = panelWindow();
    w.live();
    const input = w.el('file');
    const seen = [];
    for (const files of [[{ name: 'a.pdf' }, { name: 'b.pdf' }], [{ name: 'a.pdf' }], []]) {
      input.files = files;
      input.value = files.length ? 'C:\\fakepath\\x' : '';
      input.fire('change');
      seen.push(input.value);
    }
    assert.deepEqual([w.calls, seen], [[['nimbSendFile', 'a.pdf'], ['nimbSendFile', 'a.pdf']], ['', '', '']]);
  });
});
