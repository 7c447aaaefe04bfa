/*
 * Browser test harness: real programs on loopback ports, Debian's Chromium driven by playwright-core,
 * run by `node --test`.
 *
 *   const { scenario, totp } = require('./harness');
 *
 *   scenario('a technician signs in', async (s) => {
 *     const relay = await s.relay({ orgs: [{ name: 'Empresa X', technicians: [tech] }] });
 *     const host = await s.host(relay);
 *     const page = await s.page(host, { locale: 'pt-BR' });
 *     ...
 *   });
 *
 * What a scenario gets (`s`, one Stage per test):
 *   s.relay(seed, opts)   writes the seed to a file of the stage and starts
 *                         `tessary-devrelay --port 0 --seed FILE --dev-api`, with a development key of its
 *                         own in TESSARY_DEV_KEY; resolves when it prints "RELAY ws://127.0.0.1:<port>/remote".
 *                         The Relay has `url`, `rest` (REST base), `accessKey`, `devKey`, and
 *                         `putMachine(record)` and `advanceClock(seconds)` for the development API (with
 *                         X-Dev-Key), `api(method, path, body)`.
 *   s.host(relay, opts)   starts `tessary-tech -no-browser -print-url -relay <relay.url>` with a private
 *                         XDG_CONFIG_HOME; resolves when it logs "JANELA http://127.0.0.1:<port>/#k=<key>".
 *                         The Host has `url` (the launch address), `origin`, `key`, `configHome`, `stop()`,
 *                         and `local(method, path)`: a call with the local key, as a page makes it.
 *                         opts.configHome reuses a folder (a restart); opts.keyring runs the host on a
 *                         private Secret Service (below). Without one the host sees no session bus at all,
 *                         so its token lives in memory only and no test touches a real keyring.
 *                         opts.window starts it without -no-browser: it opens its app window with what it
 *                         finds on the PATH of opts.env, and it ends by its idle rule.
 *   s.keyring()           a private `dbus-run-session` with `gnome-keyring-daemon --components=secrets`,
 *                         unlocked, its data in the stage's folder; pass it as opts.keyring.
 *   s.page(host, opts)    a new browser context with the console open at the launch address, or at opts.url
 *                         (a path, or a full address). opts.locale (default "pt-BR"), opts.viewport (default
 *                         1060 x 700), opts.timezoneId (default "UTC"), opts.init (a script run before the
 *                         page's own), opts.clock (Playwright's fake clock, installed before the page loads;
 *                         'paused': it stands still from the start, so no timer of the page runs on its own).
 *   s.freeze(page)        stops the fake clock of a page (installed with opts.clock) a moment ahead of its
 *                         current time; from then on timers fire only through page.clock.runFor and the like.
 *                         Without it the fake clock also moves on with real time.
 *   s.popup(page, action) runs the action and resolves with the window that it opened.
 *   s.start(name, file, args, env)  any other program (BIN.agent, say) in a group of its own, stopped with
 *                         the stage; `waitFor('stdout' | 'stderr', /pattern/)` resolves on a line of its output.
 *   s.display(opts)       a private virtual X display (Xvfb, its own display number and cookie) of opts.width ×
 *                         opts.height (default 1600 × 1000). The Display has `env` (DISPLAY, XAUTHORITY),
 *                         `capture(file)` (a PNG of the whole screen, read from the display itself) and
 *                         `probe(args)` (tessary-display-probe run on it; resolves with its output lines).
 *                         Pass it as s.page(host, { display }) to get a headed Chromium on that display.
 *   s.dir                 a temporary folder of the stage, removed afterwards.
 *
 * scenario(name, [opts], fn) takes node:test options (skip, timeout; default 90 s).
 *   signIn(page, tech)    signs a seeded technician (with totpSecret) in through the console's forms, with a
 *                         code from the relay of the page's host.
 *   totp(secret, at)      RFC 6238 code (HMAC-SHA-1, 6 digits, 30 s) of a base32 secret;
 *   freshTotp(secret, relay)  a code the relay has not taken yet: with the relay, its clock is moved one 30 s
 *                         step on (POST /dev/clock) and the code is that step's; without, it waits out the
 *                         last two seconds of a period, and for the next period when this process already
 *                         used the current one (the relay takes a code once).
 *   base32Secret()        a random 20-byte authenticator secret, base32.
 *   technician(fields)    a seed technician: random password and an authenticator secret unless given
 *                         (pass totpSecret: null for one that has not enrolled yet).
 *
 * Binaries come from $TESSARY_BUILD (set by scripts/test.sh; default <repo>/build): host/tessary-tech,
 * peers/tessary-devrelay, peers/tessary-agent-sim. The relay's access key is the build's TESSARY_ACCESS_KEY
 * (read from the build's CMakeCache.txt).
 *
 * Chromium is Debian's (/usr/bin/chromium, else `chromium` on PATH; $CHROMIUM overrides), never a downloaded
 * build; one browser per test file, launched on first use and closed after the file's last test. Its flags
 * keep it off the (closed) network. Playwright gives every launch a fresh profile folder and adds
 * --no-sandbox itself.
 *
 * Clean-up: every program is started in a process group of its own. A stage stops its groups when its test
 * ends, passed or failed; groups still alive when the test process exits (including on SIGINT, SIGTERM or
 * SIGHUP) are killed too. When a scenario fails, each of its open pages is saved as a PNG and every program's
 * output and the pages' console as a .log, under $TESSARY_BUILD/test-artifacts/.
 *
 * A scenario also fails when one of its pages throws an uncaught error or reports a Content-Security-Policy
 * violation, so that a broken script shows up even where no assertion looks at it.
 */
