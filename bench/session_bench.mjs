// Benchmark of the live session as the technician sees it: the development relay and simulated agents
// (synthetic desktops of 1280×720, 1920×1080 and 3840×2160, at most 240 frames a second, N frames in
// flight, every frame carrying its number as a code of cells) and the real session window (engine,
// secure channel, window script), opened by a stand-in console in Debian's Chromium, headed on a private
// virtual X display and launched directly with no DevTools connection. The display's own pixels are
// read inside the screen (tessary-display-probe), so a frame counts only once it is on the display:
//   - frames seen on the display per second, beside the window's refresh rate;
//   - glass-to-glass latency: from the moment the agent took the desktop that a frame shows to the
//     frame's first appearance on the display (median and p95);
//   - samples where the screen area showed the page background, and torn samples (two frames at once);
//   - the time from nimbStart to the first frame drawn, with immediate approval;
//   - how long the agent waits for a frame's acknowledgement, and how much of that the page takes;
//   - one JPEG decoded alone: by an image element, and by the window's worker at the size shown.
// Each desktop runs through the window's presenters side by side, in the same run and on the same
// display (BENCH_PATHS, comma-separated; "image,canvas" by default, "all" for every one):
//   image            the former presenter: an <img id="screen"> decoding each frame on the page's thread
//                    (bench/session_bench_image.js, served in place of web/session/display.js);
//   canvas           the window as it is: decoded in a worker, drawn on the canvas, acknowledged once
//                    decoded and at most once a paint, two decoded frames kept for the coming paints
//                    (the oldest dropped when the queue has not emptied for 15 paints);
//   canvas-keep      the same, never dropping the oldest of two kept however long the queue stays full;
//   canvas-one       the same with one decoded frame kept (a newer one replaces it);
//   canvas-draw      each frame acknowledged once drawn, all that are due at each paint, one kept;
//   canvas-two-draw  the same with two kept;
//   canvas-arrival   acknowledged as it arrives, at most once a paint, one kept;
//   canvas-2d        the window as it is, with the picture drawn on a 2D context instead of handed over;
//   canvas-record    the window as it is, recording the screen (the ⋯ menu's recording, WebM) from its
//                    first frame on: what the recording costs the live screen;
// and under each condition of bench_common's CONDITIONS (quiet, loaded beside stress-ng, GPU paths on
// the CPU; BENCH_CONDITIONS chooses).
// Usage: node bench/session_bench.mjs   (TESSARY_BUILD: the build folder; BENCH_SMOKE=1: short runs of
//        1920×1080 only, quiet and GPU; BENCH_INFLIGHT=N: frames the agents keep in flight, 2 by default;
//        BENCH_ROUNDS=N: every presenter N times, one after the other, and the median; BENCH_SIZES:
//        desktops as WxH, comma-separated)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessKey, build, chosenConditions, col, startCpuLoad, f1, f2, findChromium, launchChromium, loadAverage, median, p95,
  pageServer, relayWithTechnician, requireBuilt, scratchFolder, smoke, startAgents, status, virtualDisplay,
} from './bench_common.mjs';
import { presenters, servePresenter } from './presenters.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = smoke ? 1 : 5;
const inflight = Number(process.env.BENCH_INFLIGHT || 2);
const rounds = Math.max(1, Number(process.env.BENCH_ROUNDS || 1));
const web = path.join(build, 'web');
const bin = { relay: path.join(build, 'peers', 'tessary-devrelay'), agent: path.join(build, 'peers', 'tessary-agent-sim') };
const SIZES = process.env.BENCH_SIZES ? process.env.BENCH_SIZES.split(',').map((s) => s.split('x').map(Number)) : smoke ? [[1920, 1080]] : [[1280, 720], [1920, 1080], [3840, 2160]];
const PASSWORD = '13572468';
const conditions = chosenConditions(smoke ? ['quiet', 'gpu'] : undefined);

