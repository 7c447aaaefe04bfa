/*
 * The technician console: sign-in, the company's machine list, connection by ID, and the hand-off of a
 * session to a window of its own.
 *
 * Classic script, loaded after i18n.js (T, LANG, applyI18n) and qrcode.js (qrcode). Everything the page
 * remembers lives in `state`; the handlers are attached in one place, `wire`. Every call to the host goes
 * through `local`, which turns a failed reply into a thrown Error carrying the reply's text and `status`.
 * Texts that come from the relay (names, e-mail, company, error texts) are only ever set as plain text.
 */
'use strict';

// The local key rides in the address fragment, so it never reaches a server log or a Referer header.
const KEY = new URLSearchParams(String(location.hash || '').replace(/^#/, '')).get('k') || '';

const TOAST_MS = 3500;
const PING_MS = 30000;
const REFRESH_MS = 15000;
const SESSION_TTL_MS = 60000;
const VIEWS = ['login', 'machines', 'connect'];

const state = {
  // sign-in
  ticket: '',
  inviteMode: false,
  // machine list
  machines: [],
  filter: 'all',
  pendingConnect: null,
  // session hand-off: session key -> configuration, each taken at most once
  sessions: new Map(),
  toastTimer: 0,
};

// The app window may reopen at the size an earlier window of this address had; below 900 x 600 the
// side bar and the list no longer fit side by side.
try {
  if (window.outerWidth < 900 || window.outerHeight < 600) window.resizeTo(1060, 700);
  window.focus();
} catch (e) { /* not every window may be resized or raised */ }

// Until `wire` has attached the real handlers, a form must not fall back to the browser's own submission:
// that would put the typed password into the address. Dialog forms close their dialog and are left alone.
document.addEventListener('submit', (e) => {
  if (e.target && e.target.getAttribute && e.target.getAttribute('method') !== 'dialog') e.preventDefault();
}, true);

// An Enter held down repeats: the press that signed in would go on into the authenticator step that
// replaced the form, and submit its empty code field (the browser's "fill out this field" bubble before
// anything was typed). Only a new press submits a form.
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && e.repeat && e.target && e.target.form) e.preventDefault();
}, true);

// ---------------------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------------------

function $(id) { return document.getElementById(id); }

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A text of the relay's (a machine's name or version, the company's name) set among texts of the page:
// in a <bdi> of its own, so that bidirectional controls or right-to-left letters in it order only it and
// never what comes before or after it on the line.
function isolated(text) { return el('bdi', null, text); }

async function local(path, options) {
  const opts = Object.assign({}, options);
  const headers = new Headers({ 'Content-Type': 'application/json', 'X-Local-Key': KEY });
  new Headers(opts.headers || {}).forEach((value, name) => headers.set(name, value));
  opts.headers = headers;
  const res = await fetch(path, opts);
  const text = await res.text();
  let data;
  if (text !== '') {
    try { data = JSON.parse(text); } catch (e) { data = undefined; }
  }
  if (res.status < 200 || res.status > 299) {
    let message = '';
    if (data && typeof data === 'object' && !Array.isArray(data) && data.error != null && data.error !== '') {
      message = String(data.error);
    } else {
      message = text.trim();
    }
    const err = new Error(message || T('noServer'));
    err.status = res.status;
    throw err;
  }
  return data;
}

function api(method, path, body) {
  const opts = { method };
  if (body !== undefined) opts.body = JSON.stringify(body);
  return local('/api/' + path, opts);
}

// What to show for a failed call. A call that got no reply at all rejects with the browser's own error
// ("Failed to fetch"), which means nothing to a technician: the host is gone.
function errorText(err) {
  return err && typeof err.status === 'number' ? err.message : T('noServer');
}

function grouped(text, n) {
  const digits = String(text == null ? '' : text).replace(/[^0-9]/g, '');
  const parts = [];
  for (let i = 0; i < digits.length; i += n) parts.push(digits.slice(i, i + n));
  return parts.join(' ');
}

function toast(text) {
  const box = $('toast');
  box.textContent = text;
  box.classList.add('show');
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => box.classList.remove('show'), TOAST_MS);
}

function show(view) {
  for (const v of VIEWS) $('view-' + v).hidden = v !== view;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.getAttribute('data-view') === view);
  }
  if (view === 'machines') loadMachines();
}

// ---------------------------------------------------------------------------------------------------------
// Sign-in
// ---------------------------------------------------------------------------------------------------------

