// Unit tests of the console's scripts (web/i18n.js and web/app.js) in a Node `vm` context: the language
// choice, the catalogue's fall-backs, the local client's error rules, the pure helpers, the window-size rule
// and the session hand-off's bookkeeping. The page runs for real in the browser tests (test/e2e/); here the
// scripts get the page's document as its markup builds it (page-dom.js) and only the few other browser
// objects they touch, so each rule can be driven case by case.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { readFileSync } = require('node:fs');
const { join } = require('node:path');
const vm = require('node:vm');
const { pageDocument } = require('./page-dom.js');
const { webcrypto } = require('node:crypto');

const WEB = join(__dirname, '..', '..', 'web');
const SOURCES = ['i18n.js', 'app.js'].map((f) => [f, readFileSync(join(WEB, f), 'utf8')]);

// Loads the catalogue and the console into a fresh context. Timers are collected, not run, so a test can
// fire them when it chooses.
function loadConsole(opts = {}) {
  const timers = [];
  const ctx = {
    navigator: 'language' in opts ? { language: opts.language } : { language: 'pt-BR' },
    location: { hash: 'hash' in opts ? opts.hash : '#k=' + 'ab'.repeat(24), origin: 'http://127.0.0.1:4321' },
    document: pageDocument('index.html'),
    fetch: opts.fetch || (() => Promise.reject(new TypeError('no fetch in this test'))),
    Headers, URL, URLSearchParams, TextEncoder, Intl, console,
    crypto: webcrypto,
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout() {},
    setInterval: () => 0,
    outerWidth: opts.outer ? opts.outer[0] : 1200,
    outerHeight: opts.outer ? opts.outer[1] : 800,
    resized: null,
    focused: false,
    resizeTo(w, h) { if (opts.resizeThrows) throw new Error('not allowed'); ctx.resized = [w, h]; },
    focus() { ctx.focused = true; },
    addEventListener() {},
    open: opts.open || (() => null),
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const [name, code] of SOURCES) vm.runInContext(code, ctx, { filename: name });
  const get = (expr) => vm.runInContext(expr, ctx);
  return { ctx, get, timers };
}

// Values made inside the context have that context's prototypes; compare them as plain data.
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// A fetch that answers every request with one canned reply and records what it was asked.
function cannedFetch(status, body) {
  const calls = [];
  const fetch = async (path, init) => {
    calls.push({ path, init });
    return { status, text: async () => body };
  };
  return { fetch, calls };
}

// ---------------------------------------------------------------------------------------------------------

describe('text catalogue', () => {
  test('the browser language picks the table', () => {
    const cases = [
      ['en-GB', 'en'], ['en', 'en'], ['es-419', 'es'], ['es', 'es'],
      ['pt-BR', 'pt-BR'], ['pt-PT', 'pt-BR'], ['pt', 'pt-BR'],
      ['fr-FR', 'pt-BR'], ['de', 'pt-BR'], ['', 'pt-BR'], [undefined, 'pt-BR'],
    ];
    for (const [language, want] of cases) {
      assert.equal(loadConsole({ language }).get('LANG'), want, `language ${language}`);
    }
  });

  test('the three tables carry the same 42 keys, all with text', () => {
    const { get } = loadConsole();
    const tables = plain(get('I18N'));
    assert.deepEqual(Object.keys(tables).sort(), ['en', 'es', 'pt-BR']);
    const reference = Object.keys(tables['pt-BR']).sort();
    assert.equal(reference.length, 42);
    for (const lang of ['en', 'es']) assert.deepEqual(Object.keys(tables[lang]).sort(), reference, lang);
    for (const [lang, table] of Object.entries(tables)) {
      for (const [key, text] of Object.entries(table)) {
        assert.ok(typeof text === 'string' && text.trim() !== '', `${lang}.${key} has text`);
        assert.ok(!/[<>]/.test(text), `${lang}.${key} is plain text`);
      }
    }
  });

  test('texts that differ between languages in easily swapped ways', () => {
    const expected = {
      'pt-BR': { all: 'Todas', ofCompany: 'da', machine: 'máquina', connect: 'Controlar', invalidId: 'O ID tem 12 números.' },
      en: { all: 'All', ofCompany: 'at', machine: 'machine', connect: 'Control',
        connectLead: 'Type the ID and password shown on the person’s computer.' },
      es: { all: 'Todos', ofCompany: 'de', machine: 'equipo', offline: 'Sin conexión', computer: 'Equipo' },
    };
    for (const [language, texts] of Object.entries(expected)) {
      const { get } = loadConsole({ language });
      for (const [key, text] of Object.entries(texts)) assert.equal(get(`T(${JSON.stringify(key)})`), text);
    }
  });

  test('T falls back to the Portuguese text, then to the key itself', () => {
    const { get } = loadConsole({ language: 'en-US' });
    get(`I18N['pt-BR'].onlyPt = 'só em português'; I18N.en.emptyEn = ''; I18N['pt-BR'].emptyEn = 'vazio em inglês'`);
    assert.equal(get(`T('onlyPt')`), 'só em português');
    assert.equal(get(`T('emptyEn')`), 'vazio em inglês');
    assert.equal(get(`T('nowhere')`), 'nowhere');
    assert.equal(get(`T('machines')`), 'Machines');
  });
});

