'use strict';
// The session window's script (web/session/window.js) in a Node `vm` context: its phase machine, toolbar,
// subtitle, monitor selector, start-up and controls, driven by engine events. The engine's functions
// are recorders here, and the page is built from session.html's own markup (page-dom.js: ids, text keys,
// initial attributes and the tree), so that the script runs against the page it belongs to. The real
// engine and the real browser meet in test/e2e/session-*.test.js.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pageDocument } = require('./page-dom.js');
const { KEY_CODES, MODIFIER_KEYS } = require('../lib/key-codes.js');

const WEB = path.join(__dirname, '..', '..', 'web');
const SCRIPTS = ['i18n.js', 'session/texts.js', 'session/messages.js', 'session/window.js']
  .map((f) => new vm.Script(fs.readFileSync(path.join(WEB, f), 'utf8'), { filename: f }));

const ID = '123456789012';

// The window with recording stand-ins for the engine, the assistant panel, the opener and the host.
function sessionWindow({ config = { relay: 'ws://r/remote', accessKey: 'a', token: 't', id: ID, code: '24681357' }, opener, language = 'pt-BR', hash } = {}) {
  const doc = pageDocument('session.html');
  // The Send file label's text sits in a span of its own.
  const span = doc.getElementById('file-btn').querySelector('[data-t]');
  const calls = [];
  const intervals = [];
  const winListeners = {};
  const taken = [];
  const ctx = {
    document: doc,
    navigator: { language },
    location: { hash: hash === undefined ? `#k=${'ab'.repeat(24)}&s=sess1&id=${ID}` : hash },
    URLSearchParams,
    opener: opener !== undefined ? opener : { takeSession: (s) => { taken.push(s); return taken.length === 1 ? config : null; } },
    fetch: (url, init) => { calls.push(['fetch', url, init.method, init.headers['X-Local-Key']]); return Promise.resolve({}); },
    setInterval: (fn, ms) => { intervals.push({ fn, ms }); return intervals.length; },
    setTimeout: () => 0,
    addEventListener: (type, fn) => { (winListeners[type] = winListeners[type] || []).push(fn); },
    close: () => calls.push(['close']),
    nimbStart: (cfg) => calls.push(['nimbStart', cfg]),
    nimbStop: () => calls.push(['nimbStop']),
    nimbFocus: () => calls.push(['nimbFocus']),
    nimbSetFit: (fit) => calls.push(['nimbSetFit', fit]),
    nimbSetMonitor: (i) => calls.push(['nimbSetMonitor', i]),
    nimbSendCombo: (codes) => calls.push(['nimbSendCombo', [...codes]]),
    // Arguments not given and arguments given as undefined are the same to the panel.
    remoteAssistantSession: (...args) => {
      while (args.length && args[args.length - 1] === undefined) args.pop();
      calls.push(['assistant', ...args]);
    },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const s of SCRIPTS) s.runInContext(ctx);
  doc.load();
  const w = {
    ctx, doc, span, calls, intervals, taken, winListeners,
    el: (id) => doc.getElementById(id),
    send: (...events) => { for (const e of events) ctx.onNimbEvent(e); },
    // What the technician sees of the phase, in one record.
    view() {
      const el = (id) => doc.getElementById(id);
      return {
        overlay: el('overlay').hidden ? null : {
          title: el('o-title').textContent, detail: el('o-detail').textContent,
          spinner: !el('o-spin').hidden, close: !el('o-close').hidden,
        },
        focus: doc.activeElement ? doc.activeElement.id : null,
        enabled: ['keys-btn', 'fit', 'chat-btn', 'files-btn', 'file', 'end'].filter((id) => !el(id).disabled)
          .concat(el('file-btn').getAttribute('aria-disabled') === 'false' ? ['file-btn'] : []),
      };
    },
    clear() { calls.length = 0; },
  };
  return w;
}

const live = (caps = {}) => [
  { type: 'verifying' }, { type: 'approval' },
  { type: 'caps', file: false, clipboard: false, download: false, monitors: false, chat: false, ...caps },
  { type: 'joined' }, { type: 'screen', width: 1920, height: 1080, platform: 'windows', monitors: 1, monitor: 0 },
  { type: 'firstFrame' },
];

