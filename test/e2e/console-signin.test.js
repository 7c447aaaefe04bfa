// Sign-in in the browser against the real host and relay: password and code, authenticator enrolment,
// first access by invite, skipping enrolment, going back, signing out, and a sign-in that outlives a restart
// of the host.
'use strict';

const assert = require('node:assert/strict');
const qrcode = require('qrcode-generator');
const { scenario, technician, freshTotp, totp, signIn, haveKeyringTools } = require('./harness');

const isApi = (p) => (r) => new URL(r.url()).pathname === '/api/' + p;

const visible = (page, selector) => page.isVisible(selector);

async function errorLine(page) {
  await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
  return page.textContent('#login-error');
}

// What the QR library draws for an address: the view box and the path of dark modules.
function expectedQr(uri) {
  qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];
  const qr = qrcode(0, 'M');
  qr.addData(uri);
  qr.make();
  const svg = qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  const size = qr.getModuleCount() * 4 + 4;
  return { viewBox: `0 0 ${size} ${size}`, d: /<path d="([^"]*)"/.exec(svg)[1] };
}

scenario('enrolment: QR and grouped secret, a wrong code keeps the step, the right one signs in', async (s) => {
  const ana = technician({ email: 'ana@x.test', name: 'Ana Souza', totpSecret: null });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.waitForSelector('#view-login:not([hidden])');
  assert.equal(await visible(page, '#nav'), false);
  assert.equal(await visible(page, '#who'), false);

  // A wrong password: the relay's text, and the fields keep what was typed. The error line has its place
  // ready, so the card does not move when it shows.
  await page.fill('#email', ana.email);
  await page.fill('#password', 'not-the-password');
  const cardBox = () => page.$eval('#view-login .card', (c) => JSON.stringify(c.getBoundingClientRect()));
  const cardBefore = await cardBox();
  const refused = page.waitForResponse(isApi('auth/login'));
  await page.click('#login-btn');
  const refusal = await (await refused).json();
  assert.ok(refusal.error, 'the relay explains the refusal');
  assert.equal(await errorLine(page), refusal.error);
  assert.equal(await page.inputValue('#password'), 'not-the-password');
  assert.equal(await cardBox(), cardBefore, 'the card stays where it was');

  // The e-mail goes out trimmed, the password exactly as typed.
  await page.fill('#email', `  ${ana.email} `);
  await page.fill('#password', ana.password);
  const login = page.waitForRequest(isApi('auth/login'));
  const stepReply = page.waitForResponse(isApi('auth/login'));
  await page.click('#login-btn');
  assert.deepEqual((await login).postDataJSON(), { email: ana.email, password: ana.password });
  const step = await (await stepReply).json();
  assert.equal(step.setup, true);
  assert.ok(step.secret && step.uri && step.ticket);

  await page.waitForSelector('#form-code:not([hidden])');
  assert.equal(await visible(page, '#form-login'), false);
  assert.equal(await visible(page, '#toggle-invite'), false);
  assert.equal(await visible(page, '#setup'), true);
  assert.equal(await visible(page, '#skip-setup'), false, 'this technician may not skip');
  assert.equal(await page.inputValue('#password'), '', 'the password is gone after a good step');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  assert.equal(await page.textContent('#login-error'), '');

  const shownSecret = await page.textContent('#secret');
  assert.equal(shownSecret, step.secret.match(/.{1,4}/g).join(' '));
  // The key on one line in the card, whatever its letters (the widest ones too, at the narrow window); a
  // longer one in lines of even length. secretLines: the widths of the lines it takes, and whether they
  // stay inside the card.
  const secretLines = () => page.$eval('#secret', (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const rects = [...range.getClientRects()];
    const card = el.closest('.card').getBoundingClientRect();
    const tops = [...new Set(rects.map((r) => Math.round(r.top)))];
    return {
      widths: tops.map((top) => {
        const line = rects.filter((r) => Math.round(r.top) === top);
        return Math.max(...line.map((r) => r.right)) - Math.min(...line.map((r) => r.left));
      }),
      inCard: rects.every((r) => r.left >= card.left && r.right <= card.right),
    };
  });
  const setSecret = (text) => page.$eval('#secret', (el, t) => { el.textContent = t; }, text);
  assert.equal((await secretLines()).widths.length, 1, shownSecret);
  await page.setViewportSize({ width: 760, height: 700 });
  await setSecret('WWWW MMMM WWWW MMMM WWWW MMMM WWWW MMMM');
  const widest = await secretLines();
  assert.equal(widest.widths.length, 1, 'the widest letters still fit on one line');
  assert.ok(widest.inCard);
  await setSecret(Array(13).fill('WMWM').join(' '));
  const long = await secretLines();
  assert.equal(long.widths.length, 2);
  assert.ok(long.inCard);
  assert.ok(Math.abs(long.widths[0] - long.widths[1]) < long.widths[0] / 4, `balanced lines: ${long.widths}`);
  await setSecret(shownSecret);
  await page.setViewportSize({ width: 1060, height: 700 });
  const qr = await page.$eval('#qr svg', (svg) => ({
    viewBox: svg.getAttribute('viewBox'), width: svg.getAttribute('width'), height: svg.getAttribute('height'),
    d: svg.querySelector('path').getAttribute('d'), box: svg.getBoundingClientRect().width,
  }));
  const want = expectedQr(step.uri);
  assert.equal(qr.viewBox, want.viewBox);
  assert.equal(qr.d, want.d, 'the QR code encodes the enrolment address');
  assert.equal(qr.width, null);
  assert.equal(qr.height, null);
  assert.ok(qr.box > 150, `the scalable SVG fills its box (${qr.box} px)`);

  // A wrong code: the relay's text, same step.
  const secret = shownSecret.replace(/ /g, '');
  const wrong = totp(secret) === '000000' ? '111111' : '000000';
  await page.fill('#code', wrong);
  const rejected = page.waitForResponse(isApi('auth/verify'));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  const rejection = await (await rejected).json();
  assert.equal(await errorLine(page), rejection.error);
  assert.equal(await visible(page, '#form-code'), true);
  assert.equal(await visible(page, '#setup'), true);

  // The right one goes out with the same ticket.
  await page.fill('#code', await freshTotp(secret, relay));
  const verify = page.waitForRequest(isApi('auth/verify'));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  const sent = (await verify).postDataJSON();
  assert.equal(sent.ticket, step.ticket);
  assert.equal(sent.skipSetup, false);
  assert.match(sent.code, /^\d{6}$/);

  await page.waitForSelector('#view-machines:not([hidden])');
  assert.equal(await page.textContent('#who-email'), ana.email);
  assert.equal(await page.textContent('#who-org'), 'Empresa X');
  assert.equal(await visible(page, '#nav'), true);
  const hidden = (selector) => page.$eval(selector, (el) => el.hidden);
  assert.equal(await hidden('#form-login'), false, 'the credentials form is back for next time');
  assert.equal(await hidden('#toggle-invite'), false);
  assert.equal(await hidden('#form-code'), true);
  assert.equal(await page.textContent('#login-error'), '');
  assert.equal((await host.local('GET', '/local/config')).text.includes('"signedIn":true'), true);
});

