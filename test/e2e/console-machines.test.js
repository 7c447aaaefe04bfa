// The machine list in the browser against the real host and relay: subtitle and foot, order, search,
// filter, the rows' members, and the refresh that picks up what changed at the relay.
'use strict';

const assert = require('node:assert/strict');
const { scenario, technician, signIn } = require('./harness');

const m = (id, name, fields = {}) => ({
  id, name, version: '3.1.0', installed: true, online: false,
  lastAccess: '2026-11-20T14:30:00Z', lastBy: 'Ana Souza', ...fields,
});

// Twelve machines, three online. The offline titles include "Ávila Sala", which sorts among the A's by the
// Portuguese collation and would come last in a plain code-unit comparison.
const MACHINES = [
  m('900000000001', 'Zeladoria', { online: true, lastAccess: '2026-12-01T10:00:00Z' }),
  m('123456789012', '', { online: true, version: '', installed: false, lastAccess: '0001-01-01T00:00:00Z', lastBy: '' }),
  m('900000000003', 'Balcão', { online: true }),
  m('900000000004', 'João Silva', { lastBy: 'Bruno Lima' }),
  m('900000000005', 'Recepção'),
  m('900000000006', 'Almoxarifado'),
  m('900000000007', 'Caixa 2', { lastBy: 'Bruno Lima' }),
  m('900000000008', 'Caixa 1'),
  m('900000000009', 'Ávila Sala'),
  m('900000000010', 'Diretoria'),
  m('900000000011', 'Financeiro'),
  m('900000000012', 'Estoque'),
];
const ORDER = [
  'Balcão', 'Computador 9012', 'Zeladoria',
  'Almoxarifado', 'Ávila Sala', 'Caixa 1', 'Caixa 2', 'Diretoria', 'Estoque', 'Financeiro', 'João Silva', 'Recepção',
];

const titles = (page) => page.$$eval('#list .row-m .m-title', (els) => els.map((e) => e.textContent));
const foot = (page) => page.textContent('#list-foot');

async function search(page, text) {
  await page.fill('#search', text);
  return titles(page);
}

