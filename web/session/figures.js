/*
 * Live figures, in a small panel of the ⋯ menu that can stay open: frames shown a second, the remote
 * computer's frame rate (frames arriving a second), the time from a frame's arrival to its display,
 * bytes a second each way, and the round trip seen in the acknowledgements (from an acknowledgement
 * sent to the frame it lets the remote computer send; the lowest of the last second, since a remote
 * screen that is still sends nothing to time).
 *
 * It counts from the engine's observer and refreshes once a second while shown.
 *
 * Classic script: its one global is LiveFigures.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  const PERIOD_MS = 1000;
  // An acknowledgement unanswered for this long says nothing more about the round trip.
  const ACK_STALE_MS = 2000;
  const ACKS_KEPT = 64;

  const ROWS = Object.freeze([
    ['shown', 'figShown'], ['agent', 'figAgent'], ['delay', 'figDelay'],
    ['in', 'figIn'], ['out', 'figOut'], ['rtt', 'figRtt'],
  ]);

  let counts = fresh();
  let shown = null;           // the last second's figures
  let acks = [];              // times of acknowledgements not yet answered by a frame
  let timer = 0;

  function fresh() {
    return { at: performance.now(), drawn: 0, arrived: 0, delays: [], in: 0, out: 0, rtt: Infinity };
  }

  function onEngine(what, d) {
    switch (what) {
      case 'drawn':
        counts.drawn += 1;
        counts.delays.push(d.at - d.arrivedAt);
        break;
      case 'frame': {
        counts.arrived += 1;
        while (acks.length && d.at - acks[0] > ACK_STALE_MS) acks.shift();
        const sent = acks.shift();
        if (sent !== undefined) counts.rtt = Math.min(counts.rtt, d.at - sent);
        break;
      }
      case 'sent':
        if (d.type === 'ack' && acks.length < ACKS_KEPT) acks.push(performance.now());
        break;
      case 'bytes':
        if (d.dir === 'in') counts.in += d.n;
        else counts.out += d.n;
        break;
      default:
    }
  }

  const median = (list) => {
    if (!list.length) return null;
    const s = list.slice().sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
  };

  // One second's figures, per second of what was actually counted.
  function take() {
    const c = counts;
    counts = fresh();
    const seconds = Math.max(0.001, (counts.at - c.at) / 1000);
    return {
      shown: c.drawn / seconds,
      agent: c.arrived / seconds,
      delay: median(c.delays),
      in: c.in / seconds,
      out: c.out / seconds,
      rtt: Number.isFinite(c.rtt) ? c.rtt : null,
    };
  }

  const rate = (bytes) => (bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MB/s` : `${Math.round(bytes / 1024)} KB/s`);
  const ms = (v) => (v === null ? '—' : `${Math.round(v)} ms`);

  function format(key, f) {
    if (!f) return '—';
    if (key === 'shown' || key === 'agent') return f[key].toFixed(0);
    if (key === 'delay' || key === 'rtt') return ms(f[key]);
    return rate(f[key]);
  }

  function render() {
    const list = $('g-list');
    const cells = [];
    for (const [key, label] of ROWS) {
      const dt = doc.createElement('dt');
      dt.textContent = T(label);
      const dd = doc.createElement('dd');
      dd.id = `g-${key}`;
      dd.textContent = format(key, shown);
      cells.push(dt, dd);
    }
    list.replaceChildren(...cells);
  }

  function tick() {
    shown = take();
    render();
  }

  function show(open) {
    $('figures').hidden = !open;
    global.MoreMenu.setChecked('m-figures', open);
    global.clearInterval(timer);
    timer = 0;
    if (open) {
      counts = fresh();
      shown = null;
      render();
      timer = global.setInterval(tick, PERIOD_MS);
    } else {
      global.nimbFocus();
    }
  }

  function setUp() {
    render();
    $('m-figures').addEventListener('click', () => show($('figures').hidden));
    $('g-close').addEventListener('click', () => show(false));
    $('g-close').setAttribute('aria-label', T('close'));
  }

  tools.observe(onEngine);
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.LiveFigures = Object.freeze({ show, current: () => shown });
})(window);