describe('local client', () => {
  const KEY = 'ab'.repeat(24);

  test('failed replies become errors with the reply text and the status', async () => {
    const cases = [
      { status: 500, body: '{"error":"x"}', message: 'x' },
      { status: 403, body: 'Acesso negado\n', message: 'Acesso negado' },
      { status: 403, body: '  Acesso local apenas \r\n', message: 'Acesso local apenas' },
      { status: 502, body: '', message: 'Sem conexão com o servidor.' },
      { status: 400, body: '   \n', message: 'Sem conexão com o servidor.' },
      { status: 401, body: '{"message":"no error member"}', message: '{"message":"no error member"}' },
      { status: 199, body: '{"error":"below the range"}', message: 'below the range' },
      { status: 300, body: '{"error":"above the range"}', message: 'above the range' },
    ];
    for (const c of cases) {
      const { get, ctx } = loadConsole({ fetch: cannedFetch(c.status, c.body).fetch });
      const err = await get(`local('/local/config')`).then(() => null, (e) => e);
      assert.ok(err, `status ${c.status} rejects`);
      assert.equal(err.message, c.message, `status ${c.status} body ${JSON.stringify(c.body)}`);
      assert.equal(err.status, c.status);
      assert.equal(err.name, 'Error');
    }
  });

  test('the failure text follows the page language', async () => {
    const { get } = loadConsole({ language: 'es-ES', fetch: cannedFetch(500, '').fetch });
    await assert.rejects(get(`local('/local/ping', { method: 'POST' })`), { message: 'Sin conexión con el servidor.' });
  });

  test('successful replies give the parsed value, or nothing for an empty or non-JSON body', async () => {
    const cases = [
      { status: 200, body: '{"relay":"ws://127.0.0.1:1/remote"}', value: { relay: 'ws://127.0.0.1:1/remote' } },
      { status: 200, body: '[1,2]', value: [1, 2] },
      { status: 200, body: 'null', value: null },
      { status: 204, body: '', value: undefined },
      { status: 200, body: 'not json', value: undefined },
    ];
    for (const c of cases) {
      const { get } = loadConsole({ fetch: cannedFetch(c.status, c.body).fetch });
      assert.deepEqual(plain(await get(`local('/x')`)), c.value, c.body);
    }
  });

  test('a request without any reply rejects with the browser error unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    const { get } = loadConsole({ fetch: () => Promise.reject(failure) });
    await assert.rejects(get(`local('/local/ping')`), (e) => e === failure);
  });

  test('every request carries the local key and the JSON type; given headers win', async () => {
    const { fetch, calls } = cannedFetch(200, '');
    const { get } = loadConsole({ fetch, hash: `#x=1&k=${KEY}&y=2` });
    await get(`local('/local/session', { method: 'POST' })`);
    await get(`local('/api/x', { method: 'PATCH', headers: { 'content-type': 'text/plain', 'X-Extra': '1' } })`);
    const [first, second] = calls;
    assert.equal(first.path, '/local/session');
    assert.equal(first.init.method, 'POST');
    assert.equal(first.init.headers.get('X-Local-Key'), KEY);
    assert.equal(first.init.headers.get('Content-Type'), 'application/json');
    assert.equal(second.init.headers.get('Content-Type'), 'text/plain');
    assert.equal(second.init.headers.get('X-Extra'), '1');
    assert.equal(second.init.headers.get('X-Local-Key'), KEY);
  });

  test('without k in the address the key is empty', async () => {
    for (const hash of ['', '#', '#s=abc&id=1']) {
      const { fetch, calls } = cannedFetch(200, '');
      const { get } = loadConsole({ fetch, hash });
      assert.equal(get('KEY'), '');
      await get(`local('/local/config')`);
      assert.equal(calls[0].init.headers.get('X-Local-Key'), '');
    }
  });

  test('api prefixes the path and sends a body only when one is given', async () => {
    const { fetch, calls } = cannedFetch(200, '{}');
    const { get } = loadConsole({ fetch });
    await get(`api('POST', 'auth/login', { email: 'a@x.test', password: ' p ' })`);
    await get(`api('GET', 'me')`);
    assert.equal(calls[0].path, '/api/auth/login');
    assert.equal(calls[0].init.method, 'POST');
    assert.deepEqual(JSON.parse(calls[0].init.body), { email: 'a@x.test', password: ' p ' });
    assert.equal(calls[1].path, '/api/me');
    assert.equal(calls[1].init.body, undefined);
  });
});