scenario('the list: subtitle, online first then by title, rows, search, filter and foot', async (s) => {
  const ana = technician({ email: 'ana@x.test', name: 'Ana Souza' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana], machines: MACHINES }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m');

  assert.equal(await page.textContent('#machines-sub'), '12 máquinas da Empresa X · 3 online');
  assert.deepEqual(await titles(page), ORDER);
  assert.equal(await foot(page), '');

  // Rows: ID in groups, version, chip, last access in the page's time zone (UTC here), button state.
  const row = (title) => page.locator('#list .row-m', { has: page.locator('.m-title', { hasText: new RegExp(`^${title}$`) }) });
  const zeladoria = row('Zeladoria');
  assert.equal(await zeladoria.getAttribute('class'), 'row-m on');
  assert.equal(await zeladoria.locator('.m-meta').textContent(), '900 000 000 001 · v3.1.0 instalada');
  assert.equal(await zeladoria.locator('.chip').textContent(), 'instalada');
  const when = await zeladoria.locator('.m-last').textContent();
  assert.ok(when.includes('01/12/2026') && when.includes('10:00'), `date and time in pt-BR: ${when}`);
  assert.equal(await zeladoria.locator('button').isEnabled(), true);

  const unnamed = row('Computador 9012');
  assert.equal(await unnamed.locator('.m-meta').textContent(), '123 456 789 012');
  assert.equal(await unnamed.locator('.m-last').textContent(), '', 'a never-set access shows no date');

  const recepcao = row('Recepção');
  assert.equal(await recepcao.getAttribute('class'), 'row-m');
  assert.equal(await recepcao.locator('button').isDisabled(), true);
  assert.equal(await recepcao.locator('button').textContent(), 'Conectar');

  // Double click: nothing for an offline machine, the password dialog for an online one.
  await recepcao.dblclick();
  assert.equal(await page.$eval('#pw-dialog', (d) => d.open), false);
  await zeladoria.locator('.m-title').dblclick();
  assert.equal(await page.$eval('#pw-dialog', (d) => d.open), true);
  assert.equal(await page.textContent('#pw-title'), 'Zeladoria · 900 000 000 001');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#pw-dialog', (d) => d.open), false);

  // Search folds accents, spaces and case, over title, ID and last technician.
  assert.deepEqual(await search(page, 'joao'), ['João Silva']);
  assert.equal(await foot(page), '1 / 12');
  assert.deepEqual(await search(page, 'JOÃO  silva'), ['João Silva']);
  assert.deepEqual(await search(page, '123 456'), ['Computador 9012']);
  assert.deepEqual(await search(page, 'bruno'), ['Caixa 2', 'João Silva']);
  assert.deepEqual(await search(page, 'zzz'), []);
  assert.equal(await page.textContent('#list .empty'), 'Nada encontrado.');
  assert.equal(await foot(page), '0 / 12');
  assert.equal(await page.textContent('#machines-sub'), '12 máquinas da Empresa X · 3 online', 'counts are of all');
  await search(page, '');

  // Filter
  const filter = async (f) => {
    await page.click(`#filter button[data-f="${f}"]`);
    const on = await page.$$eval('#filter button.on', (els) => els.map((e) => e.getAttribute('data-f')));
    assert.deepEqual(on, [f]);
    return titles(page);
  };
  assert.deepEqual(await filter('online'), ORDER.slice(0, 3));
  assert.equal(await foot(page), '3 / 12');
  assert.deepEqual(await filter('offline'), ORDER.slice(3));
  assert.equal(await foot(page), '9 / 12');
  assert.deepEqual(await search(page, 'balcao'), []);
  assert.equal(await page.textContent('#list .empty'), 'Nada encontrado.');
  await search(page, '');
  assert.deepEqual(await filter('all'), ORDER);
  assert.equal(await foot(page), '');
});

scenario('an empty company and a company of one machine, in Portuguese and English', async (s) => {
  const vera = technician({ email: 'vera@x.test' });
  const ugo = technician({ email: 'ugo@x.test' });
  const relay = await s.relay({
    orgs: [
      { name: 'Empresa Vazia', technicians: [vera] },
      { name: 'Empresa Um', technicians: [ugo], machines: [m('123456789012', '', { online: false })] },
    ],
  });
  const host = await s.host(relay);
  const page = await s.page(host);
  await signIn(page, vera);
  await page.waitForSelector('#list .empty');
  assert.equal(await page.textContent('#machines-sub'), '0 máquinas da Empresa Vazia · 0 online');
  assert.equal(await page.textContent('#list .empty'),
    'Nenhuma máquina ainda. Cada computador acessado entra aqui automaticamente.');
  assert.equal(await foot(page), '');
  await page.click('#logout');
  await page.waitForSelector('#view-login:not([hidden])');

  await signIn(page, ugo);
  await page.waitForFunction(() => document.getElementById('machines-sub').textContent.startsWith('1 '));
  assert.equal(await page.textContent('#machines-sub'), '1 máquina da Empresa Um · 0 online');
  assert.deepEqual(await titles(page), ['Computador 9012']);
  await page.context().close();

  const english = await s.page(host, { locale: 'en-GB' });
  await english.waitForSelector('#list .row-m');
  assert.equal(await english.textContent('#machines-sub'), '1 machine at Empresa Um · 0 online');
  assert.deepEqual(await titles(english), ['Computer 9012']);
  assert.equal(await english.textContent('#list .row-m button'), 'Connect');
});