'use strict';

const { test, after } = require('node:test');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.env.TESSARY_BUILD || path.join(ROOT, 'build'));
const ARTIFACTS = path.join(BUILD, 'test-artifacts');
const BIN = {
  host: path.join(BUILD, 'host', 'tessary-tech'),
  relay: path.join(BUILD, 'peers', 'tessary-devrelay'),
  agent: path.join(BUILD, 'peers', 'tessary-agent-sim'),
  displayProbe: path.join(BUILD, 'peers', 'tessary-display-probe'),
};
const START_TIMEOUT_MS = 15000;
const KEYRING_TIMEOUT_MS = 60000;
const STOP_GRACE_MS = 3000;

const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // The pages are Portuguese and the test browser's own language is not: no offer to translate them.
  '--disable-features=Translate',
  // A permission the test has not granted is refused rather than asked for: on a display the prompt
  // (the session window reads the clipboard) would cover the page. Tests grant what they need.
  '--deny-permission-prompts',
];

// ---- processes ----------------------------------------------------------------------------------------

const liveGroups = new Set();

function killGroup(child, signal) {
  try { process.kill(-child.pid, signal); } catch (e) { /* already gone */ }
}

function killAllGroups() {
  for (const child of liveGroups) killGroup(child, 'SIGKILL');
  liveGroups.clear();
}

process.on('exit', killAllGroups);
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.on(signal, () => { killAllGroups(); process.exit(code); });
}

// A started program: its output is kept for the failure log, and lines can be awaited.
class Program {
  constructor(name, file, args, env) {
    if (path.isAbsolute(file) && !fs.existsSync(file)) {
      throw new Error(`${name}: ${file} is missing; build first (TESSARY_BUILD=${BUILD})`);
    }
    this.name = name;
    this.output = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(file, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    liveGroups.add(this.child);
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        liveGroups.delete(this.child);
        for (const w of this.waiters.splice(0)) w.fail(new Error(`${name} ended (${signal || code}) before "${w.pattern}"\n${this.log()}`));
        resolve(this.exited);
      });
    });
    this.child.on('error', (err) => {
      for (const w of this.waiters.splice(0)) w.fail(new Error(`${name}: ${err.message}`));
    });
    for (const stream of ['stdout', 'stderr']) {
      readline.createInterface({ input: this.child[stream] }).on('line', (line) => this.onLine(stream, line));
    }
  }

  onLine(stream, line) {
    this.output.push(`[${stream}] ${line}`);
    for (const w of [...this.waiters]) {
      if (w.stream !== stream) continue;
      const m = w.pattern.exec(line);
      if (m) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.done(m);
      }
    }
  }

  // Resolves with the match of the first line of `stream` (also one already printed) that matches.
  waitFor(stream, pattern, timeoutMs = START_TIMEOUT_MS) {
    for (const line of this.output) {
      if (line.startsWith(`[${stream}] `)) {
        const m = pattern.exec(line.slice(stream.length + 3));
        if (m) return Promise.resolve(m);
      }
    }
    if (this.exited) return Promise.reject(new Error(`${this.name} has ended\n${this.log()}`));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`${this.name}: no "${pattern}" within ${timeoutMs} ms\n${this.log()}`));
      }, timeoutMs);
      const waiter = {
        stream, pattern,
        done: (m) => { clearTimeout(timer); resolve(m); },
        fail: (e) => { clearTimeout(timer); reject(e); },
      };
      this.waiters.push(waiter);
    });
  }

  async stop() {
    if (this.exited) return this.exited;
    killGroup(this.child, 'SIGTERM');
    const timer = setTimeout(() => killGroup(this.child, 'SIGKILL'), STOP_GRACE_MS);
    const result = await this.exitPromise;
    clearTimeout(timer);
    // Anything the program left in its group (a forked helper) goes too.
    killGroup(this.child, 'SIGKILL');
    return result;
  }

  log() { return `--- ${this.name} ---\n${this.output.join('\n')}`; }
}

