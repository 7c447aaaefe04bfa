// The session window's former presenter of the remote screen, kept for the benchmarks only
// (bench/session_bench.mjs, bench/input_bench.mjs): each frame given to an image element, decoded
// synchronously on the page's thread for the paint that first shows it (decoding="sync"). The
// benchmarks serve it in place of /session/display.js, with an <img id="screen"> in place of the canvas,
// so that the window of today and this one run side by side in one run.
//
// Classic script: its one global is NimbDisplay, with the interface of web/session/display.js.
'use strict';

(function (global) {
  const doc = global.document;
  const session = global.NimbSession;

  // The frame rate is reported at most about once a second.
  const FPS_PERIOD_MS = 1000;

  const message = Object.freeze({
    ack: () => ({ type: 'ack' }),
    monitor: (index) => ({ type: 'monitor', monitor: index }),
  });

  const screenImage = () => doc.getElementById('screen');

  // ---- Frames ------------------------------------------------------------------------------------------

  // Every frame is acknowledged exactly once: when its image loads, when it fails to decode, or when a
  // newer frame takes its place before it was shown. An agent that keeps several frames in flight thus
  // never waits for an acknowledgement that won't come.
  //
  // The image is never given a new frame while it is still loading the last one: a frame that arrives
  // meanwhile waits, and a newer arrival replaces it. The replaced frame is acknowledged at the next
  // hand-over, not at once: an immediate acknowledgement would let the agent refill its window while the
  // window waits for a paint, and frames would be made, sent and thrown away as fast as the agent can make
  // them. Deferred, the agent is paced by what the window paints (while the window is hidden nothing is
  // painted, so the agent waits too, and catches up once it is shown). Replacing
  // the loading frame itself would let a stream that arrives faster than the image loads it replace
  // every frame before any is shown. A waiting frame is handed over once the image has settled and the
  // browser has had a chance to paint, so that every frame loaded is also seen.
  // Object URLs are made only for frames given to the image, and each is revoked once the next one has
  // settled.
  let loadingFrame = null;    // given to the image, neither loaded nor failed yet
  let waitingFrame = null;    // the newest frame that arrived while the image was busy
  let handOver = 0;           // the animation frame that will hand the waiting frame over
  let owedAcks = 0;           // frames replaced while waiting, acknowledged at the next hand-over
  let settledURL = '';        // URL of the last frame that loaded or failed
  let firstFrame = false;     // a frame has loaded in this window; never reset
  let frames = 0;             // frames loaded since the last frame-rate report
  let fpsAt = session.now();

  // A frame of the joined session, as the agent sent it.
  function show(data) {
    const frame = { data, url: '' };
    if (loadingFrame || handOver) {
      if (waitingFrame) owedAcks += 1;
      waitingFrame = frame;
      return;
    }
    present(frame);
  }

  function present(frame) {
    const img = screenImage();
    frame.url = global.URL.createObjectURL(new global.Blob([frame.data], { type: 'image/jpeg' }));
    frame.data = null;
    loadingFrame = frame;
    img.onload = () => settleFrame(img, frame, true);
    img.onerror = () => settleFrame(img, frame, false);
    img.src = frame.url;
  }

  function presentWaiting() {
    handOver = 0;
    const next = waitingFrame;
    waitingFrame = null;
    if (session.isFinished()) return;
    for (; owedAcks > 0; owedAcks -= 1) session.send(message.ack());
    if (next) present(next);
  }

  function settleFrame(img, frame, loaded) {
    if (loadingFrame !== frame) return;
    loadingFrame = null;
    if (settledURL) global.URL.revokeObjectURL(settledURL);
    settledURL = frame.url;
    session.send(message.ack());
    if (session.isFinished()) return;
    handOver = global.requestAnimationFrame(presentWaiting);
    // A frame that fails to decode counts neither as the first frame nor for the rate.
    if (!loaded) return;
    img.classList.add('visible');
    if (!firstFrame) {
      firstFrame = true;
      session.enterLive();
    }
    frames += 1;
    const t = session.now();
    if (t - fpsAt > FPS_PERIOD_MS) {
      session.post({ type: 'fps', value: frames });
      frames = 0;
      fpsAt = t;
    }
  }

  // At the finish: a waiting frame (and the acknowledgements still owed) are dropped, since nothing is
  // sent after the finish; the frame shown stays on screen.
  function reset() {
    if (handOver) global.cancelAnimationFrame(handOver);
    handOver = 0;
    waitingFrame = null;
    owedAcks = 0;
  }

  // ---- Fit and monitor ---------------------------------------------------------------------------------

  // Fit: the image is scaled down into the window and centred. Actual size: natural size from the top
  // left corner, and the area scrolls (the body's class `actual`).
  function setFit(fit) {
    doc.body.classList.toggle('actual', !fit);
  }

  // The selector hands its option's value, a text; anything that isn't a monitor index asks for the main one.
  function setMonitor(i) {
    if (!session.isJoined()) return;
    const n = typeof i === 'string' && i.trim() === '' ? 0 : Number(i);
    session.send(message.monitor(Number.isInteger(n) && n >= 0 ? n : 0));
  }

  global.NimbDisplay = Object.freeze({ show, reset, setFit, setMonitor });
})(window);