scenario('an enrolled technician types the code with spaces around it and signs out again', async (s) => {
  const bia = technician({ email: 'bia@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [bia] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.fill('#email', bia.email);
  await page.fill('#password', bia.password);
  await page.click('#login-btn');
  await page.waitForSelector('#form-code:not([hidden])');
  assert.equal(await visible(page, '#setup'), false, 'no enrolment for an enrolled technician');
  assert.equal(await page.getAttribute('#code', 'maxlength'), '6');

  // maxlength counts the spaces, so the spaces go through a scripted value as a paste would leave them.
  const code = await freshTotp(bia.totpSecret, relay);
  await page.$eval('#code', (el, v) => { el.value = v; }, ` ${code} `);
  const verify = page.waitForRequest(isApi('auth/verify'));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  assert.equal((await verify).postDataJSON().code, code);
  await page.waitForSelector('#view-machines:not([hidden])');

  const logout = page.waitForResponse(isApi('auth/logout'));
  await page.click('#logout');
  await logout;
  await page.waitForSelector('#view-login:not([hidden])');
  assert.equal(await visible(page, '#nav'), false);
  assert.equal(await visible(page, '#who'), false);
  assert.equal(await visible(page, '#view-machines'), false);
  assert.match((await host.local('GET', '/local/config')).text, /"signedIn":false/);
});

scenario('first access by invite creates the account and leaves the form in normal mode', async (s) => {
  const relay = await s.relay({
    orgs: [{ name: 'Empresa X', technicians: [], invites: [{ code: 'CONVITE-2026', email: 'caio@x.test' }] }],
  });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.waitForSelector('#view-login:not([hidden])');
  assert.equal(await visible(page, '#row-invite'), false);

  await page.click('#toggle-invite');
  assert.equal(await visible(page, '#row-invite'), true);
  assert.equal(await page.textContent('#pw-label'), 'Nova senha (mínimo 10 caracteres)');
  assert.equal(await page.textContent('#login-btn'), 'Criar acesso');
  assert.equal(await page.textContent('#toggle-invite'), 'Já tenho conta');
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'new-password');
  assert.equal(await page.$eval('#invite', (el) => el.required), true);

  const password = 'uma-senha-longa-2026';
  await page.fill('#email', 'caio@x.test');
  await page.fill('#invite', '  CONVITE-2026  ');
  await page.fill('#password', password);
  const invite = page.waitForRequest(isApi('auth/invite'));
  await page.click('#login-btn');
  assert.deepEqual((await invite).postDataJSON(), { email: 'caio@x.test', password, code: 'CONVITE-2026' });
  await page.waitForSelector('#form-code:not([hidden])');
  assert.equal(await visible(page, '#setup'), true, 'a new account enrols an authenticator');

  const secret = (await page.textContent('#secret')).replace(/ /g, '');
  await page.fill('#code', await freshTotp(secret, relay));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  await page.waitForSelector('#view-machines:not([hidden])');
  assert.equal(await page.textContent('#who-email'), 'caio@x.test');

  assert.equal(await visible(page, '#row-invite'), false);
  assert.equal(await page.textContent('#pw-label'), 'Senha');
  assert.equal(await page.textContent('#login-btn'), 'Entrar');
  assert.equal(await page.textContent('#toggle-invite'), 'Primeiro acesso com convite');

});

scenario('a technician allowed to skip enrolment signs in with an empty code', async (s) => {
  const dani = technician({ email: 'dani@x.test', totpSecret: null, canSkipSetup: true });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [dani] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.fill('#email', dani.email);
  await page.fill('#password', dani.password);
  await page.click('#login-btn');
  await page.waitForSelector('#skip-setup:not([hidden])');
  assert.equal(await page.textContent('#skip-setup'), 'Continuar com e-mail e senha');
  assert.equal(await page.inputValue('#code'), '');

  const verify = page.waitForRequest(isApi('auth/verify'));
  await page.click('#skip-setup');
  const body = (await verify).postDataJSON();
  assert.equal(body.code, '');
  assert.equal(body.skipSetup, true);
  await page.waitForSelector('#view-machines:not([hidden])');
  assert.equal(await page.textContent('#who-email'), dani.email);
});

scenario('back from the code step keeps the fields, and the next attempt gets a new ticket', async (s) => {
  const eva = technician({ email: 'eva@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [eva] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.click('#toggle-invite');
  await page.click('#toggle-invite');
  await page.fill('#email', eva.email);
  await page.fill('#password', eva.password);
  const first = page.waitForResponse(isApi('auth/login'));
  await page.click('#login-btn');
  const firstTicket = (await (await first).json()).ticket;
  await page.waitForSelector('#form-code:not([hidden])');

  await page.click('#code-back');
  assert.equal(await visible(page, '#form-code'), false);
  assert.equal(await visible(page, '#form-login'), true);
  assert.equal(await visible(page, '#toggle-invite'), true);
  assert.equal(await page.inputValue('#email'), eva.email);

  await page.fill('#password', eva.password);
  const second = page.waitForResponse(isApi('auth/login'));
  await page.click('#login-btn');
  const secondTicket = (await (await second).json()).ticket;
  await page.waitForSelector('#form-code:not([hidden])');
  await page.fill('#code', await freshTotp(eva.totpSecret, relay));
  const verify = page.waitForRequest(isApi('auth/verify'));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  assert.equal((await verify).postDataJSON().ticket, secondTicket);
  assert.notEqual(secondTicket, firstTicket);
  await page.waitForSelector('#view-machines:not([hidden])');
});

scenario('with the relay out of reach the console stays on sign-in and says why', async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana] }] });
  const url = relay.url;
  await relay.stop();
  const host = await s.host(url);
  const page = await s.page(host);
  await page.waitForSelector('#view-login:not([hidden])');
  await page.fill('#email', ana.email);
  await page.fill('#password', ana.password);
  await page.click('#login-btn');
  assert.equal(await errorLine(page), 'Sem conexão com o servidor.');
  assert.equal(await page.inputValue('#password'), ana.password, 'nothing typed is lost');
});