// The page never sees the bearer token; whether the host holds a valid one shows only in /api/me.
// After the list was refused, a relay that still answers /api/me does not get the list asked for again at
// once: that would go round in a tight loop for as long as the relay keeps refusing the list alone.
async function signedIn(afterRefusal) {
  let me = null;
  try { me = await api('GET', 'me'); } catch (e) { me = null; }
  if (me && typeof me === 'object') {
    $('who-email').textContent = me.email == null ? '' : String(me.email);
    $('who-org').textContent = me.org == null ? '' : String(me.org);
    $('who').hidden = false;
    $('nav').hidden = false;
    if (!afterRefusal) show('machines');
  } else {
    $('who').hidden = true;
    $('nav').hidden = true;
    show('login');
  }
}

function setText(node, key) {
  node.setAttribute('data-t', key);
  node.textContent = T(key);
}

function setInviteMode(on) {
  state.inviteMode = !!on;
  $('row-invite').hidden = !on;
  $('invite').required = !!on;
  setText($('pw-label'), on ? 'newPassword' : 'password');
  $('password').autocomplete = on ? 'new-password' : 'current-password';
  setText($('login-btn'), on ? 'createAccess' : 'signIn');
  setText($('toggle-invite'), on ? 'haveAccount' : 'firstAccess');
  $('login-error').textContent = '';
}

async function onLogin(e) {
  e.preventDefault();
  $('login-error').textContent = '';
  const email = $('email').value.trim();
  const password = $('password').value;
  const button = $('login-btn');
  button.disabled = true;
  try {
    const step = state.inviteMode
      ? await api('POST', 'auth/invite', { email, password, code: $('invite').value.trim() })
      : await api('POST', 'auth/login', { email, password });
    $('password').value = '';
    showCode(step && typeof step === 'object' ? step : {});
  } catch (err) {
    $('login-error').textContent = errorText(err);
  } finally {
    button.disabled = false;
  }
}

function chunks(text, n) {
  const chars = Array.from(text);
  const out = [];
  for (let i = 0; i < chars.length; i += n) out.push(chars.slice(i, i + n).join(''));
  return out.join(' ');
}

// Only the QR library's own output goes in as markup: an SVG of rectangles computed from the data, which
// never carries the address text itself.
function drawQr(uri) {
  const box = $('qr');
  try {
    if (typeof uri !== 'string' || uri === '') throw new Error('no enrolment address');
    // The library's default keeps only the low byte of each UTF-16 unit, which garbles any non-ASCII letter
    // of an enrolment address (a company called "Recepção"); authenticator apps read byte data as UTF-8.
    qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];
    const qr = qrcode(0, 'M');
    qr.addData(uri);
    qr.make();
    box.innerHTML = qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  } catch (e) {
    box.textContent = '';
  }
}

function showCode(step) {
  state.ticket = step.ticket == null ? '' : step.ticket;
  $('form-login').hidden = true;
  $('toggle-invite').hidden = true;
  $('form-code').hidden = false;
  const secret = typeof step.secret === 'string' ? step.secret : '';
  const enrol = (step.setup === true || (typeof step.uri === 'string' && step.uri !== '')) && secret !== '';
  $('setup').hidden = !enrol;
  $('skip-setup').hidden = !(enrol && step.canSkipSetup === true);
  if (enrol) {
    $('secret').textContent = chunks(secret, 4);
    drawQr(step.uri);
  }
  $('code').value = '';
  $('code').focus();
}

async function onCode(e) {
  e.preventDefault();
  const skip = e.submitter === $('skip-setup');
  $('login-error').textContent = '';
  const buttons = $('form-code').querySelectorAll('button');
  for (const b of buttons) b.disabled = true;
  try {
    await api('POST', 'auth/verify', { ticket: state.ticket, code: $('code').value.trim(), skipSetup: skip });
  } catch (err) {
    $('login-error').textContent = errorText(err);
    return;
  } finally {
    for (const b of buttons) b.disabled = false;
  }
  $('form-code').hidden = true;
  $('form-login').hidden = false;
  $('toggle-invite').hidden = false;
  setInviteMode(false);
  await signedIn();
}

function onCodeBack() {
  $('form-code').hidden = true;
  $('form-login').hidden = false;
  $('toggle-invite').hidden = false;
}

async function onLogout() {
  try { await api('POST', 'auth/logout'); } catch (e) { /* the host forgets its token either way */ }
  await signedIn();
}

// ---------------------------------------------------------------------------------------------------------
// Machine list
// ---------------------------------------------------------------------------------------------------------

function fold(text) {
  return String(text == null ? '' : text)
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/\s/g, '')
    .toLowerCase();
}

function title(machine) {
  const name = machine && machine.name != null ? String(machine.name) : '';
  if (name.trim() !== '') return name;
  return T('computer') + ' ' + String(machine && machine.id != null ? machine.id : '').slice(-4);
}

