// The Debian package in a clean Debian 12 root, as a technician's machine meets it: dpkg -i (its
// dependencies, as declared, are what is missing), apt-get -f install brings them from Debian's mirror,
// the program is started as the desktop entry starts it and serves its pages, and dpkg -r takes all of
// it away again.
//   node deb_in_debian.mjs --deb tessary-tech_V_amd64.deb --web WEBDIR --work DIR [--cache DIR]
// A chroot and its mounts need root: run by anyone else, the test says so and exits with status 77
// (skipped). The clean root is made once by debootstrap and kept in the cache folder (default
// $XDG_CACHE_HOME/tessary-test, else ~/.cache/tessary-test), with the packages apt fetched; every run
// works on a fresh copy of it, inside a mount namespace of its own, so that no mount outlives the test.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import http from 'node:http';
import { homedir } from 'node:os';
import { join, resolve } from 'node:path';

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['deb', 'web', 'work']) if (!opts[k]) throw new Error(`--${k} is missing`);

if (process.getuid() !== 0) {
  console.log('SKIPPED: the Debian package test needs root (a chroot and its mounts); CI runs it as root');
  process.exit(77);
}

const SUITE = 'bookworm';
const MIRROR = process.env.TESSARY_DEBIAN_MIRROR || 'http://deb.debian.org/debian';
const SECURITY = process.env.TESSARY_DEBIAN_SECURITY || 'http://deb.debian.org/debian-security';
// A root older than this is made anew, so that its package lists and base packages stay those of the
// current point release.
const ROOT_MAX_AGE_MS = 7 * 24 * 3600 * 1000;

const cache = resolve(opts.cache || join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'tessary-test'));
const pristine = join(cache, `debian-${SUITE}-minbase`);
const archives = join(cache, `debian-${SUITE}-apt-archives`);
const work = resolve(opts.work);
const root = join(work, 'root');
const deb = resolve(opts.deb);

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
const watchdog = setTimeout(() => { console.error('deb test: out of time'); process.exit(1); }, 900000);

function step(title) { console.log(`-- ${title}`); }

// ---- the clean root -----------------------------------------------------------------------------------

// Makes the cached root when it is missing or old: debootstrap into a folder beside it, then a rename, all
// under a lock, so that two runs at once neither build it twice nor see half of it.
function ensurePristineRoot() {
  mkdirSync(cache, { recursive: true });
  const script = `
    set -e
    stamp="${pristine}/.tessary-ready"
    if [ -f "$stamp" ] && [ $(( $(date +%s) - $(stat -c %Y "$stamp") )) -lt ${Math.floor(ROOT_MAX_AGE_MS / 1000)} ]; then exit 0; fi
    echo "Making a clean Debian 12 root with debootstrap (once a week, about a minute)"
    rm -rf "${pristine}.new" "${pristine}"
    mkdir -p "${cache}/debootstrap-debs"
    debootstrap --variant=minbase --cache-dir="${cache}/debootstrap-debs" ${SUITE} "${pristine}.new" "${MIRROR}" >"${pristine}.log" 2>&1 ||
      { tail -n 20 "${pristine}.log"; exit 1; }
    cat > "${pristine}.new/etc/apt/sources.list" <<EOF
deb ${MIRROR} ${SUITE} main
deb ${MIRROR} ${SUITE}-updates main
deb ${SECURITY} ${SUITE}-security main
EOF
    rm -rf "${pristine}.new/var/cache/apt/archives"/*.deb
    touch "${pristine}.new/.tessary-ready"
    mv "${pristine}.new" "${pristine}"
  `;
  execFileSync('flock', [`${pristine}.lock`, 'sh', '-c', script], { stdio: 'inherit' });
}

// Runs a shell script with the work root's /proc, /dev and the shared package cache mounted, in a mount
// namespace of its own: the mounts go when the script ends, however it ends.
function inRoot(script) {
  return `mount -t proc proc "${root}/proc" && mount --rbind /dev "${root}/dev" &&
    mount --bind "${archives}" "${root}/var/cache/apt/archives" && ${script}`;
}
function runInRoot(script, { allowFailure = false } = {}) {
  try {
    const stdout = execFileSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', inRoot(script)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return { status: 0, stdout, out: stdout };
  } catch (e) {
    if (!allowFailure || e.status === null) throw new Error(`failed in the Debian root: ${script}\n${e.stdout}${e.stderr}`);
    return { status: e.status, stdout: e.stdout, out: `${e.stdout}${e.stderr}` };
  }
}
const chroot = (command, env = '') => `chroot "${root}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive ${env} ${command}`;

