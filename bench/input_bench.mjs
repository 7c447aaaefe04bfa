// Benchmark of remote input latency: from a key event in the session window to its arrival at the
// simulated computer, through the engine, the sealed channel, the WebSocket, the development relay and
// the agent's decryption. The real session window (engine, secure channel, window script) is opened by
// a stand-in console in Debian's Chromium, headed on a private virtual X display and launched directly,
// with no DevTools connection; the keys are real key presses of the X server's test extension
// (tessary-display-probe keys), so they reach the page as the technician's keys do. Figures:
//   - key event in the page → arrival at the agent: from the time stamp the browser put on the event to
//     the agent reading the input message (median and p95);
//   - its way there: until the page's listener runs, until the sealed message is handed to the socket,
//     until the agent reads it; and, for reference, the X server → the event (the browser's own part);
//   - idle (the agent sends one frame a second) and while frames stream at the highest rate the window
//     shows (the agent allows 240 a second, two in flight), at 1280×720 and 1920×1080, side by side as
//     ratios;
//   - while frames stream, with the window as built (the screen decoded in a worker, drawn on a canvas)
//     and with the former image that decoded each frame on the page's thread (bench/presenters.mjs);
//   - while files go to the remote computer one after another: with its screen moving (30 frames a
//     second) and nearly still;
//   - under each condition of bench_common's CONDITIONS (quiet, loaded beside stress-ng, GPU paths on
//     the CPU; BENCH_CONDITIONS chooses).
// Usage: node bench/input_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: a short run)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessKey, build, chosenConditions, col, f1, f2, findChromium, launchChromium, loadAverage, median, p95, pageServer,
  relayWithTechnician, requireBuilt, scratchFolder, smoke, startAgents, startCpuLoad, status, virtualDisplay,
} from './bench_common.mjs';
import { presenters, servePresenter } from './presenters.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const KEYS = smoke ? 20 : 300;
const INTERVAL_MS = 25;
const web = path.join(build, 'web');
const bin = {
  relay: path.join(build, 'peers', 'tessary-devrelay'),
  agent: path.join(build, 'peers', 'tessary-agent-sim'),
  probe: path.join(build, 'peers', 'tessary-display-probe'),
};
// What the programs printed, for their errors: standard error up to 1 MiB, not their lines.
const OUTPUT = { limit: 1 << 20, withLines: false };
const PASSWORD = '24681357';
const UPLOAD = (smoke ? 8 : 32) << 20;
const SHAPES = [
  { name: 'idle', fps: 1, width: 1920, height: 1080, paths: ['canvas'] },
  { name: 'frames streaming', fps: 240, width: 1280, height: 720, paths: ['image', 'canvas'] },
  { name: 'frames streaming', fps: 240, width: 1920, height: 1080, paths: ['image', 'canvas'] },
  // Files of 32 MiB, one after another, while the keys are typed: the screen moving as while someone
  // works there, and nearly still (the transfer's own share).
  { name: 'upload, screen moving', fps: 30, width: 1280, height: 720, upload: UPLOAD, paths: ['canvas'] },
  { name: 'upload, screen still', fps: 2, width: 1280, height: 720, upload: UPLOAD, paths: ['canvas'] },
];
const conditions = chosenConditions(smoke ? ['quiet'] : undefined);
// One computer per case, so that every case is a session of its own.
const CASES = conditions.flatMap((condition) => SHAPES.flatMap((shape) => shape.paths.map((p) => ({ ...shape, path: p, condition }))));

requireBuilt('input_bench', [bin.relay, bin.agent, bin.probe, path.join(web, 'session.html')]);

const work = scratchFolder('tessary-input-bench-');

// ---- relay, technician, agents ----

const key = accessKey();
const { relayUrl, agentKey, token } = await relayWithTechnician(work, OUTPUT);

const ids = CASES.map((_, i) => String(556000000000 + i * 1111 + (process.pid % 1000)));
status('starting the agents…');
const agents = await startAgents(work, {
  relay: relayUrl, accessKey: key, org: agentKey,
  agents: CASES.map((c, i) => ({ id: ids[i], password: PASSWORD, name: c.name, width: c.width, height: c.height, fps: c.fps, inflight: 2 })),
}, OUTPUT);
const control = Number(agents.m[1]);
await Promise.all(ids.map((id) => agents.line(new RegExp(`^AGENT ${id} online`))));

// When the agent read each keydown of the benchmark's key (µs of the monotonic clock).
async function arrivals(id) {
  const res = await fetch(`http://127.0.0.1:${control}/events?agent=${id}`);
  return (await res.json()).events
    .filter((e) => e.event === 'input' && e.message.action === 'keydown' && e.message.key === 'Pause')
    .map((e) => e.us);
}

// ---- the display ----