const overlayOf = (title, detail, done = false) => ({ title, detail, spinner: !done, close: done });
const CONNECTING = overlayOf('Conectando…', 'Procurando o computador remoto.');
const VERIFYING = overlayOf('Verificando a senha…', 'A senha é conferida direto com o outro computador, sem passar pelo servidor.');
const APPROVAL = overlayOf('Aguardando permissão', 'A pessoa no outro computador precisa clicar em OK. Conexão cifrada ponta a ponta.');
const WAITING = overlayOf('Conectado', 'Aguardando a primeira imagem da tela remota.');

describe('phases', () => {
  const table = [
    ['at load, before ready', [], CONNECTING],
    ['ready starts the engine; still connecting', [{ type: 'ready' }], CONNECTING],
    ['verifying', [{ type: 'ready' }, { type: 'verifying' }], VERIFYING],
    ['approval from verifying', [{ type: 'ready' }, { type: 'verifying' }, { type: 'approval' }], APPROVAL],
    ['approval straight from connecting', [{ type: 'ready' }, { type: 'approval' }], APPROVAL],
    ['verifying after approval changes nothing', [{ type: 'ready' }, { type: 'approval' }, { type: 'verifying' }], APPROVAL],
    ['joined: waiting for the first image', [{ type: 'ready' }, { type: 'approval' }, { type: 'joined' }], WAITING],
    ['approval while waiting changes nothing', [{ type: 'ready' }, { type: 'joined' }, { type: 'approval' }], WAITING],
    ['failed from any phase shows its message', [{ type: 'ready' }, { type: 'verifying' }, { type: 'failed', message: 'Conexão recusada.' }],
      overlayOf('Não foi possível conectar', 'Conexão recusada.', true)],
    ['ended after failed keeps the failure', [{ type: 'ready' }, { type: 'failed', message: 'A' }, { type: 'ended', message: 'B' }],
      overlayOf('Não foi possível conectar', 'A', true)],
    ['ended from live', [{ type: 'ready' }, ...live(), { type: 'ended', message: 'A conexão foi encerrada.' }],
      overlayOf('Sessão encerrada', 'A conexão foi encerrada.', true)],
    ['stopped and unknown events change nothing', [{ type: 'ready' }, { type: 'verifying' }, { type: 'stopped', message: '' }, { type: 'mystery' }, null], VERIFYING],
    ['an end without a message shows no made-up detail', [{ type: 'ready' }, { type: 'failed' }], overlayOf('Não foi possível conectar', '', true)],
  ];
  for (const [name, events, overlay] of table) {
    test(name, () => {
      const w = sessionWindow();
      w.send(...events);
      assert.deepEqual(w.view().overlay, overlay);
    });
  }

  test('once the session is over the Close button has the focus', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, { type: 'verifying' });
    const before = w.view().focus;
    w.send({ type: 'failed', message: 'x' });
    assert.deepEqual([before, w.view().focus], [null, 'o-close']);
  });

  test('the first frame gives the keyboard back to the remote computer, unless a field of the window has it', () => {
    const focusAfterFirstFrame = (focused) => {
      const w = sessionWindow();
      w.send({ type: 'ready' }, ...live().slice(0, -1));
      if (focused) w.el(focused).focus();
      w.clear();
      w.send({ type: 'firstFrame' });
      return w.calls.filter((c) => c[0] === 'nimbFocus').length;
    };
    // A click on the overlay leaves the focus with the page; a field the technician typed into keeps it.
    assert.deepEqual([focusAfterFirstFrame(null), focusAfterFirstFrame('c-input')], [1, 0]);
  });

  test('joined while live keeps live and returns the focus', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, ...live());
    w.clear();
    w.send({ type: 'joined' });
    assert.deepEqual([w.view().overlay, w.calls], [null, [['nimbFocus']]]);
  });

  test('in English and Spanish the overlay follows the language; the engine\'s message stays as it came', () => {
    const seen = ['en-GB', 'es'].map((language) => {
      const w = sessionWindow({ language });
      const steps = [w.view().overlay.title];
      w.send({ type: 'ready' }, { type: 'approval' });
      steps.push(w.view().overlay.title);
      w.send({ type: 'failed', message: 'Conexão recusada.' });
      steps.push(w.view().overlay.title, w.view().overlay.detail, w.el('end').textContent, w.el('fit').textContent, w.span.textContent);
      return steps;
    });
    assert.deepEqual(seen, [
      ['Connecting…', 'Waiting for permission', 'Could not connect', 'Conexão recusada.', 'End', 'Actual size', 'Send file'],
      ['Conectando…', 'Esperando permiso', 'No fue posible conectar', 'Conexão recusada.', 'Terminar', 'Tamaño real', 'Enviar archivo'],
    ]);
  });
});

