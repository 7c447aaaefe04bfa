'use strict';
// The session engine (web/session/core.js and its parts, as session.html loads them) in a Node `vm`
// context of its own, with the page's real secure channel, its document built from session.html
// (page-dom.js), and stand-ins for what the browser gives it: a WebSocket that records what is sent, a
// screen canvas that keeps what was drawn on it, a decoder worker whose every answer the test decides,
// pictures that know whether they were closed, a clock that moves only when told, and object URLs that
// are counted. The agent's side of the exchange and of the sealed channel is the independent reference
// in test/lib/agent-ref.js.
//
// Everything the engine does that can be observed from outside lands in one ordered record:
//   ['relay', {…}]      a text message to the relay
//   ['agent', {…}]      a sealed JSON message to the agent (opened with the agent's keys)
//   ['piece', n]        a sealed file piece of n bytes (its bytes are kept in `pieces`)
//   ['agent-kind', n]   a sealed message of another kind
//   ['close']           the engine closed its socket
//   ['event', {…}]      an event posted to the window
// so that a case is one assertion on that record.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { webcrypto } = require('node:crypto');
const { builtFile, cpaceDsi } = require('../lib/secure-env.js');
const { agentOpen, AgentChannel } = require('../lib/agent-ref.js');
const { pageCatalogue } = require('../lib/catalogue.js');
const { pageDocument, Element, WindowTarget } = require('./page-dom.js');

const WEB = path.join(__dirname, '..', '..', 'web');
// The window's own scripts: the engine runs without them here, and the test plays the window.
const WINDOW_SCRIPTS = new Set(['/i18n.js', '/session/texts.js', '/session/window.js', '/session/assistant.js',
  '/session/tools.js', '/session/more-menu.js', '/session/sha256.js', '/session/event-log.js', '/session/view-only.js',
  '/session/screenshot.js', '/session/recorder.js', '/session/figures.js', '/session/clipboard-panel.js',
  '/session/full-screen.js']);

// The engine's scripts as the session page loads them, in its order. A script whose committed text
// still has a build placeholder, or that only the build makes, is taken from the build's web folder.
function engineScriptFiles() {
  const html = fs.readFileSync(path.join(WEB, 'session.html'), 'utf8');
  const srcs = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  return srcs.filter((src) => !WINDOW_SCRIPTS.has(src)).map((src) => {
    const committed = path.join(WEB, src);
    const usable = fs.existsSync(committed) && !fs.readFileSync(committed, 'utf8').includes('@TESSARY_');
    return usable ? committed : builtFile(path.join('web', src));
  });
}

const script = (file, text = fs.readFileSync(file, 'utf8')) => new vm.Script(text, { filename: file });
let scripts = null;
function pageScripts() {
  if (!scripts) scripts = engineScriptFiles().map((file) => ({ file, script: script(file) }));
  return scripts;
}

// The message catalogue's file with another catalogue in place of its own, so that a case can show
// that the engine takes its limits from there.
function catalogueScript(file, catalogue) {
  const text = fs.readFileSync(file, 'utf8');
  const from = text.indexOf('`') + 1;
  const to = text.lastIndexOf('`');
  return script(file, text.slice(0, from) + JSON.stringify(catalogue, null, 2) + text.slice(to));
}

const KIND = { JSON: 1, FRAME: 2, FILE: 3 };
const enc = new TextEncoder();
const dec = new TextDecoder();

// The engine never looks inside a frame: it hands the bytes to the decoder as they are.
const FAKE_JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);

// ---- Clock -------------------------------------------------------------------------------------------

class Clock {
  constructor() {
    this.t = 1000;
    this.timers = new Map();
    this.next = 1;
  }

  setTimeout(fn, ms) {
    const id = this.next++;
    this.timers.set(id, { at: this.t + Math.max(0, Number(ms) || 0), fn });
    return id;
  }

  clearTimeout(id) { this.timers.delete(id); }

