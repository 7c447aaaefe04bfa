// Benchmark of the live session as the technician sees it: the development relay and simulated agents
// (synthetic desktops of 1280×720, 1920×1080 and 3840×2160, at most 240 frames a second, N frames in
// flight, every frame carrying its number as a code of cells) and the real session window (engine,
// secure channel, window script), opened by a stand-in console in Debian's Chromium, headed on a private
// virtual X display and launched directly with no DevTools connection. The display's own pixels are
// read inside the screen image (tessary-display-probe), so a frame counts only once it is on the display:
//   - frames seen on the display per second, beside the window's refresh rate and the decode-only
//     ceiling (the same JPEGs decoded one after another in the same window, without network or crypto);
//   - glass-to-glass latency: from the moment the agent took the desktop that a frame shows to the
//     frame's first appearance on the display (median and p95);
//   - samples where the image area showed the page background, and torn samples (two frames at once);
//   - the time from nimbStart to the first loaded frame, with immediate approval.
// Usage: node bench/session_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: short runs;
//        BENCH_INFLIGHT=N: frames the agents keep in flight, 2 by default)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessKey, build, col, f1, findChromium, launchChromium, median, p95, pageServer, relayWithTechnician, requireBuilt,
  scratchFolder, smoke, startAgents, status, virtualDisplay,
} from './bench_common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = smoke ? 1 : 5;
const inflight = Number(process.env.BENCH_INFLIGHT || 2);
const web = path.join(build, 'web');
const bin = { relay: path.join(build, 'peers', 'tessary-devrelay'), agent: path.join(build, 'peers', 'tessary-agent-sim') };
const SIZES = [[1280, 720], [1920, 1080], [3840, 2160]];
const PASSWORD = '13572468';

requireBuilt('session_bench', [bin.relay, bin.agent, path.join(build, 'peers', 'tessary-display-probe'), path.join(web, 'session.html')]);

const work = scratchFolder('tessary-session-bench-');

// ---- relay, technician, agents ----

const key = accessKey();
const { relayUrl, agentKey, token } = await relayWithTechnician(work);

const ids = SIZES.map((_, i) => String(555000000000 + i * 1111 + (process.pid % 1000)));
status('starting the agents…');
const agents = await startAgents(work, {
  relay: relayUrl, accessKey: key, org: agentKey,
  agents: SIZES.map(([width, height], i) => ({ id: ids[i], password: PASSWORD, name: `${width}x${height}`, width, height, fps: 240, inflight, frameCode: true })),
});
const control = Number(agents.m[1]);
await Promise.all(ids.map((id) => agents.line(new RegExp(`^AGENT ${id} online`))));

// The frames an agent sent: the number each picture carries → when the desktop it shows was taken (µs of
// the monotonic clock, which the display probe reads too), and the times they went out (ms).
async function agentFrames(id) {
  const res = await fetch(`http://127.0.0.1:${control}/events?agent=${id}`);
  const frames = (await res.json()).events.filter((e) => e.event === 'frame' && e.code !== undefined);
  return { taken: new Map(frames.map((e) => [e.code, e.takenUs])), sentAt: frames.map((e) => e.t), ages: frames.map((e) => e.ageMs) };
}

// ---- the display ----

const displayProbe = path.join(build, 'peers', 'tessary-display-probe');
// Watches the screen image for `ms` milliseconds; the probe's change lines and its summary.
function watchDisplay(env, where, ms) {
  return new Promise((resolve, reject) => {
    const args = ['watch', '--image', [where.x, where.y, where.width, where.height].join(','),
      '--picture', `${where.pictureWidth},${where.pictureHeight}`, '--ms', String(ms)];
    const child = spawn(displayProbe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => {
      if (code !== 0) { reject(new Error(`display probe: ${code} ${err}`)); return; }
      const changes = [];
      let summary = null;
      let clock = null;
      for (const line of out.split('\n')) {
        const c = /^CLOCK (\d+) (\d+)$/.exec(line);
        if (c) clock = { mono: Number(c[1]), real: Number(c[2]) };
        const f = /^F (\d+) (-?\d+) (-?\d+) ([01])$/.exec(line);
        if (f) changes.push({ us: Number(f[1]), top: Number(f[2]), bottom: Number(f[3]), blank: f[4] === '1' });
        const e = /^END samples=(\d+) frames=(\d+) blank=(\d+) unreadable=(\d+) torn=(\d+)$/.exec(line);
        if (e) summary = { samples: Number(e[1]), frames: Number(e[2]), blank: Number(e[3]), unreadable: Number(e[4]), torn: Number(e[5]) };
      }
      if (!summary) reject(new Error(`display probe printed no summary: ${err}`));
      else resolve({ changes, clock, ...summary });
    });
  });
}