describe('toolbar by phase and capabilities', () => {
  const table = [
    ['connecting: only End', [], ['end']],
    ['waiting with every capability: still only End', [{ type: 'caps', file: true, download: true, chat: true, clipboard: true }, { type: 'joined' }], ['end']],
    ['live without capabilities: Keys and Fit', live(), ['keys-btn', 'fit', 'end']],
    ['live with download and chat', live({ download: true, chat: true }), ['keys-btn', 'fit', 'chat-btn', 'files-btn', 'end']],
    ['live with file', live({ file: true }), ['keys-btn', 'fit', 'file', 'end', 'file-btn']],
    ['caps that change while live apply at once', [...live({ file: true }), { type: 'caps', chat: true }], ['keys-btn', 'fit', 'chat-btn', 'end']],
    ['clipboard and monitors enable no button', live({ clipboard: true, monitors: true }), ['keys-btn', 'fit', 'end']],
    ['leaving live turns them off again', [...live({ file: true, chat: true, download: true }), { type: 'ended', message: 'x' }], ['end']],
  ];
  for (const [name, events, enabled] of table) {
    test(name, () => {
      const w = sessionWindow();
      w.send({ type: 'ready' }, ...events);
      assert.deepEqual(w.view().enabled, enabled);
    });
  }
});

describe('subtitle and monitors', () => {
  test('the subtitle: ID alone, then the resolution, the frame rate only while live; it stays after the end', () => {
    const w = sessionWindow();
    const sub = () => w.el('t-sub').textContent;
    const seen = [sub()];
    w.send({ type: 'ready' });
    seen.push(sub());
    w.send({ type: 'fps', value: 9 }, { type: 'screen', width: 1920, height: 1080, monitors: 1, monitor: 0 });
    seen.push(sub());
    w.send({ type: 'firstFrame' }, { type: 'fps', value: 24 });
    seen.push(sub());
    w.send({ type: 'fps', value: 0 });
    seen.push(sub());
    w.send({ type: 'fps', value: 31 }, { type: 'ended', message: 'x' });
    seen.push(sub());
    assert.deepEqual(seen, [
      '',
      'ID 123 456 789 012',
      'ID 123 456 789 012 · 1920 × 1080',
      'ID 123 456 789 012 · 1920 × 1080 · 24 FPS',
      'ID 123 456 789 012 · 1920 × 1080',
      'ID 123 456 789 012 · 1920 × 1080 · 31 FPS',
    ]);
  });

  test('monitors: hidden for one, rebuilt only when the count changes, the reported one selected', () => {
    const w = sessionWindow();
    const sel = w.el('monitor');
    const snapshot = () => [sel.hidden, sel.options.map((o) => o.textContent + (o.selected ? ' (selected)' : ''))];
    const screen = (monitors, monitor) => w.send({ type: 'screen', width: 800, height: 600, monitors, monitor });
    w.send({ type: 'ready' });
    const seen = [];
    screen(undefined, undefined);
    seen.push(snapshot());
    screen(3, 1);
    seen.push(snapshot());
    const first = sel.options[0];
    screen(3, 2);
    seen.push(snapshot(), sel.options[0] === first);
    screen(2, 0);
    seen.push(snapshot(), sel.options[0] === first);
    assert.deepEqual(seen, [
      [true, ['Monitor 1 ★ (selected)']],
      [false, ['Monitor 1 ★', 'Monitor 2 (selected)', 'Monitor 3']],
      [false, ['Monitor 1 ★', 'Monitor 2', 'Monitor 3 (selected)']], true,
      [false, ['Monitor 1 ★ (selected)', 'Monitor 2']], false,
    ]);
  });

  test('choosing a monitor hands its value to the engine', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, ...live(), { type: 'screen', width: 800, height: 600, monitors: 3, monitor: 0 });
    w.clear();
    w.el('monitor').value = '2';
    w.el('monitor').fire('change');
    assert.deepEqual(w.calls, [['nimbSetMonitor', '2']]);
  });
});

