// Runs inside the benchmark's copy of the session window (bench/input_bench.mjs), after the engine and
// before the window script; the engine itself is not touched. It notes, for each key event of the
// benchmark's key, the time stamp the browser put on it (when the browser took the key from the
// system), when the page's listeners got it, and when its sealed message was handed to the socket;
// counts the frames the window draws meanwhile; and tells the benchmark where a free point of the
// remote screen lies so that the keys can be typed into it. In the upload case it sends files to the
// remote computer, one after another, while the keys are typed.
'use strict';

(function (global) {
  const KEY = 'Pause';
  const pressed = [];   // wall-clock ms of each keydown of KEY, from the event's own time stamp
  const loads = [];
  const now = () => global.performance.now();
  const img = () => global.document.getElementById('screen');
  const sleep = (ms) => new Promise((r) => global.setTimeout(r, ms));

  const handled = [];   // wall-clock ms when the page's listeners got each of them
  const written = [];   // wall-clock ms when each key's sealed message was handed to the socket
  const wall = () => global.performance.timeOrigin + now();
  // The sealed keydown of KEY is the only message of its size ({"type":"input","action":"keydown",
  // "key":"Pause"}: 50 bytes, with the channel's 8-byte number and 16-byte tag).
  const KEYDOWN_SEALED = 74;
  const send = global.WebSocket.prototype.send;
  global.WebSocket.prototype.send = function (data) {
    if (typeof data !== 'string' && data.byteLength === KEYDOWN_SEALED) written.push(wall());
    return send.call(this, data);
  };

  global.document.addEventListener('DOMContentLoaded', () => {
    // Capture on the window: this runs before the engine's own listener on the keyboard sink.
    global.addEventListener('keydown', (e) => {
      if (e.code !== KEY || e.repeat) return;
      pressed.push(global.performance.timeOrigin + e.timeStamp);
      handled.push(wall());
    }, true);
    if (img().tagName === 'IMG') img().addEventListener('load', () => loads.push(now()));
  });
  // The canvas's draws, for the window as built (the image's loads, for the former one).
  const drawImage = global.CanvasRenderingContext2D.prototype.drawImage;
  global.CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    if (this.canvas === img()) loads.push(now());
    return drawImage.apply(this, args);
  };
  const transfer = global.ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
  global.ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (...args) {
    if (this.canvas === img()) loads.push(now());
    return transfer.apply(this, args);
  };

  // Where a point of the screen that nothing covers lies on the display (the panels over the screen area
  // take part of it): the middle if it is free, else the first free point of a grid over the screen. The
  // virtual display has no window manager: the window's outer corner is at screenX/screenY and the
  // browser's own frame lies above the page.
  function onImage() {
    const r = img().getBoundingClientRect();
    const points = [[0.5, 0.5]];
    for (let fy = 0.1; fy < 1; fy += 0.1) for (let fx = 0.1; fx < 1; fx += 0.1) points.push([fx, fy]);
    const [fx, fy] = points.find(([x, y]) => global.document.elementFromPoint(r.x + r.width * x, r.y + r.height * y) === img()) || points[0];
    return {
      x: Math.round(global.screenX + (global.outerWidth - global.innerWidth) / 2 + r.x + r.width * fx),
      y: Math.round(global.screenY + (global.outerHeight - global.innerHeight) + r.y + r.height * fy),
    };
  }

  // A file of `size` random bytes, as the technician would pick it.
  function randomFile(size) {
    const parts = [];
    for (let at = 0; at < size; at += 65536) parts.push(global.crypto.getRandomValues(new Uint8Array(Math.min(65536, size - at))));
    return new global.File(parts, 'entrada.bin', { type: 'application/octet-stream' });
  }

  // Sends the file again and again until `until` settles; the bytes the agent stored and the time.
  async function uploadsUntil(file, until) {
    let going = true;
    until.then(() => { going = false; });
    const t0 = now();
    let bytes = 0;
    while (going) {
      if (!(await global.nimbSendFile(file))) throw new Error('an upload failed');
      bytes += file.size;
    }
    return { bytes, ms: now() - t0 };
  }

  // `type(at)` asks the benchmark to type the keys at that place and resolves once it has. With
  // `upload`, files of that many bytes go to the remote computer one after another meanwhile.
  global.runInputProbe = async ({ type, upload = 0 }) => {
    while (!img().classList.contains('visible')) await sleep(20);
    const file = upload ? randomFile(upload) : null;
    let typed = null;
    const typing = new Promise((resolve) => { typed = resolve; });
    const uploads = file ? uploadsUntil(file, typing) : null;
    // Let the stream (and the upload) come up to speed before measuring.
    await sleep(700);
    const from = loads.length;
    const t0 = now();
    await type(onImage());
    const seconds = (now() - t0) / 1000;
    typed();
    const sent = uploads ? await uploads : null;
    return {
      pressed,
      handled,
      written,
      loadedPerSecond: (loads.length - from) / seconds,
      uploadMiBs: sent ? sent.bytes / 1048576 / (sent.ms / 1000) : null,
      focus: global.document.activeElement ? global.document.activeElement.id : '',
    };
  };
})(window);
