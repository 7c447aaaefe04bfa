// The Windows release from end to end, under Wine on a virtual display:
// 1. A release of the next version made by scripts/release.sh (what `make release` runs), with a key pair
//    of this run, and published by a loopback HTTPS download server whose certificate Windows trusts for
//    the test. The folder holds the installer and a manifest whose size, digest, address and signature
//    are checked here from the published format.
// 2. The installer of this build (the "older" version) installs silently into a fresh prefix; the
//    installed Tessary.exe answers, and a sign-in stores its token.
// 3. That older host, pointed at the test server and key, offers the update: the Yes/No box, Yes, and
//    the default handler gets the official installer address, whose file has the manifest's size and
//    digest. Tampered manifests are not offered: start-up goes on and opens the window.
// 4. The new installer refuses to replace a running Tessary.exe, then upgrades in place, keeping the
//    stored sign-in; neither step leaves anything for a restart to finish.
// 5. The uninstaller named in the installed programs removes the program, its shortcut, its entry and
//    the stored sign-in, and leaves nothing of Tessary behind.
//   xvfb-run -a node windows_release.mjs --build BUILD --windows-build WINDOWS_BUILD
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, createPublicKey, generateKeyPairSync, sign as edSign, verify as edVerify } from 'node:crypto';
import { copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { userInfo } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['build', 'windows-build']) if (!opts[k]) throw new Error(`--${k} is missing`);

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const build = resolve(opts.build);
const winBuild = resolve(opts['windows-build']);
const wineRun = join(repo, 'scripts/wine-run.sh');
const tool = join(build, 'tools/tessary-release');
const oldExe = join(winBuild, 'host/Tessary.exe');
const recorder = join(winBuild, 'host/tests/record_args.exe');
const trustTool = join(winBuild, 'host/tests/trust_cert.exe');
// Runs a program and prints the exit status Windows records for it (see exit_status.cpp).
const exitStatusTool = join(winBuild, 'host/tests/exit_status.exe');
const work = join(winBuild, 'release-test');
const releaseBuild = join(winBuild, 'release-test-build');
const publish = join(work, 'publish');
const prefix = join(work, 'wineprefix');
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessary';
const PENDING_KEY = 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager';

assert.ok(process.env.DISPLAY, 'run under xvfb-run: the update question is a message box');

const cmakeSetting = (dir, name) => {
  const m = readFileSync(join(dir, 'CMakeCache.txt'), 'utf8').match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  assert.ok(m, `${name} is not set in ${dir}`);
  return m[1];
};
const NAME = cmakeSetting(winBuild, 'TESSARY_RELEASE_NAME');
const oldInstaller = join(winBuild, `packaging/${NAME}.exe`);
const oldVersion = cmakeSetting(winBuild, 'TESSARY_APP_VERSION');
for (const f of [tool, oldInstaller, oldExe, recorder, trustTool, exitStatusTool]) assert.ok(existsSync(f), `${f} is missing (make build windows)`);
const context = cmakeSetting(winBuild, 'TESSARY_UPDATE_CONTEXT');
// The release under test is the next version of this one: 0.8.6 -> 0.8.7.
const newVersion = oldVersion.replace(/(\d+)$/, (n) => String(Number(n) + 1));

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
const watchdog = setTimeout(() => { console.error('windows release test: out of time'); process.exit(1); }, 1500000);
const step = (title) => console.log(`-- ${title}`);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const winPath = (p) => 'Z:' + p.split('/').join('\\');

