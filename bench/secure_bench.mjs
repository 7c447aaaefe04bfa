// Benchmark of the session window's secure channel (web/session/secure.js): seal and open throughput
// for a 150 KB frame and a 256 KiB file piece, and the handshake, measured in Node and in Debian's
// Chromium (headless, launched directly, with no DevTools connection: the page posts its own figures
// to a loopback endpoint of this script), each beside the raw Web Crypto AES-GCM of the same run: one
// call at a time on the page's thread, and as the engine does it in the browser (large messages on the
// channel's helper thread, channel-worker.js: pieces one or two at a time, openings started as messages
// arrive). Chromium runs twice: on the machine as it is, and with every processor kept busy
// (stress-ng --cpu N beside it).
// Usage: node bench/secure_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: short runs)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { build, col, findChromium, launchChromium, pageServer, requireBuilt, smoke, startCpuLoad, status } from './bench_common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const session = path.join(build, 'web', 'session');
const pageScript = path.join(here, 'secure_bench_page.js');

requireBuilt('secure_bench', ['vendor-ristretto.js', 'secure.js', 'channel-worker.js'].map((f) => path.join(session, f)));
const dsi = /^TESSARY_CPACE_DSI:STRING=(.*)$/m.exec(fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8'))[1];

async function inNode() {
  status('measuring in Node…');
  for (const f of [path.join(session, 'vendor-ristretto.js'), path.join(session, 'secure.js'), pageScript]) {
    vm.runInThisContext(fs.readFileSync(f, 'utf8'), { filename: f });
  }
  return { name: `Node ${process.versions.node}`, ...(await globalThis.runSecureBench({ dsi, smoke })) };
}

async function inChromium(loaded) {
  const chromium = findChromium();
  const label = loaded ? 'Chromium, loaded' : 'Chromium';
  if (!chromium) return { name: label, skipped: 'not installed (Debian package chromium)' };
  const load = loaded ? startCpuLoad() : null;
  if (loaded && !load) return { name: label, skipped: 'stress-ng is not installed (Debian package stress-ng)' };
  try {
    return await measureInChromium(chromium, label);
  } finally {
    if (load) load.stop();
  }
}

async function measureInChromium(chromium, label) {
  status(`measuring in ${label}…`);
  const page = `<!doctype html><meta charset="utf-8"><title>secure bench</title>
<script src="/session/vendor-ristretto.js"></script><script src="/session/secure.js"></script>
<script src="/secure_bench_page.js"></script><script src="/run.js"></script>`;
  const run = `runSecureBench(${JSON.stringify({ dsi, smoke })}).then(
  (r) => fetch('/report', { method: 'POST', body: JSON.stringify({ ok: true, ua: navigator.userAgent, ...r }) }),
  (e) => fetch('/report', { method: 'POST', body: JSON.stringify({ ok: false, error: String(e && e.stack || e) }) }));`;
  const server = await pageServer({
    pages: {
      '/bench.html': ['text/html', page],
      '/run.js': ['text/javascript', run],
      '/secure_bench_page.js': ['text/javascript', fs.readFileSync(pageScript)],
      '/session/vendor-ristretto.js': ['text/javascript', fs.readFileSync(path.join(session, 'vendor-ristretto.js'))],
      '/session/secure.js': ['text/javascript', fs.readFileSync(path.join(session, 'secure.js'))],
      '/session/channel-worker.js': ['text/javascript', fs.readFileSync(path.join(session, 'channel-worker.js'))],
    },
  });
  const report = server.report();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-bench-chromium-'));
  const browser = launchChromium(chromium, {
    headless: '--headless=new',
    flags: [`--user-data-dir=${profile}`],
    url: `${server.origin}/bench.html`,
  });
  const { exited } = browser;
  const timeout = new Promise((r) => setTimeout(() => r(null), smoke ? 60000 : 180000));
  const r = await Promise.race([report, exited, timeout]);
  browser.kill();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  if (!r) return { name: label, skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { name: label, skipped: `the page failed: ${r.error}` };
  const version = /Chrome\/([\d.]+)/.exec(r.ua);
  return { name: label.replace('Chromium', `Chromium ${version ? version[1] : ''}`.trim()), ...r };
}

const node = await inNode();
const chrome = await inChromium(false);
const loaded = await inChromium(true);
status('');

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const envs = [node, chrome, loaded];
const W = 26;
console.log('Secure channel (secure.js): MB/s; ratio = channel / raw Web Crypto AES-256-GCM of the same run, called the same way');
console.log(`${''.padEnd(48)}${envs.map((e) => col(e.name, W)).join('')}`);
for (const e of envs) if (e.skipped) console.log(`  ${e.name}: skipped, ${e.skipped}`);
const ROWS = [
  ['one call at a time, on the page\'s thread:'],
  ['seal (the bytes copied after the kind byte)', 'seal', 'rawEnc'],
  ['seal of a piece as the engine reads and sends it', 'sealFramed', 'rawEnc'],
  ['raw encrypt', null, 'rawEnc'],
  ['open', 'open', 'rawDec'],
  ['raw decrypt', null, 'rawDec'],
  ['as the engine does it in the browser:'],
  ['pieces on the helper thread, one at a time', 'helperSeal1', 'rawEnc'],
  ['pieces on the helper thread, two at a time', 'helperSeal2', 'rawEnc2'],
  ['raw encrypt, two at a time', null, 'rawEnc2'],
  ['opened on the helper as they arrive', 'helperOpen', 'rawDec4'],
  ['opened on the page as they arrive', 'pageOpen4', 'rawDec4'],
  ['raw decrypt, four at a time', null, 'rawDec4'],
];
for (const [size, label] of [[150000, '150 KB frame'], [262144, '256 KiB piece']]) {
  console.log(label);
  const rowOf = (e) => (e.rows || []).find((x) => x.size === size);
  for (const [name, key, raw] of ROWS) {
    if (!raw) { console.log(`  ${name}`); continue; }
    const cells = envs.map((e) => {
      const r = rowOf(e);
      if (!r || !Number.isFinite(r[key || raw])) return col('-', W);
      return key ? col(`${f1(r[key])} MB/s  ×${f2(r[key] / r[raw])}`, W) : col(`${f1(r[raw])} MB/s       `, W);
    });
    console.log(`    ${name.padEnd(44)}${cells.join('')}`);
  }
}
console.log(`${'handshake (respond)'.padEnd(48)}${envs.map((e) => col(e.handshake ? `${f2(e.handshake.median)} ms median` : '-', W)).join('')}`);
console.log(`${'  mean'.padEnd(48)}${envs.map((e) => col(e.handshake ? `${f2(e.handshake.mean)} ms (${e.handshake.rounds})` : '-', W)).join('')}`);
const [frame, piece] = [150000, 262144].map((size) => (chrome.rows || []).find((x) => x.size === size));
if (piece) {
  console.log('against the goal in Chromium (seal ≥ 0.8 and open ≥ 0.9 of raw Web Crypto):');
  const goal = (name, v, at) => `${name} ×${f2(v)} ${v >= at ? 'met' : 'missed'}`;
  console.log(`  one call at a time: ${goal('seal of a piece', piece.sealFramed / piece.rawEnc, 0.8)}; ${goal('open of a piece', piece.open / piece.rawDec, 0.9)}; ` +
    `${goal('open of a frame', frame.open / frame.rawDec, 0.9)}`);
  if (Number.isFinite(piece.helperSeal1)) {
    console.log(`  as the engine does it: ${goal('pieces sealed', piece.helperSeal1 / piece.rawEnc, 0.8)}; ${goal('pieces opened', piece.helperOpen / piece.rawDec4, 0.9)}; ` +
      `${goal('frames opened', frame.helperOpen / frame.rawDec4, 0.9)}`);
  }
}
process.exit(0);