// ---- the pages ----

const probeScript = fs.readFileSync(path.join(here, 'session_bench_probe.js'));
const sessionPage = fs.readFileSync(path.join(web, 'session.html'), 'utf8')
  .replace('<script src="/session/window.js"></script>', '<script src="/bench-probe.js"></script>\n<script src="/session/window.js"></script>');
if (!sessionPage.includes('/bench-probe.js')) throw new Error('session.html no longer loads /session/window.js; the probe has no place');

// The stand-in console: opens the session window, hands it the configuration once, runs the probe, and
// asks the benchmark to watch the display while the window counts its own animation frames.
const opener = `'use strict';
const q = new URLSearchParams(location.search);
const cfg = { relay: ${JSON.stringify(relayUrl)}, accessKey: ${JSON.stringify(key)}, token: ${JSON.stringify(token)}, id: q.get('id'), code: ${JSON.stringify(PASSWORD)} };
let handed = false;
function takeSession() { if (handed) return null; handed = true; return cfg; }
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const watch = (where, phase) => fetch('/watch', { method: 'POST', body: JSON.stringify({ where, phase }) }).then((r) => r.text());
(async () => {
  const win = window.open('/session.html#k=bench&s=bench&id=' + cfg.id, 'sessao-' + cfg.id, 'popup,width=1280,height=820');
  while (!(win.runSessionProbe && win.document.readyState !== 'loading')) await new Promise((r) => setTimeout(r, 20));
  const figures = await win.runSessionProbe({ watch });
  await report({ ok: true, ua: navigator.userAgent, ...figures });
})().catch((e) => report({ ok: false, error: String(e && e.stack || e) }));
`;