  // Moves time on, running every timer that falls due, in order.
  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      let due = null;
      for (const [id, timer] of this.timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      due[1].fn();
    }
    this.t = end;
  }

  pending() { return [...this.timers.values()].map((t) => t.at - this.t).sort((a, b) => a - b); }
}

// ---- Browser stand-ins ---------------------------------------------------------------------------------

// A decoded picture: the text of the bytes it came from, its size, and whether the page has closed it.
class FakeBitmap {
  constructor(label, width, height, alive) {
    Object.assign(this, { label, width, height, closed: false, alive });
    alive.add(this);
  }
  close() {
    this.closed = true;
    this.alive.delete(this);
  }
}

// The screen canvas: its size and the pictures drawn on it, in order, with where and at what canvas
// size (drawing a closed picture throws, as in a browser).
class FakeCanvas extends Element {
  constructor(doc, tag, attrs) {
    super(doc, tag, attrs);
    this.width = 300;
    this.height = 150;
    this.style = {};
    this.drawn = [];
    this.contexts = [];
  }
  getContext(type, options) {
    this.contexts.push([type, options]);
    const canvas = this;
    const drawn = (bitmap, x, y) => {
      if (bitmap.closed) throw new Error('InvalidStateError: the picture was closed');
      canvas.drawn.push([bitmap.label, x, y, canvas.width, canvas.height]);
    };
    if (type === 'bitmaprenderer') {
      // The canvas takes the picture over: the page's object is closed by it.
      return { canvas, transferFromImageBitmap(bitmap) { drawn(bitmap, 0, 0); bitmap.close(); } };
    }
    return { canvas, drawImage: drawn };
  }
}

// The session page as its markup builds it, with the screen canvas above and links that record their
// clicks: what they were set to when clicked, in order, in `clicked`.
function sessionDocument() {
  const doc = pageDocument('session.html', { elements: { canvas: FakeCanvas, a: FakeLink } });
  doc.clicked = [];
  return doc;
}

class FakeLink extends Element {
  click() { this.ownerDocument.clicked.push({ tag: this.tagName, href: this.href, download: this.download, inPage: !!this.parent }); }
}

// Counts Web Crypto work in flight, so that a test can wait until the engine has nothing left to do.
// The calls complete one after another in the order they were made: Node runs them on a pool of
// threads, and on a loaded machine the sealing of a small acknowledgement could finish after the
// opening of the large piece that came next, so that a case's record (which interleaves both) changed
// from run to run.
function countingCrypto(work) {
  const subtle = {};
  let last = Promise.resolve();
  for (const name of ['digest', 'importKey', 'sign', 'encrypt', 'decrypt']) {
    subtle[name] = (...args) => {
      work.pending += 1;
      const done = last.then(() => webcrypto.subtle[name](...args));
      last = done.catch(() => {});
      return done.finally(() => { work.pending -= 1; });
    };
  }
  return { subtle, getRandomValues: (a) => webcrypto.getRandomValues(a) };
}

// ---- The engine in its window ------------------------------------------------------------------------------

let windowCount = 0;

