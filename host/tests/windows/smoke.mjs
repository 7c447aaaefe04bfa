// Tessary.exe under Wine, checked from Linux the way the pages and the relay meet it: the launch line on
// standard error, the loopback guard, the key gate, /local/config, every asset with its type, the relay
// proxy against a small loopback relay, the token kept across a restart, and /local/exit.
// Last, a relay over TLS: refused while Windows does not trust its certificate, served once it does.
//   node smoke.mjs --wine-run scripts/wine-run.sh --prefix PREFIX --exe Tessary.exe --web WEBDIR --version V
//                  --trust-tool trust_cert.exe --exit-status exit_status.exe
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync, existsSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir, userInfo } from 'node:os';
import { join, relative, extname, sep } from 'node:path';

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['wine-run', 'prefix', 'exe', 'web', 'version', 'trust-tool', 'exit-status']) if (!opts[k]) throw new Error(`--${k} is missing`);

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// ---- the relay stand-in ----------------------------------------------------------------------------------

const relayRequests = [];
let token = null;
function relayHandler(req, res) {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    relayRequests.push({ method: req.method, url: req.url, headers: req.headers, body });
    const reply = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Set-Cookie': 'relay=1' });
      res.end(JSON.stringify(value));
    };
    if (req.url === '/remote/api/auth/verify') {
      token = `tok-${Math.random().toString(36).slice(2)}`;
      return reply(200, { token, email: 'tecnico@example.com', org: 'Oficina Ação', extra: true });
    }
    if (req.url === '/remote/api/me') {
      if (token && req.headers.authorization === `Bearer ${token}`) return reply(200, { email: 'tecnico@example.com' });
      return reply(401, { error: 'Sessão expirada.' });
    }
    if (req.url === '/remote/api/auth/logout') return reply(200, {});
    reply(404, { error: 'no route' });
  });
}
const relay = http.createServer(relayHandler);
await new Promise((r) => relay.listen(0, '127.0.0.1', r));
const relayUrl = `ws://127.0.0.1:${relay.address().port}/remote`;

// ---- helpers ------------------------------------------------------------------------------------------------

// The user's roaming folder of the prefix: Wine sets AppData itself, from the prefix's profile. Only this
// test uses it, and it starts from an empty "Quorvane Remote" and leaves none behind.
const appDataLinux = join(opts.prefix, 'drive_c', 'users', userInfo().username, 'AppData', 'Roaming');
const tokenFolder = join(appDataLinux, 'Quorvane Remote');
const tokenFile = join(tokenFolder, 'viravev.bin');

const windowsPath = (p) => 'Z:' + p.split('/').join('\\');

// Every Windows program here runs through the wrapper with the exit status tool, which ends with the
// status Windows recorded for the program: that of the program's own Unix process is lost when the wine
// server kills it during its teardown.
const wine = (program, ...args) => ['--exit-status', opts['exit-status'], opts.prefix, program, ...args];