requireBuilt('session_bench', [bin.relay, bin.agent, path.join(build, 'peers', 'tessary-display-probe'), path.join(web, 'session.html')]);

// ---- the presenters ----

const { canvas, image } = presenters(web, '/bench-probe.js');
const PACING_LINE = /const PACING = Object\.freeze\(\{[^}]*\}\);/;
if (!PACING_LINE.test(canvas.display)) throw new Error('web/session/display.js no longer has its PACING line; the pacing variants have no place');
const paced = (name, pacing) => ({ ...canvas, name, display: canvas.display.replace(PACING_LINE, `const PACING = Object.freeze(${pacing});`) });
const DRAWN_BY_CANVAS = /if \(!context\) context = canvas\.getContext\('bitmaprenderer', \{ alpha: false \}\);\n\s*context\.transferFromImageBitmap\(bitmap\);/;
if (!DRAWN_BY_CANVAS.test(canvas.display)) throw new Error('web/session/display.js no longer hands the picture to a bitmaprenderer canvas; the 2D variant has no place');
const PATHS = {
  image,
  canvas,
  'canvas-keep': paced('canvas, never shed', "{ ackAt: 'decode', acksPerPaint: 1, readyFrames: 2, shedAfter: 0 }"),
  'canvas-one': paced('canvas, one ready', "{ ackAt: 'decode', acksPerPaint: 1, readyFrames: 1 }"),
  'canvas-draw': paced('canvas, ack drawn', "{ ackAt: 'draw', acksPerPaint: Infinity, readyFrames: 1 }"),
  'canvas-two-draw': paced('canvas, 2, ack drawn', "{ ackAt: 'draw', acksPerPaint: Infinity, readyFrames: 2 }"),
  'canvas-arrival': paced('canvas, ack arrival', "{ ackAt: 'arrival', acksPerPaint: 1, readyFrames: 1 }"),
  'canvas-record': { ...canvas, name: 'canvas, recording', record: true },
  'canvas-2d': {
    ...canvas,
    name: 'canvas, 2D context',
    display: canvas.display.replace(DRAWN_BY_CANVAS, "if (!context) context = canvas.getContext('2d', { alpha: false });\n    context.drawImage(bitmap, 0, 0);\n    bitmap.close();"),
  },
};
const pathKeys = !process.env.BENCH_PATHS ? ['image', 'canvas', 'canvas-record']
  : process.env.BENCH_PATHS === 'all' ? Object.keys(PATHS) : process.env.BENCH_PATHS.split(',').map((k) => k.trim());
for (const k of pathKeys) if (!PATHS[k]) throw new Error(`BENCH_PATHS: no path ${k} (there are ${Object.keys(PATHS).join(', ')})`);

const work = scratchFolder('tessary-session-bench-');

// ---- relay, technician, agents ----

const key = accessKey();
const { relayUrl, agentKey, token } = await relayWithTechnician(work);

// The runs: for each condition and desktop, every presenter once per round, the rounds one after the
// other, so that the presenters share whatever else the machine does. One computer per run, so that
// every run is a session of its own.
const runs = [];
for (const condition of conditions) {
  for (const size of SIZES) {
    for (let round = 0; round < rounds; round++) for (const p of pathKeys) runs.push({ condition, size, path: p, round });
  }
}
runs.forEach((r, i) => { r.id = String(555000000000 + i * 1111 + (process.pid % 1000)); });
status('starting the agents…');
const agents = await startAgents(work, {
  relay: relayUrl, accessKey: key, org: agentKey,
  agents: runs.map((r) => ({ id: r.id, password: PASSWORD, name: r.size.join('x'), width: r.size[0], height: r.size[1], fps: 240, inflight, frameCode: true })),
});
const control = Number(agents.m[1]);
await Promise.all(runs.map((r) => agents.line(new RegExp(`^AGENT ${r.id} online`))));

