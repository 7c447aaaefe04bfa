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
//   - while files go to the remote computer one after another: with its screen moving (30 frames a
//     second), nearly still, and moving while every processor is kept busy (stress-ng --cpu N).
// Usage: node bench/input_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: a short run)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessKey, build, col, f1, f2, findChromium, launchChromium, median, p95, pageServer, relayWithTechnician, requireBuilt,
  scratchFolder, smoke, startAgents, startCpuLoad, status, virtualDisplay,
} from './bench_common.mjs';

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
const CASES = [
  { name: 'idle', fps: 1, width: 1920, height: 1080 },
  { name: 'frames streaming', fps: 240, width: 1280, height: 720 },
  { name: 'frames streaming', fps: 240, width: 1920, height: 1080 },
  // Files of 32 MiB, one after another, while the keys are typed: the screen moving as while someone
  // works there, nearly still (the transfer's own share), and moving while every processor is kept busy.
  { name: 'upload, screen moving', fps: 30, width: 1280, height: 720, upload: UPLOAD },
  { name: 'upload, screen still', fps: 2, width: 1280, height: 720, upload: UPLOAD },
  { name: 'upload, loaded', fps: 30, width: 1280, height: 720, upload: UPLOAD, load: true },
];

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
const sessionPage = fs.readFileSync(path.join(web, 'session.html'), 'utf8')
  .replace('<script src="/session/window.js"></script>', '<script src="/bench-probe.js"></script>\n<script src="/session/window.js"></script>');
if (!sessionPage.includes('/bench-probe.js')) throw new Error('session.html no longer loads /session/window.js; the probe has no place');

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
  const figures = await win.runInputProbe({ type, upload });
  await report({ ok: true, ua: navigator.userAgent, ...figures });
})().catch((e) => report({ ok: false, error: String(e && e.stack || e) }));
`;

let onType = null;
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
  pages: {
    '/bench.html': ['text/html', '<!doctype html><meta charset="utf-8"><title>bench</title><script src="/bench-opener.js"></script>'],
    '/bench-opener.js': ['text/javascript', opener],
    '/bench-probe.js': ['text/javascript', probeScript],
    '/session.html': ['text/html', sessionPage],
  },
});
const { origin } = server;

async function measure(id, c, displayEnv) {
  if (!c.load) return measureOnce(id, c, displayEnv);
  const load = startCpuLoad();
  if (!load) return { skipped: 'stress-ng is not installed (Debian package stress-ng)' };
  try {
    return await measureOnce(id, c, displayEnv);
  } finally {
    load.stop();
  }
}

async function measureOnce(id, c, displayEnv) {
  const chromium = findChromium();
  if (!chromium) return { skipped: 'Chromium is not installed (Debian package chromium)' };
  const profile = fs.mkdtempSync(path.join(work, 'chromium-'));
  const browser = launchChromium(chromium, {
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
  const typed = onType.result;
  onType = null;
  browser.kill();
  await exited;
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
  return { ua: r.ua, loaded: r.loadedPerSecond, uploadMiBs: r.uploadMiBs, pageToAgent, xToPage, toHandler, toSocket, socketToAgent };
}

const displayEnv = await virtualDisplay(work, OUTPUT);
const results = [];
for (let i = 0; i < CASES.length; i++) {
  status(`measuring ${CASES[i].name}…`);
  results.push([CASES[i], await measure(ids[i], CASES[i], displayEnv)]);
}
status('');
server.close();

const version = results.map(([, r]) => r.ua && /Chrome\/([\d.]+)/.exec(r.ua)).find(Boolean);
console.log(`Remote input latency in Chromium ${version ? version[1] : ''} (headed on a virtual X display, no DevTools): ` +
  `${KEYS} presses of a key, ${INTERVAL_MS}–${Math.round(INTERVAL_MS * 1.25)} ms apart, typed through the X server`);
console.log('event → agent = the time stamp of the key event in the page → the simulated computer reads the input message,');
console.log('  and its way there: → the page\'s listener runs → the sealed message is handed to the socket → the agent reads it;');
console.log('  X → event = the X server was given the key → the event\'s time stamp (the browser\'s own part, for reference; the');
console.log('  page\'s clock and the system\'s agree to about half a millisecond, so it can read a little below 0)');
console.log(`${'case'.padEnd(31)}${col('frames/s', 9)}${col('event → agent med / p95', 26)}${col('X → event', 18)}` +
  `${col('→ listener', 18)}${col('→ socket', 18)}${col('→ agent', 18)}`);
const idle = results.find(([c, r]) => c.fps === 1 && !r.skipped);
for (const [c, r] of results) {
  const name = `${c.name} ${c.width}×${c.height}`.padEnd(31);
  if (r.skipped) { console.log(`${name}skipped: ${r.skipped}`); continue; }
  const pair = (xs) => `${f2(median(xs))} / ${f2(p95(xs))}`;
  console.log(`${name}${col(f1(r.loaded), 9)}${col(`${pair(r.pageToAgent)} ms`, 26)}${col(pair(r.xToPage), 18)}` +
    `${col(pair(r.toHandler), 18)}${col(pair(r.toSocket), 18)}${col(pair(r.socketToAgent), 18)}`);
}
for (const [c, r] of results) {
  if (!r.skipped && c.upload) console.log(`${c.name}: files of ${c.upload >> 20} MiB went at ${f1(r.uploadMiBs)} MiB/s while the keys were typed`);
}
if (idle) {
  for (const [c, r] of results) {
    if (r.skipped || c.fps === 1) continue;
    console.log(`p95 ${c.name} ${c.width}×${c.height} ÷ p95 idle: ${f2(p95(r.pageToAgent) / p95(idle[1].pageToAgent))}`);
  }
}
// The goals: under 10 ms on loopback, and under 15 ms while a file goes to the remote computer.
const goalOf = (c) => (c.upload ? 15 : 10);
console.log('against the goal (p95 event → agent under 10 ms on loopback, under 15 ms during an upload):');
for (const [c, r] of results) {
  if (r.skipped) continue;
  const worst = p95(r.pageToAgent);
  const where = median(r.toHandler) > median(r.socketToAgent) ? 'most of it before the page\'s listener runs' : 'most of it after the socket';
  console.log(`  ${`${c.name} ${c.width}×${c.height}`.padEnd(31)}${worst < goalOf(c) ? 'at the goal' : `p95 ${f2(worst)} ms, ${where}`}`);
}
process.exit(0);
