// Runs inside the benchmark's copy of the session window (bench/session_bench.mjs), after the engine and
// before the window script; the engine itself is not touched. What the display shows is read by the
// benchmark from the display itself; this page tells it where the screen image lies, counts what the
// window sees meanwhile (animation frames, image loads), and then runs the decode-only ceiling: the same
// JPEGs given to the same image element one after another, as fast as it takes them, without network,
// crypto or agent, while the benchmark watches the display again.
'use strict';

(function (global) {
  const now = () => global.performance.now();
  const wallMs = () => global.performance.timeOrigin + global.performance.now();
  const KEEP_JPEGS = 60;
  const jpegs = [];   // Blobs as the engine made them, for the decode-only run
  let firstLoadAt = 0;
  let startedAt = 0;
  const loads = [];

  const PageBlob = global.Blob;
  global.Blob = class extends PageBlob {
    constructor(parts, options) {
      super(parts, options);
      if (options && options.type === 'image/jpeg' && jpegs.length < KEEP_JPEGS) jpegs.push(this);
    }
  };

  const nimbStart = global.nimbStart;
  global.nimbStart = (cfg) => {
    startedAt = now();
    nimbStart(cfg);
  };

  const img = () => global.document.getElementById('screen');
  global.document.addEventListener('DOMContentLoaded', () => {
    img().addEventListener('load', () => {
      const t = now();
      loads.push(t);
      if (!firstLoadAt) firstLoadAt = t;
    });
  });

  const sleep = (ms) => new Promise((r) => global.setTimeout(r, ms));
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : 0; };

  // Where the image lies on the display. The virtual display has no window manager: the window's outer
  // corner is at screenX/screenY and the browser's own frame lies above the page.
  function placement() {
    const r = img().getBoundingClientRect();
    return {
      x: global.screenX + (global.outerWidth - global.innerWidth) / 2 + r.x,
      y: global.screenY + (global.outerHeight - global.innerHeight) + r.y,
      width: r.width,
      height: r.height,
      pictureWidth: img().naturalWidth,
      pictureHeight: img().naturalHeight,
    };
  }

  // The assistant's composer floats over the bottom of the remote screen, where the second row of the
  // frame code lies: minimised and moved to the top right corner of the screen area (its move handle
  // takes the arrow keys), it covers neither code row nor the middle of the picture.
  function assistantAside() {
    const doc = global.document;
    const collapse = doc.querySelector('.composer-collapse');
    const handle = doc.querySelector('.composer-move');
    if (!collapse || !handle) return;
    if (collapse.getAttribute('aria-expanded') === 'true') collapse.click();
    const press = (key) => handle.dispatchEvent(new global.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    for (let i = 0; i < 400; i++) {
      press('ArrowRight');
      press('ArrowUp');
    }
  }

  // Animation frames per second while `done` is pending.
  async function animationFrames(done) {
    let ticks = 0;
    let running = true;
    const from = now();
    const tick = () => { ticks += 1; if (running) global.requestAnimationFrame(tick); };
    global.requestAnimationFrame(tick);
    await done;
    running = false;
    return { perSecond: ticks / ((now() - from) / 1000), from, to: now() };
  }

  // The frame number a picture carries (the agent's frame code: sync cells 1 0, 24 bits, 8 check bits,
  // cells of width / 120 pixels, at least 8, from the top left corner); -1 when it reads none.
  async function frameCode(blob) {
    const bitmap = await global.createImageBitmap(blob);
    const cell = Math.max(8, Math.floor(bitmap.width / 120));
    const cells = 34;
    const canvas = new global.OffscreenCanvas(cells * cell, cell);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    bitmap.close();
    const px = g.getImageData(0, 0, cells * cell, cell).data;
    const bit = (i) => {
      const o = (Math.floor(cell / 2) * cells * cell + Math.floor((i + 0.5) * cell)) * 4;
      return px[o] * 299 + px[o + 1] * 587 + px[o + 2] * 114 > 128000 ? 1 : 0;
    };
    if (bit(0) !== 1 || bit(1) !== 0) return -1;
    let n = 0;
    let check = 0;
    for (let i = 0; i < 24; i++) n = n * 2 + bit(2 + i);
    for (let i = 0; i < 8; i++) check = check * 2 + bit(26 + i);
    return (Math.imul(n, 2654435761) >>> 24) === check ? n : -1;
  }

  // The same JPEGs through the same image element, each given as soon as the last one has loaded.
  // Resolves with when each was given (wall clock, ms) and its frame number.
  async function decodeOnly(codes, done) {
    const el = img();
    const given = [];
    let i = 0;
    let running = true;
    let previous = '';
    const next = () => {
      if (!running) return;
      const k = i++ % jpegs.length;
      const url = global.URL.createObjectURL(jpegs[k]);
      el.onload = el.onerror = () => {
        if (previous) global.URL.revokeObjectURL(previous);
        previous = url;
        next();
      };
      given.push({ at: wallMs(), code: codes[k] });
      el.src = url;
    };
    next();
    await done;
    running = false;
    return given;
  }

  // The same JPEGs decoded one after another, each into an image of its own: the decoder's own time.
  async function decodeTimes(count) {
    const times = [];
    for (let i = 0; i < count; i++) {
      const url = global.URL.createObjectURL(jpegs[i % jpegs.length]);
      const image = new global.Image();
      image.src = url;
      const t = now();
      await image.decode();
      times.push(now() - t);
      global.URL.revokeObjectURL(url);
    }
    return median(times);
  }

  // `watch(where, phase)` resolves when the benchmark has finished watching the display.
  global.runSessionProbe = async function runSessionProbe({ watch }) {
    while (!firstLoadAt) await sleep(20);
    while (jpegs.length < 10) await sleep(20);
    // Let the pipeline settle before the display is watched.
    await sleep(1000);
    assistantAside();
    while (!(img().complete && img().naturalWidth > 0)) await sleep(5);
    const where = placement();
    const live = await animationFrames(watch(where, 'live'));
    const loaded = loads.filter((t) => t >= live.from && t < live.to).length / ((live.to - live.from) / 1000);
    const jpegBytes = median(jpegs.map((b) => b.size));
    global.nimbStop();
    // The refresh rate: animation frames of the idle window.
    const refresh = await animationFrames(sleep(1000));
    const codes = await Promise.all(jpegs.map(frameCode));
    let finish;
    const finished = new Promise((r) => { finish = r; });
    const giving = decodeOnly(codes, finished);
    await sleep(500);
    await watch(where, 'ceiling');
    finish();
    const given = await giving;
    const decodeMs = await decodeTimes(30);
    return {
      decodeMs,
      where, windowFps: live.perSecond, refresh: refresh.perSecond, loaded, jpegBytes,
      firstFrame: firstLoadAt - startedAt, given,
    };
  };
})(window);