function isOnline(machine) { return machine.online === true; }

// The timer's turns are background work and stay quiet; a load that the technician asked for says why
// it failed. A refused token sends both back to the sign-in check.
async function loadMachines(quiet) {
  try {
    const list = await api('GET', 'devices');
    state.machines = Array.isArray(list) ? list.filter((m) => m && typeof m === 'object') : [];
    renderMachines();
  } catch (err) {
    if (err && err.status === 401) signedIn(true);
    else if (!quiet) toast(errorText(err));
  }
}

function lastAccessText(value) {
  if (typeof value !== 'string' || value === '' || value.startsWith('0001')) return '';
  const when = new Date(value);
  if (Number.isNaN(when.getTime())) return '';
  return new Intl.DateTimeFormat(LANG, { dateStyle: 'short', timeStyle: 'short' }).format(when);
}

function machineRow(m) {
  const online = isOnline(m);
  const row = el('div', online ? 'row-m on' : 'row-m');

  const tile = el('div', 'tile');
  tile.append(el('span', 'tile-glyph', '🖥'), el('span', 'marker'));

  const info = el('div', 'info');
  const name = el('div', 'm-title', title(m));
  name.title = title(m);
  const meta = el('div', 'm-meta');
  meta.append(el('span', 'm-id', grouped(m.id, 3)));
  if (m.version != null && m.version !== '') {
    const version = el('span', 'm-ver', '· v');
    version.append(isolated(String(m.version)));
    meta.append(' ', version);
  }
  if (m.installed === true) meta.append(' ', el('span', 'chip', T('installed')));
  info.append(name, meta);

  const last = el('div', 'm-last', lastAccessText(m.lastAccess));

  const button = el('button', 'btn pill small', T('connectBtn'));
  button.type = 'button';
  button.disabled = !online;
  button.addEventListener('click', () => askPassword(m));

  row.append(tile, info, last, button);
  row.addEventListener('dblclick', () => { if (online) askPassword(m); });
  return row;
}

function renderMachines() {
  const q = fold($('search').value);
  const all = state.machines;
  const passes = (m) => state.filter === 'all' || (state.filter === 'online') === isOnline(m);
  const matches = (m) => q === '' || fold(title(m) + String(m.id == null ? '' : m.id) +
    String(m.lastBy == null ? '' : m.lastBy)).includes(q);
  const collator = new Intl.Collator(LANG);
  const shown = all.filter((m) => passes(m) && matches(m)).sort((a, b) =>
    (isOnline(b) - isOnline(a)) || collator.compare(title(a), title(b)));

  const onlineTotal = all.filter(isOnline).length;
  $('machines-sub').replaceChildren(all.length + ' ' + T(all.length === 1 ? 'machine' : 'machinesWord') + ' ' +
    T('ofCompany') + ' ', isolated($('who-org').textContent), ' · ' + onlineTotal + ' ' + T('onlineCount'));

  const list = $('list');
  list.replaceChildren();
  if (shown.length === 0) list.append(el('p', 'empty', T(all.length ? 'nothingFound' : 'noMachines')));
  for (const m of shown) list.append(machineRow(m));

  $('list-foot').textContent = shown.length === all.length ? '' : shown.length + ' / ' + all.length;
}

function setFilter(value) {
  state.filter = value;
  for (const b of $('filter').querySelectorAll('button[data-f]')) {
    b.classList.toggle('on', b.getAttribute('data-f') === value);
  }
  renderMachines();
}

// ---------------------------------------------------------------------------------------------------------
// Password dialog and connection by ID
// ---------------------------------------------------------------------------------------------------------

function digitsOnly(text, max) { return String(text).replace(/[^0-9]/g, '').slice(0, max); }

// Rewrites a field only when its value changes, so the caret stays where it is while the technician types.
function keepValue(input, value) { if (input.value !== value) input.value = value; }

function askPassword(machine) {
  const dialog = $('pw-dialog');
  if (dialog.open) return;
  state.pendingConnect = machine;
  $('pw-title').replaceChildren(isolated(title(machine)), ' · ' + grouped(machine.id, 3));
  $('pw-input').value = '';
  // A dialog dismissed with Escape keeps the return value of its previous closing; without this reset an
  // earlier "ok" would connect.
  dialog.returnValue = '';
  dialog.showModal();
  $('pw-input').focus();
}

function onPasswordClosed() {
  const machine = state.pendingConnect;
  if ($('pw-dialog').returnValue !== 'ok' || !machine) return;
  const code = $('pw-input').value;
  if (!/^[0-9]{8}$/.test(code)) {
    toast(T('invalidPw'));
    return;
  }
  openSession(digitsOnly(machine.id, 12), code);
}