scenario('the list refreshes every 15 s while shown, on the refresh button, and not while hidden', async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana], machines: MACHINES.slice(0, 2) }] });
  const host = await s.host(relay);
  const page = await s.page(host, { clock: true });
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m');
  await s.freeze(page);
  const loads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/devices') loads.push(r); });

  await relay.putMachine({ id: '900000000099', name: 'Nova', online: true, org: 'Empresa X' });
  const next = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/devices');
  await page.clock.runFor(15000);
  await next;
  await page.waitForFunction(() => document.getElementById('machines-sub').textContent.startsWith('3 '));
  assert.deepEqual(await titles(page), ['Computador 9012', 'Nova', 'Zeladoria']);
  assert.equal(await page.textContent('#machines-sub'), '3 máquinas da Empresa X · 3 online');

  await relay.putMachine({ id: '900000000099', name: 'Nova', online: false, org: 'Empresa X' });
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('machines-sub').textContent.endsWith('· 2 online'));
  assert.deepEqual(await titles(page), ['Computador 9012', 'Zeladoria', 'Nova']);

  await page.click('.nav-item[data-view="connect"]');
  const before = loads.length;
  await page.clock.runFor(31000);
  assert.equal(loads.length, before, 'no refresh while the list is hidden');
  const reload = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/devices');
  await page.click('.nav-item[data-view="machines"]');
  await reload;
  assert.equal(await page.isVisible('#view-machines'), true);
});

scenario('a token that the relay no longer takes sends the console back to sign-in', async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana], machines: MACHINES.slice(0, 2) }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m');

  // Revoke the host's token at the relay behind the host's back.
  const { token } = JSON.parse((await host.local('POST', '/local/session')).text);
  const revoked = await relay.api('POST', '/api/auth/logout', undefined, { Authorization: 'Bearer ' + token });
  assert.equal(revoked.status, 200);

  await page.click('#refresh');
  await page.waitForSelector('#view-login:not([hidden])');
  assert.equal(await page.isVisible('#nav'), false);
  assert.equal(await page.isVisible('#who'), false);
  assert.equal(await page.$$eval('#list .row-m', (rows) => rows.length), 2, 'the old list is kept, out of sight');
  assert.match((await host.local('GET', '/local/config')).text, /"signedIn":false/);
});

// What of each row is not fully in sight: a part outside its row, a line that hides some of its text, or
// two parts that overlap. Only a long name may be cut (with an ellipsis).
function unseenParts(page) {
  return page.$$eval('#list .row-m', (rows) => {
    const problems = [];
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    for (const row of rows) {
      const name = row.querySelector('.m-title').textContent;
      const box = row.getBoundingClientRect();
      const parts = ['.m-id', '.m-ver', '.chip', '.m-last', 'button'].map((sel) => [sel, row.querySelector(sel)])
        .filter(([, el]) => el && el.textContent !== '');
      for (const [sel, el] of parts) {
        if (!inside(el.getBoundingClientRect(), box)) problems.push(`${name}: ${sel} outside the row`);
      }
      for (const sel of ['.m-meta', '.m-last']) {
        const el = row.querySelector(sel);
        if (el.scrollWidth > el.clientWidth + 1) problems.push(`${name}: ${sel} cut`);
      }
      const boxes = [row.querySelector('.m-title'), ...parts.map(([, el]) => el)];
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          if (boxes[j].contains(boxes[i]) || boxes[i].contains(boxes[j])) continue;
          for (const a of boxes[i].getClientRects()) {
            for (const b of boxes[j].getClientRects()) {
              if (overlap(a, b)) problems.push(`${name}: ${boxes[i].className || boxes[i].tagName} over ${boxes[j].className || boxes[j].tagName}`);
            }
          }
        }
      }
    }
    return problems;
  });
}

