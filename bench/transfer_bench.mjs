// Benchmark of files through a session: a 64 MiB upload and download between the real session window
// (engine, secure channel, window script) in Debian's Chromium and a simulated computer, through the
// development relay on loopback, beside a raw WebSocket transfer of the same bytes through the same relay
// in the same run (the ceiling: no key exchange, no sealing, a window far wider than loopback needs, to a
// bare peer in this process that registers as an agent). While the upload runs, small sealed messages go
// every 5 ms and the time each takes to reach the simulated computer is its input latency: key events on
// the keyboard sink when the engine sends them, else clipboard texts, which take the same way through
// the engine's sealed sends. Each is measured with the remote screen moving (30 frames a second, as
// while someone works there) and nearly still (2 frames a second), since the frames share the channel
// and the window's one thread with the file; with the screen still and the channel's helper thread
// left out (the page seals and opens everything itself: the ratio shows what the helper brings); and
// with the screen moving while every processor is kept busy (stress-ng --cpu N beside the run), and
// with it moving while Chromium's GPU paths run on the CPU (SwiftShader, a browser of its own). Chromium
// is launched directly, with no DevTools connection, and the pages report their own figures to this
// script.
// Usage: node bench/transfer_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: a short run)
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessKey, build, CONDITIONS, f1, f2, findChromium, launchChromium, median, pageServer, quantile, relayWithTechnician, requireBuilt,
  scratchFolder, smoke, startAgents, startCpuLoad, status,
} from './bench_common.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const here = path.dirname(fileURLToPath(import.meta.url));
const MiB = 1048576;
const SIZE = (smoke ? 8 : 64) * MiB;
const ROUNDS = smoke ? 1 : 3;
const web = path.join(build, 'web');
const bin = { relay: path.join(build, 'peers', 'tessary-devrelay'), agent: path.join(build, 'peers', 'tessary-agent-sim') };
const PASSWORD = '86420135';

requireBuilt('transfer_bench', [bin.relay, bin.agent, path.join(web, 'session.html')]);

const work = scratchFolder('tessary-transfer-bench-');

const key = accessKey();

// ---- relay, technician, simulated computer, raw peer ----

const { relayUrl, agentKey, token } = await relayWithTechnician(work);

// A simulated computer for each case: its screen moving at 30 frames a second or nearly still; the
// session window as it is or with the channel's helper thread left out; the machine as it is or with
// every processor busy; Chromium's GPU paths as they are here or run on the CPU (its own browser).
const GPU = CONDITIONS.find((c) => c.key === 'gpu').gpu;
const SCREENS = [
  { label: 'screen moving (30 fps)', fps: 30 },
  { label: 'screen still (2 fps)', fps: 2 },
  { label: 'still, no helper thread', fps: 2, page: '/session-page-only.html' },
  { label: 'moving, machine loaded', fps: 30, load: true },
  { label: 'moving, GPU paths on CPU', fps: 30, gpu: true },
].map((sc, i) => ({ page: '/session.html', ...sc, id: String(556000000000 + i * 1000000 + (process.pid % 100000)) }));
const rawId = String(557000000000 + (process.pid % 100000));
status('starting the simulated computers…');
const agents = await startAgents(work, {
  relay: relayUrl, accessKey: key, org: agentKey,
  agents: SCREENS.map((sc) => ({ id: sc.id, password: PASSWORD, name: 'Bench', width: 1280, height: 720, fps: sc.fps })),
});
const control = `http://127.0.0.1:${agents.m[1]}`;
for (const sc of SCREENS) await agents.line(new RegExp(`^AGENT ${sc.id} online`));
async function agentControl(p, body) {
  const res = await fetch(control + p, body === undefined ? {} : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const json = await res.json();
  if (!res.ok) throw new Error(`agent ${p}: ${res.status} ${json.error}`);
  return json;
}
// The same bytes on both computers (a made file depends on its size alone), and for the raw peer.
for (const sc of SCREENS) sc.download = await agentControl(`/agents/${sc.id}/file`, { path: 'Downloads/bench.bin', size: SIZE });
const download = SCREENS[0].download;

// The bare peer: an agent connection that counts what arrives and sends the same file's bytes back.
const OP = { data: 1, startDownload: 2, ack: 3, uploadDone: 0x11, downloadData: 0x12 };
const ACK_EVERY = 4 * MiB;
const WINDOW = 16 * MiB;
const rawPeer = await new Promise((resolve, reject) => {
  const ws = new WebSocket(relayUrl + '/agent');
  ws.on('open', () => ws.send(JSON.stringify({
    type: 'hello', accessKey: key, org: agentKey, id: rawId, deviceKey: crypto.randomBytes(16).toString('hex'),
    name: 'Raw', version: 'bench', installed: true,
  })));
  ws.on('error', reject);
  let got = 0;
  let ackedUp = 0;
  let sending = null;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const m = JSON.parse(String(data));
      if (m.type === 'registered') resolve(ws);
      if (m.type === 'error') reject(new Error(m.error));
      if (m.type === 'viewer_left') ws.send(JSON.stringify({ type: 'idle' }));
      return;
    }
    const op = data[0];
    if (op === OP.data) {
      got += data.length - 1;
      while (got - ackedUp >= ACK_EVERY) { ackedUp += ACK_EVERY; ws.send(Buffer.from([OP.ack])); }
      if (got >= SIZE) { got = 0; ackedUp = 0; ws.send(Buffer.from([OP.uploadDone])); }
    } else if (op === OP.startDownload) {
      sending = { file: fs.openSync(download.path, 'r'), sent: 0, acked: 0 };
      pump();
    } else if (op === OP.ack && sending) {
      sending.acked += ACK_EVERY;
      pump();
    }
  });
  function pump() {
    const s = sending;
    while (s.sent < SIZE && s.sent - s.acked < WINDOW) {
      const n = Math.min(262144, SIZE - s.sent);
      const msg = Buffer.alloc(1 + n);
      msg[0] = OP.downloadData;
      fs.readSync(s.file, msg, 1, n, s.sent);
      s.sent += n;
      ws.send(msg);
    }
    if (s.sent >= SIZE) { fs.closeSync(s.file); sending = null; }
  }
});