function startHost(args) {
  const child = spawn(opts['wine-run'], wine(windowsPath(opts.exe), ...args), {
    env: process.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { err += d; });
  child.stdout.resume();
  const exited = new Promise((resolve) => child.on('close', (code, signal) => {
    children.delete(child);
    resolve(code ?? `ended by ${signal}; standard error: ${err}`);
  }));
  return {
    child,
    exited,
    stderr: () => err,
    async launchLine(timeoutMs = 60000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const m = err.match(/^(\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}) JANELA (http:\/\/127\.0\.0\.1:(\d+)\/#k=([0-9a-f]{48}))\r?\n/m);
        if (m) return { port: Number(m[3]), key: m[4], url: m[2] };
        if (Date.now() > deadline) throw new Error(`no launch line; standard error so far: ${err}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}

function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${path}: no answer`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const CSP = "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
  // Wine registers no content types, and the host knows none of its own for fonts.
  '.woff2': 'application/octet-stream',
};

function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...listFiles(p));
    else out.push(p);
  }
  return out;
}

// ---- the checks ----------------------------------------------------------------------------------------------

async function firstRun() {
  const host = startHost(['-no-browser', '-print-url', '-relay', relayUrl + '//']);
  const { port, key } = await host.launchLine();
  const auth = { 'X-Local-Key': key };

  // The loopback guard: another Host name gets the plain refusal, without the page policy.
  let r = await request(port, { path: '/', headers: { Host: `example.com:${port}` } });
  assert.equal(r.status, 403);
  assert.equal(r.body.toString(), 'Acesso local apenas\n');
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(r.headers['content-security-policy'], undefined);

  // The key gate.
  for (const headers of [{}, { 'X-Local-Key': key.slice(0, -1) }, { 'X-Local-Key': key.slice(0, -1) + (key.endsWith('0') ? '1' : '0') }]) {
    r = await request(port, { path: '/local/config', headers });
    assert.equal(r.status, 403);
    assert.equal(r.body.toString(), 'Acesso negado\n');
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
    assert.equal(r.headers['content-security-policy'], CSP);
  }

  // The configuration, with the relay's trailing slashes gone.
  r = await request(port, { path: '/local/config', headers: auth });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
  assert.equal(r.headers['cache-control'], 'no-store');
  assert.equal(r.body.toString(), `{"relay":${JSON.stringify(relayUrl)},"signedIn":false,"version":${JSON.stringify(opts.version)}}\n`);

  // Every asset, byte for byte, with its type.
  const files = listFiles(opts.web);
  assert.ok(files.length > 0, 'no assets to check');
  for (const file of files) {
    const name = relative(opts.web, file).split(sep).join('/');
    r = await request(port, { path: '/' + name.split('/').map(encodeURIComponent).join('/') });
    assert.equal(r.status, 200, name);
    assert.ok(r.body.equals(readFileSync(file)), `${name}: not the same bytes`);
    assert.equal(r.headers['cache-control'], 'no-store', name);
    const type = TYPES[extname(name).toLowerCase()];
    if (type) assert.equal(r.headers['content-type'], type, name);
  }
  r = await request(port, { path: '/' });
  assert.equal(r.status, 200);
  assert.ok(r.body.equals(readFileSync(join(opts.web, 'index.html'))));
  r = await request(port, { path: '/nao-existe.js' });
  assert.equal(r.status, 404);
  assert.equal(r.body.toString(), '404 page not found\n');

  // The proxy: signed out, the relay's 401 passes through; the query and the local key stay behind.
  r = await request(port, { path: '/api/me?x=1', headers: auth });
  assert.equal(r.status, 401);
  assert.equal(r.headers['cache-control'], 'no-store');
  assert.deepEqual(JSON.parse(r.body), { error: 'Sessão expirada.' });
  let seen = relayRequests.at(-1);
  assert.equal(seen.method, 'GET');
  assert.equal(seen.url, '/remote/api/me');
  assert.equal(seen.headers['x-local-key'], undefined);
  assert.equal(seen.headers.authorization, undefined);
  assert.equal(seen.headers['content-type'], 'application/json');

  // The code check: the page gets e-mail and organisation only; the token is kept, and stored protected.
  r = await request(port, { method: 'POST', path: '/api/auth/verify', headers: { ...auth, 'Content-Type': 'application/json' }, body: '{"code":"123456"}' });
  assert.equal(r.status, 200);
  assert.equal(r.body.toString(), '{"email":"tecnico@example.com","org":"Oficina Ação"}');
  assert.equal(relayRequests.at(-1).body, '{"code":"123456"}');
  r = await request(port, { path: '/local/config', headers: auth });
  assert.equal(JSON.parse(r.body).signedIn, true);
  assert.ok(existsSync(tokenFile), `no token file at ${tokenFile}`);
  const stored = readFileSync(tokenFile);
  assert.ok(stored.length > 0);
  assert.equal(stored.indexOf(Buffer.from(token)), -1, 'the token is stored in the clear');

  // Later calls carry it, and nothing the relay set as a cookie.
  r = await request(port, { path: '/api/me', headers: auth });
  assert.equal(r.status, 200);
  seen = relayRequests.at(-1);
  assert.equal(seen.headers.authorization, `Bearer ${token}`);
  assert.equal(seen.headers.cookie, undefined);

  // The end.
  r = await request(port, { method: 'POST', path: '/local/exit', headers: auth });
  assert.equal(r.status, 204);
  assert.equal(await host.exited, 0);
}

async function secondRun() {
  // The token comes back from the file (DPAPI across two processes of the same user).
  const host = startHost(['-no-browser', '-print-url', '-relay', relayUrl]);
  const { port, key } = await host.launchLine();
  const auth = { 'X-Local-Key': key };
  let r = await request(port, { path: '/local/config', headers: auth });
  assert.equal(JSON.parse(r.body).signedIn, true);
  r = await request(port, { path: '/api/me', headers: auth });
  assert.equal(r.status, 200);
  assert.equal(relayRequests.at(-1).headers.authorization, `Bearer ${token}`);

  // Signing out removes the file and keeps the folder.
  r = await request(port, { method: 'POST', path: '/api/auth/logout', headers: auth, body: '{}' });
  assert.equal(r.status, 200);
  assert.ok(!existsSync(tokenFile), 'the token file outlived the sign-out');
  assert.ok(existsSync(tokenFolder));
  r = await request(port, { path: '/local/config', headers: auth });
  assert.equal(JSON.parse(r.body).signedIn, false);

  r = await request(port, { method: 'POST', path: '/local/exit', headers: auth });
  assert.equal(r.status, 204);
  assert.equal(await host.exited, 0);
}

async function refusedRelay() {
  const host = startHost(['-no-browser', '-relay', 'https://relay.example']);
  assert.equal(await host.exited, 1);
  assert.match(host.stderr(), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} use wss:\/\/\r?\n$/);
}

async function tlsRelay() {
  const dir = mkdtempSync(join(tmpdir(), 'tessary-tls-'));
  const keyFile = join(dir, 'key.pem'), certFile = join(dir, 'cert.pem'), derFile = join(dir, 'cert.der');
  // A certificate of this run's own, for the name the host will connect to.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', keyFile, '-out', certFile, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  execFileSync('openssl', ['x509', '-in', certFile, '-outform', 'der', '-out', derFile]);
  const derWindows = windowsPath(derFile);
  const trust = (action) => execFileSync(opts['wine-run'], wine(opts['trust-tool'], action, derWindows), { stdio: 'ignore' });
  const tls = { key: readFileSync(keyFile), cert: readFileSync(certFile) };
  const server = https.createServer(tls, relayHandler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  // "localhost" may resolve to ::1 before 127.0.0.1 (a standard /etc/hosts lists both): answer on the IPv6
  // loopback too, on the same port, where the machine has one.
  const server6 = https.createServer(tls, relayHandler);
  await new Promise((r) => {
    server6.once('error', r);
    server6.listen(server.address().port, '::1', r);
  });
  const relayTls = `wss://localhost:${server.address().port}/remote`;

  async function meThrough() {
    const host = startHost(['-no-browser', '-print-url', '-relay', relayTls]);
    const { port, key } = await host.launchLine();
    const r = await request(port, { path: '/api/me', headers: { 'X-Local-Key': key } });
    assert.equal((await request(port, { method: 'POST', path: '/local/exit', headers: { 'X-Local-Key': key } })).status, 204);
    assert.equal(await host.exited, 0);
    return { ...r, stderr: host.stderr() };
  }
  try {
    const before = relayRequests.length;
    let r = await meThrough();
    assert.equal(r.status, 502, 'an untrusted certificate was accepted');
    assert.deepEqual(JSON.parse(r.body), { error: 'Sem conexão com o servidor.' });
    assert.equal(relayRequests.length, before, 'the call reached the relay over an untrusted connection');
    trust('add');
    r = await meThrough();
    assert.equal(r.status, 401, `the host said: ${r.stderr}`);  // signed out by now: the relay's own answer, over TLS
    assert.deepEqual(JSON.parse(r.body), { error: 'Sessão expirada.' });
    assert.equal(relayRequests.at(-1).url, '/remote/api/me');
  } finally {
    try { trust('remove'); } catch { /* the prefix goes with the build folder */ }
    server.close();
    server6.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => { console.error('smoke test: out of time'); process.exit(1); }, 240000);
rmSync(tokenFolder, { recursive: true, force: true });
try {
  await firstRun();
  await secondRun();
  await refusedRelay();
  await tlsRelay();
  console.log('Tessary.exe under Wine: all checks passed');
} finally {
  clearTimeout(watchdog);
  relay.close();
  rmSync(tokenFolder, { recursive: true, force: true });
}