async function onConnect(e) {
  e.preventDefault();
  const id = digitsOnly($('c-id').value, Infinity);
  const code = $('c-pw').value;
  const error = id.length !== 12 ? T('invalidId') : !/^[0-9]{8}$/.test(code) ? T('invalidPw') : '';
  $('connect-error').textContent = error;
  if (error) return;
  if (await openSession(id, code)) $('c-pw').value = '';
}

// ---------------------------------------------------------------------------------------------------------
// Session hand-off
// ---------------------------------------------------------------------------------------------------------

const SESSION_KEY_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';

// 16 characters of a 36-letter alphabet (about 82 bits); bytes from 252 up are drawn again so that every
// letter is equally likely.
function sessionKey() {
  let out = '';
  const bytes = new Uint8Array(32);
  while (out.length < 16) {
    crypto.getRandomValues(bytes);
    for (const b of bytes) {
      if (b < 252 && out.length < 16) out += SESSION_KEY_CHARS[b % 36];
    }
  }
  return out;
}

async function openSession(id, code) {
  // Opened before anything is awaited: the browser lets a window open only while the click that asked for
  // it is still fresh. A still-open window of the same name (the same machine) is reused.
  let win = null;
  try { win = window.open('about:blank', 'sessao-' + id, 'popup,width=1280,height=820'); } catch (e) { win = null; }
  if (!win) {
    toast(T('popupBlocked'));
    return false;
  }
  let reply;
  try {
    reply = await local('/local/session', { method: 'POST' });
    if (!reply || typeof reply !== 'object') throw new Error(T('noServer'));
  } catch (err) {
    try { win.close(); } catch (e) { /* already gone */ }
    toast(err && err.message && typeof err.status === 'number' ? err.message : T('noServer'));
    return false;
  }
  const sid = sessionKey();
  state.sessions.set(sid, { relay: reply.relay, accessKey: reply.accessKey, token: reply.token, id, code });
  win.location.href = location.origin + '/session.html#k=' + encodeURIComponent(KEY) + '&s=' + sid + '&id=' + id;
  setTimeout(() => { state.sessions.delete(sid); }, SESSION_TTL_MS);
  return true;
}

// Called by a session window through its opener.
function takeSession(sid) {
  const key = String(sid);
  if (!state.sessions.has(key)) return null;
  const config = state.sessions.get(key);
  state.sessions.delete(key);
  return config;
}

// ---------------------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------------------

function wire() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => show(item.getAttribute('data-view')));
  }
  $('logout').addEventListener('click', onLogout);

  $('form-login').addEventListener('submit', onLogin);
  $('form-code').addEventListener('submit', onCode);
  $('toggle-invite').addEventListener('click', () => setInviteMode(!state.inviteMode));
  $('code-back').addEventListener('click', onCodeBack);

  $('refresh').addEventListener('click', () => loadMachines());
  $('search').addEventListener('input', renderMachines);
  for (const b of $('filter').querySelectorAll('button[data-f]')) {
    b.addEventListener('click', () => setFilter(b.getAttribute('data-f')));
  }

  const pwInput = $('pw-input');
  pwInput.addEventListener('input', () => keepValue(pwInput, digitsOnly(pwInput.value, 8)));
  // Enter in the field would press the form's first button, which is Cancel.
  pwInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      if (!e.repeat) pwInput.form.requestSubmit($('pw-ok'));
    }
  });
  $('pw-dialog').addEventListener('close', onPasswordClosed);

  const cId = $('c-id');
  const cPw = $('c-pw');
  cId.addEventListener('input', () => keepValue(cId, grouped(cId.value, 3).slice(0, 15)));
  cPw.addEventListener('input', () => keepValue(cPw, digitsOnly(cPw.value, 8)));
  $('form-connect').addEventListener('submit', onConnect);
}

function showServer(relay) {
  const url = new URL(String(relay).replace(/^ws/, 'http'));
  if (url.host) $('server').textContent = url.host;
}

async function start() {
  applyI18n();
  setInterval(() => { local('/local/ping', { method: 'POST' }).catch(() => {}); }, PING_MS);
  try {
    const config = await local('/local/config');
    showServer(config.relay);
  } catch (e) { /* the server line keeps its dash */ }
  wire();
  setInterval(() => { if (!$('view-machines').hidden) loadMachines(true); }, REFRESH_MS);
  signedIn();
}

if (document.readyState === 'complete') start();
else window.addEventListener('load', start);