let onWatch = null;
const server = await pageServer({
  web,
  bodyLimit: 1 << 20,
  posts: {
    '/watch': async (body, res) => {
      const { where, phase } = JSON.parse(body);
      const result = onWatch ? await onWatch(where).catch((e) => ({ error: String(e.message || e) })) : { error: 'not watching' };
      if (onWatch) onWatch.results[phase] = result;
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

async function measure(id, displayEnv) {
  const chromium = findChromium();
  if (!chromium) return { skipped: 'Chromium is not installed (Debian package chromium)' };
  const profile = fs.mkdtempSync(path.join(work, 'chromium-'));
  const browser = launchChromium(chromium, {
    flags: ['--disable-popup-blocking', '--disable-features=Translate', '--window-position=0,0', '--window-size=600,400',
      // The session window reads the clipboard; a permission prompt would cover the picture watched.
      '--deny-permission-prompts',
      `--user-data-dir=${profile}`],
    url: `${origin}/bench.html?id=${id}&seconds=${seconds}`,
    env: { ...process.env, ...displayEnv },
  });
  onWatch = (where) => watchDisplay(displayEnv, where, seconds * 1000);
  onWatch.results = {};
  const report = server.report();
  const { exited } = browser;
  const timeout = new Promise((r) => setTimeout(() => r(null), (seconds * 2 + 40) * 1000));
  const r = await Promise.race([report, exited, timeout]);
  const { live: watch, ceiling: ceilingWatch } = onWatch.results;
  onWatch = null;
  browser.kill();
  await exited;
  if (!r) return { skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { skipped: `the page failed: ${r.error}` };
  for (const w of [watch, ceilingWatch]) if (!w || w.error) return { skipped: `the display was not watched: ${w ? w.error : 'no result'}` };

  // Each frame's first appearance on the display, with both code rows agreeing.
  const firstSeen = new Map();
  for (const c of watch.changes) if (c.top >= 0 && c.top === c.bottom && !firstSeen.has(c.top)) firstSeen.set(c.top, c.us);
  const { taken, sentAt, ages } = await agentFrames(id);
  const glass = [...firstSeen].filter(([code]) => taken.has(code)).map(([code, us]) => (us - taken.get(code)) / 1000);
  const span = (watch.changes.at(-1).us - watch.changes[0].us) / 1e6 || seconds;
  const sentSpan = sentAt.length > 1 ? (sentAt.at(-1) - sentAt[0]) / 1000 : 0;

  // The ceiling: each appearance of a frame on the display, and its time from being given to the image.
  const offsetUs = ceilingWatch.clock.real - ceilingWatch.clock.mono;
  const given = r.given.filter((g) => g.code >= 0).map((g) => ({ code: g.code, us: g.at * 1000 - offsetUs }));
  const appearances = [];
  let shown = -1;
  for (const c of ceilingWatch.changes) {
    if (c.top < 0 || c.top !== c.bottom || c.top === shown) continue;
    shown = c.top;
    appearances.push(c);
  }
  const ceilingLatency = [];
  for (const a of appearances) {
    const g = given.filter((x) => x.code === a.top && x.us <= a.us).at(-1);
    if (g) ceilingLatency.push((a.us - g.us) / 1000);
  }
  return {
    ...r, watch, ceilingWatch, seen: firstSeen.size / seconds, span,
    glassMedian: median(glass), glassP95: p95(glass),
    ceilingSeen: appearances.length / seconds, ceilingMedian: median(ceilingLatency),
    agentFps: sentSpan ? (sentAt.length - 1) / sentSpan : 0, agentMs: median(ages),
  };
}

const displayEnv = await virtualDisplay(work);
const results = [];
for (let i = 0; i < SIZES.length; i++) {
  status(`measuring ${SIZES[i].join('×')}…`);
  results.push([SIZES[i], await measure(ids[i], displayEnv)]);
}
status('');
server.close();

const version = results.map(([, r]) => r.ua && /Chrome\/([\d.]+)/.exec(r.ua)).find(Boolean);
console.log(`Live session in Chromium ${version ? version[1] : ''} (headed on a virtual X display, no DevTools), ${inflight} frame(s) in flight, ${seconds} s per figure`);
console.log('seen = frames that appeared on the display, read from its pixels; glass = desktop taken by the agent → first on the display;');
console.log('  agent ms = desktop taken → frame sent (painting, encoding, waiting for its turn)');
console.log('ceiling = the same JPEGs given to the same image as fast as it takes them, no network, crypto or agent, also read from the display;');
console.log('  its latency: given to the image → on the display; decode = one JPEG decoded alone, at full size');
console.log('refresh = animation frames of the idle window; window = the same while live');
console.log(`${'desktop'.padEnd(11)}${col('JPEG', 8)}${col('agent/s', 9)}${col('loaded/s', 10)}${col('seen/s', 8)}${col('ceiling', 9)}` +
  `${col('refresh', 9)}${col('window', 8)}${col('ratio', 7)}${col('glass med/p95', 17)}${col('agent ms', 10)}${col('ceiling lat', 13)}${col('decode', 9)}${col('blank', 7)}${col('torn', 6)}${col('first', 9)}`);
const verdicts = [];
for (const [[w, h], r] of results) {
  const name = `${w}×${h}`.padEnd(11);
  if (r.skipped) { console.log(`${name}skipped: ${r.skipped}`); continue; }
  const ceiling = Math.min(r.ceilingSeen, r.refresh);
  const ratio = r.seen / ceiling;
  const refreshMs = 1000 / r.refresh;
  const blank = r.watch.blank + r.ceilingWatch.blank;
  const samples = r.watch.samples + r.ceilingWatch.samples;
  console.log(`${name}${col(`${Math.round(r.jpegBytes / 1024)} KiB`, 8)}${col(f1(r.agentFps), 9)}${col(f1(r.loaded), 10)}${col(f1(r.seen), 8)}` +
    `${col(f1(r.ceilingSeen), 9)}${col(f1(r.refresh), 9)}${col(f1(r.windowFps), 8)}${col(ratio.toFixed(2), 7)}` +
    `${col(`${f1(r.glassMedian)} / ${f1(r.glassP95)} ms`, 17)}${col(f1(r.agentMs), 10)}${col(`${f1(r.ceilingMedian)} ms`, 13)}${col(`${f1(r.decodeMs)} ms`, 9)}` +
    `${col(`${(100 * blank / samples).toFixed(1)}%`, 7)}${col(r.watch.torn + r.ceilingWatch.torn, 6)}${col(`${Math.round(r.firstFrame)} ms`, 9)}`);
  const limits = [];
  if (ratio < 0.95) {
    limits.push(r.agentFps < 0.95 * ceiling ? `the agent sent ${f1(r.agentFps)} frames a second`
      : r.loaded < 0.95 * ceiling ? `the window loaded ${f1(r.loaded)} frames a second`
        : `${f1(r.loaded - r.seen)} loaded frames a second never reached the display`);
  }
  const glassGoal = r.ceilingMedian + 2 * refreshMs;
  if (!(r.glassMedian <= glassGoal)) limits.push(`glass-to-glass median ${f1(r.glassMedian)} ms > the ceiling's latency + two refreshes (${f1(glassGoal)} ms)`);
  verdicts.push(`  ${`${w}×${h}`.padEnd(11)}${limits.length ? limits.join('; ') : 'at the goal'}`);
}
console.log('against the goal (seen ≥ 0.95 × min(ceiling, refresh); glass-to-glass median ≤ the ceiling\'s latency + 2 refreshes):');
for (const v of verdicts) console.log(v);
process.exit(0);