// ---- pages ----

const pageScript = fs.readFileSync(path.join(here, 'transfer_bench_page.js'));
const sessionPage = fs.readFileSync(path.join(web, 'session.html'), 'utf8')
  .replace('<script src="/session/window.js"></script>', '<script src="/session/window.js"></script>\n<script src="/bench-page.js"></script>\n<script>transferBenchWatch();</script>');
if (!sessionPage.includes('/bench-page.js')) throw new Error('session.html no longer loads /session/window.js; the bench script has no place');
// The same window without workers: the channel then seals and opens everything on the page's thread.
const pageOnly = sessionPage.replace('<script src="/session/secure.js"></script>', '<script src="/bench-no-workers.js"></script>\n<script src="/session/secure.js"></script>');
if (!pageOnly.includes('/bench-no-workers.js')) throw new Error('session.html no longer loads /session/secure.js');

const config = { relay: relayUrl, accessKey: key, token, code: PASSWORD };
// One browser for the cases with Chromium's GPU paths as they are, one for those with them on the CPU.
const BROWSERS = [
  { name: 'plain', gpu: null, screens: SCREENS.filter((sc) => !sc.gpu) },
  { name: 'gpu', gpu: GPU, screens: SCREENS.filter((sc) => sc.gpu) },
].filter((b) => b.screens.length > 0);