// ---- build settings -----------------------------------------------------------------------------------

function accessKey() {
  const cache = path.join(BUILD, 'CMakeCache.txt');
  const sources = [
    [cache, /^TESSARY_ACCESS_KEY:[A-Z]+=([0-9a-f]{64})$/m],
    [path.join(ROOT, 'cmake', 'settings.cmake'), /set\(TESSARY_ACCESS_KEY "([0-9a-f]{64})"/],
  ];
  for (const [file, pattern] of sources) {
    try {
      const m = pattern.exec(fs.readFileSync(file, 'utf8'));
      if (m) return m[1];
    } catch (e) { /* try the next source */ }
  }
  throw new Error('no TESSARY_ACCESS_KEY in the build or in cmake/settings.cmake');
}

// ---- TOTP (RFC 6238 over RFC 4226) ------------------------------------------------------------------------

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function base32Decode(text) {
  const clean = String(text).toUpperCase().replace(/[\s=]/g, '');
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of clean) {
    const v = BASE32.indexOf(ch);
    if (v < 0) throw new Error(`not base32: ${JSON.stringify(text)}`);
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

function base32Encode(bytes) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

function base32Secret() { return base32Encode(crypto.randomBytes(20)); }

function totp(secret, atMs = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(atMs / 1000 / 30)));
  const mac = crypto.createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const code = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(code).padStart(6, '0');
}

// The relay takes each code once, so a second sign-in with the same secret needs the next period's code.
// With the relay at hand its clock moves on to that period at once; otherwise (a code typed in the last
// moments of its period may also reach the relay in the next one) this waits.
const usedPeriods = new Map();
async function freshTotp(secret, relay) {
  if (relay) return totp(secret, (await relay.advanceClock(30)) * 1000);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const left = 30000 - (Date.now() % 30000);
  if (left < 2500) await sleep(left + 100);
  const period = () => Math.floor(Date.now() / 30000);
  if (usedPeriods.get(secret) === period()) await sleep(30000 - (Date.now() % 30000) + 100);
  usedPeriods.set(secret, period());
  return totp(secret);
}

// ---- browser ------------------------------------------------------------------------------------------

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of String(process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  throw new Error('Chromium not found: install Debian\'s chromium package (scripts/setup.sh does)');
}

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    const { chromium } = require('playwright-core');
    browserPromise = chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_ARGS });
  }
  return browserPromise;
}

// A headed Chromium on a virtual display: what it draws reaches the display's pixels, as on a desktop.
function headedBrowser(display) {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: findChromium(), headless: false, args: CHROMIUM_ARGS, env: { ...process.env, ...display.env } });
}

after(async () => {
  if (browserPromise) await (await browserPromise).close().catch(() => {});
});

// ---- stage --------------------------------------------------------------------------------------------

