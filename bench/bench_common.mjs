// Helpers of the browser benchmarks (bench/*_bench.mjs): where the build is, a scratch folder and the
// programs started into it, the development relay with a signed-in technician, the simulated computers,
// a private virtual X display, a loopback web server for the web folder and the benchmark's own pages,
// Chromium, and the figures' statistics and columns.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

// The build folder (TESSARY_BUILD, else build/ of the checkout) and whether this is a short run.
export const build = path.resolve(process.env.TESSARY_BUILD || path.join(root, 'build'));
export const smoke = process.env.BENCH_SMOKE === '1';

// Ends the benchmark with a word on what to do when a file it needs is not built.
export function requireBuilt(bench, files) {
  for (const f of files) {
    if (!fs.existsSync(f)) {
      console.error(`${bench}: ${f} is missing; build first (make build)`);
      process.exit(1);
    }
  }
}

// A line of progress on a terminal, overwritten by the next; nothing when standard error is not one.
export function status(text) {
  if (process.stderr.isTTY) process.stderr.write(`\r\x1b[K${text}`);
}

// ---- the programs a benchmark starts, and its scratch folder ----

const children = [];
const folders = [];
process.on('exit', () => {
  for (const c of children) killGroup(c);
  for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
});

// Kills a program started in its own process group, with everything it started.
function killGroup(child) {
  try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
}

// Makes a program's process group end with the benchmark.
function track(child) {
  children.push(child);
  return child;
}

// A folder of this run, removed when the benchmark ends, also on an interrupt.
export function scratchFolder(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(work);
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));
  return work;
}