const opener = (screens) => `'use strict';
const cfg = ${JSON.stringify(config)};
let handing = null;
function takeSession() { const c = handing; handing = null; return c; }
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const ask = (what, body) => fetch('/' + what, { method: 'POST', body: JSON.stringify(body || {}) }).then((r) => r.json());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const size = ${SIZE};
  const file = randomFile(size, 'bench-upload.bin');
  const uploadSha = await sha256(file);
  const raw = await rawSession({ relay: cfg.relay, accessKey: cfg.accessKey, token: cfg.token, id: ${JSON.stringify(rawId)} });
  // The cases take turns, round after round, each in a session window of its own opened for its round,
  // so that the machine's slower moments fall on all of them alike.
  const targets = ${JSON.stringify(screens.map((sc) => ({ id: sc.id, downloadPath: sc.download.path, page: sc.page, load: !!sc.load })))};
  const screens = targets.map((target) => ({ id: target.id, useKeys: true, rounds: [] }));
  for (let i = 0; i < ${ROUNDS}; i++) {
    for (const [k, target] of targets.entries()) {
      if (target.load) await ask('load', { on: true });
      handing = { ...cfg, id: target.id };
      const win = window.open(target.page + '#k=bench&s=bench&id=' + target.id, 'sessao-' + target.id, 'popup,width=1280,height=820');
      const live = () => win.runTransferEngine && win.document.getElementById('screen') && win.document.getElementById('screen').classList.contains('visible');
      while (!live()) await sleep(20);
      // Do key events on the keyboard sink reach the computer, or only the clipboard's sealed texts?
      const kbd = win.document.getElementById('kbd');
      kbd.dispatchEvent(new KeyboardEvent('keydown', { code: 'ShiftLeft', key: 'Shift', bubbles: true }));
      kbd.dispatchEvent(new KeyboardEvent('keyup', { code: 'ShiftLeft', key: 'Shift', bubbles: true }));
      const { keys: useKeys } = await ask('keys', { id: target.id });
      // Each transfer starts once the pages are quiet again after the last one.
      const e = await win.runTransferEngine({ file, downloadPath: target.downloadPath, useKeys, idleMarkers: ${smoke ? 20 : 100} });
      await sleep(1000);
      const r = await runTransferRaw(raw, file, size);
      win.nimbStop();
      win.close();
      if (target.load) await ask('load', { on: false });
      // What the computer recorded in this round, taken before later rounds push it out of its memory.
      await ask('collect', { id: target.id });
      screens[k].useKeys = screens[k].useKeys && useKeys;
      screens[k].rounds.push({ raw: r, engine: e, useKeys });
      await sleep(1000);
    }
  }
  await report({ ok: true, ua: navigator.userAgent, uploadSha, screens });
})().catch((e) => report({ ok: false, error: String(e && e.stack || e) }));
`;

// What each computer recorded, round by round, and the load beside the loaded case.
const recorded = new Map(SCREENS.map((sc) => [sc.id, { next: 0, rounds: [] }]));
let load = null;
let loadAvailable = true;
const server = await pageServer({
  web,
  bodyLimit: 64 << 20,
  posts: {
    '/collect': async (body, res) => {
      const { id } = JSON.parse(body);
      const r = recorded.get(id);
      const { next, events } = await agentControl(`/events?agent=${id}&since=${r.next}`);
      r.rounds.push(events);
      r.next = next;
      res.end('{}');
    },
    '/load': async (body, res) => {
      const { on } = JSON.parse(body);
      if (on && !load) {
        load = startCpuLoad();
        loadAvailable = !!load;
      } else if (!on && load) {
        load.stop();
        load = null;
      }
      res.end('{}');
    },
    '/keys': async (body, res) => {
      const { id } = JSON.parse(body);
      // The calibration's key events, if the engine sends them, reach the computer within moments.
      let keys = false;
      for (let i = 0; i < 50 && !keys; i++) {
        const { events } = await agentControl(`/events?agent=${id}`);
        keys = events.some((e) => e.event === 'input' && e.message && e.message.key === 'ShiftLeft');
        if (!keys) await new Promise((r) => setTimeout(r, 20));
      }
      res.end(JSON.stringify({ keys }));
    },
  },
  pages: {
    ...Object.fromEntries(BROWSERS.flatMap((b) => [
      [`/bench-${b.name}.html`, ['text/html', `<!doctype html><meta charset="utf-8"><title>bench</title><script src="/bench-page.js"></script><script src="/bench-opener-${b.name}.js"></script>`]],
      [`/bench-opener-${b.name}.js`, ['text/javascript', opener(b.screens)]],
    ])),
    '/bench-page.js': ['text/javascript', pageScript],
    '/session.html': ['text/html', sessionPage],
    '/session-page-only.html': ['text/html', pageOnly],
    '/bench-no-workers.js': ['text/javascript', 'window.Worker = undefined;'],
  },
});
const { origin } = server;