async function waitFor(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- Wine ---------------------------------------------------------------------------------------------

const user = userInfo().username;
const profile = join(prefix, 'drive_c/users', user);
const installDir = join(profile, 'AppData/Local/Programs/Tessary');
const installedExe = `C:\\users\\${user}\\AppData\\Local\\Programs\\Tessary\\Tessary.exe`;
const shortcut = join(profile, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tessary.lnk');
const tokenFolder = join(profile, 'AppData/Roaming/Quorvane Remote');
const tokenFile = join(tokenFolder, 'viravev.bin');

// A Windows program run to its end: its exit status and standard output. Never synchronously: the relay
// and the download server live in this process and must go on answering meanwhile.
// The status exit_status printed last on standard output, and the output before it.
function reportedStatus(out) {
  const m = out.match(/(?:^|\n)exit-status (\d+)\r?\n?$/);
  return m ? { status: Number(m[1]), out: out.slice(0, m.index) } : { status: null, out };
}
function wine(args, env = {}, timeoutMs = 300000) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(wineRun, [prefix, exitStatusTool, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
    children.add(child);
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${args.join(' ')}: out of time`)); }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      const reported = reportedStatus(out);
      resolvePromise({ status: reported.status ?? `no status reported (${code ?? signal})`, out: reported.out });
    });
  });
}
const wineStatus = async (args, env) => (await wine(args, env)).status;
const reg = (args) => wine(['reg', ...args], {}, 120000);
// The values of a registry key, or null when it does not exist.
async function regValues(key) {
  const r = await reg(['query', key]);
  if (r.status !== 0) return null;
  const values = {};
  for (const line of r.out.split(/\r?\n/)) {
    const m = line.match(/^ {4}(.+?) {4}(REG_\w+) {4}(.*)$/);
    if (m) values[m[1]] = m[3];
  }
  return values;
}
// What Windows would still have to do at its next start: the files to delete or replace then.
async function pendingRenames() {
  const r = await reg(['query', PENDING_KEY, '/v', 'PendingFileRenameOperations']);
  if (r.status !== 0) return [];
  const line = r.out.split(/\r?\n/).find((l) => l.includes('PendingFileRenameOperations')) || '';
  return line.replace(/^.*?REG_MULTI_SZ {4}/, '').split('\\0').filter((p) => p !== '');
}

function startHost(args, env = {}) {
  const child = spawn(wineRun, [prefix, exitStatusTool, installedExe, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let err = '';
  let out = '';
  let code = null;
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { err += d; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((r) => child.on('close', (c, signal) => {
    children.delete(child);
    code = reportedStatus(out).status ?? `no status reported (${c ?? signal})`;
    r(code);
  }));
  return {
    exited,
    stderr: () => err,
    launchLine: () => waitFor('the launch line', () => {
      const m = err.match(/ JANELA (http:\/\/127\.0\.0\.1:(\d+)\/#k=([0-9a-f]{48}))\r?\n/);
      if (m) return { url: m[1], port: Number(m[2]), key: m[3] };
      if (code !== null) throw new Error(`the host ended (status ${code}) before its launch line: ${err}`);
      return null;
    }),
  };
}

function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolvePromise, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolvePromise({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${path}: no answer`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}
async function exitHost(host, port, key) {
  const r = await request(port, { method: 'POST', path: '/local/exit', headers: { 'X-Local-Key': key } });
  assert.equal(r.status, 204);
  const code = await host.exited;
  assert.equal(code, 0, `the host ended with ${code} after /local/exit; it said: ${host.stderr()}`);
}

// The recorder stands in for rundll32: what the host handed to the default handler.
const fakeBin = join(work, 'bin');
const handlerRecord = join(fakeBin, 'rundll32.exe.args');
function readRecord() {
  if (!existsSync(handlerRecord)) return null;
  const entries = readFileSync(handlerRecord, 'utf8').split('\0');
  return entries.slice(0, entries.indexOf('\x1e'));
}

// The installer as Windows sees it: no administrator rights asked for, the version it installs, and the
// host's icon (every picture of the host's .ico, byte for byte).
function checkInstaller(file, version, icoFile) {
  const bytes = readFileSync(file);
  assert.ok(bytes.includes(Buffer.from('<requestedExecutionLevel level="asInvoker"')), `${file} asks for more than the user's rights`);
  assert.ok(bytes.includes(Buffer.from(`ProductVersion\0${version}\0`, 'utf16le')), `${file} does not say version ${version}`);
  const ico = readFileSync(icoFile);
  for (let i = 0; i < ico.readUInt16LE(4); i++) {
    const entry = 6 + 16 * i;
    const image = ico.subarray(ico.readUInt32LE(entry + 12), ico.readUInt32LE(entry + 12) + ico.readUInt32LE(entry + 8));
    assert.ok(bytes.includes(image), `${file} lacks the host's ${ico[entry] || 256}-pixel icon`);
  }
}

// ---- the relay and the download server -----------------------------------------------------------------

let token = null;
const relayCalls = [];
const relay = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    relayCalls.push({ url: req.url, authorization: req.headers.authorization });
    const reply = (status, value) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };
    if (req.url === '/remote/api/auth/verify') {
      token = `tok-${Math.random().toString(36).slice(2)}`;
      return reply(200, { token, email: 'tecnico@example.com', org: 'Oficina' });
    }
    if (req.url === '/remote/api/me')
      return token && req.headers.authorization === `Bearer ${token}` ? reply(200, { email: 'tecnico@example.com' }) : reply(401, { error: 'Sessão expirada.' });
    reply(404, { error: 'no route' });
  });
});