describe('helpers', () => {
  test('grouped keeps the digits and splits them from the left', () => {
    const { ctx } = loadConsole();
    const cases = [
      ['123456789012', 3, '123 456 789 012'],
      ['1234567', 3, '123 456 7'],
      ['12a3', 3, '123'],
      [' 12 34-5 ', 2, '12 34 5'],
      ['abc', 3, ''],
      ['', 3, ''],
      [undefined, 3, ''],
      [null, 4, ''],
      [123456789012, 3, '123 456 789 012'],
      ['١٢٣', 3, ''], // Arabic-Indic digits are not decimal digits of an ID
    ];
    for (const [text, n, want] of cases) assert.equal(ctx.grouped(text, n), want, `${text} / ${n}`);
  });

  test('fold removes accents and white space and lower-cases', () => {
    const { ctx } = loadConsole();
    const cases = [
      ['João Silva', 'joaosilva'],
      ['123 456', '123456'],
      ['RECEPÇÃO\tÁrea\n2', 'recepcaoarea2'],
      ['Ñandú Über', 'nanduuber'],
      ['', ''],
      [null, ''],
      [undefined, ''],
    ];
    for (const [text, want] of cases) assert.equal(ctx.fold(text), want, String(text));
  });

  test('title uses the name, or the computer word and the last four ID digits', () => {
    const pt = loadConsole().ctx;
    const en = loadConsole({ language: 'en-GB' }).ctx;
    assert.equal(pt.title({ id: '123456789012', name: 'Recepção' }), 'Recepção');
    assert.equal(pt.title({ id: '123456789012', name: '' }), 'Computador 9012');
    assert.equal(pt.title({ id: '123456789012' }), 'Computador 9012');
    assert.equal(en.title({ id: '123456789012', name: '' }), 'Computer 9012');
  });
});