// The frames an agent sent: the number each picture carries → when the desktop it shows was taken (µs of
// the monotonic clock, which the display probe reads too), the times they went out (ms), and how long
// each waited for its acknowledgement (the n-th acknowledgement answers the n-th frame).
async function agentFrames(id) {
  const res = await fetch(`http://127.0.0.1:${control}/events?agent=${id}`);
  const events = (await res.json()).events;
  const frames = events.filter((e) => e.event === 'frame' && e.code !== undefined);
  const acks = events.filter((e) => e.event === 'ack');
  return {
    taken: new Map(frames.map((e) => [e.code, e.takenUs])), age: new Map(frames.map((e) => [e.code, e.ageMs])),
    sentAt: frames.map((e) => e.t), ages: frames.map((e) => e.ageMs),
    ackWaits: acks.slice(0, frames.length).map((a, i) => a.t - frames[i].t),
  };
}

// ---- the display ----

const displayProbe = path.join(build, 'peers', 'tessary-display-probe');
// Watches the screen for `ms` milliseconds; the probe's change lines and its summary.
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
      for (const line of out.split('\n')) {
        const f = /^F (\d+) (-?\d+) (-?\d+) ([01])$/.exec(line);
        if (f) changes.push({ us: Number(f[1]), top: Number(f[2]), bottom: Number(f[3]), blank: f[4] === '1' });
        const e = /^END samples=(\d+) frames=(\d+) blank=(\d+) unreadable=(\d+) torn=(\d+)$/.exec(line);
        if (e) summary = { samples: Number(e[1]), frames: Number(e[2]), blank: Number(e[3]), unreadable: Number(e[4]), torn: Number(e[5]) };
      }
      if (!summary) reject(new Error(`display probe printed no summary: ${err}`));
      else resolve({ changes, ...summary });
    });
  });
}

// ---- the pages ----

const probeScript = fs.readFileSync(path.join(here, 'session_bench_probe.js'));
// The stand-in console: opens the session window, hands it the configuration once, runs the probe, and
// asks the benchmark to watch the display while the window counts its own animation frames.
const opener = `'use strict';
const q = new URLSearchParams(location.search);
const cfg = { relay: ${JSON.stringify(relayUrl)}, accessKey: ${JSON.stringify(key)}, token: ${JSON.stringify(token)}, id: q.get('id'), code: ${JSON.stringify(PASSWORD)} };
let handed = false;
function takeSession() { if (handed) return null; handed = true; return cfg; }
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const watch = (where) => fetch('/watch', { method: 'POST', body: JSON.stringify({ where }) }).then((r) => r.text());
(async () => {
  const win = window.open('/session.html#k=bench&s=bench&id=' + cfg.id, 'sessao-' + cfg.id, 'popup,width=1280,height=820');
  while (!(win.runSessionProbe && win.document.readyState !== 'loading')) await new Promise((r) => setTimeout(r, 20));
  // The recording starts with the first frame drawn, before the display is watched.
  const recording = q.get('record') === '1' ? (async () => {
    while (!win.document.getElementById('screen').classList.contains('visible')) await new Promise((r) => setTimeout(r, 5));
    if (!win.Recorder.start()) throw new Error('the recording did not start');
  })() : null;
  // Without a window manager the new window takes the browser's first window size, not the one asked for.
  win.resizeTo(1280, 820);
  const figures = await win.runSessionProbe({ watch: async (where) => { await recording; return watch(where); } });
  await report({ ok: true, ua: navigator.userAgent, ...figures });
})().catch((e) => report({ ok: false, error: String(e && e.stack || e) }));
`;

let onWatch = null;
// The presenter of the run under way: its page and display script are served in place of the window's.
const pages = {
  '/bench.html': ['text/html', '<!doctype html><meta charset="utf-8"><title>bench</title><script src="/bench-opener.js"></script>'],
  '/bench-opener.js': ['text/javascript', opener],
  '/bench-probe.js': ['text/javascript', probeScript],
};
const server = await pageServer({
  web,
  bodyLimit: 1 << 20,
  posts: {
    '/watch': async (body, res) => {
      const { where } = JSON.parse(body);
      const watching = onWatch;
      const result = watching ? await watching(where).catch((e) => ({ error: String(e.message || e) })) : { error: 'not watching' };
      if (watching) watching.result = result;
      res.end('done');
    },
  },
  pages,
});
const { origin } = server;

