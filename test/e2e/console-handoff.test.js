// Connecting in the browser against the real host and relay: the password dialog and the connect form's
// checks, the session window that opens, and the configuration it can take once within 60 s.
//
// The session window is another page's subject. Here /session.html is answered with an empty page, so that
// the console's hand-off can be watched from outside without a session window taking the configuration first.
'use strict';

const assert = require('node:assert/strict');
const { scenario, technician, signIn } = require('./harness');

const ONLINE = { id: '123456789012', name: 'Recepção', version: '3.1.0', installed: true, online: true };
const OFFLINE = { id: '210987654321', name: 'Estoque', version: '3.1.0', installed: true, online: false };

async function signedInConsole(s, opts = {}) {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana], machines: [ONLINE, OFFLINE] }] });
  const host = await s.host(relay);
  const page = await s.page(host, opts);
  await page.context().route('**/session.html', (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>session</title>',
  }));
  await signIn(page, ana);
  await page.waitForSelector('#list .row-m.on');
  return { relay, host, page, ana };
}

const hashOf = (url) => new URLSearchParams(new URL(url).hash.slice(1));

async function sessionWindow(popup) {
  await popup.waitForURL(/\/session\.html#/);
  return { url: popup.url(), name: await popup.evaluate(() => window.name), params: hashOf(popup.url()) };
}

const dialogOpen = (page) => page.$eval('#pw-dialog', (d) => d.open);
const toastText = async (page) => {
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  return page.textContent('#toast');
};

scenario('the password dialog: digits only, its checks, and a hand-off that can be taken once', async (s) => {
  const { relay, host, page } = await signedInConsole(s);
  const opened = [];
  page.context().on('page', (p) => opened.push(p));
  const connectButton = page.locator('#list .row-m.on button');

  await connectButton.click();
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.textContent('#pw-title'), 'Recepção · 123 456 789 012');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pw-input');
  await page.keyboard.type('12ab34-5678 90');
  assert.equal(await page.inputValue('#pw-input'), '12345678', 'digits only, at most 8');

  // Cancel opens nothing.
  await page.click('#pw-dialog button[value="cancel"]');
  assert.equal(await dialogOpen(page), false);

  // Seven digits: a toast, nothing opened; the field starts empty each time.
  await connectButton.click();
  assert.equal(await page.inputValue('#pw-input'), '');
  await page.keyboard.type('1234567');
  await page.click('#pw-ok');
  assert.equal(await toastText(page), 'A senha tem 8 números.');
  assert.equal(opened.length, 0);

  // Eight digits and Enter: the session window opens under the machine's name.
  await connectButton.click();
  await page.keyboard.type('87654321');
  const popup = await s.popup(page, () => page.keyboard.press('Enter'));
  const win = await sessionWindow(popup);
  assert.equal(win.name, 'sessao-123456789012');
  assert.equal(new URL(win.url).pathname, '/session.html');
  assert.equal(new URL(win.url).origin, host.origin);
  assert.equal(win.params.get('k'), host.key);
  assert.equal(win.params.get('id'), '123456789012');
  const sid = win.params.get('s');
  assert.match(sid, /^[a-z0-9]{11,}$/);
  assert.deepEqual([...win.params.keys()], ['k', 's', 'id']);

  const config = await page.evaluate((k) => takeSession(k), sid);
  assert.equal(config.relay, relay.url);
  assert.equal(config.accessKey, relay.accessKey);
  assert.ok(config.token.length > 0, 'the bearer token is handed over');
  assert.equal(config.id, '123456789012');
  assert.equal(config.code, '87654321');
  assert.deepEqual(Object.keys(config).sort(), ['accessKey', 'code', 'id', 'relay', 'token']);
  assert.equal(await page.evaluate((k) => takeSession(k), sid), null, 'taken once');
  assert.equal(await page.evaluate(() => takeSession('nosuchkey')), null);

  // Escape after an earlier OK must not count as OK.
  await connectButton.click();
  await page.keyboard.type('11112222');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page), false);
  assert.equal(opened.length, 1);
  assert.equal(popup.url(), win.url, 'the session window was not sent anywhere else');
});

