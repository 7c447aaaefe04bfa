/*
 * The assistant panel of the session window: a rail of four animated tabs at the left edge, a composer at
 * the bottom in which the technician describes a problem of the remote computer, and a conversation panel
 * beside the composer.
 *
 * A question goes, with the last turns of the conversation, to the relay's assistant through the host
 * (POST /api/assistant). When an answer ends with one of three action tags, the panel offers a button that
 * sends the matching key combination to the remote computer (nimbSendCombo of the engine). The panel also
 * shows what it knows of the remote system, keeps a log of the actions applied in the session, searches
 * the conversation, can be paused, and can be moved, resized and minimised.
 *
 * It is built once, when this script runs at the end of the page's loading, and stays hidden until the
 * window says the session is live (remoteAssistantSession); it is hidden and emptied again when the
 * session leaves live. Every question carries the number `serial` had when it was asked; pausing,
 * resuming and that reset move the number on, so a late answer to an overtaken question is dropped.
 *
 * Its texts are Portuguese in every language of the page.
 *
 * Classic script: its globals are remoteAssistantSession and remoteAssistantReply.
 */
'use strict';

(function (global) {
  const doc = global.document;

  const TEXT = Object.freeze({
    section: 'Assistente',
    rail: 'Ferramentas do atendimento',
    collapsePanel: 'Recolher painel',
    search: 'Buscar nesta conversa',
    move: 'Mover assistente',
    moveTip: 'Arraste para mover ou use as setas',
    minimize: 'Minimizar assistente',
    minimizeTip: 'Minimizar',
    restore: 'Restaurar assistente',
    restoreTip: 'Restaurar',
    resize: 'Redimensionar assistente',
    resizeTip: 'Arraste para redimensionar ou use as setas',
    field: 'Comando para o assistente',
    placeholder: 'O que precisa ser corrigido?',
    pausedPlaceholder: 'IA pausada',
    pause: 'Parar IA',
    resume: 'Retomar IA',
    send: 'Enviar comando',
    waiting: 'Analisando…',
    failed: 'Falha ao consultar o assistente.',
    noConnection: 'Sem conexão com o assistente.',
    actionBelow: 'Ação disponível abaixo.',
    // An answer that was nothing but a tag this computer can't take (a Windows shortcut for a Mac, say).
    noAction: 'Nenhuma ação disponível para este computador.',
    sent: '. Atalho enviado.',
    viewOnly: 'Somente visualização: desligue-a no menu ⋯ para enviar o atalho.',
    paused: 'IA interrompida pelo operador.',
    resumed: 'IA retomada pelo operador.',
    remoteSystem: 'Sistema remoto: ',
    unidentified: 'aguardando identificação',
  });

  // Rail order. `frames`: the frames of the tab's sprite strip.
  const TABS = Object.freeze([
    { key: 'Chat', label: 'Conversa', frames: 65, empty: 'Descreva o que acontece no computador do cliente.' },
    { key: 'Search', label: 'Buscar na conversa', frames: 51, empty: 'Nenhuma mensagem encontrada.' },
    { key: 'Ideas', label: 'Diagnóstico', frames: 65, empty: '' },
    { key: 'Goals', label: 'Ações da sessão', frames: 65, empty: 'Nenhuma ação aplicada nesta sessão.' },
  ]);
  const TAB = Object.freeze(Object.fromEntries(TABS.map((t) => [t.key, t])));

  // The tags an answer may end with, tested in this order. `only`: the one platform the shortcut is for.
  const ACTIONS = Object.freeze([
    {
      tag: '[graphics-reset]', only: 'windows', label: 'Reinicializar o driver de vídeo',
      codes: () => ['MetaLeft', 'ControlLeft', 'ShiftLeft', 'KeyB'],
    },
    {
      tag: '[task-manager]', only: 'windows', label: 'Abrir Gerenciador de Tarefas',
      codes: () => ['ControlLeft', 'ShiftLeft', 'Escape'],
    },
    {
      tag: '[reset-zoom]', only: null, label: 'Restaurar zoom do aplicativo',
      codes: (platform) => [platform === 'darwin' ? 'MetaLeft' : 'ControlLeft', 'Digit0'],
    },
  ]);
  const TRAILING_TAG = /\s*\[(?:graphics-reset|task-manager|reset-zoom)\]\s*$/;

  const SENT_ROWS = 6;            // turns of the conversation sent with a question
  const SENT_CHARS = 3900;        // the sent conversation keeps its last characters
  const ICON = 32;                // shown size of one sprite frame
  const SPRITE_FPS = 60;
  const ENTRY_STAGGER_MS = 30;
  const EDGE = 6;                 // the composer keeps this far inside the window and off the rail
  const GAP = 6;                  // between the composer and the conversation panel
  const PANEL_MIN = 32;
  const MINIMIZED_WIDTH = 250;
  const MIN_WIDTH = 270;
  const FIELD_AUTO_MAX = 192;     // the field grows with its text up to here
  const FIELD_DRAG_MIN = 60;
  const NUDGE = 12;               // one arrow key on a handle

  const address = new URLSearchParams(String(global.location.hash || '').replace(/^#/, ''));
  const localKey = address.get('k') || '';

  // ---- State -------------------------------------------------------------------------------------------

  const panel = {
    history: [],          // {text, mine}
    actions: [],          // {text}
    screenInfo: '',
    platform: '',
    machine: '',
    active: null,         // open tab's key
    busy: false,
    serial: 0,
    pending: null,        // {label, codes}
    paused: false,
    request: null,        // AbortController of the question in flight
    placement: null,      // {x, bottom, width, height}: left edge, bottom edge, width, field height (px)
    minimized: false,
    gesture: null,        // {kind, pointer, x, y, start}
    expandedWidth: null,
  };
  // Once the technician has sized the field by hand, it keeps that height for the page's life.
  let fieldSized = false;
  // Whether the mouse button now down was pressed inside the panel (see the mouse isolation).
  let pressedInPanel = false;
  const sprites = new Map();      // icon → its running animation

  // ---- Building ----------------------------------------------------------------------------------------

  function el(tag, props, children) {
    const node = doc.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else if (name === 'hidden' || name === 'disabled' || name === 'required') node[name] = value;
      else node.setAttribute(name, value);
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  const ui = {};

  // The conversation's list: a log, whose additions assistive technology reads out. It scrolls, so it
  // takes the keyboard.
  function linesList() {
    return el('div', { class: 'assistant-lines', role: 'log', 'aria-labelledby': 'assistant-title', tabindex: '0' });
  }

  function build() {
    ui.tabs = new Map();
    const items = TABS.map((tab, index) => {
      const icon = el('span', { class: 'assistant-icon', 'aria-hidden': 'true' });
      icon.style.backgroundImage = `url("/session/menu/${tab.key}.png")`;
      icon.style.backgroundSize = `${ICON * tab.frames}px ${ICON}px`;
      const button = el('button', {
        type: 'button', class: 'assistant-tab', title: tab.label, 'aria-label': tab.label, 'aria-pressed': 'false',
        'data-tab': tab.key,
      }, [icon]);
      button.style.setProperty('--entry-delay', index * ENTRY_STAGGER_MS + 'ms');
      button.addEventListener('click', () => toggleTab(tab.key));
      button.addEventListener('pointerenter', () => playSprite(tab, icon));
      button.addEventListener('focus', () => playSprite(tab, icon));
      ui.tabs.set(tab.key, button);
      return el('li', {}, [button]);
    });
    ui.rail = el('nav', { class: 'assistant-rail', 'aria-label': TEXT.rail }, [el('ul', {}, items)]);

    ui.title = el('h2', { class: 'assistant-title', id: 'assistant-title' });
    ui.close = el('button', { type: 'button', class: 'assistant-close', 'aria-label': TEXT.collapsePanel, title: TEXT.collapsePanel, text: '×' });
    ui.search = el('input', { type: 'search', class: 'assistant-search', placeholder: TEXT.search, 'aria-label': TEXT.search, hidden: true, maxlength: '200' });
    ui.lines = linesList();
    ui.panel = el('div', { class: 'assistant-panel', role: 'region', 'aria-labelledby': 'assistant-title', hidden: true }, [
      el('header', { class: 'assistant-head' }, [ui.title, ui.close]),
      ui.search,
      ui.lines,
    ]);

    ui.move = el('button', { type: 'button', class: 'composer-move', 'aria-label': TEXT.move, title: TEXT.moveTip },
      ['⠿ ', el('span', { class: 'composer-name', text: 'Assistente' })]);
    ui.collapse = el('button', { type: 'button', class: 'composer-collapse', 'aria-label': TEXT.minimize, title: TEXT.minimizeTip, 'aria-expanded': 'true', text: '−' });
    ui.size = el('button', { type: 'button', class: 'composer-size', 'aria-label': TEXT.resize, title: TEXT.resizeTip, text: '↗' });
    ui.field = el('textarea', { rows: '4', required: true, maxlength: '2000', 'aria-label': TEXT.field, placeholder: TEXT.placeholder });
    ui.stop = el('button', { type: 'button', class: 'assistant-stop', 'aria-pressed': 'false', text: TEXT.pause });
    ui.send = el('button', { type: 'submit', class: 'assistant-send', 'aria-label': TEXT.send, title: TEXT.send, disabled: true, text: '↑' });
    // The panel keeps empty questions out itself (the send button, Enter, asking); the browser's own check
    // of the required field would only pop its bubble over the panel.
    ui.composer = el('form', { class: 'assistant-composer', 'aria-label': TEXT.section, novalidate: '' }, [
      el('div', { class: 'composer-tools' }, [ui.move, ui.collapse, ui.size]),
      ui.field,
      el('div', { class: 'assistant-controls' }, [ui.stop, ui.send]),
    ]);

    ui.section = el('section', { id: 'assistant', class: 'assistant', 'aria-label': TEXT.section, hidden: true },
      [ui.rail, ui.panel, ui.composer]);
    doc.body.append(ui.section);
  }

  // ---- Sprites -----------------------------------------------------------------------------------------

  function reducedMotion() {
    return typeof global.matchMedia === 'function' && global.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  // One run through the strip at 60 frames a second, then back on the first frame (the rest pose, which
  // the last frame repeats). A run in progress is not restarted.
  function playSprite(tab, icon) {
    if (reducedMotion() || typeof icon.animate !== 'function') return;
    const running = sprites.get(icon);
    if (running && running.playState === 'running') return;
    const steps = tab.frames - 1;
    sprites.set(icon, icon.animate(
      [{ backgroundPosition: '0px 0px' }, { backgroundPosition: `${-ICON * steps}px 0px` }],
      { duration: (steps * 1000) / SPRITE_FPS, easing: `steps(${steps}, end)` },
    ));
  }

  // ---- Drawing -----------------------------------------------------------------------------------------

  const shown = () => !ui.section.hidden;

  function toggleTab(key) {
    panel.active = panel.active === key ? null : key;
    draw();
    if (panel.active === 'Search') ui.search.focus();
  }

  function line(text, mine) {
    return el('div', { class: mine ? 'assistant-line mine' : 'assistant-line', text });
  }

  function diagnosis() {
    let text = TEXT.remoteSystem + (panel.platform || TEXT.unidentified) + '.';
    if (panel.screenInfo) text += '\n' + panel.screenInfo;
    return text;
  }

  // What the list shows: the tab, its search text and the rows (the very row records), whose nodes come
  // first in the list. A draw that only adds rows appends their nodes, so that a screen reader announces
  // the new message alone. Anything else (another tab, another search) gets a new list in the old one's
  // place: a log that is new is not read out, while one refilled would be, from its first row.
  let shownRows = { key: null, search: null, rows: [] };

  function replaceLines(nodes) {
    const fresh = linesList();
    fresh.append(...nodes);
    const focused = doc.activeElement === ui.lines;
    ui.lines.replaceWith(fresh);
    ui.lines = fresh;
    if (focused) fresh.focus();
  }

  function draw() {
    const key = panel.active;
    ui.panel.hidden = !key || panel.minimized;
    ui.search.hidden = key !== 'Search';
    for (const [tabKey, button] of ui.tabs) button.setAttribute('aria-pressed', String(tabKey === key));
    if (!key) return;
    const tab = TAB[key];
    ui.title.textContent = tab.label;

    let rows;
    if (key === 'Goals') rows = panel.actions;
    else if (key === 'Ideas') rows = [{ text: diagnosis(), mine: false }];
    else rows = panel.history;
    const search = key === 'Search' ? ui.search.value : null;
    if (search !== null) {
      const wanted = search.toLocaleLowerCase();
      rows = rows.filter((r) => r.text.toLocaleLowerCase().includes(wanted));
    }
    // After the rows: the empty text, and in Chat the wait and the proposed action.
    const after = [];
    if (!rows.length) after.push(el('div', { class: 'assistant-empty', text: tab.empty }));
    if (key === 'Chat') {
      if (panel.busy) after.push(el('div', { class: 'assistant-wait', text: TEXT.waiting }));
      if (panel.pending) {
        const apply = el('button', { type: 'button', class: 'assistant-action', text: panel.pending.label });
        apply.addEventListener('click', applyAction);
        after.push(apply);
        // View-only sends nothing to the remote computer: the shortcut waits, and says why.
        if (viewOnly()) {
          apply.disabled = true;
          apply.title = TEXT.viewOnly;
          after.push(el('div', { class: 'assistant-wait', text: TEXT.viewOnly }));
        }
      }
    }
    const before = shownRows;
    const grows = before.key === key && before.search === search && before.rows.length <= rows.length &&
      before.rows.every((r, i) => r === rows[i]) && ui.lines.children.length >= before.rows.length;
    if (grows) {
      while (ui.lines.children.length > before.rows.length) ui.lines.lastElementChild.remove();
      ui.lines.append(...rows.slice(before.rows.length).map((r) => line(r.text, r.mine === true)), ...after);
    } else {
      replaceLines([...rows.map((r) => line(r.text, r.mine === true)), ...after]);
    }
    shownRows = { key, search, rows: rows.slice() };
    ui.lines.scrollTop = ui.lines.scrollHeight;
  }

  // ---- Proposed actions ----------------------------------------------------------------------------------

  // The action an answer proposes: it must end with the tag (white space after it allowed), and the
  // remote computer must be on the tag's platform.
  function proposedAction(text) {
    const end = text.trimEnd();
    for (const action of ACTIONS) {
      if (!end.endsWith(action.tag)) continue;
      if (action.only && panel.platform !== action.only) return null;
      return { label: action.label, codes: action.codes(panel.platform) };
    }
    return null;
  }

  function applyAction() {
    const action = panel.pending;
    if (!action || !shown() || viewOnly()) return;
    // The engine's remote input offers the combination; without it nothing could be sent, and the log
    // must not say that something was.
    if (typeof global.nimbSendCombo !== 'function') return;
    panel.pending = null;
    global.nimbSendCombo(action.codes.slice(), 'assistant');
    const row = action.label + TEXT.sent;
    panel.actions.push({ text: row });
    panel.history.push({ text: row, mine: false });
    draw();
  }

  // ---- Composer: field, send button, height ----------------------------------------------------------------

  function enableSend() {
    ui.send.disabled = panel.paused || panel.busy || ui.field.value.trim() === '';
  }

  // The field follows its text up to 192 px (and its own limits in the stylesheet), unless it has been
  // sized by hand. The composer's height goes to --composer-height, which bounds the conversation list.
  function fitField() {
    const field = ui.field;
    if (!fieldSized && shown()) {
      field.style.height = 'auto';
      const style = global.getComputedStyle(field);
      const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
      field.style.height = Math.min(field.scrollHeight + borders, FIELD_AUTO_MAX) + 'px';
    }
    publishHeight();
  }

  function publishHeight() {
    if (shown()) ui.section.style.setProperty('--composer-height', ui.composer.offsetHeight + 'px');
  }

  function onFieldKey(e) {
    if (e.key !== 'Enter' || e.shiftKey) return;
    // An input method uses Enter to commit what it composes (Chromium reports 229 for such keys).
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (!ui.send.disabled) ui.composer.requestSubmit(ui.send);
  }

  // ---- Asking --------------------------------------------------------------------------------------------

  // The last six rows as "Operador: …" / "Assistente: …" lines, cut to the last 3900 characters. The cut
  // counts code points, so that it never splits a character in two (a lone half of a surrogate pair
  // makes the body invalid JSON for the relay).
  function conversationText() {
    const text = panel.history.slice(-SENT_ROWS)
      .map((r) => (r.mine ? 'Operador: ' : 'Assistente: ') + r.text)
      .join('\n');
    if (text.length <= SENT_CHARS) return text;
    const chars = Array.from(text);
    return chars.length <= SENT_CHARS ? text : chars.slice(-SENT_CHARS).join('');
  }

  function abortRequest() {
    const request = panel.request;
    panel.request = null;
    if (request) request.abort();
  }

  const textOf = (v) => (typeof v === 'string' ? v : '');

  // The answer's body as a JSON object, or null.
  function parseAnswer(body) {
    try {
      const v = JSON.parse(body);
      return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function ask(e) {
    if (e) e.preventDefault();
    const question = ui.field.value.trim();
    if (!question || panel.busy || panel.paused || !shown()) return;
    panel.pending = null;
    panel.busy = true;
    panel.active = 'Chat';
    panel.history.push({ text: question, mine: true });
    ui.field.value = '';
    fitField();
    enableSend();
    draw();

    const message = conversationText();
    panel.serial += 1;
    const number = panel.serial;
    const request = new AbortController();
    panel.request = request;
    global.fetch('/api/assistant', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Local-Key': localKey },
      body: JSON.stringify({ id: panel.machine, message }),
      signal: request.signal,
    })
      .then((res) => res.text().then((body) => {
        const answer = parseAnswer(body);
        if (!answer) return { text: TEXT.noConnection, error: true };
        return { text: textOf(answer.reply) || textOf(answer.error) || TEXT.failed, error: !res.ok };
      }))
      .catch(() => ({ text: TEXT.noConnection, error: true }))
      .then((outcome) => {
        if (panel.request === request) panel.request = null;
        remoteAssistantReply(number, outcome.text, outcome.error);
      });
  }

  // The outcome of question `number`: dropped when the question has been overtaken or the panel is hidden.
  function remoteAssistantReply(number, text, error) {
    if (number !== panel.serial || !shown()) return;
    panel.busy = false;
    const answer = typeof text === 'string' ? text : '';
    panel.pending = error ? null : proposedAction(answer);
    let row = answer.replace(TRAILING_TAG, '');
    if (!row) row = panel.pending ? TEXT.actionBelow : TEXT.noAction;
    panel.history.push({ text: row, mine: false });
    enableSend();
    draw();
  }

  // ---- Pausing -------------------------------------------------------------------------------------------

  function togglePause() {
    panel.paused = !panel.paused;
    panel.serial += 1;
    panel.pending = null;
    panel.busy = false;
    abortRequest();
    ui.stop.textContent = panel.paused ? TEXT.resume : TEXT.pause;
    ui.stop.setAttribute('aria-pressed', String(panel.paused));
    ui.field.disabled = panel.paused;
    ui.field.placeholder = panel.paused ? TEXT.pausedPlaceholder : TEXT.placeholder;
    panel.actions.push({ text: panel.paused ? TEXT.paused : TEXT.resumed });
    enableSend();
    draw();
  }

  // ---- Session notices -------------------------------------------------------------------------------------

  // Pausing, the search text, the composer's place and its minimised state outlive this.
  function resetSession() {
    abortRequest();
    panel.serial += 1;
    panel.busy = false;
    panel.pending = null;
    panel.active = null;
    panel.history = [];
    panel.actions = [];
    ui.lines.replaceChildren();
    shownRows = { key: null, search: null, rows: [] };
    ui.field.value = '';
    fitField();
    enableSend();
    draw();
  }

  function remoteAssistantSession(live, id, os, info) {
    if (typeof info === 'string' && info !== '') panel.screenInfo = info;
    if (typeof id === 'string' && id !== '') panel.machine = id;
    if (typeof os === 'string' && os !== '') panel.platform = os;
    const isLive = live === true;
    const wasShown = shown();
    if (!isLive && wasShown) resetSession();
    ui.section.hidden = !isLive;
    if (isLive && !wasShown) {
      fitField();
      layout();
    }
    if (isLive && panel.active === 'Ideas') draw();
  }

  // ---- Layout ----------------------------------------------------------------------------------------------

  // Clamping with a lower limit that wins when the upper one is below it.
  const clampBetween = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

  function bounds() {
    const rail = ui.rail.getBoundingClientRect();
    return { left: rail.right + EDGE, top: rail.top + EDGE, right: global.innerWidth - EDGE, bottom: global.innerHeight - EDGE };
  }

  function geometry() {
    const r = ui.composer.getBoundingClientRect();
    return { x: r.left, bottom: r.bottom, width: r.width, height: ui.field.getBoundingClientRect().height };
  }

  function layout() {
    if (!shown()) return;
    const b = bounds();
    const composer = ui.composer;
    const p = panel.placement;
    if (p) {
      const width = Math.min(panel.minimized ? MINIMIZED_WIDTH : p.width, b.right - b.left);
      composer.classList.add('placed');
      composer.style.width = width + 'px';
      const height = composer.offsetHeight;
      composer.style.left = clampBetween(p.x, b.left, b.right - width) + 'px';
      composer.style.bottom = global.innerHeight - clampBetween(p.bottom, b.top + height, b.bottom) + 'px';
    }
    const r = composer.getBoundingClientRect();
    const above = r.top - b.top;
    const below = b.bottom - r.bottom;
    const s = ui.panel.style;
    s.left = r.left + 'px';
    s.width = r.width + 'px';
    if (above >= below) {
      s.top = 'auto';
      s.bottom = global.innerHeight - (r.top - GAP) + 'px';
    } else {
      s.bottom = 'auto';
      s.top = r.bottom + GAP + 'px';
    }
    s.maxHeight = Math.max(Math.max(above, below) - GAP, PANEL_MIN) + 'px';
    publishHeight();
  }

  // ---- Moving and resizing -----------------------------------------------------------------------------------

  function adjust(kind, start, dx, dy) {
    const b = bounds();
    const height = ui.composer.offsetHeight;
    if (kind === 'move') {
      const width = ui.composer.getBoundingClientRect().width;
      panel.placement = {
        x: clampBetween(start.x + dx, b.left, b.right - width),
        bottom: clampBetween(start.bottom + dy, b.top + height, b.bottom),
        width: start.width,
        height: start.height,
      };
    } else {
      const room = b.right - start.x;
      const width = clampBetween(start.width + dx, Math.min(MIN_WIDTH, room), room);
      const others = height - ui.field.getBoundingClientRect().height;
      // Dragging up makes the field taller; the composer's bottom edge stays where it is.
      const fieldHeight = clampBetween(start.height - dy, FIELD_DRAG_MIN, start.bottom - b.top - others);
      ui.field.style.height = fieldHeight + 'px';
      fieldSized = true;
      panel.placement = { x: start.x, bottom: start.bottom, width, height: fieldHeight };
    }
    layout();
  }

  function startGesture(kind, e) {
    if (e.button !== 0 || !e.isPrimary || panel.gesture) return;
    panel.gesture = { kind, pointer: e.pointerId, x: e.clientX, y: e.clientY, start: geometry() };
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch (err) {
      // The pointer is already gone: there is no gesture to follow.
      panel.gesture = null;
    }
  }

  function followGesture(e) {
    const g = panel.gesture;
    if (!g || e.pointerId !== g.pointer) return;
    adjust(g.kind, g.start, e.clientX - g.x, e.clientY - g.y);
  }

  function endGesture(e) {
    if (panel.gesture && e.pointerId === panel.gesture.pointer) panel.gesture = null;
  }

  const ARROWS = Object.freeze({ ArrowLeft: [-NUDGE, 0], ArrowRight: [NUDGE, 0], ArrowUp: [0, -NUDGE], ArrowDown: [0, NUDGE] });

  function nudge(kind, e) {
    const step = ARROWS[e.key];
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    adjust(kind, geometry(), step[0], step[1]);
  }

  function wireHandle(handle, kind) {
    handle.addEventListener('pointerdown', (e) => startGesture(kind, e));
    handle.addEventListener('pointermove', followGesture);
    handle.addEventListener('lostpointercapture', endGesture);
    handle.addEventListener('keydown', (e) => nudge(kind, e));
  }

  // ---- Minimising ------------------------------------------------------------------------------------------

  function toggleMinimized() {
    if (!panel.minimized) {
      panel.placement = geometry();
      panel.expandedWidth = panel.placement.width;
    } else if (panel.placement && panel.expandedWidth !== null) {
      panel.placement.width = panel.expandedWidth;
    }
    panel.minimized = !panel.minimized;
    const m = panel.minimized;
    ui.composer.classList.toggle('minimized', m);
    ui.collapse.textContent = m ? '▢' : '−';
    ui.collapse.title = m ? TEXT.restoreTip : TEXT.minimizeTip;
    ui.collapse.setAttribute('aria-label', m ? TEXT.restore : TEXT.minimize);
    ui.collapse.setAttribute('aria-expanded', String(!m));
    draw();
    layout();
  }

  // ---- Wiring ----------------------------------------------------------------------------------------------

  function wire() {
    ui.close.addEventListener('click', () => {
      panel.active = null;
      draw();
    });
    ui.search.addEventListener('input', draw);
    ui.field.addEventListener('keydown', onFieldKey);
    ui.field.addEventListener('input', () => {
      fitField();
      enableSend();
    });
    ui.composer.addEventListener('submit', ask);
    ui.stop.addEventListener('click', togglePause);
    ui.collapse.addEventListener('click', toggleMinimized);
    wireHandle(ui.move, 'move');
    wireHandle(ui.size, 'resize');

    // Mouse isolation. The engine sends the remote computer a button release for every release anywhere
    // in the window; one that ends a click in the panel must not reach it. A release over the panel that
    // ends a press on the remote screen (a drag that strayed here) still goes through, or the remote
    // button would stay down.
    global.addEventListener('mousedown', () => { pressedInPanel = false; }, true);
    ui.section.addEventListener('mousedown', () => { pressedInPanel = true; });
    for (const type of ['mouseup', 'pointerup']) {
      ui.section.addEventListener(type, (e) => {
        if (pressedInPanel || panel.gesture) e.stopPropagation();
      });
    }

    if (typeof global.ResizeObserver === 'function') new global.ResizeObserver(() => layout()).observe(ui.composer);
    global.addEventListener('resize', layout);
  }

  const viewOnly = () => typeof global.nimbViewOnly === 'function' && global.nimbViewOnly() === true;

  build();
  wire();
  if (typeof global.nimbObserve === 'function') {
    global.nimbObserve((what) => {
      if (what === 'viewOnly') draw();
    });
  }

  global.remoteAssistantSession = remoteAssistantSession;
  global.remoteAssistantReply = remoteAssistantReply;
})(window);
