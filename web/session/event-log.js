/*
 * The event log: what happened in this session, each with its time: connected, the approval, monitor
 * switches, each file sent or received with its size and SHA-256, key combinations and the assistant's
 * shortcuts sent, chat messages, clipboard exchanges (direction and size, never the text), view-only
 * and recording changes, and how the session ended. Shown in a panel of the ⋯ menu and exported as JSON
 * and as readable text; it stays on this computer.
 *
 * It follows the engine through its observer (nimbObserve); the recording adds its own entries (add).
 *
 * Classic script: its one global is EventLog.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  // Each kind: its text key and the members its entry carries besides type and time.
  const KINDS = Object.freeze({
    approval: 'evApproval',
    connected: 'evConnected',
    monitor: 'evMonitor',
    fileSent: 'evFileSent',
    fileReceived: 'evFileReceived',
    fileFailed: 'evFileFailed',
    combo: 'evCombo',
    shortcut: 'evShortcut',
    chatOut: 'evChatOut',
    chatIn: 'evChatIn',
    clipOut: 'evClipOut',
    clipIn: 'evClipIn',
    viewOn: 'evViewOn',
    viewOff: 'evViewOff',
    recStart: 'evRecStart',
    recStop: 'evRecStop',
    stopped: 'evStopped',
    ended: 'evEnded',
    failed: 'evFailed',
  });

  const entries = [];
  const pending = new Set();     // digests still being computed
  let screenSeen = null;         // { monitor, monitors, size } of the last screen report
  let upload = null;             // { file, sha256: promise } of the upload under way

  const two = (n) => String(n).padStart(2, '0');
  const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const day = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  const chars = (t) => Array.from(typeof t === 'string' ? t : '').length;

  // What an entry says, in the window's language.
  function describe(e) {
    const values = { ...e };
    if (typeof e.bytes === 'number' && e.type !== 'recStop') values.size = `${tools.size(e.bytes)} (${e.bytes} bytes)`;
    if (e.sha256 === null) values.sha256 = '…';
    return tools.fill(KINDS[e.type], values);
  }

  function add(type, fields) {
    if (!KINDS[type]) return null;
    const entry = { type, at: new Date(), ...fields };
    entries.push(entry);
    appendRow(entry);
    return entry;
  }

  // An entry whose digest comes later: shown at once, completed when the digest is known.
  function addWithDigest(type, fields, digest) {
    const entry = add(type, { ...fields, sha256: null });
    const done = Promise.resolve(digest).then((hex) => { entry.sha256 = hex; }, () => { entry.sha256 = ''; })
      .then(() => {
        pending.delete(done);
        redrawRow(entry);
      });
    pending.add(done);
    return entry;
  }

  // ---- Following the session -------------------------------------------------------------------------

  function onEvent(ev) {
    switch (ev.type) {
      case 'approval':
        add('approval', {});
        break;
      case 'screen': {
        const seen = { monitor: ev.monitor, monitors: ev.monitors, size: `${ev.width} × ${ev.height}` };
        if (!screenSeen) add('connected', { size: seen.size, monitor: seen.monitor, monitors: seen.monitors });
        else if (seen.monitor !== screenSeen.monitor || seen.monitors !== screenSeen.monitors || seen.size !== screenSeen.size) {
          add('monitor', { n: seen.monitor + 1, total: seen.monitors, size: seen.size });
        }
        screenSeen = seen;
        break;
      }
      case 'chat':
        add('chatIn', { text: String(ev.text) });
        break;
      case 'clipboard':
        add('clipIn', { chars: chars(ev.text) });
        break;
      case 'file':
        if (ev.state === 'done') {
          const up = upload;
          upload = null;
          addWithDigest('fileSent', { name: String(ev.name), bytes: ev.size }, up ? up.sha256 : Promise.resolve(''));
        } else if (ev.state === 'failed') {
          upload = null;
          add('fileFailed', { name: String(ev.name), message: String(ev.message || '') });
        }
        break;
      case 'download':
        if (ev.state === 'failed') add('fileFailed', { name: String(ev.name), message: String(ev.message || '') });
        break;
      case 'stopped':
        add('stopped', {});
        break;
      case 'ended':
        add('ended', { message: String(ev.message || '') });
        break;
      case 'failed':
        add('failed', { message: String(ev.message || '') });
        break;
      default:
    }
  }

  function onEngine(what, detail) {
    if (what === 'event') onEvent(detail);
    else if (what === 'sent' && detail.type === 'chat') add('chatOut', { text: String(detail.text) });
    else if (what === 'sent' && detail.type === 'clipboard') add('clipOut', { chars: chars(detail.text) });
    else if (what === 'combo') add(detail.from === 'assistant' ? 'shortcut' : 'combo', { keys: detail.codes.join(' + ') });
    else if (what === 'viewOnly') add(detail.on ? 'viewOn' : 'viewOff', {});
    else if (what === 'fileSent') upload = { file: detail.file, sha256: global.Sha256.ofBlobAside(detail.file) };
    else if (what === 'fileReceived') {
      addWithDigest('fileReceived', { name: String(detail.name), bytes: detail.blob.size }, global.Sha256.ofBlobAside(detail.blob));
    }
  }

  // ---- The panel -------------------------------------------------------------------------------------

  function row(entry) {
    const li = doc.createElement('li');
    li.className = 'l-row';
    const time = doc.createElement('span');
    time.className = 'l-time';
    time.textContent = clock(entry.at);
    const text = doc.createElement('span');
    text.className = 'l-text';
    text.textContent = describe(entry);
    li.append(time, text);
    entry.row = li;
    return li;
  }

  function appendRow(entry) {
    const list = $('l-list');
    if (!list) return;
    const empty = list.querySelector('.l-empty');
    if (empty) empty.remove();
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.append(row(entry));
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function redrawRow(entry) {
    if (entry.row) entry.row.replaceWith(row(entry));
  }

  function renderAll() {
    const list = $('l-list');
    if (entries.length) list.replaceChildren(...entries.map(row));
    else {
      const empty = doc.createElement('li');
      empty.className = 'l-empty';
      empty.textContent = T('logEmpty');
      list.replaceChildren(empty);
    }
  }

  function show(open) {
    $('log-panel').hidden = !open;
    if (open) doc.body.append($('log-panel'));
    global.MoreMenu.setChecked('m-log', open);
    if (open) {
      const list = $('l-list');
      list.scrollTop = list.scrollHeight;
      list.focus({ preventScroll: true });
    } else {
      global.nimbFocus();
    }
  }

  // ---- Export -------------------------------------------------------------------------------------------

  const plainEntry = (e) => {
    const { row: _row, at, ...rest } = e;
    return { time: at.toISOString(), ...rest };
  };

  // Once every digest is known: an export never says "…" for a file.
  async function exportJson() {
    await Promise.all([...pending]);
    return JSON.stringify({ computer: tools.computerId, exported: new Date().toISOString(), entries: entries.map(plainEntry) }, null, 2) + '\n';
  }

  async function exportText() {
    await Promise.all([...pending]);
    const lines = [`Tessary · ${T('computer')} ${tools.computerId.replace(/(\d{3})(?=\d)/g, '$1 ')}`, ''];
    for (const e of entries) lines.push(`${day(e.at)} ${clock(e.at)}  ${describe(e)}`);
    return lines.join('\n') + '\n';
  }

  async function saveAs(kind) {
    const json = kind === 'json';
    const text = json ? await exportJson() : await exportText();
    const name = tools.fileName(json ? 'json' : 'txt').replace(/\.(json|txt)$/, `-log.$1`);
    tools.save(new global.Blob([text], { type: json ? 'application/json' : 'text/plain;charset=utf-8' }), name);
    return name;
  }

  function setUp() {
    renderAll();
    $('m-log').addEventListener('click', () => show($('log-panel').hidden));
    $('l-close').addEventListener('click', () => show(false));
    $('l-close').setAttribute('aria-label', T('close'));
    $('l-json').addEventListener('click', () => saveAs('json'));
    $('l-text').addEventListener('click', () => saveAs('text'));
  }

  tools.observe(onEngine);
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.EventLog = Object.freeze({ add, exportJson, exportText, entries: () => entries.map(plainEntry) });
})(window);
