/*
 * The session window around the remote screen: heading, subtitle and toolbar, the overlay that tells how
 * far the connection has come, the monitor selector, fit/actual size, End, and the key-combination menu
 * under the Keys button.
 *
 * It takes the session configuration from the console window once (takeSession on the opener), starts
 * the engine and follows the engine's events (onNimbEvent, through bridge.js) with a small phase
 * machine that also enables the toolbar. It tells the assistant panel (remoteAssistantSession) when the
 * session is live and what the remote screen is, pings the host while the window is open and stops the
 * engine when the window goes away.
 *
 * Around the screen hang the tool panels: the chat with the person at the remote computer, the remote
 * file browser, the transfer box that follows files in both directions, and the clipboard exchange.
 *
 * Classic script: its one global is onNimbEvent.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);

  // Keeps the host from ending for lack of activity while the window is open.
  const PING_MS = 30000;
  const BAR_HEIGHT = '46px';

  // ---- State ---------------------------------------------------------------------------------------

  const address = new URLSearchParams(String(global.location.hash || '').replace(/^#/, ''));
  const localKey = address.get('k') || '';
  const sessionKey = address.get('s') || '';
  const addressId = address.get('id') || '';

  const PHASES = ['connecting', 'verifying', 'approval', 'waiting', 'live', 'failed', 'ended'];

  const view = {
    phase: 'connecting',
    detail: '',
    fps: 0,
    resolution: '',
    fit: true,
    remoteCaps: { file: false, clipboard: false, download: false, chat: false },
    started: false,
  };
  let setUpDone = false;

  // ---- Helpers -------------------------------------------------------------------------------------

  // "123456789012" → "123 456 789 012"; the last group may be shorter.
  function grouped3(value) {
    const s = value === undefined || value === null ? '' : String(value);
    const groups = [];
    for (let i = 0; i < s.length; i += 3) groups.push(s.slice(i, i + 3));
    return groups.join(' ');
  }

  const count = (v, fallback) => (Number.isInteger(v) && v >= 0 ? v : fallback);

  function tellAssistant(live, id, os, info) {
    if (typeof global.remoteAssistantSession === 'function') global.remoteAssistantSession(live, id, os, info);
  }

  function setText(el, key) {
    el.setAttribute('data-t', key);
    el.textContent = T(key);
  }

  // ---- Phases --------------------------------------------------------------------------------------

  function setPhase(phase, detail) {
    view.phase = phase;
    view.detail = typeof detail === 'string' ? detail : '';
    const live = phase === 'live';
    tellAssistant(live, addressId);
    $('overlay').hidden = live;

    const caps = view.remoteCaps;
    // View-only (the ⋯ menu) keeps the key menu off too; view-only.js says why on the button.
    $('keys-btn').disabled = !live || (typeof global.nimbViewOnly === 'function' && global.nimbViewOnly() === true);
    $('fit').disabled = !live;
    $('files-btn').disabled = !(live && caps.download);
    $('chat-btn').disabled = !(live && caps.chat);
    const canSend = live && caps.file;
    $('file').disabled = !canSend;
    $('file-btn').setAttribute('aria-disabled', String(!canSend));
    $('end').disabled = false;
    if (live) return;

    const key = PHASES.includes(phase) ? phase : 'connecting';
    const done = key === 'failed' || key === 'ended';
    setText($('o-title'), key);
    const detailEl = $('o-detail');
    if (view.detail) {
      detailEl.removeAttribute('data-t');
      detailEl.textContent = view.detail;
    } else if (done) {
      // A session's end always comes with its reason; there is no default text to fall back on.
      detailEl.removeAttribute('data-t');
      detailEl.textContent = '';
    } else {
      setText(detailEl, key + 'Sub');
    }
    $('o-spin').hidden = done;
    $('o-close').hidden = !done;
    // Nothing else is left to do in the window: Enter or Space closes it.
    if (done) $('o-close').focus();
  }

  // ---- Subtitle and monitors -------------------------------------------------------------------------

  function renderSubtitle() {
    const parts = ['ID ' + grouped3(addressId)];
    if (view.resolution) parts.push(view.resolution);
    if (view.phase === 'live' && view.fps) parts.push(view.fps + ' FPS');
    $('t-sub').textContent = parts.join(' · ');
  }

  // Rebuilt only when the number of monitors changes; otherwise only the selection moves.
  function renderMonitors(n, shown) {
    const select = $('monitor');
    select.hidden = n < 2;
    if (select.options.length !== n) {
      const options = [];
      for (let i = 0; i < n; i++) {
        const option = doc.createElement('option');
        option.value = String(i);
        option.textContent = 'Monitor ' + (i + 1) + (i === 0 ? ' ★' : '');
        options.push(option);
      }
      select.replaceChildren(...options);
    }
    select.value = String(shown);
  }

  // ---- Engine events ---------------------------------------------------------------------------------

  function onScreen(ev) {
    const monitors = count(ev.monitors, 1) || 1;
    const monitor = count(ev.monitor, 0);
    const size = ev.width + ' × ' + ev.height;
    tellAssistant(view.phase === 'live', undefined, ev.platform, size + ' · Monitor ' + (monitor + 1) + ' de ' + monitors);
    view.resolution = size;
    renderSubtitle();
    renderMonitors(monitors, monitor);
  }

  function onNimbEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    const phase = view.phase;
    switch (ev.type) {
      case 'ready':
        startUp();
        break;
      case 'verifying':
        if (phase === 'connecting') setPhase('verifying');
        break;
      case 'approval':
        if (phase === 'connecting' || phase === 'verifying') setPhase('approval');
        break;
      case 'joined':
        if (phase !== 'live') setPhase('waiting');
        global.nimbFocus();
        break;
      case 'firstFrame':
        setPhase('live');
        // A click on the overlay while it still covered the screen left the keyboard with the page itself;
        // once the screen shows, the keyboard goes back to the remote computer.
        if (!doc.activeElement || doc.activeElement === doc.body) global.nimbFocus();
        break;
      case 'screen':
        onScreen(ev);
        break;
      case 'fps':
        view.fps = typeof ev.value === 'number' && Number.isFinite(ev.value) ? ev.value : 0;
        renderSubtitle();
        break;
      case 'caps':
        view.remoteCaps = { file: !!ev.file, clipboard: !!ev.clipboard, download: !!ev.download, chat: !!ev.chat };
        setPhase(phase, view.detail);
        break;
      case 'failed':
        setPhase('failed', ev.message);
        break;
      case 'ended':
        if (phase !== 'failed') setPhase('ended', ev.message);
        break;
      case 'chat':
      case 'download':
      case 'clipboard':
      case 'file':
        onToolEvent(ev);
        break;
      default:
        // stopped, and anything this window doesn't know
    }
  }

  // ---- Key menu ------------------------------------------------------------------------------------

  // Combinations the local system would take for itself, sent through the engine. The labels are the
  // same in every language; the codes are pressed in this order and released in reverse.
  const COMBOS = Object.freeze([
    ['Tecla Windows', ['MetaLeft']],
    ['Windows + R (Executar)', ['MetaLeft', 'KeyR']],
    ['Windows + E (Explorador)', ['MetaLeft', 'KeyE']],
    ['Windows + D (Área de trabalho)', ['MetaLeft', 'KeyD']],
    ['Windows + L (Bloquear)', ['MetaLeft', 'KeyL']],
    ['Alt + Tab', ['AltLeft', 'Tab']],
    ['Alt + F4', ['AltLeft', 'F4']],
    ['Ctrl + Shift + Esc (Gerenciador de Tarefas)', ['ControlLeft', 'ShiftLeft', 'Escape']],
    ['Print Screen', ['PrintScreen']],
  ].map(([label, codes]) => Object.freeze({ label, codes: Object.freeze(codes) })));

  function showKeyMenu(show) {
    $('keys').hidden = !show;
    $('keys-btn').setAttribute('aria-expanded', String(show));
  }

  function setUpKeyMenu() {
    const menu = $('keys');
    const button = $('keys-btn');
    menu.replaceChildren(...COMBOS.map((combo) => {
      const row = doc.createElement('button');
      row.type = 'button';
      row.className = 'key-row';
      row.setAttribute('role', 'menuitem');
      row.textContent = combo.label;
      row.addEventListener('click', () => {
        showKeyMenu(false);
        global.nimbSendCombo(combo.codes.slice());
      });
      return row;
    }));
    showKeyMenu(false);
    // The button's own click toggles the menu and is not a click elsewhere; any other click hides it.
    button.addEventListener('click', (ev) => {
      ev.stopPropagation();
      showKeyMenu(menu.hidden);
    });
    doc.addEventListener('click', () => {
      if (!menu.hidden) showKeyMenu(false);
    });
    // Escape in the open menu (or on its button) closes it, as menus do, and the keyboard goes back to
    // the remote computer.
    for (const el of [menu, button]) {
      el.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Escape' || menu.hidden) return;
        ev.preventDefault();
        showKeyMenu(false);
        global.nimbFocus();
      });
    }
  }

  // ---- Tool panels: transfers, the remote files, chat and the clipboard --------------------------------

  const CLIPBOARD_PUSH_MS = 1000;
  const TRANSFER_HIDE_MS = 7000;
  const MB = 1048576;

  const tools = {
    lastRemoteClip: null,   // the last clipboard text that came from the remote computer
    lastLocalClip: null,    // the last clipboard text sent to, or received from, it
    fsParent: '',           // the folder above the one the file browser shows
  };
  let transferHide = 0;

  const bytes = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
  const plain = (v) => (v === undefined || v === null ? '' : String(v));
  const errorText = (e) => plain(e && typeof e === 'object' && 'message' in e ? e.message : e);

  // Below 1 KB in bytes, below 1 MB in whole KB, from there in MB with one decimal.
  function fmtSize(n) {
    const b = bytes(n);
    if (b < 1024) return b + ' B';
    if (b < MB) return Math.round(b / 1024) + ' KB';
    return (b / MB).toFixed(1) + ' MB';
  }

  // A transfer's amounts: one decimal up to 10 MB, none above; a point as the decimal separator in
  // every language.
  function fmtMB(n) {
    const b = bytes(n);
    return (b <= 10 * MB ? (b / MB).toFixed(1) : String(Math.round(b / MB))) + ' MB';
  }

  // ---- Transfer box ----

  function showTransfer(name, size, done, state, failText, doneText) {
    const box = $('transfer');
    box.hidden = false;
    $('tr-name').textContent = plain(name);
    const total = bytes(size);
    const percent = total > 0 ? Math.round(bytes(done) * 100 / total) : 0;
    $('tr-bar').style.width = (state === 'done' ? 100 : Math.min(100, percent)) + '%';
    let info;
    if (state === 'done') info = doneText || T('sentTo');
    else if (state === 'failed') info = plain(failText);
    else info = fmtMB(done) + ' ' + T('of') + ' ' + fmtMB(size);
    $('tr-info').textContent = info;
    box.classList.toggle('err', state === 'failed');
    global.clearTimeout(transferHide);
    transferHide = 0;
    if (state === 'done' || state === 'failed') {
      transferHide = global.setTimeout(() => { transferHide = 0; box.hidden = true; }, TRANSFER_HIDE_MS);
    }
  }

  function closeTransfer() {
    global.nimbFileCancel();
    global.nimbCancelDownload();
    global.clearTimeout(transferHide);
    transferHide = 0;
    $('transfer').hidden = true;
  }

  function onFileEvent(ev) {
    showTransfer(ev.name, ev.size, ev.sent, ev.state, ev.message);
  }

  function onDownloadEvent(ev) {
    const state = ev.state === 'begin' || ev.state === 'progress' ? 'progress' : ev.state;
    showTransfer('⬇ ' + plain(ev.name), ev.size, ev.got, state, ev.message, T('savedHere'));
  }

  // ---- Remote file browser ----

  function listLine(text, className) {
    const line = doc.createElement('div');
    line.className = className;
    line.textContent = text;
    return line;
  }

  // Names and paths come from the remote computer: they are only ever set as plain text.
  function fileRow(entry) {
    const row = doc.createElement('button');
    row.type = 'button';
    const dir = entry.dir === true;
    row.className = 'f-row' + (dir ? ' dir' : '');
    const icon = doc.createElement('span');
    icon.className = 'f-icon';
    icon.textContent = dir ? '📁' : '📄';
    const name = doc.createElement('span');
    name.className = 'f-name';
    name.textContent = plain(entry.name);
    row.append(icon, name);
    if (!dir) {
      const size = doc.createElement('span');
      size.className = 'f-size';
      size.textContent = fmtSize(entry.size);
      row.append(size);
    }
    const target = plain(entry.path);
    row.addEventListener('click', () => {
      if (dir) openFolder(target);
      else global.nimbDownload(target, plain(entry.name));
    });
    return row;
  }

  // The header shows the folder asked for (the places for the empty path), its end kept visible when
  // it is too long.
  function showFolderPath(path) {
    const label = doc.createElement('span');
    label.className = 'f-path-text';
    label.dir = 'ltr';
    label.textContent = path === '' ? T('places') : path;
    $('f-path').replaceChildren(label);
    $('f-path').title = label.textContent;
  }

  function showListing(path, listing) {
    const m = listing !== null && typeof listing === 'object' ? listing : {};
    tools.fsParent = plain(m.parent);
    showFolderPath(path);
    $('f-up').disabled = path === '';
    const entries = Array.isArray(m.entries) ? m.entries.filter((e) => e !== null && typeof e === 'object') : [];
    const list = $('f-list');
    list.replaceChildren(...(entries.length ? entries.map(fileRow) : [listLine(T('emptyFolder'), 'f-empty')]));
    // The engine hands over only the first entries of a large folder.
    const more = bytes(m.more);
    if (more > 0) list.append(listLine(T('moreEntries').replace('{n}', String(more)), 'f-empty f-more'));
    list.scrollTop = 0;
  }

  // Listings are answered in the order they were asked: the list shows the one that completes last.
  function openFolder(path) {
    const where = plain(path);
    $('f-list').replaceChildren(listLine('…', 'f-wait'));
    let answer;
    try {
      answer = Promise.resolve(global.nimbListFiles(where));
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer.then((listing) => showListing(where, listing),
      (e) => $('f-list').replaceChildren(listLine(errorText(e), 'f-error')));
  }

  function openFiles() {
    $('files').hidden = false;
    openFolder('');
  }

  function closeFiles() {
    $('files').hidden = true;
    global.nimbFocus();
  }

  // ---- Chat ----

  // The panel keeps the newest messages (the catalogue's chatHistory); a line at the top counts those
  // that went.
  const chat = { bubbles: [], dropped: 0, moreLine: null };

  function addChatMessage(text, mine) {
    const bubble = doc.createElement('div');
    bubble.className = 'c-msg' + (mine ? ' mine' : '');
    bubble.textContent = plain(text);
    const list = $('c-list');
    list.append(bubble);
    chat.bubbles.push(bubble);
    if (chat.bubbles.length > global.NimbMessages.limits.chatHistory.value) {
      chat.bubbles.shift().remove();
      chat.dropped += 1;
      if (!chat.moreLine) {
        chat.moreLine = listLine('', 'c-more');
        list.prepend(chat.moreLine);
      }
      chat.moreLine.textContent = T('earlierMessages').replace('{n}', String(chat.dropped));
    }
    list.scrollTop = list.scrollHeight;
  }

  function toggleChat() {
    const panel = $('chat');
    if (panel.hidden) {
      panel.hidden = false;
      $('c-input').focus();
    } else {
      closeChat();
    }
  }

  function closeChat() {
    $('chat').hidden = true;
    global.nimbFocus();
  }

  function sendChat(e) {
    e.preventDefault();
    const input = $('c-input');
    const text = input.value.trim();
    if (text && global.nimbChat(text) === true) {
      addChatMessage(text, true);
      input.value = '';
    }
  }

  // A message from the person at the remote computer opens the panel, without taking the keyboard away
  // from the remote screen.
  function onChatEvent(ev) {
    addChatMessage(ev.text, false);
    $('chat').hidden = false;
  }

  // ---- Clipboard ----

  // A text copied here goes to the remote computer once; a text that came from there is never sent
  // back. Reads that overlap find the text already sent in lastLocalClip.
  async function pushLocalClipboard() {
    if (view.phase !== 'live' || !view.remoteCaps.clipboard || !doc.hasFocus() || !clipboardAutomatic()) return;
    let text;
    try {
      text = await global.navigator.clipboard.readText();
    } catch (e) {
      return;
    }
    if (typeof text !== 'string' || !text || text === tools.lastLocalClip || text === tools.lastRemoteClip) return;
    tools.lastLocalClip = text;
    // Not nimbSetClipboard: a text that any session's remote computer put here is not pushed by itself.
    global.nimbPushClipboard(text);
  }

  // The clipboard panel's switch for this session; on unless the technician turned it off.
  const clipboardAutomatic = () => !global.ClipboardPanel || global.ClipboardPanel.automatic();

  function onClipboardEvent(ev) {
    const text = plain(ev.text);
    tools.lastRemoteClip = text;
    tools.lastLocalClip = text;
    // With the automatic exchange off, the text waits in the clipboard panel for its copy button.
    if (!clipboardAutomatic()) return;
    try {
      global.navigator.clipboard.writeText(text).catch(() => {});
    } catch (e) { /* no clipboard here */ }
  }

  // ---- Sending a file ----

  function sendChosenFile() {
    const input = $('file');
    const file = input.files && input.files[0];
    // Emptied, so that choosing the same file again is a change too.
    input.value = '';
    if (file) global.nimbSendFile(file);
  }

  function onToolEvent(ev) {
    if (ev.type === 'file') onFileEvent(ev);
    else if (ev.type === 'download') onDownloadEvent(ev);
    else if (ev.type === 'chat') onChatEvent(ev);
    else if (ev.type === 'clipboard') onClipboardEvent(ev);
  }

  function setUpTools() {
    $('chat-btn').addEventListener('click', toggleChat);
    $('c-close').addEventListener('click', closeChat);
    $('c-form').addEventListener('submit', sendChat);
    // The field holds no more than a chat message may carry.
    $('c-input').maxLength = global.NimbMessages.limits.chat.value;
    $('files-btn').addEventListener('click', openFiles);
    $('f-close').addEventListener('click', closeFiles);
    $('f-up').addEventListener('click', () => openFolder(tools.fsParent));
    $('file').addEventListener('change', sendChosenFile);
    $('tr-x').addEventListener('click', closeTransfer);
    for (const id of ['c-close', 'f-close', 'tr-x']) $(id).setAttribute('aria-label', T('close'));
    global.addEventListener('focus', pushLocalClipboard);
    global.setInterval(pushLocalClipboard, CLIPBOARD_PUSH_MS);
  }

  // ---- Start-up --------------------------------------------------------------------------------------

  // The console keeps the configuration for this window under the session key, good for one call.
  function takeConfiguration() {
    try {
      const opener = global.opener;
      if (!opener || typeof opener.takeSession !== 'function') return null;
      const cfg = opener.takeSession(sessionKey);
      return cfg !== null && typeof cfg === 'object' ? cfg : null;
    } catch (e) {
      // An opener that is gone or no longer ours has nothing for us.
      return null;
    }
  }

  function startUp() {
    setUp();
    if (view.started) return;
    view.started = true;
    const cfg = takeConfiguration();
    if (!cfg) {
      setPhase('failed', T('noConfig'));
      return;
    }
    const id = typeof cfg.id === 'string' ? cfg.id : String(cfg.id === undefined ? '' : cfg.id);
    doc.title = 'Tessary · ' + grouped3(id);
    $('t-name').textContent = T('computer') + ' ' + id.slice(-4);
    renderSubtitle();
    tellAssistant(false, id);
    global.nimbStart(cfg);
  }

  // ---- Controls --------------------------------------------------------------------------------------

  function toggleFit() {
    view.fit = !view.fit;
    global.nimbSetFit(view.fit);
    setText($('fit'), view.fit ? 'actualSize' : 'fitWindow');
  }

  // A recording under way is saved first: the window closes once its file is with the browser.
  const SAVE_GRACE_MS = 1500;
  function closeWindow() {
    const pending = global.Recorder ? global.Recorder.saved() : null;
    if (!pending) {
      global.close();
      return;
    }
    pending.then((name) => {
      if (name) global.setTimeout(() => global.close(), SAVE_GRACE_MS);
      else global.close();
    }, () => global.close());
  }

  function endSession() {
    global.nimbStop();
    closeWindow();
  }

  function wire() {
    $('monitor').addEventListener('change', (e) => global.nimbSetMonitor(e.target.value));
    $('fit').addEventListener('click', toggleFit);
    $('end').addEventListener('click', endSession);
    $('o-close').addEventListener('click', closeWindow);
  }

  function ping() {
    global.fetch('/local/ping', { method: 'POST', headers: { 'X-Local-Key': localKey } }).catch(() => {});
  }

  // Runs once the document has loaded, before the engine's ready event is handled (whichever of the two
  // listeners the browser calls first).
  function setUp() {
    if (setUpDone) return;
    setUpDone = true;
    applyI18n(doc);
    doc.documentElement.style.setProperty('--assistant-top', BAR_HEIGHT);
    setPhase('connecting');
    wire();
    setUpKeyMenu();
    setUpTools();
    global.setInterval(ping, PING_MS);
    global.addEventListener('pagehide', () => global.nimbStop());
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.onNimbEvent = onNimbEvent;
})(window);