async function run(b) {
  const chromium = findChromium();
  if (!chromium) return { skipped: 'Chromium is not installed (Debian package chromium)' };
  const profile = path.join(work, `chromium-${b.name}`);
  const downloads = path.join(work, `downloads-${b.name}`);
  fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
  fs.mkdirSync(downloads);
  // Saved without asking, into a folder of this run, however many in a row.
  fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify({
    download: { default_directory: downloads, prompt_for_download: false, directory_upgrade: true },
    profile: { default_content_setting_values: { automatic_downloads: 1 } },
  }));
  const browser = launchChromium(chromium, {
    headless: '--headless',
    gpu: b.gpu,
    flags: ['--disable-popup-blocking', '--disable-features=Translate', '--deny-permission-prompts', `--user-data-dir=${profile}`],
    url: `${origin}/bench-${b.name}.html`,
    env: { ...process.env, HOME: work },
  });
  const report = server.report();
  const { exited } = browser;
  const timeout = new Promise((r) => setTimeout(() => r(null), (b.screens.length * ROUNDS * 90 + 60) * 1000));
  const r = await Promise.race([report, exited, timeout]);
  // The downloads the window saved, once Chromium has finished writing them.
  const saved = [];
  if (r && r.ok) {
    const end = Date.now() + 30000;
    for (;;) {
      const names = fs.readdirSync(downloads).filter((n) => !n.endsWith('.crdownload'));
      const partial = fs.readdirSync(downloads).some((n) => n.endsWith('.crdownload'));
      if ((names.length >= b.screens.length * ROUNDS && !partial) || Date.now() > end) {
        for (const n of names) saved.push(crypto.createHash('sha256').update(fs.readFileSync(path.join(downloads, n))).digest('hex'));
        break;
      }
      await new Promise((res) => setTimeout(res, 100));
    }
  }
  browser.kill();
  await exited;
  if (load) load.stop();
  if (!r) return { skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { skipped: `the page failed: ${r.error}` };
  return { ...r, saved };
}

// The browsers one after the other; their cases' figures side by side.
const result = { screens: [], saved: [] };
for (const [i, b] of BROWSERS.entries()) {
  status(`measuring${BROWSERS.length > 1 ? ` (browser ${i + 1} of ${BROWSERS.length}: ${b.name})` : ''}…`);
  const r = await run(b);
  if (r.skipped) {
    status('');
    console.log(`skipped: ${r.skipped}`);
    process.exit(0);
  }
  result.ua = result.ua || r.ua;
  // Each browser makes its own file to upload.
  result.screens.push(...r.screens.map((screen) => ({ ...screen, uploadSha: r.uploadSha })));
  result.saved.push(...r.saved);
}
status('');
server.close();

const rate = (ms) => (SIZE / MiB) / (ms / 1000);
const ratio = (s, r) => median(s.map((x, i) => x / r[i]));

// Each screen's figures: throughput both ways beside the raw ones of the same rounds, and the time each
// small sealed message took from the window to the computer.
const figures = [];
for (const screen of result.screens) {
  const rounds = recorded.get(screen.id).rounds;
  const idle = [];
  const busy = [];
  for (const [n, r] of screen.rounds.entries()) {
    const arrivals = new Map();
    const keyArrivals = [];
    for (const e of rounds[n]) {
      if (e.event === 'input' && e.message && e.message.action === 'keydown') keyArrivals.push(e.wallUs / 1000);
      if (e.event === 'clipboard' && typeof e.text === 'string' && e.text.startsWith('marca ')) arrivals.set(e.text, e.wallUs / 1000);
    }
    // Key events carry no mark of their own: they arrive in the order sent, after the calibration's one.
    let keyIndex = 1;
    const latencies = (sent) => sent.map((m) => {
      const at = r.useKeys ? keyArrivals[keyIndex++] : arrivals.get(m.text);
      return at === undefined ? NaN : at - m.at;
    }).filter(Number.isFinite);
    idle.push(...latencies(r.engine.idle));
    busy.push(...latencies(r.engine.busy));
  }
  const stored = rounds.flat().filter((e) => e.event === 'file_done');
  figures.push({
    label: SCREENS.find((sc) => sc.id === screen.id).label,
    useKeys: screen.useKeys,
    up: screen.rounds.map((r) => rate(r.engine.uploadMs)),
    down: screen.rounds.map((r) => rate(r.engine.downloadMs)),
    rawUp: screen.rounds.map((r) => rate(r.raw.uploadMs)),
    rawDown: screen.rounds.map((r) => rate(r.raw.downloadMs)),
    idle, busy,
    uploadsWhole: screen.rounds.every((r) => r.engine.uploadOk) && stored.length === ROUNDS &&
      stored.every((e) => e.sha256 === screen.uploadSha && e.size === SIZE),
    downloadsOk: screen.rounds.every((r) => r.engine.downloadOk),
  });
}
const downloadsWhole = figures.every((f) => f.downloadsOk) && result.saved.length === SCREENS.length * ROUNDS &&
  result.saved.every((h) => h === download.sha256);