const keyringSkip = haveKeyringTools() ? false : 'needs dbus-run-session, gnome-keyring-daemon and dbus-send';

scenario('a restart of the host keeps the technician signed in', { skip: keyringSkip }, async (s) => {
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana] }] });
  const keyring = await s.keyring();
  const first = await s.host(relay, { keyring });
  const page = await s.page(first);
  await signIn(page, ana);
  await page.context().close();
  await first.stop();

  const second = await s.host(relay, { keyring, configHome: first.configHome });
  assert.notEqual(second.key, first.key, 'every start has a new local key');
  const again = await s.page(second);
  await again.waitForSelector('#view-machines:not([hidden])');
  assert.equal(await again.textContent('#who-email'), ana.email);
  assert.equal(await again.isVisible('#view-login'), false);
});

// Enter held down repeats. The press that signs in must not go on into the step that replaces the form:
// there it submitted the empty code field, and the browser's "fill out this field" bubble stood over the
// enrolment before anything was typed. A new press of Enter in the empty field is still checked.
scenario('the Enter that signs in, held down, does not submit the authenticator step', async (s) => {
  const ana = technician({ email: 'ana@x.test', totpSecret: null });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [ana] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.evaluate(() => {
    window.invalidFields = [];
    document.addEventListener('invalid', (e) => window.invalidFields.push(e.target.id), true);
  });
  const verifies = [];
  page.on('request', (r) => { if (isApi('auth/verify')(r)) verifies.push(r); });

  await page.fill('#email', ana.email);
  await page.fill('#password', ana.password);
  await page.focus('#password');
  await page.keyboard.down('Enter');
  await page.waitForSelector('#setup:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  // The same key, still down: the keyboard repeats it into the code field.
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  // Each key event has been handled by the time its dispatch resolves; submitting and checking are part
  // of that handling.
  assert.deepEqual(await page.evaluate(() => window.invalidFields), [], 'no field was checked');
  assert.equal(await visible(page, '#form-code'), true);
  assert.equal(verifies.length, 0, 'nothing was sent');

  // Pressed anew, Enter submits: the empty field is checked then, as it should be.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.invalidFields.length === 1);
  assert.deepEqual(await page.evaluate(() => window.invalidFields), ['code']);
  assert.equal(verifies.length, 0);
});
