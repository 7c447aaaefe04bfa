/*
 * The remote screen: each sealed JPEG frame decoded off the page's thread (display-worker.js) and drawn
 * on the screen canvas #screen at the browser's next paint, and acknowledged so that the agent sends the
 * next one (the window's half of frame pacing; the agent's half keeps to the acknowledgements); the
 * frame rate and the first frame reported; fit or actual size; the choice of the remote monitor.
 *
 * Classic script: its one global is NimbDisplay.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const session = global.NimbSession;

  // The frame rate is reported at most about once a second.
  const FPS_PERIOD_MS = 1000;
  const WORKER_URL = '/session/display-worker.js';

  // How the window paces the agent. Every frame is acknowledged exactly once; these say when.
  //   ackAt: 'decode' — once its picture is ready to draw; 'arrival' — as it arrives; 'draw' — once
  //     drawn. A frame that fails to decode or is replaced is acknowledged then.
  //   acksPerPaint: at most this many acknowledgements between two paints of the window, so that the
  //     agent sends no more frames than the window paints, and none while it is hidden.
  //   readyFrames: decoded pictures kept for the coming paints, oldest drawn first; a newer one beyond
  //     them replaces the oldest.
  //   shedAfter: paints in a row that left a decoded picture waiting, after which the oldest one is
  //     dropped: a queue that never empties keeps every frame a refresh late (720p: 88 ms from the
  //     desktop to the display against 59 ms with the drop, for 0.4 frames a second fewer). 0: never.
  // Measured side by side (bench/session_bench.mjs runs the others too): with one ready picture, two
  // pictures decoded within one refresh left the next refresh without a new frame (720p: 49–53 frames
  // seen a second against the former image's 51–58; 1080p: 37–43); the second picture fills that
  // refresh (60 and 57). Acknowledging once decoded rather than once drawn keeps the wait for the
  // paint out of the agent's wait for the acknowledgement.
  const PACING = Object.freeze({ ackAt: 'decode', acksPerPaint: 1, readyFrames: 2, shedAfter: 15 });
  // Pictures being decoded or ready to draw, at most: the one on screen belongs to the canvas.
  const PICTURES = 2;

  const message = Object.freeze({
    ack: () => ({ type: 'ack' }),
    monitor: (index) => ({ type: 'monitor', monitor: index }),
  });

  const screenCanvas = () => doc.getElementById('screen');
  const screenArea = () => doc.getElementById('screen-wrap');

  // ---- Frames ------------------------------------------------------------------------------------------

  // A frame goes from the agent to the decoder, then waits decoded for the next paint, which draws it.
  // Every frame is acknowledged exactly once (`owe` counts it, the acknowledgements go out as PACING
  // allows): an agent that keeps several frames in flight thus never waits for an acknowledgement that
  // won't come, and no more frames come than the window shows.
  //
  // Each paint allows the next acknowledgement: while the window is hidden the browser paints nothing,
  // so the agent waits too, and catches up once it is shown. A frame replaced before it was drawn is
  // acknowledged like the others, in its turn, not at once: an immediate acknowledgement would let the
  // agent refill its window while the window waits for a paint, and frames would be made, sent and
  // thrown away as fast as the agent can make them.
  //
  // At most PICTURES frames are being decoded or wait decoded; a frame that arrives meanwhile waits as
  // bytes, and a newer arrival replaces it. Each picture is closed as soon as it is drawn or replaced.
  let worker = null;          // the decoder; false once it has failed or the session has finished
  const atWorker = new Map(); // frames the decoder holds, by seq
  let nextSeq = 1;
  let decoding = 0;           // frames being decoded, by the worker or the page
  let waitingBytes = null;    // the newest frame that arrived while the decoder had enough
  let ready = [];             // decoded frames not yet drawn, oldest first
  let newestSeq = 0;          // the newest frame decoded: an older one that comes back later is stale
  let owed = 0;               // acknowledgements due and not yet sent
  let acksLeft = PACING.acksPerPaint;
  let paint = 0;              // the animation frame that will draw and acknowledge
  let behind = 0;             // paints in a row that left a decoded picture waiting
  let context = null;
  let firstFrame = false;     // a frame has been drawn in this window; never reset
  let frames = 0;             // frames drawn since the last frame-rate report
  let fpsAt = session.now();
  // The frame on screen as the agent sent it, and the remote screen's size it shows: a screenshot
  // decodes it again at that size, whatever size the canvas holds it at.
  let onScreen = null;

  function shownFrame() {
    return onScreen && onScreen.jpeg ? { jpeg: onScreen.jpeg, width: onScreen.width, height: onScreen.height } : null;
  }

  // A frame counts once towards the acknowledgements, whatever becomes of it.
  function owe(frame) {
    if (frame.owed) return;
    frame.owed = true;
    owed += 1;
  }

  // A frame of the joined session, as the agent sent it.
  function show(data) {
    const at = session.now();
    const frame = { seq: nextSeq++, data, bitmap: null, width: 0, height: 0, owed: false, arrivedAt: at, jpeg: null };
    session.tap('frame', { at, size: data.byteLength });
    if (PACING.ackAt === 'arrival') {
      owe(frame);
      sendAcks();
      schedulePaint();
    }
    if (decoding + ready.length < PICTURES) {
      decode(frame);
      return;
    }
    if (waitingBytes) {
      owe(waitingBytes);
      schedulePaint();
    }
    waitingBytes = frame;
  }

  function decode(frame) {
    const data = frame.data;
    frame.data = null;
    decoding += 1;
    const w = decoder();
    if (!w) {
      decodeHere(frame, data);
      return;
    }
    atWorker.set(frame.seq, frame);
    frame.jpeg = { offset: data.byteOffset, length: data.byteLength };
    const screen = session.screenSize();
    const shown = shownSize();
    w.postMessage({
      seq: frame.seq, buffer: data.buffer, offset: data.byteOffset, length: data.byteLength,
      width: screen.width, height: screen.height, shownWidth: shown.width, shownHeight: shown.height,
    }, [data.buffer]);
  }

  function decoder() {
    if (worker !== null) return worker || null;
    try {
      worker = new global.Worker(WORKER_URL);
    } catch (e) {
      worker = false;
      return null;
    }
    worker.onmessage = (ev) => {
      const m = ev.data;
      const frame = m && atWorker.get(m.seq);
      if (!frame) {
        if (m && m.bitmap) m.bitmap.close();
        return;
      }
      atWorker.delete(m.seq);
      frame.jpeg = m.buffer instanceof ArrayBuffer ? new Uint8Array(m.buffer, frame.jpeg.offset, frame.jpeg.length) : null;
      decoded(frame, m.bitmap || null, m.width, m.height);
    };
    // A decoder that cannot start or breaks down: what it held failed, and the page decodes from now on.
    worker.onerror = (ev) => {
      if (ev && ev.preventDefault) ev.preventDefault();
      if (!worker) return;
      worker.terminate();
      worker = false;
      const lost = [...atWorker.values()];
      atWorker.clear();
      for (const frame of lost) decoded(frame, null);
    };
    return worker;
  }

  // Without the worker the page's own createImageBitmap decodes (off the page's thread in Chromium too,
  // but with the blob and the hand-over on it), always at full size.
  function decodeHere(frame, data) {
    frame.jpeg = data;
    let made;
    try {
      made = global.createImageBitmap(new global.Blob([data], { type: 'image/jpeg' }));
    } catch (e) {
      made = Promise.reject(e);
    }
    made.then((bitmap) => decoded(frame, bitmap), () => decoded(frame, null));
  }

  // A picture back from the decoder (none when the frame did not decode), with the size of the remote
  // screen it shows: a picture decoded at a fraction of it is smaller.
  function decoded(frame, bitmap, width, height) {
    decoding -= 1;
    if (session.isFinished()) {
      if (bitmap) bitmap.close();
      return;
    }
    if (!bitmap || frame.seq < newestSeq) {
      // A frame that fails to decode counts neither as the first frame nor for the rate; one overtaken by
      // a newer picture would move the screen backwards.
      if (bitmap) bitmap.close();
      owe(frame);
    } else {
      newestSeq = frame.seq;
      frame.bitmap = bitmap;
      frame.width = width > 0 ? width : bitmap.width;
      frame.height = height > 0 ? height : bitmap.height;
      if (ready.length >= PACING.readyFrames) replace(ready.shift());
      ready.push(frame);
      if (PACING.ackAt === 'decode') owe(frame);
    }
    feed();
    sendAcks();
    schedulePaint();
  }

  // The waiting frame goes to the decoder once a picture's place is free.
  function feed() {
    if (!waitingBytes || decoding + ready.length >= PICTURES) return;
    const next = waitingBytes;
    waitingBytes = null;
    decode(next);
  }

  function replace(frame) {
    frame.bitmap.close();
    frame.bitmap = null;
    frame.jpeg = null;
    owe(frame);
  }

  function sendAcks() {
    for (; owed > 0 && acksLeft > 0; owed -= 1, acksLeft -= 1) session.send(message.ack());
  }

  function schedulePaint() {
    if (!paint && !session.isFinished()) paint = global.requestAnimationFrame(onPaint);
  }

  // The browser is about to paint: the oldest ready picture is drawn for it, and the acknowledgements
  // that this paint allows go out.
  function onPaint() {
    paint = 0;
    if (session.isFinished()) return;
    acksLeft = PACING.acksPerPaint;
    if (PACING.shedAfter && behind >= PACING.shedAfter && ready.length > 1) {
      replace(ready.shift());
      behind = 0;
    }
    const frame = ready.shift();
    if (frame) draw(frame);
    behind = ready.length ? behind + 1 : 0;
    feed();
    sendAcks();
    if (ready.length || owed) schedulePaint();
  }

  function draw(frame) {
    const canvas = screenCanvas();
    const bitmap = frame.bitmap;
    frame.bitmap = null;
    if (PACING.ackAt === 'draw') owe(frame);
    if (!canvas) {
      bitmap.close();
      return;
    }
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    if (picture.width !== frame.width || picture.height !== frame.height) {
      picture = { width: frame.width, height: frame.height };
      layOut();
    }
    // The canvas takes the picture over as its content (and closes it): a 2D context would copy it, and
    // with the browser's GPU paths upload it and draw it again into the canvas's own texture for every
    // frame before compositing (the GPU row of bench/session_bench.mjs).
    if (!context) context = canvas.getContext('bitmaprenderer', { alpha: false });
    context.transferFromImageBitmap(bitmap);
    canvas.classList.add('visible');
    onScreen = { jpeg: frame.jpeg, width: frame.width, height: frame.height };
    frame.jpeg = null;
    if (!firstFrame) {
      firstFrame = true;
      watchArea();
      session.enterLive();
    }
    frames += 1;
    const t = session.now();
    session.tap('drawn', { arrivedAt: frame.arrivedAt, at: t, width: canvas.width, height: canvas.height });
    if (t - fpsAt > FPS_PERIOD_MS) {
      session.post({ type: 'fps', value: frames });
      frames = 0;
      fpsAt = t;
    }
  }

  // At the finish: frames being decoded or waiting (and the acknowledgements still owed) are dropped,
  // since nothing is sent after the finish; the frame drawn stays on screen.
  function reset() {
    if (paint) global.cancelAnimationFrame(paint);
    paint = 0;
    for (const frame of ready) frame.bitmap.close();
    ready = [];
    waitingBytes = null;
    owed = 0;
    atWorker.clear();
    if (worker) worker.terminate();
    worker = false;
  }

  // ---- Layout: fit and actual size -------------------------------------------------------------------

  // The canvas is laid out as the remote screen's picture at its own size would be, whatever size it
  // was decoded at. Fit: scaled down into the window, proportions kept, centred (the area centres it).
  // Actual size: its own size from the top left corner, and the area scrolls (the body's class `actual`).
  let picture = { width: 0, height: 0 };   // the remote screen's size, as the last frame drawn showed it
  let watching = false;

  const isFit = () => !doc.body.classList.contains('actual');

  // The size the screen takes in the page, in CSS pixels.
  function shownBox() {
    const size = picture.width > 0 ? picture : session.screenSize();
    if (!(size.width > 0 && size.height > 0)) return null;
    const area = screenArea();
    let scale = 1;
    if (isFit() && area && area.clientWidth > 0 && area.clientHeight > 0) {
      scale = Math.min(1, area.clientWidth / size.width, area.clientHeight / size.height);
    }
    return { width: size.width * scale, height: size.height * scale, full: size, scale };
  }

  // The size in device pixels that the decoder need not exceed: 0 × 0 for the screen's own size.
  function shownSize() {
    const box = shownBox();
    if (!box || box.scale >= 1) return { width: 0, height: 0 };
    const dpr = global.devicePixelRatio > 0 ? global.devicePixelRatio : 1;
    const width = Math.ceil(box.width * dpr);
    const height = Math.ceil(box.height * dpr);
    return width < box.full.width && height < box.full.height ? { width, height } : { width: 0, height: 0 };
  }

  function layOut() {
    const canvas = screenCanvas();
    const box = shownBox();
    if (!canvas || !box || picture.width === 0) return;
    canvas.style.width = `${box.width}px`;
    canvas.style.height = `${box.height}px`;
  }

  // The area changes size with the window (and with the assistant's panel beside it).
  function watchArea() {
    const area = screenArea();
    if (watching || !area || typeof global.ResizeObserver !== 'function') return;
    watching = true;
    new global.ResizeObserver(layOut).observe(area);
  }

  function setFit(fit) {
    doc.body.classList.toggle('actual', !fit);
    layOut();
  }

  // ---- Monitor -----------------------------------------------------------------------------------------

  // The selector hands its option's value, a text; anything that isn't a monitor index asks for the main one.
  function setMonitor(i) {
    if (!session.isJoined()) return;
    const n = typeof i === 'string' && i.trim() === '' ? 0 : Number(i);
    session.send(message.monitor(Number.isInteger(n) && n >= 0 ? n : 0));
  }

  // The decoder starts with the page, so that its start-up is not in the first frame's way.
  decoder();

  global.NimbDisplay = Object.freeze({ show, reset, setFit, setMonitor, shownFrame });
})(window);
