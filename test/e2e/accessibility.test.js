// The pages against axe-core's WCAG 2.1 A and AA rules, on the real host, relay and simulated computer:
// the console's sign-in, authenticator enrolment and machine list; the session window live, with the
// assistant's conversation long enough to scroll (in its chat and search tabs) and the chat list long
// enough to scroll. A list that scrolls must be reachable by keyboard, and the two conversations are
// logs that announce what is added to them.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { scenario, technician, signIn } = require('./harness');
const { machineStage, connect } = require('./session-support');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe's findings on the page as it is now, one "rule: element" line each. The script goes in through the
// test's own channel to the page, which the page's content policy does not govern.
async function findings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    resultTypes: ['violations'],
  }));
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${v.help})`));
}

// The element scrolls: its content is taller than it.
const scrolls = (page, selector) => page.$eval(selector, (el) => el.scrollHeight > el.clientHeight + 1);

// With the keyboard on the list, the keys a technician scrolls with move it: Home to the top, End back.
async function scrollsByKeyboard(page, selector) {
  await page.focus(selector);
  assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector), true,
    `${selector} takes the keyboard`);
  await page.keyboard.press('Home');
  await page.waitForFunction((sel) => document.querySelector(sel).scrollTop === 0, selector);
  await page.keyboard.press('End');
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
  }, selector);
}

scenario('axe: the console\'s sign-in, authenticator enrolment and machine list', async (s) => {
  const carla = technician({ email: 'carla@x.test', totpSecret: null });
  const ana = technician({ email: 'ana@x.test' });
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [carla, ana] }] });
  const host = await s.host(relay);
  const page = await s.page(host);
  await page.waitForSelector('#view-login:not([hidden])');
  assert.deepEqual(await findings(page), [], 'sign-in');
  await page.fill('#email', carla.email);
  await page.fill('#password', carla.password);
  await page.click('#login-btn');
  await page.waitForSelector('#setup:not([hidden]) #qr svg');
  assert.deepEqual(await findings(page), [], 'enrolment');

  const other = await s.page(host);
  await signIn(other, ana);
  assert.deepEqual(await findings(other), [], 'machine list');
});

scenario('axe: the session window with the assistant\'s conversation and the chat list long enough to scroll', { timeout: 150000 }, async (s) => {
  const stage = await machineStage(s, { agentArgs: ['--fps', '5'] });
  const win = await connect(s, stage.page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  await win.waitForFunction(() => !document.getElementById('assistant').hidden);
  assert.deepEqual(await findings(win), [], 'live');

  // Questions the demo's assistant has no shortcut for: no action button, the list holds text alone.
  const field = '.assistant-composer textarea';
  await win.click('.assistant-tab[data-tab=Chat]');
  let first = null;
  for (let i = 1; i <= 8; i++) {
    const rows = await win.$$eval('.assistant-lines .assistant-line', (l) => l.length);
    await win.fill(field, `O cliente não sabe dizer o que houve com o computador (${i}).`);
    await win.press(field, 'Enter');
    await win.waitForFunction((n) => document.querySelectorAll('.assistant-lines .assistant-line').length >= n &&
      !document.querySelector('.assistant-wait'), rows + 2);
    if (!first) first = await win.$('.assistant-lines .assistant-line');
  }
  // A log announces what is appended: the rows already there stay the same nodes, in the same list.
  assert.equal(await first.evaluate((n) => n.isConnected && n.parentElement.classList.contains('assistant-lines')), true,
    'the first question is still the node it was');
  assert.deepEqual(await win.$eval('.assistant-lines', (l) => [l.getAttribute('role'), l.getAttribute('aria-labelledby')]),
    ['log', 'assistant-title']);
  assert.equal(await scrolls(win, '.assistant-lines'), true, 'the conversation scrolls');
  assert.deepEqual(await findings(win), [], 'the conversation');
  await scrollsByKeyboard(win, '.assistant-lines');

  await win.click('.assistant-tab[data-tab=Search]');
  await win.fill('.assistant-search', 'CLIENTE');
  await win.waitForFunction(() => document.querySelectorAll('.assistant-lines .assistant-line').length === 8);
  // Another view is a list of its own, which is not read out as if all of it had just arrived.
  assert.equal(await first.evaluate((n) => n.isConnected), false);
  assert.equal(await scrolls(win, '.assistant-lines'), true, 'the search results scroll');
  assert.deepEqual(await findings(win), [], 'the search tab');
  await scrollsByKeyboard(win, '.assistant-lines');

  await win.click('#chat-btn');
  for (let i = 1; i <= 12; i++) {
    await win.fill('#c-input', `Mensagem ${i} para a pessoa do outro lado`);
    await win.press('#c-input', 'Enter');
  }
  // The person's side answers each message in turn; once all twelve answers are in, nothing moves the
  // list but the keys.
  await win.waitForFunction(() => document.querySelectorAll('#c-list .c-msg.mine').length === 12 &&
    document.querySelectorAll('#c-list .c-msg:not(.mine)').length === 12, undefined, { timeout: 60000 });
  assert.equal(await scrolls(win, '#c-list'), true, 'the chat list scrolls');
  assert.deepEqual(await findings(win), [], 'the chat list');
  await scrollsByKeyboard(win, '#c-list');
});