scenario('a configuration that nobody takes is gone after 60 s', async (s) => {
  const { page } = await signedInConsole(s, { clock: true });
  const open = async () => {
    await page.locator('#list .row-m.on button').click();
    await page.keyboard.type('12345678');
    const popup = await s.popup(page, () => page.click('#pw-ok'));
    return { popup, sid: (await sessionWindow(popup)).params.get('s') };
  };
  const first = await open();
  await first.popup.close();
  const second = await open();
  await s.freeze(page);
  await page.clock.runFor(59000);
  assert.notEqual(await page.evaluate((k) => takeSession(k), second.sid), null, 'still there after 59 s');
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate((k) => takeSession(k), first.sid), null, 'gone after 60 s');
});

scenario('connect by ID: field rules, checks in order, and a window reused for the same machine', async (s) => {
  const { page } = await signedInConsole(s);
  await page.click('.nav-item[data-view="connect"]');
  await page.waitForSelector('#view-connect:not([hidden])');
  assert.equal(await page.getAttribute('.nav-item[data-view="connect"]', 'class'), 'nav-item active');

  await page.click('#c-id');
  await page.keyboard.type('1234567890123abc');
  assert.equal(await page.inputValue('#c-id'), '123 456 789 012', 'grouped, at most 12 digits');
  await page.fill('#c-id', '');
  await page.click('#c-pw');
  await page.keyboard.type('ab12345678999');
  assert.equal(await page.inputValue('#c-pw'), '12345678');

  const submit = () => page.click('#form-connect button[type=submit]');
  const cases = [
    ['12345678901', '1234', 'O ID tem 12 números.'],
    ['12345678901', '12345678', 'O ID tem 12 números.'],
    ['123456789012', '1234567', 'A senha tem 8 números.'],
  ];
  for (const [id, pw, message] of cases) {
    await page.fill('#c-id', id);
    await page.fill('#c-pw', pw);
    await submit();
    assert.equal(await page.textContent('#connect-error'), message, `${id} / ${pw}`);
  }

  await page.fill('#c-id', '123456789012');
  await page.fill('#c-pw', '12345678');
  const popup = await s.popup(page, submit);
  const first = await sessionWindow(popup);
  assert.equal(first.name, 'sessao-123456789012');
  assert.equal(await page.textContent('#connect-error'), '');
  assert.equal(await page.inputValue('#c-pw'), '', 'the password is emptied after the hand-off');
  assert.equal(await page.inputValue('#c-id'), '123 456 789 012');

  // A second connection to the same machine reloads the open window with a new session of its own.
  let extra = 0;
  page.context().on('page', () => { extra += 1; });
  await page.fill('#c-pw', '87654321');
  await submit();
  await popup.waitForURL((u) => u.pathname === '/session.html' && hashOf(u.href).get('s') !== first.params.get('s'));
  assert.equal(extra, 0, 'no second window');
  const second = hashOf(popup.url()).get('s');
  const configs = await page.evaluate(([a, b]) => [takeSession(a), takeSession(b)], [first.params.get('s'), second]);
  assert.deepEqual(configs.map((c) => c && c.code), ['12345678', '87654321']);
});

scenario('after the host has dropped its token the new window closes and the toast says to sign in', async (s) => {
  const { host, page } = await signedInConsole(s);
  // Another window of the same host signs out; this one still shows the list.
  await fetch(host.origin + '/api/auth/logout', { method: 'POST', headers: { 'X-Local-Key': host.key } });
  assert.match((await host.local('GET', '/local/config')).text, /"signedIn":false/);

  await page.locator('#list .row-m.on button').click();
  await page.keyboard.type('12345678');
  const popup = await s.popup(page, () => page.click('#pw-ok'));
  // The window may already have gone while the click was still being reported.
  if (!popup.isClosed()) await popup.waitForEvent('close');
  assert.equal(await toastText(page), 'Entre com sua conta.');
});
