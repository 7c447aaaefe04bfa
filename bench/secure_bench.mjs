// Benchmark of the session window's secure channel (web/session/secure.js): seal and open throughput
// for a 150 KB frame and a 256 KiB file piece, and the handshake, measured in Node and in Debian's
// Chromium (headless, launched directly, with no DevTools connection: the page posts its own figures
// to a loopback endpoint of this script), each beside the raw Web Crypto AES-GCM of the same run.
// Usage: node bench/secure_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: short runs)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { build, col, findChromium, launchChromium, pageServer, requireBuilt, smoke, status } from './bench_common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const session = path.join(build, 'web', 'session');
const pageScript = path.join(here, 'secure_bench_page.js');

requireBuilt('secure_bench', ['vendor-ristretto.js', 'secure.js'].map((f) => path.join(session, f)));
const dsi = /^TESSARY_CPACE_DSI:STRING=(.*)$/m.exec(fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8'))[1];

async function inNode() {
  status('measuring in Node…');
  for (const f of [path.join(session, 'vendor-ristretto.js'), path.join(session, 'secure.js'), pageScript]) {
    vm.runInThisContext(fs.readFileSync(f, 'utf8'), { filename: f });
  }
  return { name: `Node ${process.versions.node}`, ...(await globalThis.runSecureBench({ dsi, smoke })) };
}

async function inChromium() {
  const chromium = findChromium();
  if (!chromium) return { name: 'Chromium', skipped: 'not installed (Debian package chromium)' };
  status('measuring in Chromium…');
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
  if (!r) return { name: 'Chromium', skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { name: 'Chromium', skipped: `the page failed: ${r.error}` };
  const version = /Chrome\/([\d.]+)/.exec(r.ua);
  return { name: `Chromium ${version ? version[1] : ''}`.trim(), ...r };
}

const node = await inNode();
const chrome = await inChromium();
status('');

const f1 = (x) => x.toFixed(1);
const f2 = (x) => x.toFixed(2);
const envs = [node, chrome];
console.log('Secure channel (secure.js): MB/s per call, one call at a time; ratio = channel / raw Web Crypto AES-256-GCM');
console.log(`${''.padEnd(22)}${envs.map((e) => col(e.name, 24)).join('')}`);
for (const e of envs) if (e.skipped) console.log(`  ${e.name}: skipped, ${e.skipped}`);
const sizes = [[150000, '150 KB frame'], [262144, '256 KiB piece']];
for (const [size, label] of sizes) {
  console.log(label);
  const rowOf = (e) => (e.rows || []).find((x) => x.size === size);
  for (const [key, raw, name] of [['seal', 'rawEncrypt', 'seal'], [null, 'rawEncrypt', 'raw encrypt'], ['open', 'rawDecrypt', 'open'], [null, 'rawDecrypt', 'raw decrypt']]) {
    const cells = envs.map((e) => {
      const r = rowOf(e);
      if (!r) return col('-', 24);
      return key ? col(`${f1(r[key])} MB/s  ×${f2(r[key] / r[raw])}`, 24) : col(`${f1(r[raw])} MB/s       `, 24);
    });
    console.log(`  ${name.padEnd(20)}${cells.join('')}`);
  }
}
console.log(`${'handshake (respond)'.padEnd(22)}${envs.map((e) => col(e.handshake ? `${f2(e.handshake.median)} ms median` : '-', 24)).join('')}`);
console.log(`${'  mean'.padEnd(22)}${envs.map((e) => col(e.handshake ? `${f2(e.handshake.mean)} ms (${e.handshake.rounds})` : '-', 24)).join('')}`);
process.exit(0);
