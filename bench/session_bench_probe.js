// Runs inside the benchmark's copy of the session window (bench/session_bench.mjs), after the engine and
// before the window script; the engine itself is not touched. What the display shows is read by the
// benchmark from the display itself; this page tells it where the screen lies, counts what the window
// does meanwhile (animation frames, frames drawn), and then times the decoders alone on the same JPEGs:
// the image element's (the former path) and the window's worker (the canvas path's).
'use strict';

(function (global) {
  const doc = global.document;
  const now = () => global.performance.now();
  const KEEP_JPEGS = 60;
  const jpegs = [];   // copies of the frames the engine was given, for the decoders alone
  let firstFrameAt = 0;
  let startedAt = 0;
  const drawn = [];   // when the window drew a frame: the image's loads, or the canvas's draws

  // Frames as the engine hands them to the screen, whichever presenter it is (copied before the canvas
  // path hands their bytes over to its worker), and when each arrived.
  const display = global.NimbDisplay;
  const arrived = [];
  global.NimbDisplay = Object.freeze({
    ...display,
    show(data) {
      arrived.push(now());
      if (jpegs.length < KEEP_JPEGS) jpegs.push(new global.Blob([data.slice()], { type: 'image/jpeg' }));
      display.show(data);
    },
  });
  // When each acknowledgement went to the socket: the sealed {"type":"ack"} is the only message of its
  // size (14 bytes, with the kind, the channel's 8-byte number and 16-byte tag). The n-th answers the
  // n-th frame: each is acknowledged once, and in the order they came but for one replaced meanwhile.
  const SEALED_ACK = 39;
  const acked = [];
  const send = global.WebSocket.prototype.send;
  global.WebSocket.prototype.send = function (data) {
    if (typeof data !== 'string' && data.byteLength === SEALED_ACK) acked.push(now());
    return send.call(this, data);
  };

  const nimbStart = global.nimbStart;
  global.nimbStart = (cfg) => {
    startedAt = now();
    nimbStart(cfg);
  };

  const screen = () => doc.getElementById('screen');
  const isImage = () => screen().tagName === 'IMG';
  const drawImage = global.CanvasRenderingContext2D.prototype.drawImage;
  global.CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    if (this.canvas === screen()) drawn.push(now());
    return drawImage.apply(this, args);
  };
  const transfer = global.ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
  global.ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (...args) {
    if (this.canvas === screen()) drawn.push(now());
    return transfer.apply(this, args);
  };
  doc.addEventListener('DOMContentLoaded', () => {
    if (isImage()) screen().addEventListener('load', () => drawn.push(now()));
    // The first frame shows the screen (the class `visible`).
    const seen = new global.MutationObserver(() => {
      if (!screen().classList.contains('visible')) return;
      firstFrameAt = now();
      seen.disconnect();
    });
    seen.observe(screen(), { attributes: true, attributeFilter: ['class'] });
  });

  const sleep = (ms) => new Promise((r) => global.setTimeout(r, ms));
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : 0; };
  // The remote picture's own size: the canvas may hold it decoded at a fraction of that.
  const pictureSize = () => (isImage()
    ? { width: screen().naturalWidth, height: screen().naturalHeight }
    : global.NimbSession.screenSize());

  // Where the screen lies on the display. The virtual display has no window manager: the window's outer
  // corner is at screenX/screenY and the browser's own frame lies above the page.
  function placement() {
    const r = screen().getBoundingClientRect();
    const picture = pictureSize();
    return {
      x: global.screenX + (global.outerWidth - global.innerWidth) / 2 + r.x,
      y: global.screenY + (global.outerHeight - global.innerHeight) + r.y,
      width: r.width,
      height: r.height,
      pictureWidth: picture.width,
      pictureHeight: picture.height,
    };
  }

  // The assistant's composer floats over the bottom of the remote screen, where the second row of the
  // frame code lies: minimised and moved to the top right corner of the screen area (its move handle
  // takes the arrow keys), it covers neither code row nor the middle of the picture.
  function assistantAside() {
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

  // The image element's decoder: each JPEG decoded alone into an image of its own.
  async function imageDecodeTimes(count) {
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

  // The canvas path's decoder, the window's own worker (display-worker.js), given one JPEG at a time
  // as the window gives it, at the size the screen is shown at: from handing it over to the picture
  // back on the page, the decode and both hand-overs.
  async function workerDecodeTimes(count, where) {
    const w = new global.Worker('/session/display-worker.js');
    const picture = pictureSize();
    const times = [];
    for (let i = 0; i < count; i++) {
      const bytes = new Uint8Array(await jpegs[i % jpegs.length].arrayBuffer());
      times.push(await new Promise((resolve) => {
        const t = now();
        w.onmessage = (e) => {
          if (e.data.bitmap) e.data.bitmap.close();
          resolve(e.data.bitmap ? now() - t : NaN);
        };
        w.onerror = () => resolve(NaN);
        w.postMessage({
          seq: i, buffer: bytes.buffer, offset: 0, length: bytes.length, width: picture.width, height: picture.height,
          shownWidth: Math.ceil(where.width * global.devicePixelRatio), shownHeight: Math.ceil(where.height * global.devicePixelRatio),
        }, [bytes.buffer]);
      }));
    }
    w.terminate();
    return median(times);
  }

  // What draws the page: the WebGL renderer names the GPU, or the software one that stands in for it.
  function renderer() {
    try {
      const gl = doc.createElement('canvas').getContext('webgl');
      if (!gl) return 'no WebGL';
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    } catch (e) {
      return 'no WebGL';
    }
  }

  // `watch(where)` resolves when the benchmark has finished watching the display.
  global.runSessionProbe = async function runSessionProbe({ watch }) {
    while (!firstFrameAt) await sleep(20);
    while (jpegs.length < 10) await sleep(20);
    // Let the pipeline settle before the display is watched.
    await sleep(1000);
    assistantAside();
    while (!(pictureSize().width > 0 && screen().classList.contains('visible'))) await sleep(5);
    const where = placement();
    const live = await animationFrames(watch(where));
    const drawnPerSecond = drawn.filter((t) => t >= live.from && t < live.to).length / ((live.to - live.from) / 1000);
    const ackWaits = acked.map((t, i) => t - arrived[i]).filter((ms, i) => arrived[i] >= live.from && arrived[i] < live.to);
    const jpegBytes = median(jpegs.map((b) => b.size));
    global.nimbStop();
    // The refresh rate: animation frames of the idle window.
    const refresh = await animationFrames(sleep(1000));
    return {
      where, windowFps: live.perSecond, refresh: refresh.perSecond, drawn: drawnPerSecond, jpegBytes, pageAckMs: median(ackWaits),
      firstFrame: firstFrameAt - startedAt,
      imageDecodeMs: await imageDecodeTimes(20),
      workerDecodeMs: await workerDecodeTimes(20, where),
      renderer: renderer(),
    };
  };
})(window);
