/*
 * The local recording: the remote screen's frames as they are drawn on its canvas, recorded as WebM by
 * the browser's MediaRecorder, kept in memory in pieces as it goes and saved to this computer's
 * downloads when stopped from the menu or when the session ends. While it runs the bar shows a red mark
 * and the time recorded. It is never lost without a word: End waits until the file is saved, and
 * closing the window while a recording runs makes the browser ask first.
 *
 * Classic script: its one global is Recorder.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  // VP8 first: of the codecs every Chromium-family browser records, it costs the least to encode, and
  // the recording must not take frames from the live screen.
  const TYPES = ['video/webm;codecs=vp8', 'video/webm;codecs=vp9', 'video/webm'];
  const BITS_PER_SECOND = 6000000;
  // Frames a second at most: the canvas is read back for each frame the recording takes, on the page's
  // own thread, and at the screen's full rate that took more than a tenth of the frames from the live
  // screen at 1920×1080 (bench/session_bench.mjs, its recording row).
  const MAX_FPS = 30;
  // The recorder hands over what it has every second, so that a recorder that fails later still leaves
  // what it had.
  const SLICE_MS = 1000;
  // At the stop, the encoder may still be working through frames drawn before it (most on a busy
  // machine): they are asked for until it hands over nothing new, for at most DRAIN_MS.
  const DRAIN_EVERY_MS = 100;
  const DRAIN_MS = 3000;

  let run = null;        // { recorder, stream, chunks, startedAt, started, done }
  let saving = null;     // the save under way, a promise
  let clock = 0;

  const isRecording = () => !!run;

  function chooseType() {
    const MR = global.MediaRecorder;
    if (typeof MR !== 'function') return null;
    for (const t of TYPES) if (typeof MR.isTypeSupported !== 'function' || MR.isTypeSupported(t)) return t;
    return null;
  }

  function start() {
    if (run || saving) return false;
    const canvas = $('screen');
    const type = chooseType();
    let stream;
    let recorder;
    try {
      if (!type || !canvas || typeof canvas.captureStream !== 'function') throw new Error('no recorder');
      stream = canvas.captureStream(MAX_FPS);
      recorder = new global.MediaRecorder(stream, { mimeType: type, videoBitsPerSecond: BITS_PER_SECOND });
    } catch (e) {
      if (stream) for (const track of stream.getTracks()) track.stop();
      tools.notice(T('recordFailed'), true);
      return false;
    }
    const r = { recorder, stream, chunks: [], bytes: 0, startedAt: new Date(), started: performance.now(), type };
    r.done = new Promise((resolve) => { r.finished = resolve; });
    recorder.ondataavailable = (ev) => {
      const n = ev.data ? ev.data.size : 0;
      if (n > 0) {
        r.chunks.push(ev.data);
        r.bytes += n;
      }
      if (r.onData) r.onData(n);
    };
    recorder.onstop = () => r.finished();
    recorder.onerror = () => stop();
    recorder.start(SLICE_MS);
    run = r;
    clock = global.setInterval(renderTime, 500);
    global.EventLog.add('recStart', {});
    render();
    return true;
  }

  // Stops and saves; resolves with the file's name once it has been handed to the browser (null when
  // nothing was recording).
  function stop() {
    const r = run;
    if (!r) return saving || Promise.resolve(null);
    run = null;
    global.clearInterval(clock);
    const ms = performance.now() - r.started;
    saving = drain(r).then(() => {
      try {
        if (r.recorder.state !== 'inactive') r.recorder.stop();
        else r.finished();
      } catch (e) {
        r.finished();
      }
      return r.done;
    }).then(() => {
      for (const track of r.stream.getTracks()) track.stop();
      const name = tools.fileName('webm', r.startedAt);
      const blob = new global.Blob(r.chunks, { type: 'video/webm' });
      r.chunks = [];
      tools.save(blob, name);
      tools.notice(tools.fill('recordSaved', { name }));
      global.EventLog.add('recStop', { name, duration: tools.duration(ms), ms: Math.round(ms), size: tools.size(blob.size), bytes: blob.size });
      return name;
    }).finally(() => {
      saving = null;
      render();
    });
    render();
    return saving;
  }

  // No new frames go in from here; what the encoder still holds comes out before the stop, which would
  // otherwise drop it.
  function drain(r) {
    const rec = r.recorder;
    if (rec.state !== 'recording') return Promise.resolve();
    try {
      rec.pause();
    } catch (e) {
      return Promise.resolve();
    }
    const until = performance.now() + DRAIN_MS;
    return new Promise((resolve) => {
      let timer = 0;
      const done = () => {
        global.clearTimeout(timer);
        r.onData = null;
        resolve();
      };
      r.onData = (n) => {
        if (n === 0 || performance.now() > until) done();
        else timer = global.setTimeout(ask, DRAIN_EVERY_MS);
      };
      const ask = () => {
        try {
          rec.requestData();
        } catch (e) {
          done();
        }
      };
      // A recorder that never answers still stops in time.
      timer = global.setTimeout(done, DRAIN_MS);
      ask();
    });
  }

  // Whatever is being recorded or saved is in the file once this resolves.
  function saved() {
    return run ? stop() : saving || Promise.resolve(null);
  }

  function renderTime() {
    $('rec-time').textContent = run ? tools.duration(performance.now() - run.started) : '0:00';
  }

  function render() {
    $('mark-rec').hidden = !run;
    renderTime();
    global.MoreMenu.setChecked('m-rec', !!run, run ? 'recordStop' : 'record');
    global.MoreMenu.setEnabled('m-rec', !!run || (tools.session.live && !saving));
  }

  function setUp() {
    $('m-rec').addEventListener('click', () => {
      if (run) stop();
      else start();
      global.nimbFocus();
    });
    tools.onChange((s) => {
      if (s.over && run) stop();
      render();
    });
    // Closing the window while a recording runs or is being saved: the browser asks first.
    global.addEventListener('beforeunload', (ev) => {
      if (!run && !saving) return;
      ev.preventDefault();
      ev.returnValue = '';
    });
    render();
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.Recorder = Object.freeze({ start, stop, saved, isRecording });
})(window);