async function measure(run, displayEnv) {
  const chromium = findChromium();
  if (!chromium) return { skipped: 'Chromium is not installed (Debian package chromium)' };
  servePresenter(pages, PATHS[run.path]);
  const load = run.condition.load ? startCpuLoad() : null;
  if (run.condition.load && !load) return { skipped: 'stress-ng is not installed (Debian package stress-ng)' };
  const profile = fs.mkdtempSync(path.join(work, 'chromium-'));
  const browser = launchChromium(chromium, {
    flags: ['--disable-popup-blocking', '--disable-features=Translate', '--window-position=0,0', '--window-size=600,400',
      // The session window reads the clipboard; a permission prompt would cover the picture watched.
      '--deny-permission-prompts',
      `--user-data-dir=${profile}`],
    gpu: run.condition.gpu,
    url: `${origin}/bench.html?id=${run.id}${PATHS[run.path].record ? '&record=1' : ''}`,
    env: { ...process.env, ...displayEnv },
  });
  const watching = (where) => watchDisplay(displayEnv, where, seconds * 1000);
  onWatch = watching;
  const report = server.report();
  const { exited } = browser;
  const timeout = new Promise((r) => setTimeout(() => r(null), (seconds * 2 + 60) * 1000));
  const r = await Promise.race([report, exited, timeout]);
  const loadAvg = loadAverage();
  onWatch = null;
  browser.kill();
  await exited;
  if (load) await load.stop();
  const watch = watching.result;
  if (!r) return { skipped: `no report (stderr: ${browser.tail()})` };
  if (!r.ok) return { skipped: `the page failed: ${r.error}` };
  if (!watch || watch.error) return { skipped: `the display was not watched: ${watch ? watch.error : 'no result'}` };

  // Each frame's first appearance on the display, with both code rows agreeing.
  const firstSeen = new Map();
  for (const c of watch.changes) if (c.top >= 0 && c.top === c.bottom && !firstSeen.has(c.top)) firstSeen.set(c.top, c.us);
  const { taken, age, sentAt, ages, ackWaits } = await agentFrames(run.id);
  const known = [...firstSeen].filter(([code]) => taken.has(code));
  const glass = known.map(([code, us]) => (us - taken.get(code)) / 1000);
  // The part after the frame went out: the way to the window, the window, and the display.
  const fromSent = known.map(([code, us]) => (us - taken.get(code)) / 1000 - age.get(code));
  const sentSpan = sentAt.length > 1 ? (sentAt.at(-1) - sentAt[0]) / 1000 : 0;
  return {
    ...r, watch, loadAvg, seen: firstSeen.size / seconds,
    glassMedian: median(glass), glassP95: p95(glass), fromSentMedian: median(fromSent),
    agentFps: sentSpan ? (sentAt.length - 1) / sentSpan : 0, agentMs: median(ages), ackMs: median(ackWaits),
  };
}

const displayEnv = await virtualDisplay(work);
runs.forEach((run, i) => { run.index = i; });
for (const run of runs) {
  status(`measuring ${run.condition.key}, ${run.size.join('×')}, ${run.path}, round ${run.round + 1} of ${rounds} (${run.index + 1}/${runs.length})…`);
  run.result = await measure(run, displayEnv);
}
status('');
server.close();