// Types the key at a place of the display; resolves with the clocks and the moment of each press.
function typeKeys(env, at) {
  return new Promise((resolve, reject) => {
    const args = ['keys', '--at', `${at.x},${at.y}`, '--key', 'Pause', '--count', String(KEYS), '--interval-ms', String(INTERVAL_MS)];
    const child = spawn(bin.probe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => {
      if (code !== 0) { reject(new Error(`display probe: ${code} ${err}`)); return; }
      let clock = null;
      const sent = [];
      for (const line of out.split('\n')) {
        const c = /^CLOCK (\d+) (\d+)$/.exec(line);
        if (c) clock = { mono: Number(c[1]), real: Number(c[2]) };
        const k = /^K (\d+)$/.exec(line);
        if (k) sent.push(Number(k[1]));
      }
      resolve({ clock, sent });
    });
  });
}

// ---- the pages ----

const probeScript = fs.readFileSync(path.join(here, 'input_bench_probe.js'));
const PATHS = presenters(web, '/bench-probe.js');

// The stand-in console: opens the session window, hands it the configuration once and runs the probe.
const opener = `'use strict';
const q = new URLSearchParams(location.search);
const cfg = { relay: ${JSON.stringify(relayUrl)}, accessKey: ${JSON.stringify(key)}, token: ${JSON.stringify(token)}, id: q.get('id'), code: ${JSON.stringify(PASSWORD)} };
const upload = Number(q.get('upload')) || 0;
let handed = false;
function takeSession() { if (handed) return null; handed = true; return cfg; }
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const type = (at) => fetch('/type', { method: 'POST', body: JSON.stringify(at) }).then((r) => r.text());
(async () => {
  const win = window.open('/session.html#k=bench&s=bench&id=' + cfg.id, 'sessao-' + cfg.id, 'popup,width=1280,height=820');
  while (!(win.runInputProbe && win.document.readyState !== 'loading')) await new Promise((r) => setTimeout(r, 20));
  // Without a window manager the new window takes the browser's first window size, not the one asked for.
  win.resizeTo(1280, 820);
  const figures = await win.runInputProbe({ type, upload });
  await report({ ok: true, ua: navigator.userAgent, ...figures });
})().catch((e) => report({ ok: false, error: String(e && e.stack || e) }));
`;

let onType = null;
const pages = {
  '/bench.html': ['text/html', '<!doctype html><meta charset="utf-8"><title>bench</title><script src="/bench-opener.js"></script>'],
  '/bench-opener.js': ['text/javascript', opener],
  '/bench-probe.js': ['text/javascript', probeScript],
};
const server = await pageServer({
  web,
  bodyLimit: 1 << 20,
  posts: {
    '/type': async (body, res) => {
      const at = JSON.parse(body);
      if (onType) onType.result = await onType(at).catch((e) => ({ error: String(e.message || e) }));
      res.end('done');
    },
  },
  pages,
});
const { origin } = server;

