'use strict';
// Session windows against the real programs: the development relay, one simulated agent with its
// control port, the host, and the console signed in. A test connects from the machine list as a
// technician would and gets the session window that opens.
const crypto = require('node:crypto');
const path = require('node:path');
const { BIN, technician, signIn } = require('./harness');

const PASSWORD = '24681357';

// A computer ID of our own per call, so that parallel test files never share one.
function freshId() {
  return String(100000000000 + crypto.randomInt(0, 899999999999));
}

class Agent {
  constructor(program, id, password, port) {
    this.program = program;
    this.id = id;
    this.password = password;
    this.port = port;
  }

  async control(pathname, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${pathname}`, body === undefined ? {} : {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`agent ${pathname}: ${res.status} ${json.error}`);
    return json;
  }

  // What the agent recorded for this computer, in order.
  async events() {
    return (await this.control(`/events?since=0&agent=${this.id}`)).events;
  }

  async until(pred, what, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const events = await this.events();
      if (pred(events)) return events;
      if (Date.now() > end) throw new Error(`agent: no ${what} within ${timeoutMs} ms; events:\n${events.map((e) => JSON.stringify(e)).join('\n')}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  stop() { return this.control(`/agents/${this.id}/stop`, {}); }
}

// Relay, agent (agentArgs: the simulator's options for this computer), host and a signed-in console.
// relay and host: the options of s.relay and s.host (their args and env).
// others: more computers of the same company, each { name, agentArgs }, as `others` in the result.
async function machineStage(s, { agentArgs = [], page: pageOpts = {}, name = 'Recepção', relay: relayOpts = {}, host: hostOpts = {}, others = [] } = {}) {
  const tech = technician({ email: 'ana@x.test' });
  const agentKey = 'org-' + crypto.randomBytes(12).toString('hex');
  const relay = await s.relay({ orgs: [{ name: 'Empresa X', agentKey, technicians: [tech] }] }, relayOpts);
  const startAgent = async (computer, args, folder) => {
    const id = freshId();
    const program = s.start('tessary-agent-sim', BIN.agent, [
      '--relay', relay.url, '--org', agentKey, '--id', id, '--password', PASSWORD, '--name', computer,
      '--sandbox', path.join(s.dir, folder), '--log', path.join(s.dir, folder + '.log'), '--control', '0',
      ...args,
    ], process.env);
    const port = Number((await program.waitFor('stdout', /^CONTROL (\d+)$/))[1]);
    await program.waitFor('stdout', new RegExp(`^AGENT ${id} online`));
    return new Agent(program, id, PASSWORD, port);
  };
  const agent = await startAgent(name, agentArgs, 'agent-sandbox');
  const more = [];
  for (const [i, o] of others.entries()) more.push(await startAgent(o.name, o.agentArgs || [], `agent-sandbox-${i + 2}`));
  const host = await s.host(relay, hostOpts);
  const page = await s.page(host, pageOpts);
  await signIn(page, tech);
  await page.waitForFunction((n) => document.querySelectorAll('#list .row-m.on').length >= n, 1 + others.length);
  return { relay, host, page, agent, others: more, tech, id: agent.id };
}

// Connects from the machine list with the given password (to the computer of that name, when given;
// else the first one); resolves with the session window.
async function connect(s, page, password = PASSWORD, name = null) {
  const rows = page.locator('#list .row-m.on');
  await (name === null ? rows : rows.filter({ hasText: name })).locator('button').first().click();
  await page.fill('#pw-input', password);
  const win = await s.popup(page, () => page.click('#pw-ok'));
  await win.waitForURL(/\/session\.html#/);
  await win.waitForLoadState('domcontentloaded');
  return win;
}

// What the overlay says now, or null when it is hidden.
function overlay(win) {
  return win.evaluate(() => {
    const o = document.getElementById('overlay');
    if (o.hidden) return null;
    return {
      title: document.getElementById('o-title').textContent,
      detail: document.getElementById('o-detail').textContent,
      spinner: !document.getElementById('o-spin').hidden,
      close: !document.getElementById('o-close').hidden,
    };
  });
}

// Waits until the overlay shows the title (and detail, when given); returns what it shows.
async function overlayShows(win, title, detail, timeout = 15000) {
  await win.waitForFunction(([t, d]) => {
    const o = document.getElementById('overlay');
    return !o.hidden && document.getElementById('o-title').textContent === t &&
      (d === undefined || document.getElementById('o-detail').textContent === d);
  }, [title, detail], { timeout });
  return overlay(win);
}

// Clicks a control that closes the window, and waits until it has closed. The window may go while the
// click is still being reported; that counts as done, any other failure does not.
async function clickAndClose(win, selector) {
  const closed = win.waitForEvent('close');
  await win.click(selector).catch((e) => { if (!win.isClosed()) throw e; });
  await closed;
}

// Where the remote screen (the canvas #screen) of a session window lies on a virtual display, and the
// remote picture's own size (the canvas may hold it decoded at a fraction of that). The virtual display
// has no window manager: the window's outer corner is at screenX/screenY, and the browser's own frame
// lies above the page.
function imageOnScreen(win) {
  return win.evaluate(async () => {
    const screen = document.getElementById('screen');
    while (!screen.classList.contains('visible')) await new Promise((r) => setTimeout(r, 10));
    const r = screen.getBoundingClientRect();
    const picture = window.NimbSession.screenSize();
    return {
      x: window.screenX + (window.outerWidth - window.innerWidth) / 2 + r.x,
      y: window.screenY + (window.outerHeight - window.innerHeight) + r.y,
      width: r.width,
      height: r.height,
      pictureWidth: picture.width,
      pictureHeight: picture.height,
    };
  });
}

// The assistant's composer floats over the bottom of the remote screen, where the second row of a frame
// code lies: checks that read the picture on the display first minimise it and drag it to the top right
// corner of the screen area, as a technician would to see what it covers.
async function assistantAside(win) {
  await win.waitForFunction(() => !document.getElementById('assistant').hidden);
  await win.click('.composer-collapse');
  const r = await win.$eval('.composer-move', (e) => e.getBoundingClientRect().toJSON());
  const [x, y] = [r.x + r.width / 2, r.y + r.height / 2];
  await win.mouse.move(x, y);
  await win.mouse.down();
  await win.mouse.move(x + 4000, y - 4000, { steps: 4 });
  await win.mouse.up();
}

module.exports = { machineStage, connect, overlay, overlayShows, clickAndClose, imageOnScreen, assistantAside, freshId, PASSWORD, Agent };