describe('start-up window size', () => {
  test('a window smaller than 900 x 600 is resized to 1060 x 700, others keep their size', () => {
    const cases = [
      [[800, 900], [1060, 700]],
      [[1200, 500], [1060, 700]],
      [[899, 600], [1060, 700]],
      [[900, 599], [1060, 700]],
      [[900, 600], null],
      [[1200, 800], null],
    ];
    for (const [outer, want] of cases) {
      const { ctx } = loadConsole({ outer });
      assert.deepEqual(plain(ctx.resized), want, `outer ${outer}`);
      assert.equal(ctx.focused, true);
    }
  });

  test('a window that refuses to be resized still loads the console', () => {
    const { ctx } = loadConsole({ outer: [640, 480], resizeThrows: true });
    assert.equal(typeof ctx.takeSession, 'function');
  });
});

describe('session hand-off', () => {
  const SESSION = { accessKey: 'c'.repeat(64), relay: 'ws://127.0.0.1:9/remote', token: 'tok' };

  function handOff({ reply = { status: 200, body: JSON.stringify(SESSION) }, blocked = false } = {}) {
    const windows = [];
    const open = (url, name, features) => {
      if (blocked) return null;
      const win = { url, name, features, closed: false, location: { href: url }, close() { win.closed = true; } };
      windows.push(win);
      return win;
    };
    const loaded = loadConsole({ open, fetch: cannedFetch(reply.status, reply.body).fetch });
    return { ...loaded, windows };
  }

  const params = (href) => new URLSearchParams(href.slice(href.indexOf('#') + 1));

  test('opens the named window, stores the configuration, and takeSession gives it once', async () => {
    const { ctx, windows, timers } = handOff();
    assert.equal(await ctx.openSession('123456789012', '12345678'), true);
    assert.equal(windows.length, 1);
    const [win] = windows;
    assert.equal(win.url, 'about:blank');
    assert.equal(win.name, 'sessao-123456789012');
    assert.equal(win.features, 'popup,width=1280,height=820');
    assert.match(win.location.href, /^http:\/\/127\.0\.0\.1:4321\/session\.html#k=[0-9a-f]{48}&s=[a-z0-9]+&id=123456789012$/);
    const p = params(win.location.href);
    assert.equal(p.get('k'), 'ab'.repeat(24));
    assert.deepEqual(plain(ctx.takeSession(p.get('s'))), { ...SESSION, id: '123456789012', code: '12345678' });
    assert.equal(ctx.takeSession(p.get('s')), null);
    assert.equal(ctx.takeSession('unknown'), null);
    assert.equal(timers.filter((t) => t.ms === 60000).length, 1);
  });

  test('an entry never taken is gone once its 60 s have passed', async () => {
    const { ctx, windows, timers } = handOff();
    await ctx.openSession('123456789012', '12345678');
    const sid = params(windows[0].location.href).get('s');
    for (const t of timers.filter((x) => x.ms === 60000)) t.fn();
    assert.equal(ctx.takeSession(sid), null);
  });

  test('session keys are long, lowercase letters and digits, and differ each time', async () => {
    const { ctx, windows } = handOff();
    const keys = new Set();
    for (let i = 0; i < 50; i++) {
      await ctx.openSession('123456789012', '12345678');
      const sid = params(windows[i].location.href).get('s');
      assert.match(sid, /^[a-z0-9]{11,}$/);
      keys.add(sid);
    }
    assert.equal(keys.size, 50);
  });

  test('a blocked window stores nothing and says how to allow it', async () => {
    const { ctx, windows, get } = handOff({ blocked: true });
    assert.equal(await ctx.openSession('123456789012', '12345678'), false);
    assert.equal(windows.length, 0);
    assert.equal(ctx.document.getElementById('toast').textContent, 'Permita janelas pop-up para este app.');
    assert.equal(get('state.sessions.size'), 0);
  });

  test('a refused hand-out closes the new window and shows the host text', async () => {
    const { ctx, windows, get } = handOff({ reply: { status: 401, body: 'Entre com sua conta.\n' } });
    assert.equal(await ctx.openSession('123456789012', '12345678'), false);
    assert.equal(windows[0].closed, true);
    assert.equal(windows[0].location.href, 'about:blank');
    assert.equal(ctx.document.getElementById('toast').textContent, 'Entre com sua conta.');
    assert.equal(get('state.sessions.size'), 0);
  });
});