// A presenter's figures on one desktop under one condition: the median of its rounds.
function figures(condition, size, p) {
  const mine = runs.filter((r) => r.condition === condition && r.size === size && r.path === p);
  const ok = mine.map((r) => r.result).filter((r) => !r.skipped);
  if (!ok.length) return { skipped: mine.length ? mine[0].result.skipped : 'not run' };
  const m = (f) => median(ok.map(f));
  return {
    rounds: ok.length, jpegBytes: m((r) => r.jpegBytes), agentFps: m((r) => r.agentFps), drawn: m((r) => r.drawn), seen: m((r) => r.seen),
    refresh: m((r) => r.refresh), windowFps: m((r) => r.windowFps), ratio: m((r) => r.seen / r.refresh),
    glassMedian: m((r) => r.glassMedian), glassP95: m((r) => r.glassP95), fromSentMedian: m((r) => r.fromSentMedian), agentMs: m((r) => r.agentMs), ackMs: m((r) => r.ackMs), pageAckMs: m((r) => r.pageAckMs),
    imageDecodeMs: m((r) => r.imageDecodeMs), workerDecodeMs: m((r) => r.workerDecodeMs),
    blank: m((r) => r.watch.blank / r.watch.samples), torn: Math.max(...ok.map((r) => r.watch.torn)), firstFrame: m((r) => r.firstFrame),
    loadAvg: m((r) => r.loadAvg), renderer: ok[0].renderer,
  };
}

const version = runs.map((r) => r.result.ua && /Chrome\/([\d.]+)/.exec(r.result.ua)).find(Boolean);
console.log(`Live session in Chromium ${version ? version[1] : ''} (headed on a virtual X display, no DevTools, a 1280×820 window), ` +
  `${inflight} frame(s) in flight, ${seconds} s per figure, ${rounds} round(s): the median of the rounds`);
console.log('seen = frames that appeared on the display, read from its pixels; drawn = frames the window drew (image loads, canvas draws);');
console.log('  ratio = seen ÷ refresh (the agents allow 240 a second); glass = desktop taken by the agent → first on the display,');
console.log('  sent→ = its median without the agent\'s own part (frame sent → first on the display);');
console.log('  agent ms = desktop taken → frame sent (painting, encoding, waiting for its turn); ack ms = frame sent → its');
console.log('  acknowledgement back at the agent, in page = of which from the frame opened to its acknowledgement on the socket;');
console.log('  refresh = animation frames of the idle window, window = the same while live;');
console.log('  decode = one JPEG alone: by an image element / by the window\'s worker at the size shown, hand-overs included;');
console.log(`  load = the machine's load average over the last minute at the end of the run (${os.cpus().length} cores)`);
const header = `${'desktop'.padEnd(11)}${'path'.padEnd(19)}${col('JPEG', 8)}${col('agent/s', 9)}${col('drawn/s', 9)}${col('seen/s', 8)}` +
  `${col('refresh', 9)}${col('window', 8)}${col('ratio', 7)}${col('glass med/p95', 17)}${col('sent→', 7)}${col('agent ms', 10)}${col('ack ms', 8)}${col('in page', 9)}` +
  `${col('decode img/worker', 19)}${col('blank', 7)}${col('torn', 6)}${col('first', 9)}${col('load', 6)}`;