// Starts a program in its own process group, ended with the benchmark; resolves with the first match of `pattern` on standard
// output. `line(pattern, timeoutMs)` then waits for a later line (or one already printed). What the
// program printed goes into the errors when it ends early or a line does not come: its standard error,
// up to `limit` characters, and with `withLines` the lines of its output too.
export function start(file, args, pattern, { limit = Infinity, withLines = true } = {}) {
  const child = track(spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true }));
  let output = '';
  const lines = [];
  const waiters = [];
  child.stderr.on('data', (d) => { if (output.length < limit) output += d; });
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    if (withLines) output += text + '\n';
    lines.push(text);
    for (const w of [...waiters]) {
      const m = w.pattern.exec(text);
      if (m) { waiters.splice(waiters.indexOf(w), 1); w.resolve(m); }
    }
  });
  let ended = null;
  child.on('exit', (code) => {
    ended = new Error(`${path.basename(file)} ended (${code})\n${output}`);
    for (const w of waiters.splice(0)) w.reject(ended);
  });
  const line = (p, timeoutMs = 20000) => {
    for (const text of lines) { const m = p.exec(text); if (m) return Promise.resolve(m); }
    if (ended) return Promise.reject(ended);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${path.basename(file)}: nothing like ${p} in ${timeoutMs / 1000} s\n${output}`)), timeoutMs);
      waiters.push({ pattern: p, resolve: (m) => { clearTimeout(timer); resolve(m); }, reject: (e) => { clearTimeout(timer); reject(e); } });
    });
  };
  return line(pattern).then((m) => ({ child, m, line }));
}

// ---- relay, technician, simulated computers ----

// The key the agents and the session window present to the relay, from the build's cache.
export function accessKey() {
  const m = /^TESSARY_ACCESS_KEY:[A-Z]+=([0-9a-f]{64})$/m.exec(fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8'));
  if (!m) throw new Error('no TESSARY_ACCESS_KEY in the build cache');
  return m[1];
}

// The development relay on a free loopback port with one organisation and its technician, signed in:
// the relay's address, the organisation's agent key and the technician's token. `output`: how the
// program's output goes into errors (start's options).
export async function relayWithTechnician(work, output = {}) {
  const agentKey = 'bench-' + crypto.randomBytes(12).toString('hex');
  const tech = { email: 'bench@example.com', password: crypto.randomBytes(12).toString('hex'), name: 'Bench', canSkipSetup: true };
  fs.writeFileSync(path.join(work, 'seed.json'), JSON.stringify({ orgs: [{ name: 'Oficina', agentKey, technicians: [tech] }] }));
  status('starting the relay…');
  const relay = await start(path.join(build, 'peers', 'tessary-devrelay'), ['--port', '0', '--seed', path.join(work, 'seed.json')],
    /^RELAY (ws:\/\/127\.0\.0\.1:\d+\S*)$/, output);
  const relayUrl = relay.m[1];
  const rest = relayUrl.replace(/^ws:/, 'http:');
  async function post(p, body) {
    const res = await fetch(rest + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${p}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  }
  const { ticket } = await post('/api/auth/login', { email: tech.email, password: tech.password });
  const { token } = await post('/api/auth/verify', { ticket, code: '', skipSetup: true });
  return { relayUrl, agentKey, token };
}

// The simulated computers of `config` (the agent program's configuration), with their control endpoint
// on a free port: the program (`m[1]` is that port) once it is listening. `output` as for the relay.
export function startAgents(work, config, output = {}) {
  fs.writeFileSync(path.join(work, 'agents.json'), JSON.stringify(config));
  return start(path.join(build, 'peers', 'tessary-agent-sim'),
    ['--config', path.join(work, 'agents.json'), '--sandbox', path.join(work, 'sandbox'), '--control', '0'], /^CONTROL (\d+)$/, output);
}

// ---- load beside a measurement ----

// Every processor kept busy beside a measurement (stress-ng --cpu N, N the processors this process may
// use), in a process group of its own, ended with the benchmark or by stop(); null when stress-ng is not
// installed (Debian package stress-ng).
export function startCpuLoad() {
  const file = ['/usr/bin', ...String(process.env.PATH || '').split(path.delimiter)]
    .map((dir) => path.join(dir, 'stress-ng')).find((f) => fs.existsSync(f));
  if (!file) return null;
  const n = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const child = track(spawn(file, ['--cpu', String(n), '--quiet'], { stdio: 'ignore', detached: true }));
  const exited = new Promise((r) => child.on('exit', () => r(null)));
  // stop() ends the group; its promise settles once stress-ng has gone.
  return { processors: n, stop: () => { killGroup(child); return exited; } };
}

// ---- the display ----

// A private virtual display with a cookie of its own; Chromium draws on it as on a desktop. The
// environment of the programs that use it. `output` as for the relay.
export async function virtualDisplay(work, output = {}) {
  const cookie = crypto.randomBytes(16).toString('hex');
  const serverAuth = path.join(work, 'xauth-server');
  const clientAuth = path.join(work, 'xauth');
  const xauth = (file, name) => {
    const r = spawnSync('xauth', ['-q', '-f', file, 'add', name, 'MIT-MAGIC-COOKIE-1', cookie]);
    if (r.status !== 0) throw new Error(`xauth failed: ${r.stderr}`);
  };
  xauth(serverAuth, ':0');
  const xvfb = await start('Xvfb', ['-displayfd', '1', '-auth', serverAuth, '-nolisten', 'tcp', '-screen', '0', '1600x1000x24'], /^(\d+)$/, output);
  xauth(clientAuth, `:${xvfb.m[1]}`);
  return { DISPLAY: `:${xvfb.m[1]}`, XAUTHORITY: clientAuth };
}

// ---- the pages ----

// A request's body as text; what comes past `limit` characters is dropped.
function readBody(req, limit = Infinity) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (d) => { if (body.length < limit) body += d; });
    req.on('end', () => resolve(body));
  });
}

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png', '.woff2': 'font/woff2' };

// A web server on a free loopback port for the benchmark's pages:
//   - POST /report: the page's figures, which `report()` resolves with (the next report from then on);
//   - POST to a path of `posts`: its handler, given the request's body and the response, to end;
//   - `pages` (path → [content type, content]) as they are;
//   - else the files of the folder `web`, when given, and nothing outside it.
// Request bodies are read up to `bodyLimit` characters.
export async function pageServer({ web = null, pages = {}, posts = {}, bodyLimit = Infinity } = {}) {
  let onReport = null;
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname === '/report') {
      const body = await readBody(req, bodyLimit);
      res.end('ok');
      if (onReport) onReport(JSON.parse(body));
      return;
    }
    if (req.method === 'POST' && Object.hasOwn(posts, url.pathname)) {
      await posts[url.pathname](await readBody(req, bodyLimit), res);
      return;
    }
    const own = Object.hasOwn(pages, url.pathname) ? pages[url.pathname] : null;
    if (own) {
      res.writeHead(200, { 'Content-Type': own[0], 'Cache-Control': 'no-store' });
      res.end(own[1]);
      return;
    }
    const file = web && path.join(web, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    if (!file || !file.startsWith(web + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    report: () => new Promise((r) => { onReport = r; }),
    close: () => server.close(),
  };
}

// ---- Chromium ----

// Chromium's program: CHROMIUM if set, else chromium or chromium-browser in /usr/bin or on the PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of ['/usr/bin', ...String(process.env.PATH || '').split(path.delimiter)]) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  return null;
}

// Starts Chromium in its own process group, ended with the benchmark, on `url`: `headless` (a switch,
// when given) first, then the switches every benchmark runs it with, `flags`, and no sandbox as root.
// `gpu`: the switches of its GPU paths, in place of --disable-gpu (see CONDITIONS).
// `tail()` is the last lines it printed on standard error (kept up to `stderrLimit` characters);
// `exited` resolves with null once it has ended.
export function launchChromium(chromium, { headless = null, flags = [], url, env = process.env, stderrLimit = Infinity, gpu = null }) {
  const args = [...(headless ? [headless] : []), ...(gpu || ['--disable-gpu']), '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic', ...flags];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  args.push(url);
  const child = track(spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true, env }));
  let stderr = '';
  child.stderr.on('data', (d) => { if (stderr.length < stderrLimit) stderr += d; });
  const exited = new Promise((r) => child.on('exit', () => r(null)));
  return {
    exited,
    tail: () => stderr.trim().split('\n').slice(-3).join(' | '),
    kill: () => killGroup(child),
  };
}

// ---- the machine around a run ----

// The conditions a browser benchmark runs its cases in, side by side in one run (BENCH_CONDITIONS: a
// comma-separated choice of their keys; all by default):
//   quiet   as the machine is (other programs of its users included: say what else ran);
//   loaded  beside stress-ng with one CPU worker per core, as on a technician's busy computer;
//   gpu     Chromium's GPU paths run on the CPU (ANGLE on SwiftShader, several raster threads): the
//           nearest this machine comes to a technician's GPU, where compositing, rasterisation and
//           canvases take the GPU's way (textures uploaded, drawn by the GPU process) instead of
//           software compositing. --enable-unsafe-swiftshader only lets WebGL run there too, so that a
//           page can name the renderer it got; compositing and canvases take SwiftShader without it.
export const CONDITIONS = Object.freeze([
  { key: 'quiet', name: 'quiet', gpu: null, load: false },
  { key: 'loaded', name: `loaded (stress-ng --cpu ${os.cpus().length} beside)`, gpu: null, load: true },
  { key: 'gpu', name: 'GPU paths on the CPU (--use-gl=angle --use-angle=swiftshader)', gpu: ['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'], load: false },
]);

export function chosenConditions(fallback = CONDITIONS.map((c) => c.key)) {
  const keys = process.env.BENCH_CONDITIONS ? process.env.BENCH_CONDITIONS.split(',').map((k) => k.trim()) : fallback;
  const unknown = keys.filter((k) => !CONDITIONS.some((c) => c.key === k));
  if (unknown.length) throw new Error(`BENCH_CONDITIONS: no condition ${unknown.join(', ')} (there are ${CONDITIONS.map((c) => c.key).join(', ')})`);
  return CONDITIONS.filter((c) => keys.includes(c.key));
}

// The load average of the last minute, to say how busy the machine was beside a figure.
export const loadAverage = () => os.loadavg()[0];

// ---- figures ----

const sorted = (xs) => [...xs].sort((a, b) => a - b);
// The value at `q` of the way up the sorted values (none past the last); NaN when there are none.
export const quantile = (xs, q) => { const s = sorted(xs); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN; };
export const median = (xs) => quantile(xs, 0.5);
export const p95 = (xs) => quantile(xs, 0.95);

// A column of `w` characters, right-aligned; figures with one or two decimals, '-' when there is none.
export const col = (s, w) => String(s).padStart(w);
export const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
export const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
