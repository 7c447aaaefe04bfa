/*
 * What the window's own tools share (the ⋯ menu and what hangs off it: full screen, view-only, the
 * screenshot, the recording, the event log, the live figures and the clipboard panel): where the session
 * is, the computer's ID, file names with the local time, saving a file to this computer's downloads,
 * texts with values filled in, and a short notice in the bar. Everything stays on this computer.
 *
 * The tools follow the session through the engine's observer (nimbObserve): its events, what it sends,
 * the frames it draws. This file keeps the phase they all need.
 *
 * Classic script, loaded after the engine: its one global is SessionTools.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);

  const NOTICE_MS = 6000;
  // A saved file's object URL outlives the click that saves it, since the browser reads it later.
  const REVOKE_MS = 60000;

  const address = new URLSearchParams(String(global.location.hash || '').replace(/^#/, ''));
  // Only digits go into a file name: the ID comes from the page address.
  const computerId = (address.get('id') || '').replace(/\D/g, '').slice(0, 32);

  const session = { live: false, over: false, joined: false, width: 0, height: 0 };
  const listeners = new Set();

  // ---- The session, as the tools see it ------------------------------------------------------------

  function onEngine(what, detail) {
    if (what === 'event' && detail && typeof detail === 'object') {
      const before = { ...session };
      if (detail.type === 'joined') session.joined = true;
      if (detail.type === 'firstFrame') session.live = true;
      if (detail.type === 'screen') {
        session.width = detail.width;
        session.height = detail.height;
      }
      if (detail.type === 'failed' || detail.type === 'ended' || detail.type === 'stopped') {
        session.live = false;
        session.joined = false;
        session.over = true;
      }
      if (before.live !== session.live || before.over !== session.over || before.joined !== session.joined) changed();
    }
  }

  function changed() {
    for (const fn of listeners) fn(session);
  }

  // fn(session) whenever the session becomes live or ends.
  function onChange(fn) {
    listeners.add(fn);
  }

  function observe(fn) {
    return typeof global.nimbObserve === 'function' ? global.nimbObserve(fn) : () => {};
  }

  // ---- Texts, names and files ----------------------------------------------------------------------

  // A catalogue text with its {name} slots filled in (as plain text, like every text here).
  function fill(key, values = {}) {
    return T(key).replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
  }

  const two = (n) => String(n).padStart(2, '0');

  // The local time as a file name takes it: 2024-05-07_14-03-09.
  function stamp(when = new Date()) {
    return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}_` +
      `${two(when.getHours())}-${two(when.getMinutes())}-${two(when.getSeconds())}`;
  }

  // tessary-123456789012-2024-05-07_14-03-09.png, and the like.
  function fileName(extension, when) {
    return `tessary-${computerId || 'sessao'}-${stamp(when)}.${extension}`;
  }

  // Into this computer's downloads, under the given name.
  function save(blob, name) {
    const url = global.URL.createObjectURL(blob);
    const link = doc.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    doc.body.appendChild(link);
    link.click();
    link.remove();
    global.setTimeout(() => global.URL.revokeObjectURL(url), REVOKE_MS);
  }

  // Below 1 KB in bytes, then KB, then MB with one decimal; a point as the separator in every language.
  function size(n) {
    const b = Number.isFinite(n) && n > 0 ? n : 0;
    if (b < 1024) return `${b} B`;
    if (b < 1048576) return `${Math.round(b / 1024)} KB`;
    return `${(b / 1048576).toFixed(1)} MB`;
  }

  // m:ss, or h:mm:ss from an hour on.
  function duration(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return h ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
  }

  // ---- The notice line in the bar ------------------------------------------------------------------

  let noticeTimer = 0;

  function notice(text, isError) {
    const el = $('notice');
    if (!el) return;
    el.textContent = text;
    el.classList.toggle('err', !!isError);
    el.hidden = false;
    global.clearTimeout(noticeTimer);
    noticeTimer = global.setTimeout(() => { el.hidden = true; }, NOTICE_MS);
  }

  observe(onEngine);

  global.SessionTools = Object.freeze({
    session, onChange, observe, fill, stamp, fileName, save, size, duration, notice, computerId,
  });
})(window);