async function measure(c, id, displayEnv) {
  const chromium = findChromium();
  if (!chromium) return { skipped: 'Chromium is not installed (Debian package chromium)' };
  servePresenter(pages, PATHS[c.path]);
  const load = c.condition.load ? startCpuLoad() : null;
  if (c.condition.load && !load) return { skipped: 'stress-ng is not installed (Debian package stress-ng)' };
  const profile = fs.mkdtempSync(path.join(work, 'chromium-'));
  const browser = launchChromium(chromium, {
    gpu: c.condition.gpu,
    // A permission prompt (the session window reads the clipboard) would take the keyboard: refused unasked.
    flags: ['--disable-popup-blocking', '--disable-features=Translate', '--deny-permission-prompts', '--window-position=0,0', '--window-size=600,400',
      `--user-data-dir=${profile}`],
    url: `${origin}/bench.html?id=${id}&upload=${c.upload || 0}`,
    env: { ...process.env, ...displayEnv },
    stderrLimit: 1 << 16,
  });
  onType = (at) => typeKeys(displayEnv, at);
  const report = server.report();
  const { exited } = browser;
  const timeout = new Promise((r) => setTimeout(() => r(null), (KEYS * INTERVAL_MS * 1.5 + 60000)));
  const r = await Promise.race([report, exited, timeout]);
  const loadAvg = loadAverage();
  const typed = onType.result;
  onType = null;
  browser.kill();
  await exited;
  if (load) await load.stop();
  if (!r) return { skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { skipped: `the page failed: ${r.error}` };
  if (!typed || typed.error) return { skipped: `the keys were not typed: ${typed ? typed.error : 'no result'}` };

  // The n-th key seen by the page is the n-th the agent read: input keeps its order end to end.
  const arrived = await arrivals(id);
  const { clock, sent } = typed;
  if (r.pressed.length !== sent.length || arrived.length !== sent.length) {
    return { skipped: `${sent.length} keys typed, ${r.pressed.length} seen by the page (focus: ${r.focus || 'none'}), ${arrived.length} read by the agent` };
  }
  const wallToMono = (ms) => ms * 1000 - (clock.real - clock.mono);
  const pageToAgent = arrived.map((us, i) => (us - wallToMono(r.pressed[i])) / 1000);
  const xToPage = r.pressed.map((ms, i) => (wallToMono(ms) - sent[i]) / 1000);
  const toHandler = r.handled.map((ms, i) => ms - r.pressed[i]);
  const toSocket = r.written.length === sent.length ? r.written.map((ms, i) => ms - r.handled[i]) : [];
  const socketToAgent = r.written.length === sent.length ? arrived.map((us, i) => (us - wallToMono(r.written[i])) / 1000) : [];
  return { ua: r.ua, loaded: r.loadedPerSecond, uploadMiBs: r.uploadMiBs, pageToAgent, xToPage, toHandler, toSocket, socketToAgent, loadAvg };
}

const displayEnv = await virtualDisplay(work, OUTPUT);
const results = [];
for (let i = 0; i < CASES.length; i++) {
  status(`measuring ${CASES[i].condition.key}, ${CASES[i].name}, ${CASES[i].path} (${i + 1}/${CASES.length})…`);
  results.push([CASES[i], await measure(CASES[i], ids[i], displayEnv)]);
}
status('');
server.close();

const version = results.map(([, r]) => r.ua && /Chrome\/([\d.]+)/.exec(r.ua)).find(Boolean);
console.log(`Remote input latency in Chromium ${version ? version[1] : ''} (headed on a virtual X display, no DevTools, a 1280×820 window): ` +
  `${KEYS} presses of a key, ${INTERVAL_MS}–${Math.round(INTERVAL_MS * 1.25)} ms apart, typed through the X server`);
console.log('event → agent = the time stamp of the key event in the page → the simulated computer reads the input message,');
console.log('  and its way there: → the page\'s listener runs → the sealed message is handed to the socket → the agent reads it;');
console.log('  X → event = the X server was given the key → the event\'s time stamp (the browser\'s own part, for reference; the');
console.log('  page\'s clock and the system\'s agree to about half a millisecond, so it can read a little below 0);');
console.log('  frames/s = frames the window drew meanwhile (image loads, canvas draws); path = the presenter of the remote screen;');
console.log(`  load = the machine's load average over the last minute at the end of the case (${os.cpus().length} cores)`);
// The goals: under 10 ms on loopback, and under 15 ms while a file goes to the remote computer.
const goalOf = (c) => (c.upload ? 15 : 10);
const label = (c) => `${c.name} ${c.width}×${c.height}`;
const verdicts = [];
for (const condition of conditions) {
  const mine = results.filter(([c]) => c.condition === condition);
  console.log(`\n${condition.name}`);
  console.log(`${'case'.padEnd(32)}${'path'.padEnd(8)}${col('frames/s', 9)}${col('event → agent med / p95', 26)}${col('X → event', 18)}` +
    `${col('→ listener', 18)}${col('→ socket', 18)}${col('→ agent', 18)}${col('load', 6)}`);
  for (const [c, r] of mine) {
    const name = label(c).padEnd(32) + c.path.padEnd(8);
    if (r.skipped) { console.log(`${name}skipped: ${r.skipped}`); continue; }
    const pair = (xs) => `${f2(median(xs))} / ${f2(p95(xs))}`;
    console.log(`${name}${col(f1(r.loaded), 9)}${col(`${pair(r.pageToAgent)} ms`, 26)}${col(pair(r.xToPage), 18)}` +
      `${col(pair(r.toHandler), 18)}${col(pair(r.toSocket), 18)}${col(pair(r.socketToAgent), 18)}${col(f1(r.loadAvg), 6)}`);
  }
  const idle = mine.find(([c, r]) => c.fps === 1 && !r.skipped);
  for (const [c, r] of mine) {
    if (r.skipped || c.fps === 1) continue;
    const image = mine.find(([o, or]) => o.path === 'image' && o.width === c.width && o.fps === c.fps && !or.skipped);
    const ratios = [];
    if (idle) ratios.push(`÷ p95 idle ${f2(p95(r.pageToAgent) / p95(idle[1].pageToAgent))}`);
    if (image && c.path !== 'image') ratios.push(`÷ p95 image ${f2(p95(r.pageToAgent) / p95(image[1].pageToAgent))}`);
    if (ratios.length) console.log(`  p95 ${label(c)}, ${c.path}: ${ratios.join(', ')}`);
  }
  for (const [c, r] of mine) {
    if (r.skipped || c.path !== 'canvas') continue;
    const worst = p95(r.pageToAgent);
    const where = median(r.toHandler) > median(r.socketToAgent) ? 'most of it before the page\'s listener runs' : 'most of it after the socket';
    verdicts.push(`  ${condition.key.padEnd(7)} ${label(c).padEnd(32)}${worst < goalOf(c) ? 'at the goal' : `p95 ${f2(worst)} ms, ${where}`}`);
  }
  for (const [c, r] of mine) {
    if (!r.skipped && c.upload) console.log(`  ${label(c)}: files of ${c.upload >> 20} MiB went at ${f1(r.uploadMiBs)} MiB/s while the keys were typed`);
  }
}
console.log('\nthe window as built against the goal (p95 event → agent under 10 ms on loopback, under 15 ms during an upload):');
for (const v of verdicts) console.log(v);
process.exit(0);