function freshRoot() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  mkdirSync(archives, { recursive: true });
  execFileSync('cp', ['-a', '--reflink=auto', pristine, root]);
  // Name resolution for apt, as the machine has it.
  writeFileSync(join(root, 'etc/resolv.conf'), readFileSync('/etc/resolv.conf'));
}

const dpkgStatus = () => runInRoot(chroot("dpkg-query -W -f='${db:Status-Status}' tessary-tech"), { allowFailure: true }).stdout.trim();

// ---- helpers for the running program ------------------------------------------------------------------

function request(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((resolvePromise, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolvePromise({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error(`${method} ${path}: no answer`)));
    req.end();
  });
}

async function waitFor(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The Exec line of a desktop entry as a launcher runs it: split at spaces, field codes (%U, %f, ...)
// dropped. Ours has no quoting; a quote in it would need the full rules, so it fails the test instead.
function execArgs(desktopText) {
  const line = desktopText.split('\n').find((l) => l.startsWith('Exec='));
  assert.ok(line, 'the desktop entry has no Exec line');
  const exec = line.slice('Exec='.length).trim();
  assert.ok(!/["'\\]/.test(exec), `the Exec line needs quoting rules this test does not know: ${exec}`);
  return exec.split(/\s+/).filter((a) => !/^%[a-zA-Z]$/.test(a));
}

// ---- the test ------------------------------------------------------------------------------------------

const version = execFileSync('dpkg-deb', ['-f', deb, 'Version'], { encoding: 'utf8' }).trim();
const fields = execFileSync('dpkg-deb', ['-f', deb], { encoding: 'utf8' });
const depends = (fields.match(/^Depends: (.*)$/m) || [])[1] || '';
const recommends = (fields.match(/^Recommends: (.*)$/m) || [])[1] || '';

try {
  step('the package declares what it needs');
  for (const lib of ['libsecret-1-0', 'libcurl4', 'libgcrypt20', 'libc6', 'libstdc++6'])
    assert.match(depends, new RegExp(`(^|, )${lib.replace(/[+.]/g, '\\$&')}( |,|$)`), `Depends lacks ${lib}: ${depends}`);
  assert.match(recommends, /(^|, )fonts-noto-color-emoji(,|$)/, `Recommends lacks the colour-emoji font: ${recommends}`);

  step('a clean Debian 12 root');
  ensurePristineRoot();
  freshRoot();
  runInRoot(chroot('apt-get update -qq'));
  assert.equal(dpkgStatus(), '', 'the clean root already knows tessary-tech');

  step('dpkg -i');
  writeFileSync(join(root, 'tmp/tessary-tech.deb'), readFileSync(deb));
  const first = runInRoot(chroot('dpkg -i /tmp/tessary-tech.deb'), { allowFailure: true });
  if (first.status !== 0) {
    // A minimal system lacks some of the libraries: dpkg unpacks the package and names what is missing,
    // which must be among the declared dependencies, and apt brings them.
    const missing = [...first.out.matchAll(/depends on ([a-z0-9.+-]+)/g)].map((m) => m[1]);
    assert.ok(missing.length > 0, `dpkg -i failed for another reason:\n${first.out}`);
    for (const m of missing) assert.match(depends, new RegExp(`(^|, )${m.replace(/[+.]/g, '\\$&')}( |,|$)`), m);
    assert.equal(dpkgStatus(), 'unpacked');
    runInRoot(chroot('apt-get -f install -y -qq --no-install-recommends'));
  }
  assert.equal(dpkgStatus(), 'installed');
  const installed = ['usr/bin/tessary-tech', 'usr/share/applications/tessary-tech.desktop', 'usr/share/icons/hicolor/128x128/apps/tessary-tech.png'];
  for (const f of installed) assert.ok(existsSync(join(root, f)), `${f} is not installed`);
  assert.ok(statSync(join(root, 'usr/bin/tessary-tech')).mode & 0o111, 'the program is not executable');

  step('the desktop entry');
  const desktopFile = join(root, 'usr/share/applications/tessary-tech.desktop');
  execFileSync('desktop-file-validate', [desktopFile], { stdio: 'inherit' });
  const desktop = readFileSync(desktopFile, 'utf8');
  assert.match(desktop, /^Icon=tessary-tech$/m);
  assert.match(desktop, /^Terminal=false$/m);
  const args = execArgs(desktop);

  step('started from the desktop entry, it opens its window and serves its pages');
  // A stand-in for the browser of the app window records what it was asked to open.
  const browserRecord = join(root, 'tmp/browser.args');
  writeFileSync(join(root, 'usr/local/bin/chromium'), '#!/bin/sh\nprintf "%s\\n" "$@" > /tmp/browser.args.new && mv /tmp/browser.args.new /tmp/browser.args\n');
  chmodSync(join(root, 'usr/local/bin/chromium'), 0o755);
  // Its update check goes to a closed loopback port (as a proxy) rather than to the real download server.
  const host = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', inRoot(`exec ${chroot(args.join(' '), 'https_proxy=http://127.0.0.1:9')}`)], { stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(host);
  let hostErr = '';
  host.stderr.setEncoding('utf8');
  host.stderr.on('data', (d) => { hostErr += d; });
  const exited = new Promise((r) => host.on('exit', (code) => { children.delete(host); r(code); }));
  let ended = null;
  exited.then((code) => { ended = code; });
  const record = await waitFor('the app window to be opened', () => {
    if (ended !== null) throw new Error(`the program ended (status ${ended}) before it opened its window: ${hostErr}`);
    return existsSync(browserRecord) && readFileSync(browserRecord, 'utf8');
  });
  const browserArgs = record.trimEnd().split('\n');
  assert.equal(browserArgs.length, 3, record);
  // The window opens on a forwarding page of the user's alone, which leads to the launch address (the
  // key stays out of the browser's command line).
  const page = browserArgs[0].match(/^--app=file:\/\/(\/\S+\.html)$/);
  assert.ok(page, `not a forwarding page: ${browserArgs[0]}`);
  assert.deepEqual(browserArgs.slice(1), ['--window-size=1060,700', '--no-first-run']);
  const pageFile = join(root, decodeURIComponent(page[1]));
  assert.equal(statSync(pageFile).mode & 0o777, 0o600);
  const m = readFileSync(pageFile, 'utf8').match(/location\.replace\("http:\/\/127\.0\.0\.1:(\d+)\/#k=([0-9a-f]{48})"\)/);
  assert.ok(m, `no launch address in the forwarding page ${pageFile}`);
  const port = Number(m[1]);
  const key = m[2];

  let r = await request(port, { path: '/' });
  assert.equal(r.status, 200);
  assert.ok(r.body.equals(readFileSync(join(opts.web, 'index.html'))), 'the console page is not the built one');
  r = await request(port, { path: '/session.html' });
  assert.equal(r.status, 200);
  assert.ok(r.body.equals(readFileSync(join(opts.web, 'session.html'))));
  r = await request(port, { path: '/local/config', headers: { 'X-Local-Key': key } });
  assert.equal(r.status, 200);
  const config = JSON.parse(r.body);
  assert.equal(config.version, version);
  assert.equal(config.signedIn, false);
  r = await request(port, { method: 'POST', path: '/local/exit', headers: { 'X-Local-Key': key } });
  assert.equal(r.status, 204);
  assert.equal(await exited, 0, hostErr);
  assert.ok(!existsSync(pageFile), 'the forwarding page outlived the program');

  step('dpkg -r');
  runInRoot(chroot('dpkg -r tessary-tech'));
  assert.ok(['not-installed', ''].includes(dpkgStatus()), `still known to dpkg: ${dpkgStatus()}`);
  for (const f of installed) assert.ok(!existsSync(join(root, f)), `${f} outlived dpkg -r`);
  console.log(`tessary-tech ${version} in a clean Debian 12: all checks passed`);
} finally {
  clearTimeout(watchdog);
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