const verdicts = [];
for (const condition of conditions) {
  const renderer = SIZES.map((size) => pathKeys.map((p) => figures(condition, size, p).renderer)).flat().find(Boolean);
  console.log(`\n${condition.name}${renderer ? ` — WebGL renderer: ${renderer}` : ''}`);
  console.log(header);
  for (const size of SIZES) {
    for (const p of pathKeys) {
      const r = figures(condition, size, p);
      const name = `${size.join('×')}`.padEnd(11) + PATHS[p].name.padEnd(19);
      if (r.skipped) { console.log(`${name}skipped: ${r.skipped}`); continue; }
      console.log(`${name}${col(`${Math.round(r.jpegBytes / 1024)} KiB`, 8)}${col(f1(r.agentFps), 9)}${col(f1(r.drawn), 9)}${col(f1(r.seen), 8)}` +
        `${col(f1(r.refresh), 9)}${col(f1(r.windowFps), 8)}${col(f2(r.ratio), 7)}` +
        `${col(`${f1(r.glassMedian)} / ${f1(r.glassP95)} ms`, 17)}${col(f1(r.fromSentMedian), 7)}${col(f1(r.agentMs), 10)}${col(f1(r.ackMs), 8)}${col(f1(r.pageAckMs), 9)}` +
        `${col(`${f1(r.imageDecodeMs)} / ${f1(r.workerDecodeMs)} ms`, 19)}` +
        `${col(`${(100 * r.blank).toFixed(1)}%`, 7)}${col(r.torn, 6)}${col(`${Math.round(r.firstFrame)} ms`, 9)}${col(f1(r.loadAvg), 6)}`);
    }
  }
  // Side by side: every presenter against the former one on the same desktop.
  for (const size of SIZES) {
    const image = figures(condition, size, 'image');
    for (const p of pathKeys.filter((k) => k !== 'image')) {
      const other = figures(condition, size, p);
      if (image.skipped || other.skipped) continue;
      console.log(`  ${size.join('×').padEnd(11)}${PATHS[p].name} ÷ image: seen ${f2(other.seen / image.seen)}, ` +
        `glass median ${f2(other.glassMedian / image.glassMedian)}, glass p95 ${f2(other.glassP95 / image.glassP95)}`);
    }
  }
  // What the recording costs the live screen: at most a tenth of the frames seen.
  if (pathKeys.includes('canvas') && pathKeys.includes('canvas-record')) {
    for (const size of SIZES) {
      const plain = figures(condition, size, 'canvas');
      const rec = figures(condition, size, 'canvas-record');
      if (plain.skipped || rec.skipped) continue;
      const cost = 1 - rec.seen / plain.seen;
      verdicts.push(`  ${condition.key.padEnd(7)} ${size.join('×').padEnd(11)}recording: seen ${f1(rec.seen)} against ${f1(plain.seen)} a second, ` +
        `${(100 * cost).toFixed(1)} % fewer (goal ≤ 10 %)${cost > 0.1 ? ' — over the goal' : ''}; glass median ${f1(rec.glassMedian)} against ${f1(plain.glassMedian)} ms`);
    }
  }
  // The goals, for the window as it is.
  if (!pathKeys.includes('canvas')) continue;
  for (const size of SIZES) {
    const r = figures(condition, size, 'canvas');
    if (r.skipped) continue;
    const refreshMs = 1000 / r.refresh;
    const limits = [];
    const goal = condition.load ? 0.8 : 0.95;
    if (r.seen < goal * Math.min(r.refresh, 240)) {
      limits.push(r.agentFps < goal * r.refresh ? `seen ${f2(r.ratio)} × refresh: the agent sent ${f1(r.agentFps)} frames a second (each made in ${f1(r.agentMs)} ms, acknowledged ${f1(r.ackMs)} ms after it went out)`
        : r.drawn < goal * r.refresh ? `seen ${f2(r.ratio)} × refresh: the window drew ${f1(r.drawn)} frames a second`
          : `seen ${f2(r.ratio)} × refresh: ${f1(r.drawn - r.seen)} drawn frames a second never reached the display`);
    }
    const glassGoal = r.workerDecodeMs + 2 * refreshMs;
    if (!(r.glassMedian <= glassGoal)) {
      limits.push(`glass-to-glass median ${f1(r.glassMedian)} ms > one decode + two refreshes (${f1(glassGoal)} ms), ` +
        `of which ${f1(r.agentMs)} ms in the agent before the frame went out (${f1(r.fromSentMedian)} ms after)`);
    }
    verdicts.push(`  ${condition.key.padEnd(7)} ${size.join('×').padEnd(11)}${limits.length ? limits.join('; ') : 'at the goal'}`);
  }
}
if (verdicts.length) {
  console.log('\nthe canvas against the goals (seen ≥ 0.95 × refresh quiet, ≥ 0.8 × refresh loaded; glass-to-glass median ≤ one decode + 2 refreshes):');
  for (const v of verdicts) console.log(v);
}
process.exit(0);
