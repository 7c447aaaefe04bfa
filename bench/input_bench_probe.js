// Runs inside the benchmark's copy of the session window (bench/input_bench.mjs), after the engine and
// before the window script; the engine itself is not touched. It notes, for each key event of the
// benchmark's key, the time stamp the browser put on it (when the browser took the key from the
// system), when the page's listeners got it, and when its sealed message was handed to the socket;
// counts the frames the window loads meanwhile; and tells the benchmark where the screen image lies so
// that the keys can be typed into it.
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
    img().addEventListener('load', () => loads.push(now()));
  });

  // Where the middle of the image lies on the display. The virtual display has no window manager: the
  // window's outer corner is at screenX/screenY and the browser's own frame lies above the page.
  function middle() {
    const r = img().getBoundingClientRect();
    return {
      x: Math.round(global.screenX + (global.outerWidth - global.innerWidth) / 2 + r.x + r.width / 2),
      y: Math.round(global.screenY + (global.outerHeight - global.innerHeight) + r.y + r.height / 2),
    };
  }

  // `type(at)` asks the benchmark to type the keys at that place and resolves once it has.
  global.runInputProbe = async ({ type }) => {
    while (!img().classList.contains('visible')) await sleep(20);
    // Let the stream come up to speed before measuring.
    await sleep(700);
    const from = loads.length;
    const t0 = now();
    await type(middle());
    const seconds = (now() - t0) / 1000;
    return {
      pressed,
      handled,
      written,
      loadedPerSecond: (loads.length - from) / seconds,
      focus: global.document.activeElement ? global.document.activeElement.id : '',
    };
  };
})(window);