const version = /Chrome\/([\d.]+)/.exec(result.ua);
const useKeys = figures.every((f) => f.useKeys);
const via = useKeys ? 'key events on the keyboard sink' : 'clipboard texts (the engine sends no key events yet), through the same sealed sends';

console.log(`Files through a session in Chromium ${version ? version[1] : ''} (launched directly, no DevTools), ${SIZE / MiB} MiB each way, ${ROUNDS} round(s) per case, through the development relay on loopback`);
console.log('session = the session window\'s engine with the simulated computer (sealed pieces of 256 KiB, windows sized to the link both ways);');
console.log('raw = the same bytes through the same relay as bare WebSocket messages to a bare peer (the ceiling), in the same rounds;');
console.log('MiB/s, medians of the rounds; ratio = the median of each round\'s session / raw');
if (SCREENS.some((sc) => sc.load)) {
  console.log(loadAvailable ? `loaded = stress-ng --cpu ${os.availableParallelism()} beside the rounds of that case`
    : 'loaded: stress-ng is not installed (Debian package stress-ng), so that case ran on the machine as it was');
}
console.log(`${''.padEnd(40)}${'session'.padStart(9)}${'raw'.padStart(9)}${'ratio'.padStart(7)}   rounds (session / raw)`);
const line = (name, s, r) => console.log(`${name.padEnd(40)}${f1(median(s)).padStart(9)}${f1(median(r)).padStart(9)}${f2(ratio(s, r)).padStart(7)}   ` +
  s.map((x, i) => `${f1(x)}/${f1(r[i])}`).join('  '));
for (const f of figures) {
  line(`upload, ${f.label}`, f.up, f.rawUp);
  line(`download, ${f.label}`, f.down, f.rawDown);
}
console.log(`input latency, message sent → arrival at the simulated computer, by ${via}:`);
for (const f of figures) {
  console.log(`  ${f.label.padEnd(26)} idle: median ${f1(median(f.idle))} ms, p95 ${f1(quantile(f.idle, 0.95))} ms (${f.idle.length});` +
    `  during the upload: median ${f1(median(f.busy))} ms, p95 ${f1(quantile(f.busy, 0.95))} ms (${f.busy.length})`);
}
const uploadsWhole = figures.every((f) => f.uploadsWhole);
console.log(`what arrived: uploads ${uploadsWhole ? 'whole (SHA-256 as sent)' : 'NOT WHOLE'}, downloads ${downloadsWhole ? 'whole (SHA-256 as the computer\'s file)' : 'NOT WHOLE'}`);
console.log('against the goal (≥ 0.8 of the ceiling both ways; input p95 during an upload under 15 ms):');
for (const f of figures) {
  const goals = [
    [ratio(f.up, f.rawUp) >= 0.8, `upload ${f2(ratio(f.up, f.rawUp))}`],
    [ratio(f.down, f.rawDown) >= 0.8, `download ${f2(ratio(f.down, f.rawDown))}`],
    [quantile(f.busy, 0.95) < 15, `input p95 ${f1(quantile(f.busy, 0.95))} ms`],
  ];
  console.log(`  ${f.label.padEnd(26)} ` + goals.map(([ok, text]) => `${text} ${ok ? 'met' : 'missed'}`).join('; '));
}
// The helper thread's share: the still screen with it beside the still screen without it, same rounds' raw.
const still = figures.find((f) => f.label === 'screen still (2 fps)');
const pageOnlyFigures = figures.find((f) => f.label === 'still, no helper thread');
if (still && pageOnlyFigures) {
  console.log(`the channel's helper thread: upload ×${f2(ratio(still.up, still.rawUp) / ratio(pageOnlyFigures.up, pageOnlyFigures.rawUp))}, ` +
    `download ×${f2(ratio(still.down, still.rawDown) / ratio(pageOnlyFigures.down, pageOnlyFigures.rawDown))} ` +
    `(ratio to the ceiling with it ÷ without it), input p95 during the upload ${f1(quantile(still.busy, 0.95))} ms with it, ${f1(quantile(pageOnlyFigures.busy, 0.95))} ms without`);
}
process.exit(0);