describe('start-up, the assistant panel and the controls', () => {
  test('ready: the configuration is taken once, title and heading set, the assistant told, the engine started', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, { type: 'ready' });
    assert.deepEqual({
      taken: w.taken, title: w.doc.title, heading: w.el('t-name').textContent,
      top: w.doc.documentElement.style.getPropertyValue('--assistant-top'), calls: w.calls.map((c) => c[0] === 'nimbStart' ? ['nimbStart', c[1].id] : c),
    }, {
      taken: ['sess1'], title: 'Tessary · 123 456 789 012', heading: 'Computador 9012', top: '46px',
      calls: [['assistant', false, ID], ['assistant', false, ID], ['nimbStart', ID]],
    });
  });

  const noConfig = overlayOf('Não foi possível conectar', 'Abra a sessão pela janela principal do Tessary.', true);
  const openers = [
    ['no opening window', null],
    ['an opener without takeSession', {}],
    ['a session key already taken', { takeSession: () => null }],
    ['an opener that is gone', { get takeSession() { throw new Error('Blocked a frame'); } }],
  ];
  for (const [name, opener] of openers) {
    test(`${name}: the noConfig failure, and the engine never starts`, () => {
      const w = sessionWindow({ opener });
      w.send({ type: 'ready' });
      assert.deepEqual({ overlay: w.view().overlay, started: w.calls.some((c) => c[0] === 'nimbStart'), title: w.doc.title },
        { overlay: noConfig, started: false, title: 'Tessary' });
    });
  }

  test('the assistant hears of every phase, live or not, and of every screen report', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' });
    w.clear();
    w.send({ type: 'verifying' }, { type: 'joined' },
      { type: 'screen', width: 1280, height: 720, platform: 'darwin', monitors: 2, monitor: 1 },
      { type: 'firstFrame' },
      { type: 'screen', width: 1280, height: 720, platform: 'darwin' },
      { type: 'ended', message: 'x' });
    assert.deepEqual(w.calls.filter((c) => c[0] === 'assistant'), [
      ['assistant', false, ID],
      ['assistant', false, ID],
      ['assistant', false, undefined, 'darwin', '1280 × 720 · Monitor 2 de 2'],
      ['assistant', true, ID],
      ['assistant', true, undefined, 'darwin', '1280 × 720 · Monitor 1 de 1'],
      ['assistant', false, ID],
    ]);
  });

  test('Fit flips, tells the engine and names the other mode', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, ...live());
    w.clear();
    const seen = [];
    for (let i = 0; i < 2; i++) {
      w.el('fit').click();
      seen.push(w.el('fit').textContent);
    }
    assert.deepEqual([w.calls, seen], [[['nimbSetFit', false], ['nimbSetFit', true]], ['Ajustar à janela', 'Tamanho real']]);
  });

  test('End stops the engine, then closes; Close only closes; leaving the page stops the engine', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, ...live());
    w.clear();
    w.el('end').click();
    w.el('o-close').fire('click');
    for (const fn of w.winListeners.pagehide || []) fn({});
    assert.deepEqual(w.calls, [['nimbStop'], ['close'], ['close'], ['nimbStop']]);
  });

  test('the keep-alive: one ping every 30 s with the local key, failures ignored', async () => {
    const w = sessionWindow();
    w.ctx.fetch = (url, init) => { w.calls.push(['fetch', url, init.method, init.headers['X-Local-Key']]); return Promise.reject(new TypeError('down')); };
    w.clear();
    // The clipboard push's every 1000 ms, then the keep-alive.
    assert.deepEqual(w.intervals.map((i) => i.ms), [1000, 30000]);
    w.intervals[1].fn();
    w.intervals[1].fn();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(w.calls, [['fetch', '/local/ping', 'POST', 'ab'.repeat(24)], ['fetch', '/local/ping', 'POST', 'ab'.repeat(24)]]);
  });

  test('IDs of other lengths group in threes from the start', () => {
    const titles = ['12345', '1', ''].map((id) => {
      const w = sessionWindow({ config: { relay: 'ws://r/remote', id }, hash: `#k=x&s=s&id=${id}` });
      w.send({ type: 'ready' });
      return [w.doc.title, w.el('t-sub').textContent];
    });
    assert.deepEqual(titles, [['Tessary · 123 45', 'ID 123 45'], ['Tessary · 1', 'ID 1'], ['Tessary · ', 'ID ']]);
  });
});