class EngineWindow {
  // `messages`: a message catalogue to load in place of the page's own.
  // `windowsOf`: the name of a group of windows of one app, whose broadcast channels reach each other
  // (each window is a group of its own otherwise).
  constructor({ id = '123456789012', password = '24681357', messages = null, windowsOf = null } = {}) {
    this.id = id;
    this.password = password;
    this.dsi = cpaceDsi();
    this.record = [];
    this.clock = new Clock();
    this.work = { pending: 0 };
    this.sockets = [];
    this.animationFrames = new Map();
    this.nextAnimationFrame = 1;
    this.urls = { made: [], revoked: new Set() };
    this.workers = [];
    this.bitmaps = new Set();   // pictures made and not yet closed
    this.pictureSize = { width: 1920, height: 1080 };
    this.agentChannel = null;
    this.faults = [];
    this.pieces = [];
    const win = this;

    class FakeWebSocket {
      constructor(url) {
        if (!/^wss?:\/\//.test(String(url))) throw new SyntaxError('The URL is invalid');
        this.url = url;
        this.readyState = 0;
        this.binaryType = 'blob';
        this.bufferedAmount = 0;
        this.onopen = this.onclose = this.onmessage = this.onerror = null;
        win.sockets.push(this);
      }
      send(data) {
        if (this.readyState !== 1) throw new Error('not open');
        if (typeof data === 'string') win.record.push(['relay', JSON.parse(data)]);
        else win.recordSealed(data);
      }
      close() {
        if (this.readyState >= 2) return;
        this.readyState = 2;
        win.record.push(['close']);
      }
    }
    FakeWebSocket.OPEN = 1;

    class PageURL extends URL {
      static createObjectURL(blob) {
        const url = `blob:fake/${win.urls.made.length + 1}`;
        win.urls.made.push({ url, blob });
        return url;
      }
      static revokeObjectURL(url) {
        if (win.urls.revoked.has(url)) win.faults.push(`${url} revoked twice`);
        win.urls.revoked.add(url);
      }
    }

    // The decoder: holds what it was given until the test answers, in order or out of it.
    class FakeWorker {
      constructor(url) {
        if (win.noWorker) throw new Error('SecurityError: no worker here');
        Object.assign(this, { url, jobs: [], terminated: false, onmessage: null, onerror: null });
        win.workers.push(this);
      }
      postMessage(m, transfer = []) {
        if (this.terminated) return;
        // Handed over as a browser does: the page's buffer is empty afterwards.
        const moved = structuredClone(m, { transfer });
        const { seq, buffer, offset, length, ...sizes } = moved;
        this.jobs.push({ seq, bytes: Buffer.from(new Uint8Array(buffer, offset, length)), detached: m.buffer.byteLength === 0, sizes });
      }
      terminate() { this.terminated = true; }
    }

    // Blobs as the engine makes them: how many of the parts of each were bytes of the page, and how many
    // bytes those held (a Blob part is already in the browser's storage).
    this.blobs = [];
    class RecordedBlob extends Blob {
      constructor(parts = [], opts) {
        super(parts, opts);
        const raw = parts.filter((p) => !(p instanceof Blob));
        win.blobs.push({ parts: parts.length, raw: raw.length, rawBytes: raw.reduce((n, p) => n + (p.byteLength ?? String(p).length), 0) });
      }
    }
    this.document = sessionDocument();
    this.windowTarget = new WindowTarget();
    this.document.defaultView = this.windowTarget;
    // Watchers of the screen area's size, which a case calls when it resizes the area.
    this.resizeWatchers = [];
    class FakeResizeObserver {
      constructor(fn) { this.fn = fn; }
      observe(target) { win.resizeWatchers.push(() => this.fn([{ target }])); }
    }
    // The browser's broadcast channel between windows of one origin, here between windows of one group;
    // it does not keep the test's process alive.
    const group = windowsOf || `window-${++windowCount}`;
    class GroupBroadcastChannel extends BroadcastChannel {
      constructor(name) {
        super(`${group}/${name}`);
        this.unref();
      }
    }
    const ctx = {
      Worker: FakeWorker,
      BroadcastChannel: GroupBroadcastChannel,
      ResizeObserver: FakeResizeObserver,
      devicePixelRatio: 1,
      createImageBitmap: (blob) => {
        win.pageDecodes = (win.pageDecodes || 0) + 1;
        return blob.arrayBuffer().then((b) => {
          const label = Buffer.from(b).toString();
          if (label.startsWith('not a picture')) throw new Error('InvalidStateError: cannot decode');
          return win.bitmap(label);
        });
      },
      document: this.document,
      WebSocket: FakeWebSocket,
      URL: PageURL,
      Blob: RecordedBlob,
      TextEncoder,
      TextDecoder,
      Promise,
      crypto: countingCrypto(this.work),
      btoa, atob,
      performance: { now: () => this.clock.t },
      setTimeout: (fn, ms) => this.clock.setTimeout(fn, ms),
      requestAnimationFrame: (fn) => { const id = this.nextAnimationFrame++; this.animationFrames.set(id, fn); return id; },
      cancelAnimationFrame: (id) => { this.animationFrames.delete(id); },
      clearTimeout: (id) => this.clock.clearTimeout(id),
      onNimbEvent: (event) => this.record.push(['event', JSON.parse(JSON.stringify(event))]),
    };
    ctx.addEventListener = (type, fn, opts) => this.windowTarget.addEventListener(type, fn, opts);
    ctx.window = ctx;
    vm.createContext(ctx);
    for (const { file, script: s } of pageScripts()) {
      const own = messages && path.basename(file) === 'messages.js' ? catalogueScript(file, messages) : s;
      own.runInContext(ctx);
    }
    this.ctx = ctx;
  }

  get socket() { return this.sockets[this.sockets.length - 1]; }
  get screen() { return this.document.getElementById('screen'); }
  get kbd() { return this.document.getElementById('kbd'); }
  get wrap() { return this.document.getElementById('screen-wrap'); }

  // An event from the browser at an element, 'document' or 'window', bubbling from there as in the page
  // (page-dom.js). Returns the event, whose `defaultPrevented` tells whether a listener suppressed the
  // default action.
  fire(target, type, fields = {}) {
    const at = target === 'window' ? this.windowTarget : target === 'document' ? this.document : target;
    return at.fire(type, fields);
  }

  // A key event on the keyboard sink; `mods` names the modifiers down ('shift', 'ctrl', 'alt', 'meta').
  key(type, code, key, { mods = [], repeat = false, ...rest } = {}) {
    return this.fire(this.kbd, type, {
      code, key, repeat, isComposing: false, keyCode: 0,
      shiftKey: mods.includes('shift'), ctrlKey: mods.includes('ctrl'), altKey: mods.includes('alt'), metaKey: mods.includes('meta'),
      ...rest,
    });
  }

  // The technician types into the sink (the browser has put the text in and reports an input).
  typed(text, { isComposing = false } = {}) {
    this.kbd.value += text;
    return this.fire(this.kbd, 'input', { isComposing });
  }

  recordSealed(bytes) {
    if (!this.agentChannel) {
      this.record.push(['agent-unreadable', bytes.length]);
      return;
    }
    const o = this.agentChannel.open(bytes);
    if (o.kind === KIND.JSON) this.record.push(['agent', JSON.parse(dec.decode(o.data))]);
    else if (o.kind === KIND.FILE) {
      this.record.push(['piece', o.data.length]);
      this.pieces.push(Buffer.from(o.data));
    } else this.record.push(['agent-kind', o.kind]);
  }

  // The part of the record a case is about.
  events() { return this.record.filter((r) => r[0] === 'event').map((r) => r[1]); }
  sent() { return this.record.filter((r) => r[0] !== 'event'); }

  // ---- driving the page ----

  load() { this.document.load(); }

  start(cfg) {
    this.cfg = cfg || { relay: 'ws://127.0.0.1:9/remote', accessKey: 'k'.repeat(64), token: 'tok-1', id: this.id, code: this.password };
    this.ctx.nimbStart(this.cfg);
  }

  open() {
    this.socket.readyState = 1;
    this.socket.onopen && this.socket.onopen({});
  }

  // What the relay sends: an object goes as JSON text, a string as it is.
  relay(msg) {
    const data = typeof msg === 'string' ? msg : JSON.stringify(msg);
    this.socket.onmessage && this.socket.onmessage({ data });
  }

  relayBinary(bytes) {
    const copy = new Uint8Array(bytes);
    this.socket.onmessage && this.socket.onmessage({ data: copy.buffer });
  }

  serverClose() {
    const s = this.socket;
    s.readyState = 3;
    s.onclose && s.onclose({ code: 1006 });
  }

  // The agent's side: opens the exchange with the session password it knows.
  agentPake({ password = this.password, sidBytes } = {}) {
    const opts = sidBytes === undefined ? {} : { sid: Buffer.alloc(sidBytes, 7) };
    this.agent = agentOpen(this.dsi, this.id, password, opts);
    this.relay({ type: 'pake', sid: this.agent.sid, pub: this.agent.pub });
  }

  // The viewer's pake as the relay saw it (last one in the record).
  viewerPake() {
    const found = this.record.filter((r) => r[0] === 'relay' && r[1].type === 'pake');
    return found.length ? found[found.length - 1][1] : null;
  }

  // The agent checks the viewer's answer and replies with its own tag (or a wrong one).
  async agentConfirm({ tag } = {}) {
    await this.idle();
    const answer = this.viewerPake();
    if (!answer) throw new Error('the viewer has not answered the exchange');
    const done = this.agent.finish(answer.pub, answer.confirm);
    this.viewerTagOk = done.viewerTagOk;
    this.agentChannel = new AgentChannel(done.keys);
    this.relay({ type: 'pake_ok', confirm: tag === undefined ? done.agentTag : tag });
  }

  // From the start to an accepted agent tag.
  async toApproval() {
    this.load();
    this.start();
    this.open();
    this.relay({ type: 'joined' });
    this.agentPake();
    await this.agentConfirm();
    await this.idle();
  }

  sealJson(obj) { return this.agentChannel.seal(KIND.JSON, enc.encode(JSON.stringify(obj))); }
  agentJson(obj) { this.relayBinary(this.sealJson(obj)); }
  agentFrame(bytes = FAKE_JPEG) { this.relayBinary(this.agentChannel.seal(KIND.FRAME, bytes)); }
  agentPiece(bytes) { this.relayBinary(this.agentChannel.seal(KIND.FILE, bytes)); }

  async toJoined(screen = { type: 'screen', width: 1920, height: 1080, platform: 'windows', caps: ['file', 'chat'], monitors: 2, monitor: 0 }) {
    await this.toApproval();
    this.agentJson(screen);
    await this.idle();
  }

  // The browser paints: the animation frame callbacks that are due run.
  async paint() {
    const due = [...this.animationFrames.values()];
    this.animationFrames.clear();
    for (const fn of due) fn(this.clock.t);
    await this.idle();
  }

  get worker() { return this.workers[this.workers.length - 1]; }

  bitmap(label = '') {
    return new FakeBitmap(label, this.pictureSize.width, this.pictureSize.height, this.bitmaps);
  }

  // The decoder answers for one frame it holds (the oldest by default): its picture, or a failure. A
  // picture decoded at a fraction of the screen's size comes with the screen's size (`of`).
  async decodes(which = 0, { size = null, of = null } = {}) {
    const [job] = this.worker.jobs.splice(which, 1);
    const bitmap = this.bitmap(job.bytes.toString());
    if (size) Object.assign(bitmap, size);
    this.worker.onmessage({ data: { seq: job.seq, bitmap, ...(of || {}) } });
    await this.idle();
    return job;
  }

  async decodeFails(which = 0) {
    const [job] = this.worker.jobs.splice(which, 1);
    this.worker.onmessage({ data: { seq: job.seq, failed: true } });
    await this.idle();
    return job;
  }

  // A frame from the agent all the way to the screen: decoded, then drawn at the next paint.
  async frameOnScreen(bytes) {
    this.agentFrame(bytes);
    await this.idle();
    await this.decodes();
    await this.paint();
  }

  // Waits until no Web Crypto call is in flight and the event loop has turned over a few times without
  // new work: then every chain of the engine has run as far as it can.
  async idle() {
    let quiet = 0;
    const deadline = Date.now() + 10000;
    while (quiet < 5) {
      await new Promise((r) => setImmediate(r));
      quiet = this.work.pending === 0 ? quiet + 1 : 0;
      if (Date.now() > deadline) throw new Error('the engine did not settle');
    }
    // Faults that the engine rethrows on a turn of their own come due at once.
    for (;;) {
      try {
        this.clock.advance(0);
        break;
      } catch (e) {
        this.faults.push(e);
      }
    }
  }
}

module.exports = { EngineWindow, FAKE_JPEG, KIND, pageCatalogue };
