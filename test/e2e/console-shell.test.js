// The console's frame in the browser against the real host and relay: language choice, the server line,
// the keep-alive ping, the toast's timing and a console opened without its local key.
'use strict';

const assert = require('node:assert/strict');
const { scenario, technician } = require('./harness');

const ORG = { name: 'Empresa X', technicians: [technician({ email: 'ana@x.test' })] };

scenario('the browser language picks the catalogue, with Portuguese for everything else', async (s) => {
  const relay = await s.relay({ orgs: [ORG] });
  const host = await s.host(relay);
  const cases = [
    { locale: 'en-GB', lang: 'en', signIn: 'Sign in', lead: 'Sign in with your email and password.', search: 'Search by name, ID or technician' },
    { locale: 'es-419', lang: 'es', signIn: 'Entrar', lead: 'Inicia sesión con tu correo y contraseña.', search: 'Buscar por nombre, ID o técnico' },
    { locale: 'pt-PT', lang: 'pt-BR', signIn: 'Entrar', lead: 'Entre com seu e-mail e senha.', search: 'Buscar por nome, ID ou técnico' },
    { locale: 'fr-FR', lang: 'pt-BR', signIn: 'Entrar', lead: 'Entre com seu e-mail e senha.', search: 'Buscar por nome, ID ou técnico' },
  ];
  for (const c of cases) {
    const page = await s.page(host, { locale: c.locale });
    await page.waitForFunction((lang) => document.documentElement.lang === lang, c.lang);
    assert.equal(await page.textContent('#login-btn'), c.signIn, c.locale);
    assert.equal(await page.textContent('#view-login .lead'), c.lead, c.locale);
    assert.equal(await page.getAttribute('#search', 'placeholder'), c.search, c.locale);
    await page.context().close();
  }
});

scenario('a browser that names no language gets Portuguese, and T falls back key by key', async (s) => {
  const relay = await s.relay({ orgs: [ORG] });
  const host = await s.host(relay);
  const noLanguage = () => {
    Object.defineProperty(Navigator.prototype, 'language', { get: () => undefined, configurable: true });
  };
  const page = await s.page(host, { locale: 'en-US', init: noLanguage });
  await page.waitForFunction(() => document.documentElement.lang === 'pt-BR');
  assert.equal(await page.textContent('#toggle-invite'), 'Primeiro acesso com convite');

  const english = await s.page(host, { locale: 'en-US' });
  const texts = await english.evaluate(() => {
    I18N['pt-BR'].onlyInPortuguese = 'só em português';
    return [LANG, T('onlyInPortuguese'), T('missingEverywhere'), T('machines')];
  });
  assert.deepEqual(texts, ['en', 'só em português', 'missingEverywhere', 'Machines']);
});

scenario('the side bar shows the relay host, and the console pings the host every 30 s', async (s) => {
  const relay = await s.relay({ orgs: [ORG] });
  const host = await s.host(relay);
  // The clock stands still from the page's start, which set the ping's interval going: how long a loaded
  // machine takes to load the page counts for nothing.
  const page = await s.page(host, { clock: 'paused' });
  const port = new URL(relay.url).port;
  await page.waitForFunction((want) => document.getElementById('server').textContent === want, `127.0.0.1:${port}`);

  const pings = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/local/ping') pings.push(r); });
  await page.clock.runFor(27000);
  assert.equal(pings.length, 0);
  const ping = page.waitForResponse((r) => new URL(r.url()).pathname === '/local/ping');
  await page.clock.runFor(4000);
  const reply = await ping;
  assert.equal(reply.status(), 204);
  assert.equal(reply.request().method(), 'POST');
  assert.equal(reply.request().headers()['x-local-key'], host.key);
});

scenario('a second toast replaces the first and stays its full 3.5 s', async (s) => {
  const relay = await s.relay({ orgs: [ORG] });
  const host = await s.host(relay);
  const page = await s.page(host, { clock: true });
  await page.waitForFunction(() => typeof toast === 'function');
  await s.freeze(page);
  const state = () => page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') ? t.textContent : null;
  });
  await page.evaluate(() => toast('primeira'));
  await page.clock.runFor(2000);
  assert.equal(await state(), 'primeira');
  await page.evaluate(() => toast('segunda'));
  await page.clock.runFor(3000);
  assert.equal(await state(), 'segunda', 'still shown 3 s after the second toast');
  await page.clock.runFor(600);
  assert.equal(await state(), null);
});

scenario('a console opened without its key is refused by the host and says so', async (s) => {
  const relay = await s.relay({ orgs: [ORG] });
  const host = await s.host(relay);
  const page = await s.page(host, { url: '/' });
  await page.waitForSelector('#view-login:not([hidden])');
  await page.fill('#email', ORG.technicians[0].email);
  await page.fill('#password', ORG.technicians[0].password);
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
  assert.equal(await page.textContent('#login-error'), 'Acesso negado');
  assert.equal(await page.textContent('#server'), '—');
  assert.equal(await page.isHidden('#nav'), true);
  assert.ok(page.url().endsWith('/'), 'the form did not navigate');
});