describe('the key menu', () => {
  // What a label calls a key: letters and function keys by their names, the others by their keycaps.
  const KEYCAP = { MetaLeft: 'Windows', ControlLeft: 'Ctrl', AltLeft: 'Alt', ShiftLeft: 'Shift', Escape: 'Esc', Tab: 'Tab', PrintScreen: 'Print Screen' };
  const keycap = (code) => KEYCAP[code] || (/^Key[A-Z]$/.test(code) ? code.slice(3) : /^F\d+$/.test(code) ? code : `(${code})`);
  // The keys a label names, in order: "Windows + R (Executar)" names Windows and R, "Tecla Windows" Windows.
  const named = (label) => label.replace(/\s*\(.*\)$/, '').replace(/^Tecla /, '').split(' + ');

  // The menu as the technician finds it in a language: each row's text and role, and what a click sends.
  function menuRows(language) {
    const w = sessionWindow({ language });
    w.send({ type: 'ready' }, ...live());
    const rows = w.el('keys').children.map((row) => {
      w.clear();
      w.el('keys-btn').click();
      row.click();
      const sent = w.calls.filter((c) => c[0] === 'nimbSendCombo');
      return { label: row.textContent, role: row.getAttribute('role'), codes: sent.length === 1 ? sent[0][1] : sent };
    });
    return { button: w.el('keys-btn').textContent, rows, keyCodeLimit: w.ctx.NimbMessages.limits.keyCode.value };
  }

  test('the rows: the same in every language, each label its own and naming its keys, known codes with the modifiers first', () => {
    const [pt, en, es] = ['pt-BR', 'en', 'es'].map(menuRows);
    assert.deepEqual([pt.button, en.button, es.button], ['Teclas ▾', 'Keys ▾', 'Teclas ▾']);
    assert.deepEqual([en.rows, es.rows], [pt.rows, pt.rows], 'the labels and codes are the same in every language');
    assert.ok(pt.rows.length > 0, 'the menu has rows');
    const faults = [];
    for (const { label, role, codes } of pt.rows) {
      if (role !== 'menuitem') faults.push(`${label}: role ${role}`);
      const unknown = codes.filter((c) => !KEY_CODES.has(c) || c.length > pt.keyCodeLimit);
      if (unknown.length) faults.push(`${label}: ${unknown.join(', ')} is no key code`);
      if (new Set(codes).size !== codes.length) faults.push(`${label}: a key pressed twice`);
      // Pressed in order and released in reverse: the modifiers must be down before the key they modify.
      const firstOther = codes.findIndex((c) => !MODIFIER_KEYS.has(c));
      if (firstOther >= 0 && firstOther < codes.length - 1) faults.push(`${label}: ${codes.slice(firstOther + 1).join(', ')} after ${codes[firstOther]}`);
      if (named(label).join(' + ') !== codes.map(keycap).join(' + ')) faults.push(`${label}: sends ${codes.map(keycap).join(' + ')}`);
    }
    const twice = (values) => values.filter((v, i) => values.indexOf(v) !== i);
    faults.push(...twice(pt.rows.map((r) => r.label)).map((l) => `${l}: two rows`));
    faults.push(...twice(pt.rows.map((r) => r.codes.join('+'))).map((c) => `${c}: sent by two rows`));
    assert.deepEqual(faults, []);
  });

  test('Keys opens and closes it; a row, a click elsewhere and Escape close it', () => {
    const w = sessionWindow();
    w.send({ type: 'ready' }, ...live());
    w.clear();
    const menu = w.el('keys');
    const button = w.el('keys-btn');
    const state = () => [menu.hidden, button.getAttribute('aria-expanded')];
    const seen = [state()];
    button.click();
    seen.push(state());
    button.click();
    seen.push(state());
    button.click();
    menu.children[5].click();
    seen.push(state());
    button.click();
    w.el('t-sub').click();
    seen.push(state());
    button.click();
    const esc = menu.fire('keydown', { key: 'Escape' });
    seen.push(state(), esc.defaultPrevented);
    button.click();
    button.fire('keydown', { key: 'Enter' });
    seen.push(state());
    assert.deepEqual([seen, w.calls], [
      [[true, 'false'], [false, 'true'], [true, 'false'], [true, 'false'], [true, 'false'], [true, 'false'], true, [false, 'true']],
      [['nimbSendCombo', ['AltLeft', 'Tab']], ['nimbFocus']],
    ]);
  });
});