scenario('narrow windows: online and offline rows give way alike, and keep their ID line whole', async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const when = '2026-12-01T10:00:00Z';
  const relay = await s.relay({
    orgs: [{
      name: 'Empresa X', technicians: [ana], machines: [
        m('900000000001', 'Financeiro 01', { online: true, lastAccess: when }),
        m('900000000002', 'Servidor de Arquivos do Segundo Andar', { online: true, lastAccess: when }),
        m('900000000003', 'Caixa 2', { lastAccess: when }),
        m('900000000004', 'Atendimento 3', { lastAccess: '' }),
      ],
    }],
  });
  const host = await s.host(relay);
  const page = await s.page(host);
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m');
  for (const width of [1060, 900, 760, 600]) {
    await page.setViewportSize({ width, height: 700 });
    assert.deepEqual(await unseenParts(page), [], `at ${width} px`);
    // The same members online and offline: the same layout.
    const height = (title) => page.locator('#list .row-m', { has: page.locator('.m-title', { hasText: title }) })
      .evaluate((row) => row.getBoundingClientRect().height);
    assert.equal(await height('Financeiro 01'), await height('Caixa 2'), `online and offline rows alike at ${width} px`);
  }
});

// Where a piece of an element's text lies on the screen: the box of its characters, in whatever order the
// line shows them.
function spanOf(page, selector, piece) {
  return page.evaluate(([sel, sub]) => {
    const root = document.querySelector(sel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf(sub);
      if (i < 0) continue;
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + sub.length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      return { left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)) };
    }
    return null;
  }, [selector, piece]);
}

// A relay's texts with a right-to-left override (U+202E) and no end to it: each is shown as the relay gave
// it, but the page's own texts beside it keep their order, on a real display.
scenario('a machine or company name with bidirectional controls reorders nothing around it', async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({
    orgs: [{
      name: '\u202EEmpresa X', technicians: [ana], machines: [
        m('900000000007', '\u202ECaixa 7', { online: true, version: '\u202E3.1.0' }),
      ],
    }],
  });
  const host = await s.host(relay);
  const display = await s.display({ width: 1100, height: 740 });
  const page = await s.page(host, { display });
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m');
  // TESSARY_CAPTURE=PREFIX keeps captures of the display for a look.
  const capture = async (name) => {
    if (!process.env.TESSARY_CAPTURE) return;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await display.capture(`${process.env.TESSARY_CAPTURE}-${name}.png`);
  };
  await capture('list');
  const before = (a, b, what) => assert.ok(a && b && a.right <= b.left + 0.5, `${what}: ${JSON.stringify([a, b])}`);

  // The subtitle: the count before the company, the online count after it.
  assert.equal(await page.textContent('#machines-sub'), '1 máquina da \u202EEmpresa X · 1 online');
  before(await spanOf(page, '#machines-sub', '1 máquina da'), await spanOf(page, '#machines-sub', 'Empresa X'), 'count, company');
  before(await spanOf(page, '#machines-sub', 'Empresa X'), await spanOf(page, '#machines-sub', '· 1 online'), 'company, online');
  // The row's ID line: the ID, the version, then the chip.
  const meta = '#list .row-m .m-meta';
  before(await spanOf(page, meta, '900 000 000 007'), await spanOf(page, meta, '· v'), 'ID, version');
  before(await spanOf(page, meta, '3.1.0'), await spanOf(page, meta, 'instalada'), 'version, chip');

  // The password dialog's heading: the name, then the ID, whose digits stay in their order.
  await page.click('#list .row-m button');
  await page.waitForFunction(() => document.getElementById('pw-dialog').open);
  assert.equal(await page.textContent('#pw-title'), '\u202ECaixa 7 · 900 000 000 007');
  before(await spanOf(page, '#pw-title', 'Caixa 7'), await spanOf(page, '#pw-title', '900 000 000 007'), 'name, ID');
  for (const [a, b] of [['900', '000 000 007'], ['000 000', '007']]) {
    before(await spanOf(page, '#pw-title', a), await spanOf(page, '#pw-title', b), `the ID's digits ${a}, ${b}`);
  }
  await capture('dialog');
});