const downloads = [];       // every path asked of the download server
const overrides = new Map(); // path -> body served instead of the published file
function serveDownload(req, res) {
  downloads.push(req.url);
  const path = decodeURIComponent(new URL(req.url, 'https://x').pathname);
  if (req.method !== 'GET' || !/^\/download\/[A-Za-z0-9.-]+$/.test(path)) { res.writeHead(404); return res.end(); }
  const body = overrides.get(path) ?? (existsSync(join(publish, path)) ? readFileSync(join(publish, path)) : null);
  if (body === null) { res.writeHead(404); return res.end(); }
  res.writeHead(200, { 'Content-Type': path.endsWith('.json') ? 'application/json' : 'application/octet-stream', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function fetchHttps(url, ca) {
  return new Promise((resolvePromise, reject) => {
    https.get(url, { ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolvePromise({ status: res.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject).setTimeout(60000, function () { this.destroy(new Error(`${url}: no answer`)); });
  });
}

// Never run synchronously: the download server and the relay live in this process and must go on
// answering the host meanwhile.
function xdotool(args, timeoutMs = 90000) {
  return new Promise((resolvePromise) => {
    execFile('xdotool', args, { encoding: 'utf8', timeout: timeoutMs }, (error, stdout) => {
      resolvePromise({ status: error ? error.code ?? 1 : 0, out: (stdout || '').trim() });
    });
  });
}
const tessaryWindows = async () => (await xdotool(['search', '--onlyvisible', '--name', '^Tessary$'])).out;

// ---- the test ------------------------------------------------------------------------------------------

const servers = [];
let passed = false;
try {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(fakeBin, { recursive: true });
  copyFileSync(recorder, join(fakeBin, 'rundll32.exe'));
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  servers.push(relay);
  const relayUrl = `ws://127.0.0.1:${relay.address().port}/remote`;

  step(`a release of ${newVersion}, published by a loopback HTTPS download server`);
  const keys = join(work, 'keys');
  mkdirSync(keys);
  execFileSync(tool, ['keygen', join(keys, 'update.key'), join(keys, 'update.pub')], { stdio: 'ignore' });
  const publicKey = readFileSync(join(keys, 'update.pub'), 'utf8').trim();
  const privateText = readFileSync(join(keys, 'update.key'), 'utf8');
  const seedLine = privateText.split('\n')[1];
  const tls = join(work, 'tls');
  mkdirSync(tls);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', join(tls, 'key.pem'), '-out', join(tls, 'cert.pem'), '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  execFileSync('openssl', ['x509', '-in', join(tls, 'cert.pem'), '-outform', 'der', '-out', join(tls, 'cert.der')]);
  const ca = readFileSync(join(tls, 'cert.pem'));
  const tlsOptions = { key: readFileSync(join(tls, 'key.pem')), cert: ca };
  const download = https.createServer(tlsOptions, serveDownload);
  await new Promise((r) => download.listen(0, '127.0.0.1', r));
  servers.push(download);
  // "localhost" may resolve to ::1 first: the same server there too, where the machine has it.
  const download6 = https.createServer(tlsOptions, serveDownload);
  await new Promise((r) => { download6.once('error', r); download6.listen(download.address().port, '::1', r); });
  servers.push(download6);
  const base = `https://localhost:${download.address().port}`;
  const officialUrl = `${base}/download/${NAME}.exe`;

  // Its output in the order it was written, standard error included.
  const release = spawnSync('sh', ['-c', 'exec "$0" "$@" 2>&1', join(repo, 'scripts/release.sh'), build, releaseBuild, publish], {
    cwd: repo,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
    timeout: 1200000,
    env: {
      ...process.env,
      TESSARY_RELEASE_KEY_FILE: '',
      TESSARY_RELEASE_KEY: privateText.trimEnd(),
      CMAKE_FLAGS: `-DTESSARY_APP_VERSION=${newVersion} -DTESSARY_UPDATE_PUBLIC_KEY_FILE=${join(keys, 'update.pub')} -DTESSARY_DOWNLOAD_BASE=${base}`,
    },
  });
  const releaseLog = release.stdout;
  console.log(releaseLog.split('\n').filter((l) => !/^\[ *\d+%\]/.test(l)).join('\n'));
  assert.equal(release.status, 0, 'scripts/release.sh failed');
  assert.ok(!releaseLog.includes(seedLine), 'the signing key appeared in the release output');

  assert.deepEqual(readdirSync(publish), ['download']);
  assert.deepEqual(readdirSync(join(publish, 'download')).sort(), [`${NAME}.exe`, `${NAME}.json`]);
  const published = readFileSync(join(publish, 'download', `${NAME}.exe`));
  const manifestText = readFileSync(join(publish, 'download', `${NAME}.json`), 'utf8');
  const manifest = JSON.parse(manifestText);
  assert.equal(manifest.version, newVersion);
  assert.equal(manifest.url, officialUrl);
  assert.equal(manifest.size, published.length);
  assert.equal(manifest.sha256, sha256(published));
  assert.ok(published.equals(readFileSync(join(releaseBuild, 'packaging', `${NAME}.exe`))), 'not the installer that was built');
  assert.equal(cmakeSetting(releaseBuild, 'TESSARY_RELEASE'), 'ON', 'the release was not a release build');
  // The signature over the published fields, checked from the manifest format itself.
  const signedBytes = (m) => Buffer.from([context, m.version, String(m.size), m.sha256, m.url].join('\n'));
  const verifier = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(publicKey, 'base64').toString('base64url') }, format: 'jwk' });
  assert.ok(edVerify(null, signedBytes(manifest), verifier, Buffer.from(manifest.sig, 'base64')), 'the signature does not hold');
  checkInstaller(join(publish, 'download', `${NAME}.exe`), newVersion, join(releaseBuild, 'host/windows-resources/tessary.ico'));
  checkInstaller(oldInstaller, oldVersion, join(winBuild, 'host/windows-resources/tessary.ico'));
  // What a browser downloads from the server is that file.
  const served = await fetchHttps(officialUrl, ca);
  assert.equal(served.status, 200);
  assert.ok(served.body.equals(published));

  step(`the ${oldVersion} installer, silently, into a fresh prefix`);
  assert.equal(await wineStatus([winPath(oldInstaller), '/S']), 0);
  assert.deepEqual(readdirSync(installDir).sort(), ['Tessary.exe', 'Uninstall.exe']);
  assert.ok(readFileSync(join(installDir, 'Tessary.exe')).equals(readFileSync(oldExe)));
  assert.ok(existsSync(shortcut), 'no Start-menu shortcut');
  const lnk = readFileSync(shortcut);
  assert.ok(lnk.includes(Buffer.from(installedExe, 'latin1')) || lnk.includes(Buffer.from(installedExe, 'utf16le')), 'the shortcut does not start the installed program');
  let entry = await regValues(UNINSTALL_KEY);
  assert.ok(entry, 'no entry in the installed programs');
  assert.equal(entry.DisplayName, 'Tessary');
  assert.equal(entry.DisplayVersion, oldVersion);
  assert.equal(entry.Publisher, 'Tessary');
  assert.equal(entry.InstallLocation, installedExe.replace(/\\Tessary\.exe$/, ''));
  assert.equal(entry.DisplayIcon, `${installedExe},0`);
  assert.equal(entry.UninstallString, `"${installedExe.replace(/Tessary\.exe$/, 'Uninstall.exe')}"`);
  assert.equal(entry.QuietUninstallString, `${entry.UninstallString} /S`);
  assert.equal(await regValues(UNINSTALL_KEY.replace(/^HKCU/, 'HKLM')), null, 'a per-user install wrote to the machine');
  assert.deepEqual(await pendingRenames(), [], 'the installation left work for a restart');

  step('the installed Tessary.exe answers, and a sign-in is stored');
  let host = startHost(['-no-browser', '-print-url', '-relay', relayUrl]);
  let { port, key } = await host.launchLine();
  let r = await request(port, { path: '/' });
  assert.equal(r.status, 200);
  assert.ok(r.body.equals(readFileSync(join(winBuild, 'web/index.html'))));
  r = await request(port, { path: '/local/config', headers: { 'X-Local-Key': key } });
  assert.deepEqual(JSON.parse(r.body), { relay: relayUrl, signedIn: false, version: oldVersion });
  r = await request(port, { method: 'POST', path: '/api/auth/verify', headers: { 'X-Local-Key': key, 'Content-Type': 'application/json' }, body: '{"code":"123456"}' });
  assert.equal(r.status, 200);
  await exitHost(host, port, key);
  const storedToken = readFileSync(tokenFile);
  assert.ok(storedToken.length > 0);

  step(`the ${oldVersion} host offers ${newVersion} and opens the official installer address`);
  assert.equal(await wineStatus([winPath(trustTool), 'add', winPath(join(tls, 'cert.der'))]), 0);
  const offerEnv = { WINEPATH: winPath(fakeBin), TESSARY_DOWNLOAD_BASE: base, TESSARY_UPDATE_PUBLIC_KEY: publicKey };
  downloads.length = 0;
  host = startHost(['-print-url', '-relay', relayUrl], offerEnv);
  const box = await xdotool(['search', '--sync', '--onlyvisible', '--name', '^Tessary$']);
  assert.ok(box.out, `no question titled Tessary appeared; the host said: ${host.stderr()}`);
  let hostEnded = false;
  host.exited.then(() => { hostEnded = true; });
  // Enter takes the default button, Yes. The box may take a moment to accept keys once it is shown.
  await waitFor('the answer to end the host', async () => {
    if (!hostEnded) await xdotool(['key', '--window', box.out.split('\n')[0], 'Return']);
    return hostEnded;
  });
  assert.equal(await host.exited, 0);
  assert.ok(!host.stderr().includes('JANELA'), 'the host went on starting after the update was accepted');
  const opened = await waitFor('the installer address handed to the default handler', readRecord);
  assert.deepEqual(opened, ['url.dll,FileProtocolHandler', officialUrl]);
  assert.deepEqual(downloads, [`/download/${NAME}.json`], 'the host itself must only read the manifest');
  const fetched = await fetchHttps(opened[1], ca);
  assert.equal(fetched.status, 200);
  assert.equal(fetched.body.length, manifest.size);
  assert.equal(sha256(fetched.body), manifest.sha256);

  step('tampered manifests are not offered');
  const attacker = generateKeyPairSync('ed25519');
  const forged = { ...manifest, version: '99.0' };
  forged.sig = edSign(null, signedBytes(forged), attacker.privateKey).toString('base64');
  const tampered = [
    { name: 'the size changed after signing', body: JSON.stringify({ ...manifest, size: manifest.size + 1 }) },
    { name: 'the digest of another installer', body: JSON.stringify({ ...manifest, sha256: sha256(Buffer.from('another installer')) }) },
    { name: 'signed by another key', body: JSON.stringify(forged) },
  ];
  for (const t of tampered) {
    overrides.set(`/download/${NAME}.json`, t.body);
    rmSync(handlerRecord, { force: true });
    downloads.length = 0;
    host = startHost(['-print-url', '-relay', relayUrl], offerEnv);
    ({ port, key } = await host.launchLine());
    assert.deepEqual(downloads, [`/download/${NAME}.json`], `${t.name}: the manifest was not asked for`);
    assert.equal(await tessaryWindows(), '', `${t.name}: the update was offered`);
    // Start-up went on: the window is opened (through the default handler, as there is no Edge).
    const launch = await waitFor(`${t.name}: the app window`, readRecord);
    // It opens on a forwarding page in the user's temporary folder, which leads to the launch address.
    assert.equal(launch.length, 2, t.name);
    assert.equal(launch[0], 'url.dll,FileProtocolHandler', t.name);
    const page = /^file:\/\/\/C:\/(.+\.html)$/.exec(launch[1]);
    assert.ok(page, `${t.name}: not a forwarding page: ${launch[1]}`);
    const pageFile = join(prefix, 'drive_c', decodeURIComponent(page[1]));
    assert.ok(readFileSync(pageFile, 'utf8').includes(`location.replace("http://127.0.0.1:${port}/#k=${key}")`), t.name);
    await exitHost(host, port, key);
    assert.ok(!existsSync(pageFile), `${t.name}: the forwarding page outlived the program`);
  }
  overrides.clear();

  step(`the ${newVersion} installer waits for a running Tessary.exe, then upgrades in place`);
  host = startHost(['-no-browser', '-print-url', '-relay', relayUrl]);
  ({ port, key } = await host.launchLine());
  assert.equal(await wineStatus([winPath(join(publish, 'download', `${NAME}.exe`)), '/S']), 2, 'a silent install over a running program must stop');
  assert.ok(readFileSync(join(installDir, 'Tessary.exe')).equals(readFileSync(oldExe)), 'the running program was touched');
  assert.equal((await regValues(UNINSTALL_KEY)).DisplayVersion, oldVersion);
  await exitHost(host, port, key);

  assert.equal(await wineStatus([winPath(join(publish, 'download', `${NAME}.exe`)), '/S']), 0);
  assert.deepEqual(readdirSync(installDir).sort(), ['Tessary.exe', 'Uninstall.exe']);
  assert.ok(readFileSync(join(installDir, 'Tessary.exe')).equals(readFileSync(join(releaseBuild, 'host/Tessary.exe'))), 'the program was not replaced');
  assert.ok(existsSync(shortcut));
  entry = await regValues(UNINSTALL_KEY);
  assert.equal(entry.DisplayVersion, newVersion);
  assert.ok(readFileSync(tokenFile).equals(storedToken), 'the upgrade changed the stored sign-in');
  assert.deepEqual(await pendingRenames(), [], 'the upgrade left work for a restart');
  host = startHost(['-no-browser', '-print-url', '-relay', relayUrl]);
  ({ port, key } = await host.launchLine());
  r = await request(port, { path: '/local/config', headers: { 'X-Local-Key': key } });
  assert.deepEqual(JSON.parse(r.body), { relay: relayUrl, signedIn: true, version: newVersion });
  r = await request(port, { path: '/api/me', headers: { 'X-Local-Key': key } });
  assert.equal(r.status, 200);
  assert.equal(relayCalls.at(-1).authorization, `Bearer ${token}`);
  await exitHost(host, port, key);

  step('the uninstaller of the installed programs entry removes everything');
  const quiet = entry.QuietUninstallString.match(/^"([^"]+)" (.*)$/);
  assert.ok(quiet, entry.QuietUninstallString);
  assert.equal(await wineStatus([quiet[1], ...quiet[2].split(' ')]), 0);
  // The uninstaller works from a copy of itself in the temporary folder, so that it can remove its own
  // file; the one started returns at once.
  await waitFor('the uninstaller to finish', () => !existsSync(installDir) && !existsSync(shortcut) && !existsSync(tokenFolder));
  await waitFor('the installed programs entry to go', async () => (await regValues(UNINSTALL_KEY)) === null);
  // Only that copy is left for Windows to delete at its next start; nothing of the program waits for it.
  const pending = await pendingRenames();
  console.log(`   left for Windows to delete at its next start: ${pending.join(', ') || 'nothing'}`);
  const ownCopy = new RegExp(`^\\\\\\?\\?\\\\C:\\\\users\\\\${user}\\\\Temp\\\\~nsu[^\\\\]*\\.tmp(\\\\Un\\.exe)?$`, 'i');
  assert.deepEqual(pending.filter((p) => !ownCopy.test(p)), [], `a restart would still have to remove: ${pending.join(', ')}`);
  const left = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (/tessary|quorvane|viravev/i.test(name)) left.push(p);
      // Not into the links to the Linux home (Desktop, Documents, ...).
      if (lstatSync(p).isDirectory()) walk(p);
    }
  };
  walk(profile);
  assert.deepEqual(left, [], 'files of Tessary outlived the uninstaller');
  const exported = join(work, 'hkcu.reg');
  assert.equal((await reg(['export', 'HKCU', winPath(exported)])).status, 0);
  const hive = readFileSync(exported).toString(readFileSync(exported)[0] === 0xff ? 'utf16le' : 'utf8');
  assert.ok(!/tessary/i.test(hive), `the user's registry still names Tessary: ${hive.split(/\r?\n/).filter((l) => /tessary/i.test(l)).join(' | ')}`);
  passed = true;
  console.log(`Windows release ${newVersion}: publish, offer, install, upgrade and uninstall all passed`);
} finally {
  clearTimeout(watchdog);
  for (const c of children) c.kill('SIGKILL');
  // -k returns before the server is gone; the next run must not find it still going down.
  spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' });
  spawnSync('wineserver', ['-w'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore', timeout: 60000 });
  for (const s of servers) s.close();
  // A failed run keeps its folder (prefix, published files, keys of this run only) for a look.
  if (passed) rmSync(work, { recursive: true, force: true });
}