class Stage {
  constructor(name) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-'));
    this.programs = [];
    this.contexts = [];
    this.pages = [];
    this.pageLog = [];
    this.pageFaults = [];
    this.counter = 0;
    this.browsers = [];
    this.displays = [];
  }

  file(prefix) { return path.join(this.dir, `${prefix}-${++this.counter}`); }

  start(name, file, args, env) {
    const program = new Program(name, file, args, env);
    this.programs.push(program);
    return program;
  }

  async relay(seed, opts = {}) {
    const seedFile = this.file('seed') + '.json';
    fs.writeFileSync(seedFile, JSON.stringify(seed, null, 2));
    const args = ['--port', '0', '--seed', seedFile, '--dev-api', ...(opts.args || [])];
    // The development API's key goes in the environment, which other users cannot read (unlike arguments).
    const devKey = crypto.randomBytes(24).toString('hex');
    const env = { ...process.env, TESSARY_DEV_KEY: devKey, ...(opts.env || {}) };
    const program = this.start('tessary-devrelay', BIN.relay, args, env);
    const m = await program.waitFor('stdout', /^RELAY (ws:\/\/127\.0\.0\.1:(\d+)\S*)$/);
    return new Relay(program, m[1], accessKey(), env.TESSARY_DEV_KEY);
  }

  async host(relay, opts = {}) {
    const configHome = opts.configHome || fs.mkdtempSync(path.join(this.dir, 'config-'));
    const env = { ...process.env, XDG_CONFIG_HOME: configHome, ...(opts.keyring ? opts.keyring.env : {
      // no session bus at all: the token store finds no keyring and keeps the token in memory
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(this.dir, 'no-bus'),
    }), ...(opts.env || {}) };
    const relayUrl = typeof relay === 'string' ? relay : relay.url;
    const args = [...(opts.window ? [] : ['-no-browser']), '-print-url', '-relay', relayUrl, ...(opts.args || [])];
    const program = this.start('tessary-tech', BIN.host, args, env);
    const m = await program.waitFor('stderr', /JANELA (http:\/\/127\.0\.0\.1:\d+\/#k=([0-9a-f]+))\s*$/);
    return new Host(program, m[1], m[2], configHome, typeof relay === 'string' ? undefined : relay);
  }

  async keyring() {
    const home = fs.mkdtempSync(path.join(this.dir, 'keyring-'));
    const runtime = path.join(home, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const script = [
      // --unlock creates the login collection with the password read from standard input
      'printf tessary-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &',
      'daemon=$!',
      // Waits for the daemon to own its name without calling it: a call to a name nobody owns yet has the bus
      // start another daemon from its service file, locked, and that one would keep the name.
      'gdbus wait --session --timeout 600 org.freedesktop.secrets || exit 1',
      'until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login ' +
        'org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked ' +
        '2>/dev/null | grep -q "boolean false"; do',
      '  kill -0 $daemon 2>/dev/null || exit 1',
      '  sleep 0.05',
      'done',
      'echo "BUS $DBUS_SESSION_BUS_ADDRESS"',
      'wait',
    ].join('\n');
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: runtime };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const program = this.start('keyring', 'dbus-run-session', ['--', 'sh', '-c', script], env);
    // A daemon's start on a loaded machine takes its time: the wait is for the line, with a generous bound.
    const m = await program.waitFor('stdout', /^BUS (\S+)$/, KEYRING_TIMEOUT_MS);
    return { env: { DBUS_SESSION_BUS_ADDRESS: m[1], XDG_RUNTIME_DIR: runtime }, program };
  }

  async page(host, opts = {}) {
    let owner;
    if (opts.display) {
      owner = await headedBrowser(opts.display);
      this.browsers.push(owner);
    } else {
      owner = await browser();
    }
    const context = await owner.newContext({
      locale: opts.locale || 'pt-BR',
      // On a display, windows take the size the page asks for (window.open's features) as on a desktop.
      viewport: opts.display ? null : opts.viewport || { width: 1060, height: 700 },
      timezoneId: opts.timezoneId || 'UTC',
    });
    this.contexts.push(context);
    context.on('page', (p) => this.watch(p));
    if (opts.init) await context.addInitScript(opts.init);
    const page = await context.newPage();
    relayOfPage.set(page, host.relay);
    if (opts.clock === 'paused') {
      // Stands still from before the page's first script: its timers run only through page.clock.runFor.
      const start = Date.now();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 60000);
    } else if (opts.clock) {
      await page.clock.install(typeof opts.clock === 'object' ? opts.clock : undefined);
    }
    const url = opts.url === undefined ? host.url : new URL(opts.url, host.origin).href;
    await page.goto(url);
    return page;
  }

  watch(page) {
    if (this.pages.includes(page)) return;
    this.pages.push(page);
    const tag = () => page.url().replace(/#.*/, '');
    page.on('console', (msg) => {
      const text = msg.text();
      this.pageLog.push(`[${msg.type()}] ${tag()} ${text}`);
      if (msg.type() === 'error' && /Content[- ]Security[- ]Policy/i.test(text)) this.pageFaults.push(`${tag()}: ${text}`);
    });
    page.on('pageerror', (err) => {
      this.pageLog.push(`[pageerror] ${tag()} ${err.stack || err.message}`);
      this.pageFaults.push(`${tag()}: ${err.message}`);
    });
  }

  // The fake clock moves on with real time until it is paused, and it can only be paused ahead of where it
  // is: a loaded machine may take longer between reading it and pausing it than any fixed lead, so a lead
  // that was overtaken is taken again, larger.
  async freeze(page) {
    for (let lead = 50; ; lead *= 4) {
      const now = await page.evaluate(() => Date.now());
      try {
        await page.clock.pauseAt(now + lead);
        return;
      } catch (e) {
        if (!/past/i.test(e.message) || lead > 60000) throw e;
      }
    }
  }

  async display(opts = {}) {
    const width = opts.width || 1600;
    const height = opts.height || 1000;
    const cookie = crypto.randomBytes(16).toString('hex');
    const serverAuth = this.file('xauth-server');
    const clientAuth = this.file('xauth');
    // The server takes the cookie from its own file whatever display number the file names.
    xauth(serverAuth, ':0', cookie);
    const program = this.start('Xvfb', 'Xvfb', ['-displayfd', '1', '-auth', serverAuth, '-nolisten', 'tcp',
      '-screen', '0', `${width}x${height}x24`], process.env);
    const number = (await program.waitFor('stdout', /^(\d+)$/))[1];
    xauth(clientAuth, `:${number}`, cookie);
    const display = new VirtualDisplay(this, program, { DISPLAY: `:${number}`, XAUTHORITY: clientAuth }, width, height);
    this.displays.push(display);
    return display;
  }

  async popup(page, action) {
    const [opened] = await Promise.all([page.context().waitForEvent('page'), action()]);
    return opened;
  }

  async saveArtifacts() {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const base = path.join(ARTIFACTS, this.name.replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 120));
    let i = 0;
    for (const page of this.pages) {
      if (page.isClosed()) continue;
      await page.screenshot({ path: `${base}-${++i}.png` }).catch(() => {});
    }
    let d = 0;
    for (const display of this.displays) await display.capture(`${base}-display-${++d}.png`).catch(() => {});
    const logs = [...this.programs.map((p) => p.log()), '--- pages ---', ...this.pageLog];
    fs.writeFileSync(`${base}.log`, logs.join('\n') + '\n');
  }

  async close() {
    for (const context of this.contexts) await context.close().catch(() => {});
    for (const owner of this.browsers) await owner.close().catch(() => {});
    await Promise.all(this.programs.map((p) => p.stop()));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function xauth(file, display, cookie) {
  const r = spawnSync('xauth', ['-q', '-f', file, 'add', display, 'MIT-MAGIC-COOKIE-1', cookie], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xauth: ${r.error ? r.error.message : r.stderr}`);
}

class VirtualDisplay {
  constructor(stage, program, env, width, height) {
    this.stage = stage;
    this.program = program;
    this.env = env;
    this.width = width;
    this.height = height;
  }

  // Runs the display probe on this display; resolves with its standard output's lines.
  probe(args, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const child = spawn(BIN.displayProbe, args, { env: { ...process.env, ...this.env }, stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      child.on('error', (e) => { clearTimeout(timer); reject(e); });
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        if (code === 0) resolve(out.split('\n').filter(Boolean));
        else reject(new Error(`tessary-display-probe ${args[0]}: ${signal || code} ${err.trim()}`));
      });
      child.stdin.end();
    });
  }

  capture(file) { return this.probe(['capture', file]); }

  // Watches an image on the display whose picture carries frame codes (see tessary-display-probe):
  // `where` is its place on the display and its picture's size; ends after opts.frames whole frames or
  // opts.ms milliseconds. Resolves with every change seen and the probe's counts.
  async watch(where, opts) {
    const args = ['watch', '--image', [where.x, where.y, where.width, where.height].join(','),
      '--picture', `${where.pictureWidth},${where.pictureHeight}`];
    if (opts.frames) args.push('--frames', String(opts.frames));
    if (opts.ms) args.push('--ms', String(opts.ms));
    const lines = await this.probe(args, (opts.ms || 60000) + 30000);
    const changes = [];
    let summary = null;
    for (const line of lines) {
      const f = /^F (\d+) (-?\d+) (-?\d+) ([01])$/.exec(line);
      if (f) changes.push({ us: Number(f[1]), top: Number(f[2]), bottom: Number(f[3]), blank: f[4] === '1' });
      const e = /^END samples=(\d+) frames=(\d+) blank=(\d+) unreadable=(\d+) torn=(\d+)$/.exec(line);
      if (e) summary = { samples: +e[1], frames: +e[2], blank: +e[3], unreadable: +e[4], torn: +e[5] };
    }
    if (!summary) throw new Error(`the display probe gave no summary:\n${lines.join('\n')}`);
    return { changes, ...summary };
  }
}

class Relay {
  constructor(program, url, key, devKey) {
    this.program = program;
    this.url = url;
    this.rest = url.replace(/^ws:/, 'http:');
    this.accessKey = key;
    this.devKey = devKey;
  }

  async api(method, apiPath, body, headers = {}) {
    const res = await fetch(this.rest + apiPath, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data;
    try { data = text ? JSON.parse(text) : undefined; } catch (e) { data = text; }
    return { status: res.status, data };
  }

  // Upserts one machine record (members as in the seed, plus `org`: the organisation's name).
  async putMachine(record) {
    const res = await this.api('PUT', '/dev/machines/' + record.id, record, { 'X-Dev-Key': this.devKey });
    if (res.status < 200 || res.status > 299) throw new Error(`dev API refused ${record.id}: ${res.status} ${JSON.stringify(res.data)}`);
    return res.data;
  }

  // Moves the relay's sign-in clock forward; its new time in Unix seconds.
  async advanceClock(seconds) {
    const res = await this.api('POST', '/dev/clock', { advance: seconds }, { 'X-Dev-Key': this.devKey });
    if (res.status !== 200) throw new Error(`dev API refused the clock: ${res.status} ${JSON.stringify(res.data)}`);
    return res.data.now;
  }

  stop() { return this.program.stop(); }
}

class Host {
  constructor(program, url, key, configHome, relay) {
    this.relay = relay;  // the Relay object it was started with, when it was given one
    this.program = program;
    this.url = url;
    this.origin = new URL(url).origin;
    this.key = key;
    this.configHome = configHome;
  }

  // A call to the host as a page makes it (with the local key).
  async local(method, localPath) {
    const res = await fetch(this.origin + localPath, { method, headers: { 'X-Local-Key': this.key } });
    return { status: res.status, text: await res.text() };
  }

  stop() { return this.program.stop(); }
}

// ---- scenarios ------------------------------------------------------------------------------------------

// A node:test test around one Stage: torn down whatever happens, with artifacts saved on failure.
function scenario(name, opts, fn) {
  if (typeof opts === 'function') [opts, fn] = [{}, opts];
  return test(name, { timeout: 90000, ...opts }, async () => {
    const stage = new Stage(name);
    try {
      await fn(stage);
      if (stage.pageFaults.length) throw new Error('page faults:\n' + stage.pageFaults.join('\n'));
    } catch (err) {
      await stage.saveArtifacts().catch(() => {});
      throw err;
    } finally {
      await stage.close();
    }
  });
}

// The relay behind the host a page was opened on.
const relayOfPage = new WeakMap();

// Signs a seeded, enrolled technician in through the console.
async function signIn(page, tech) {
  await page.fill('#email', tech.email);
  await page.fill('#password', tech.password);
  await page.click('#login-btn');
  await page.waitForSelector('#form-code:not([hidden])');
  await page.fill('#code', await freshTotp(tech.totpSecret, relayOfPage.get(page)));
  await page.click('#form-code button[type=submit]:not(#skip-setup)');
  await page.waitForSelector('#view-machines:not([hidden])');
}

function technician(fields) {
  const tech = { password: 'pw-' + crypto.randomBytes(9).toString('base64url'), totpSecret: base32Secret(), ...fields };
  if (tech.totpSecret === null) delete tech.totpSecret;
  return tech;
}

// Whether the Secret Service tools are here (the keyring tests skip without them).
function haveKeyringTools() {
  return ['dbus-run-session', 'gnome-keyring-daemon', 'dbus-send']
    .every((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0);
}

module.exports = {
  scenario, signIn, technician, totp, freshTotp, base32Secret, base32Decode, haveKeyringTools,
  BIN, BUILD, ARTIFACTS,
};
