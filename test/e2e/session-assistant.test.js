// The session window's assistant panel in Chromium against the real host, relay and simulated computer:
// what a question carries to the relay, the answers and the actions they propose, what applying one sends
// to the computer, pausing, the session's end, the host's failures, the composer's gestures, the tab
// sprites, and what a technician sees of it all on a real display.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { scenario, ARTIFACTS } = require('./harness');
const { machineStage, connect, overlayShows } = require('./session-support');
const { readPng } = require('../lib/png.js');

// Applying an action needs the engine's remote input (nimbSendCombo); without it those cases cannot run.
const SESSION_JS = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'session', 'core.js'), 'utf8');
const NEEDS_INPUT = /\bnimbSendCombo\b/.test(SESSION_JS) ? {} : { skip: 'needs the engine\'s remote input (nimbSendCombo)' };

// ---- helpers ------------------------------------------------------------------------------------------

// A live session window with the assistant panel shown. `beforeLive(win)` runs as soon as the window opens.
async function liveWindow(s, opts = {}) {
  const stage = await machineStage(s, { ...opts, agentArgs: ['--fps', '10', ...(opts.agentArgs || [])] });
  const win = await connect(s, stage.page);
  if (opts.beforeLive) await opts.beforeLive(win);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  await win.waitForFunction(() => !document.getElementById('assistant').hidden);
  return { ...stage, win };
}

const FIELD = '.assistant-composer textarea';

const dev = (relay) => ({ 'X-Dev-Key': relay.devKey });
async function questions(relay) {
  const r = await relay.api('GET', '/dev/assistant', undefined, dev(relay));
  assert.equal(r.status, 200);
  return r.data;
}
async function script(relay, answers) {
  const r = await relay.api('PUT', '/dev/assistant', { answers }, dev(relay));
  assert.equal(r.status, 200, JSON.stringify(r.data));
}

// The rows of the open tab, and what else it shows.
const view = (win) => win.evaluate(() => {
  const lines = document.querySelector('.assistant-lines');
  const panel = document.querySelector('.assistant-panel');
  return {
    open: !panel.hidden,
    title: document.querySelector('.assistant-title').textContent,
    rows: [...lines.querySelectorAll('.assistant-line')].map((l) => (l.classList.contains('mine') ? '> ' : '') + l.textContent),
    empty: lines.querySelector('.assistant-empty')?.textContent ?? null,
    waiting: !!lines.querySelector('.assistant-wait'),
    action: lines.querySelector('.assistant-action')?.textContent ?? null,
  };
});

async function openTab(win, key) {
  if (await win.getAttribute(`.assistant-tab[data-tab=${key}]`, 'aria-pressed') !== 'true') await win.click(`.assistant-tab[data-tab=${key}]`);
}

// Asks through the field and Enter; resolves with the conversation once the answer is in.
async function ask(win, question) {
  await openTab(win, 'Chat');
  const before = (await view(win)).rows.length;
  await win.fill(FIELD, question);
  await win.press(FIELD, 'Enter');
  await win.waitForFunction((n) => document.querySelectorAll('.assistant-lines .assistant-line').length >= n &&
    !document.querySelector('.assistant-wait'), before + 2);
  return view(win);
}

// The keys the computer received, as "keydown ControlLeft", in order.
const keysOf = (events) => events.filter((e) => e.event === 'input' && /^key/.test(e.message.action))
  .map((e) => `${e.message.action} ${e.message.key}`);
const pressed = (codes) => [...codes.map((c) => `keydown ${c}`), ...[...codes].reverse().map((c) => `keyup ${c}`)];

// The last n characters (code points) of a text.
const lastChars = (text, n) => Array.from(text).slice(-n).join('');

// ---- asking ---------------------------------------------------------------------------------------------

scenario('a question reaches the relay with the computer\'s ID and the last six rows, cut to 3900 characters', async (s) => {
  const { win, relay, agent, id, tech } = await liveWindow(s, { agentArgs: ['--width', '1280', '--height', '720'] });

  // The rail: four tabs, named for what they open; each tab's empty text.
  assert.deepEqual(await win.$$eval('.assistant-rail .assistant-tab', (bs) => bs.map((b) => [b.dataset.tab, b.title, b.getAttribute('aria-label')])), [
    ['Chat', 'Conversa', 'Conversa'], ['Search', 'Buscar na conversa', 'Buscar na conversa'],
    ['Ideas', 'Diagnóstico', 'Diagnóstico'], ['Goals', 'Ações da sessão', 'Ações da sessão'],
  ]);
  assert.equal(await win.getAttribute('.assistant-rail', 'aria-label'), 'Ferramentas do atendimento');
  await openTab(win, 'Chat');
  assert.deepEqual(await view(win), { open: true, title: 'Conversa', rows: [], empty: 'Descreva o que acontece no computador do cliente.', waiting: false, action: null });
  await openTab(win, 'Ideas');
  assert.deepEqual((await view(win)).rows, ['Sistema remoto: windows.\n1280 × 720 · Monitor 1 de 1']);
  // A new screen report redraws the open diagnosis.
  await agent.control(`/agents/${id}/screen`, { width: 1920, height: 1080, monitors: 2, platform: 'linux' });
  await win.waitForFunction(() => document.querySelector('.assistant-lines').textContent ===
    'Sistema remoto: linux.\n1920 × 1080 · Monitor 1 de 2');
  await agent.control(`/agents/${id}/screen`, { width: 1280, height: 720, monitors: 1, platform: 'windows' });
  await win.waitForFunction(() => document.querySelector('.assistant-lines').textContent.startsWith('Sistema remoto: windows.'));
  await openTab(win, 'Goals');
  assert.equal((await view(win)).empty, 'Nenhuma ação aplicada nesta sessão.');
  await win.click('.assistant-close');
  assert.equal((await view(win)).open, false, '× closes the open tab');

  // The first question, alone; the answer without its tag, and the action it proposes.
  let seen = await ask(win, 'O Excel travou e não responde');
  assert.deepEqual(await questions(relay), [{ id, email: tech.email, message: 'Operador: O Excel travou e não responde' }]);
  assert.equal(seen.rows.length, 2);
  assert.match(seen.rows[1], /Gerenciador de Tarefas/);
  assert.doesNotMatch(seen.rows[1], /\[task-manager\]/);
  assert.equal(seen.action, 'Abrir Gerenciador de Tarefas');

  // Seven rows: the relay gets the last six, the new question last; a new question withdraws the action.
  await ask(win, 'a tela pisca');
  await ask(win, 'o computador está lento');
  seen = await ask(win, 'obrigado');
  const sent = (rows) => rows.map((r) => (r.startsWith('> ') ? 'Operador: ' + r.slice(2) : 'Assistente: ' + r)).join('\n');
  const fourth = (await questions(relay))[3].message;
  assert.equal(fourth, sent(seen.rows.slice(1, 7)));
  assert.ok(!fourth.includes('Excel') && fourth.endsWith('\nOperador: obrigado'), fourth);
  assert.equal(seen.action, null);

  // A long conversation is cut to its last 3900 characters, counted as characters: the cut falls among
  // emoji (two UTF-16 units each) without splitting one, so the relay can still read the request.
  await script(relay, [{ body: { reply: 'ok' } }, { body: { reply: 'ok' } }, { body: { reply: 'ok' } }]);
  await ask(win, '🙂'.repeat(1000));
  await ask(win, 'c'.repeat(2000));
  seen = await ask(win, 'd'.repeat(1000));
  const long = (await questions(relay)).at(-1).message;
  assert.equal(Array.from(long).length, 3900);
  assert.equal(long, lastChars(sent(seen.rows.slice(-7, -1)), 3900));
  assert.ok(long.startsWith('🙂') && long.endsWith('Operador: ' + 'd'.repeat(1000)), long.slice(0, 20));
});

// The panel keeps empty questions out itself (its send button, Enter, asking), so the browser's own
// check of the required field has nothing to add: it used to pop its "fill out this field" bubble over
// the panel. Neither a submit of the empty form nor Enter held down across a question brings it back.
scenario('the composer is never checked by the browser: an empty submit and a held Enter are quiet', async (s) => {
  const { win, relay } = await liveWindow(s);
  await win.evaluate(() => {
    window.invalidFields = [];
    document.addEventListener('invalid', (e) => window.invalidFields.push(e.target.tagName), true);
  });
  assert.equal(await win.$eval(FIELD, (f) => f.required && f.form.noValidate), true, 'required, for assistive technology');

  await win.evaluate(() => document.querySelector('.assistant-composer').requestSubmit());
  await win.focus(FIELD);
  await win.keyboard.type('o programa travou');
  await win.keyboard.down('Enter');
  await win.waitForFunction(() => document.querySelectorAll('.assistant-lines .assistant-line').length === 2 &&
    !document.querySelector('.assistant-wait'));
  // Still down: the keyboard repeats it into the field, empty now.
  await win.keyboard.down('Enter');
  await win.keyboard.down('Enter');
  await win.keyboard.up('Enter');
  await win.evaluate(() => document.querySelector('.assistant-composer').requestSubmit());

  assert.deepEqual(await win.evaluate(() => window.invalidFields), [], 'the browser checked a field');
  assert.deepEqual((await questions(relay)).map((q) => q.message), ['Operador: o programa travou'], 'one question, once');
  assert.equal((await view(win)).rows.length, 2);
  assert.equal(await win.inputValue(FIELD), '');
});

scenario('answers: the tags, the platform rules and the error forms, on a Mac', async (s) => {
  const { win, relay } = await liveWindow(s, { agentArgs: ['--platform', 'darwin'] });
  const cases = [
    // [what the relay answers, the row shown, the action's button or null]
    [{ body: { reply: 'Restaure o zoom do aplicativo.  [reset-zoom] \n' } }, 'Restaure o zoom do aplicativo.', 'Restaurar zoom do aplicativo'],
    [{ body: { reply: '[reset-zoom]' } }, 'Ação disponível abaixo.', 'Restaurar zoom do aplicativo'],
    // A Windows shortcut on a Mac: the tag goes, nothing is offered.
    [{ body: { reply: 'Abra o Gerenciador de Tarefas. [task-manager]' } }, 'Abra o Gerenciador de Tarefas.', null],
    [{ body: { reply: 'Reinicialize o driver. [graphics-reset]' } }, 'Reinicialize o driver.', null],
    [{ body: { reply: '[task-manager]' } }, 'Nenhuma ação disponível para este computador.', null],
    // A tag with text after it is only text.
    [{ body: { reply: 'Use [reset-zoom] e depois reinicie o programa.' } }, 'Use [reset-zoom] e depois reinicie o programa.', null],
    [{ body: { reply: 'Tente Cmd+0 [reset-zoom] agora' } }, 'Tente Cmd+0 [reset-zoom] agora', null],
    // An error status proposes nothing, even with a tag; its reply, else its error, else a text of ours.
    [{ status: 500, body: { reply: 'Falhou ao restaurar. [reset-zoom]' } }, 'Falhou ao restaurar.', null],
    [{ status: 503, body: { error: 'Assistente indisponível no momento.' } }, 'Assistente indisponível no momento.', null],
    [{ status: 502, body: {} }, 'Falha ao consultar o assistente.', null],
    [{ status: 200, body: { reply: '', error: '' } }, 'Falha ao consultar o assistente.', null],
    [{ status: 200, body: { reply: 42, error: 'Resposta sem texto.' } }, 'Resposta sem texto.', null],
    // A body that is not a JSON object is no answer.
    [{ status: 200, body: ['não', 'é', 'objeto'] }, 'Sem conexão com o assistente.', null],
    [{ status: 200, body: 'texto' }, 'Sem conexão com o assistente.', null],
  ];
  await script(relay, cases.map((c) => c[0]));
  for (const [i, [answer, row, action]] of cases.entries()) {
    const seen = await ask(win, 'pergunta ' + (i + 1));
    assert.deepEqual([seen.rows.at(-1), seen.action], [row, action], JSON.stringify(answer));
  }
  // Answers are plain text, never markup.
  await script(relay, [{ body: { reply: '<img src=x onerror="window.__hit=1"><b>negrito</b>' } }]);
  const seen = await ask(win, 'marcação');
  assert.equal(seen.rows.at(-1), '<img src=x onerror="window.__hit=1"><b>negrito</b>');
  assert.equal(await win.evaluate(() => window.__hit), undefined);
});

// ---- applying an action -------------------------------------------------------------------------------------

scenario('on a Windows computer, applying an answer\'s action sends its keys and logs it', NEEDS_INPUT, async (s) => {
  const { win, agent } = await liveWindow(s);
  let seen = await ask(win, 'O programa de notas travou');
  assert.equal(seen.action, 'Abrir Gerenciador de Tarefas');
  await win.click('.assistant-action');
  const taskManager = pressed(['ControlLeft', 'ShiftLeft', 'Escape']);
  const events = await agent.until((ev) => keysOf(ev).length >= taskManager.length, 'the Task Manager keys');
  assert.deepEqual(keysOf(events), taskManager);
  seen = await view(win);
  assert.equal(seen.rows.at(-1), 'Abrir Gerenciador de Tarefas. Atalho enviado.');
  assert.equal(seen.action, null, 'the button is gone: it cannot be applied twice');

  seen = await ask(win, 'a tela do cliente está piscando');
  assert.equal(seen.action, 'Reinicializar o driver de vídeo');
  await win.click('.assistant-action');
  const graphics = pressed(['MetaLeft', 'ControlLeft', 'ShiftLeft', 'KeyB']);
  const after = await agent.until((ev) => keysOf(ev).length >= taskManager.length + graphics.length, 'the graphics reset keys');
  assert.deepEqual(keysOf(after).slice(taskManager.length), graphics);

  await openTab(win, 'Goals');
  assert.deepEqual((await view(win)).rows, ['Abrir Gerenciador de Tarefas. Atalho enviado.', 'Reinicializar o driver de vídeo. Atalho enviado.']);
});

scenario('on a Mac, restoring the zoom sends Command and 0', NEEDS_INPUT, async (s) => {
  const { win, agent } = await liveWindow(s, { agentArgs: ['--platform', 'darwin'] });
  const seen = await ask(win, 'a página ficou ampliada, as letras estão enormes');
  assert.equal(seen.action, 'Restaurar zoom do aplicativo');
  await win.click('.assistant-action');
  const zoom = pressed(['MetaLeft', 'Digit0']);
  assert.deepEqual(keysOf(await agent.until((ev) => keysOf(ev).length >= zoom.length, 'the zoom keys')), zoom);
  await openTab(win, 'Goals');
  assert.deepEqual((await view(win)).rows, ['Restaurar zoom do aplicativo. Atalho enviado.']);
});

// ---- pausing and the session's end ------------------------------------------------------------------------

scenario('pausing drops the answer on its way; while paused nothing can be asked', async (s) => {
  const { win, relay } = await liveWindow(s, { relay: { args: ['--assistant-delay', '2500'] } });
  const abandoned = win.waitForEvent('requestfailed', { predicate: (r) => r.url().endsWith('/api/assistant') });

  await openTab(win, 'Chat');
  await win.fill(FIELD, 'o Word travou');
  await win.press(FIELD, 'Enter');
  await win.waitForSelector('.assistant-wait');
  assert.equal(await win.isDisabled('.assistant-send'), true, 'one question at a time');
  await win.click('.assistant-stop');
  const paused = await win.evaluate(() => {
    const field = document.querySelector('.assistant-composer textarea');
    return [document.querySelector('.assistant-stop').textContent, field.disabled, field.placeholder];
  });
  assert.deepEqual(paused, ['Retomar IA', true, 'IA pausada']);
  assert.deepEqual(await view(win), { open: true, title: 'Conversa', rows: ['> o Word travou'], empty: null, waiting: false, action: null });
  assert.equal((await abandoned).failure().errorText, 'net::ERR_ABORTED', 'the question in flight is abandoned');
  assert.equal(await win.isDisabled('.assistant-send'), true, 'nothing can be sent while paused');

  await win.click('.assistant-stop');
  assert.equal(await win.textContent('.assistant-stop'), 'Parar IA');
  assert.equal(await win.getAttribute(FIELD, 'placeholder'), 'O que precisa ser corrigido?');
  // The next answer comes after the dropped one would have: by then that one has had every chance to show.
  const seen = await ask(win, 'o Excel também travou');
  assert.equal(seen.rows.length, 3, JSON.stringify(seen.rows));
  assert.deepEqual(seen.rows.slice(0, 2), ['> o Word travou', '> o Excel também travou']);
  assert.equal(seen.action, 'Abrir Gerenciador de Tarefas');
  assert.equal((await questions(relay)).at(-1).message, 'Operador: o Word travou\nOperador: o Excel também travou');

  await openTab(win, 'Goals');
  assert.deepEqual((await view(win)).rows, ['IA interrompida pelo operador.', 'IA retomada pelo operador.']);
});

scenario('the session ends while a question waits: the question is abandoned, the panel hides and empties; reduced motion', async (s) => {
  const { win, agent } = await liveWindow(s, {
    relay: { args: ['--assistant-delay', '20000'] },
    beforeLive: (w) => w.emulateMedia({ reducedMotion: 'reduce' }),
  });
  // With reduced motion neither the tabs' entry nor a sprite moves.
  assert.deepEqual(await win.evaluate(() => document.querySelector('.assistant-rail').getAnimations({ subtree: true }).length), 0);
  await win.hover('.assistant-tab[data-tab=Chat]');
  await win.focus('.assistant-tab[data-tab=Search]');
  assert.deepEqual(await win.$$eval('.assistant-icon', (icons) => icons.map((i) => i.getAnimations().length)), [0, 0, 0, 0]);

  const abandoned = win.waitForEvent('requestfailed', { predicate: (r) => r.url().endsWith('/api/assistant') });
  await win.click('.assistant-stop');
  await win.click('.assistant-stop');
  await openTab(win, 'Chat');
  await win.fill(FIELD, 'a impressora parou');
  await win.press(FIELD, 'Enter');
  await win.waitForSelector('.assistant-wait');
  await win.fill(FIELD, 'texto ainda não enviado');

  await agent.stop();
  await overlayShows(win, 'Sessão encerrada');
  await win.waitForFunction(() => document.getElementById('assistant').hidden);
  const left = await win.evaluate(() => ({
    lines: document.querySelectorAll('.assistant-lines > *').length,
    field: document.querySelector('.assistant-composer textarea').value,
    pressed: [...document.querySelectorAll('.assistant-tab')].map((b) => b.getAttribute('aria-pressed')),
    screenLeft: document.getElementById('screen-wrap').getBoundingClientRect().left,
  }));
  assert.deepEqual(left, { lines: 0, field: '', pressed: ['false', 'false', 'false', 'false'], screenLeft: 0 });
  assert.equal((await abandoned).failure().errorText, 'net::ERR_ABORTED', 'the question in flight is abandoned');
});

// ---- the host's failures -------------------------------------------------------------------------------------

scenario('the relay silent past the host\'s limit, and a host that refuses in plain text', async (s) => {
  // The host's 55 s for the assistant, shortened by its test setting; the relay takes far longer.
  const { win, host, relay } = await liveWindow(s, {
    relay: { args: ['--assistant-delay', '30000'] },
    host: { env: { TESSARY_ASSISTANT_MS: '1000' } },
  });
  let seen = await ask(win, 'a tela está piscando');
  assert.deepEqual([seen.rows.at(-1), seen.action], ['Sem conexão com o servidor.', null]);

  // A host started again on the same address has a new local key: it refuses the window's calls in
  // plain text, which is no answer the panel can read.
  const port = new URL(host.origin).port;
  await host.stop();
  await s.host(relay, { args: ['-listen', '127.0.0.1:' + port] });
  const refusal = await win.evaluate(() => fetch('/api/assistant', {
    method: 'POST', headers: { 'X-Local-Key': new URLSearchParams(location.hash.slice(1)).get('k') }, body: '{}',
  }).then((r) => [r.ok, r.headers.get('content-type')]));
  assert.deepEqual([refusal[0], /^text\/plain/.test(refusal[1])], [false, true], `the host refuses the window's key in plain text: ${refusal}`);
  seen = await ask(win, 'a tela está piscando de novo');
  assert.deepEqual([seen.rows.at(-1), seen.action], ['Sem conexão com o assistente.', null]);
});

// ---- the composer ----------------------------------------------------------------------------------------------

scenario('the composer: keys, search, moving and resizing within bounds, minimising, the sprites', async (s) => {
  const { win, relay } = await liveWindow(s);
  const box = (sel) => win.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom }; });
  const size = await win.evaluate(() => ({ w: innerWidth, h: innerHeight }));
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} ≠ ${b}`);

  // Its default place: centred on the area right of the rail, 16 px above the bottom.
  let c = await box('.assistant-composer');
  near(c.x + c.w / 2, size.w / 2 + 37, 'centre');
  near(c.bottom, size.h - 16, 'bottom');
  near(c.w, Math.min(768, size.w - 104), 'width');
  const rail = await box('.assistant-rail');
  assert.deepEqual([rail.x, rail.y, rail.w, rail.bottom], [0, 46, 75, size.h]);
  near((await box('#screen-wrap')).x, 75, 'the screen starts right of the rail');

  // Shift+Enter is a new line, Enter with an input method composing sends nothing; the send button
  // follows the text.
  assert.equal(await win.isDisabled('.assistant-send'), true);
  await win.click(FIELD);
  await win.keyboard.type('linha 1');
  await win.keyboard.press('Shift+Enter');
  await win.keyboard.type('linha 2');
  assert.equal(await win.inputValue(FIELD), 'linha 1\nlinha 2');
  const cdp = await win.context().newCDPSession(win);
  await cdp.send('Input.imeSetComposition', { text: 'ã', selectionStart: 1, selectionEnd: 1 });
  await win.keyboard.press('Enter');
  await cdp.send('Input.insertText', { text: 'ã' });
  await win.fill(FIELD, '   \n  ');
  assert.equal(await win.isDisabled('.assistant-send'), true, 'white space alone cannot be sent');
  // The field grows with its text, up to 192 px.
  const h0 = (await box(FIELD)).h;
  await win.fill(FIELD, Array.from({ length: 30 }, (_, i) => 'linha ' + i).join('\n'));
  assert.ok((await box(FIELD)).h > h0, 'taller with more lines');
  near((await box(FIELD)).h, 192, 'no taller than 192 px');
  await win.fill(FIELD, '');

  // Search, in either case, finds the rows that hold the text in the other.
  await ask(win, 'A IMPRESSORA não imprime');
  await ask(win, 'o sistema está lento');
  assert.equal((await questions(relay))[0].message, 'Operador: A IMPRESSORA não imprime', 'neither Shift+Enter nor a composing Enter asked anything');
  await openTab(win, 'Search');
  assert.equal(await win.evaluate(() => document.activeElement.className), 'assistant-search', 'the search field takes the focus');
  const found = async (text) => {
    await win.fill('.assistant-search', text);
    return view(win);
  };
  let seen = await found('impressora');
  assert.deepEqual(seen.rows.map((r) => r.slice(0, 12)), ['> A IMPRESSO', 'Para a impre']);
  seen = await found('GERENCIADOR DE TAREFAS');
  assert.equal(seen.rows.length, 1);
  assert.match(seen.rows[0], /^Para lentidão: abra o Gerenciador de Tarefas/);
  seen = await found('');
  assert.equal(seen.rows.length, 4);
  seen = await found('xyz');
  assert.deepEqual([seen.rows, seen.empty, seen.title], [[], 'Nenhuma mensagem encontrada.', 'Buscar na conversa']);
  await openTab(win, 'Chat');

  // Moving: dragged far beyond every edge, it stops 6 px inside the window and right of the rail.
  const drag = async (sel, dx, dy) => {
    const h = await box(sel);
    await win.mouse.move(h.x + h.w / 2, h.y + h.h / 2);
    await win.mouse.down();
    await win.mouse.move(h.x + h.w / 2 + dx / 2, h.y + h.h / 2 + dy / 2, { steps: 3 });
    await win.mouse.move(h.x + h.w / 2 + dx, h.y + h.h / 2 + dy, { steps: 3 });
    await win.mouse.up();
  };
  await drag('.composer-move', -2000, -2000);
  c = await box('.assistant-composer');
  assert.deepEqual([c.x, c.y], [81, 52]);
  let p = await box('.assistant-panel');
  assert.deepEqual([p.x, p.w], [c.x, c.w], 'the conversation panel keeps to the composer');
  assert.ok(p.y > c.bottom, 'with more room below, the conversation panel goes below');
  near(p.y, c.bottom + 6, 'panel top');
  await drag('.composer-move', 4000, 4000);
  c = await box('.assistant-composer');
  near(c.right, size.w - 6, 'right edge');
  near(c.bottom, size.h - 6, 'bottom edge');
  p = await box('.assistant-panel');
  near(p.bottom, c.y - 6, 'the conversation panel sits above');
  // The arrow keys on a handle move by 12 px and go no further.
  await win.focus('.composer-move');
  await win.keyboard.press('ArrowLeft');
  near((await box('.assistant-composer')).x, c.x - 12, 'ArrowLeft');
  await win.keyboard.press('ArrowUp');
  near((await box('.assistant-composer')).bottom, c.bottom - 12, 'ArrowUp');

  // Resizing: never narrower than 270 px with room for it, the field never lower than 118 px nor taller
  // than 52 % of the window; the bottom edge stays.
  c = await box('.assistant-composer');
  await drag('.composer-size', -3000, 3000);
  let r = await box('.assistant-composer');
  near(r.w, 270, 'narrowest');
  near(r.bottom, c.bottom, 'bottom edge kept');
  near((await box(FIELD)).h, 118, 'lowest field');
  await drag('.composer-size', 200, -3000);
  r = await box('.assistant-composer');
  near(r.w, 470, 'wider by the drag');
  near((await box(FIELD)).h, Math.floor(size.h * 0.52), 'tallest field');
  assert.ok(r.y >= 52, 'still inside the window');
  // From now on the field keeps its height whatever is typed.
  await win.fill(FIELD, 'curto');
  near((await box(FIELD)).h, Math.floor(size.h * 0.52), 'the hand-set height stays');
  await win.fill(FIELD, '');
  await win.focus('.composer-size');
  await win.keyboard.press('ArrowRight');
  near((await box('.assistant-composer')).w, 482, 'ArrowRight widens');

  // Minimising: 250 px, the conversation panel hidden; restoring gives the width back.
  const wide = (await box('.assistant-composer')).w;
  await win.click('.composer-collapse');
  assert.deepEqual(await win.$eval('.composer-collapse', (b) => [b.textContent, b.title, b.getAttribute('aria-label'), b.getAttribute('aria-expanded')]),
    ['▢', 'Restaurar', 'Restaurar assistente', 'false']);
  near((await box('.assistant-composer')).w, 250, 'minimised width');
  assert.equal((await view(win)).open, false, 'the conversation panel hides');
  assert.equal(await win.isVisible(FIELD), false);
  assert.equal(await win.isVisible('.assistant-send'), false);
  await win.click('.composer-collapse');
  near((await box('.assistant-composer')).w, wide, 'restored width');
  assert.equal((await view(win)).open, true);
  assert.equal(await win.getAttribute('.composer-collapse', 'aria-expanded'), 'true');

  // The tabs came in one after another; a sprite plays once through its strip at 60 frames a second.
  const entries = await win.$$eval('.assistant-tab', (bs) => bs.map((b) => b.getAnimations().map((a) => [a.animationName, a.effect.getTiming().delay, a.effect.getTiming().duration])));
  assert.deepEqual(entries, [0, 30, 60, 90].map((d) => [['assistant-enter', d, 180]]));
  const sprite = (key) => win.$eval(`.assistant-tab[data-tab=${key}] .assistant-icon`, (i) => i.getAnimations().map((a) => {
    const t = a.effect.getTiming();
    const k = a.effect.getKeyframes();
    return { duration: Math.round(t.duration * 10) / 10, easing: t.easing, from: k[0].backgroundPosition, to: k[1].backgroundPosition, state: a.playState };
  }));
  await win.hover('.assistant-tab[data-tab=Goals]');
  assert.deepEqual(await sprite('Goals'), [{ duration: 1066.7, easing: 'steps(64)', from: '0px 0px', to: '-2048px 0px', state: 'running' }]);
  assert.equal(await win.$eval('.assistant-tab[data-tab=Ideas]', (b) => {
    const icon = b.querySelector('.assistant-icon');
    b.focus();
    const first = icon.getAnimations()[0];
    b.blur();
    b.focus();
    return icon.getAnimations().length === 1 && icon.getAnimations()[0] === first;
  }), true, 'a sprite already playing is not started again');
  await win.focus('.assistant-tab[data-tab=Search]');
  assert.deepEqual((await sprite('Search')).map((a) => [a.duration, a.easing, a.to]), [[833.3, 'steps(50)', '-1600px 0px']]);
  await win.waitForFunction(() => document.querySelector('.assistant-tab[data-tab=Search] .assistant-icon').getAnimations().length === 0);
  assert.equal(await win.$eval('.assistant-tab[data-tab=Search] .assistant-icon', (i) => getComputedStyle(i).backgroundPosition), '0px 0px', 'back on the first frame');
});

scenario('a click in the panel never reaches the remote computer; a drag from its screen that ends there does', NEEDS_INPUT, async (s) => {
  const { win, agent } = await liveWindow(s);
  const buttons = (events) => events.filter((e) => e.event === 'input' && (e.message.action === 'down' || e.message.action === 'up'))
    .map((e) => e.message.action);
  const screen = await win.$eval('#screen', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  const tab = await win.$eval('.assistant-tab[data-tab=Ideas]', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });

  await win.click('.assistant-tab[data-tab=Ideas]');
  await win.click('.composer-move');
  await win.click(FIELD);
  // A press on the remote screen released over the rail still releases the button over there.
  await win.mouse.move(screen.x, screen.y);
  await win.mouse.down();
  await win.mouse.move(tab.x, tab.y, { steps: 4 });
  await win.mouse.up();
  const events = await agent.until((ev) => buttons(ev).length >= 2, 'the drag\'s press and release');
  assert.deepEqual(buttons(events), ['down', 'up'], 'only the drag from the screen reached the computer');
});

// ---- on a real display ---------------------------------------------------------------------------------------------

// The colour of a page point in a capture of the display.
function pixelAt(png, at) {
  const o = (Math.round(at.y) * png.width + Math.round(at.x)) * 4;
  return [png.rgba[o], png.rgba[o + 1], png.rgba[o + 2]];
}
const closeTo = (rgb, want, tolerance = 12) => rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);

// Nothing of the page moves any more (the tabs' entry, a sprite), no tooltip is up (the pointer rests on
// the bar's heading), and two frames have been drawn since.
async function settled(win) {
  await win.mouse.move(60, 20);
  await win.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await win.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

scenario('on a real display: the live window with the rail, the conversation, a proposed action and the session\'s log', { timeout: 120000 }, async (s) => {
  const display = await s.display({ width: 1400, height: 900 });
  const { win } = await liveWindow(s, { page: { display } });
  // Where page points lie on the display (no window manager: the window's corner is at screenX/screenY).
  const where = (sel) => win.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    const x0 = window.screenX + (window.outerWidth - window.innerWidth) / 2;
    const y0 = window.screenY + (window.outerHeight - window.innerHeight);
    return { x: x0 + r.x + r.width / 2, y: y0 + r.y + r.height / 2, left: { x: x0 + r.x + 6, y: y0 + r.y + r.height / 2 } };
  });

  await win.click('.assistant-stop');
  await win.click('.assistant-stop');
  await ask(win, 'O Excel do cliente travou e não responde');
  if (!NEEDS_INPUT.skip) {
    await win.click('.assistant-action');
    await ask(win, 'agora o Word também travou');
  }
  await settled(win);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const chatFile = path.join(ARTIFACTS, 'assistant-panel-chat.png');
  await display.capture(chatFile);
  const chat = readPng(fs.readFileSync(chatFile));
  assert.ok(closeTo(pixelAt(chat, (await where('.assistant-rail')).left), [0x18, 0x18, 0x18]), 'the rail is on the display');
  assert.ok(closeTo(pixelAt(chat, (await where('.assistant-action')).left), [0x25, 0x63, 0xeb], 24), 'the action\'s blue button is on the display');
  assert.ok(closeTo(pixelAt(chat, (await where('.assistant-panel')).left), [0x19, 0x19, 0x19]), 'the dark conversation panel is on the display');
  assert.ok(closeTo(pixelAt(chat, (await where('.assistant-controls')).left), [255, 255, 255]), 'the white composer is on the display');

  await openTab(win, 'Goals');
  await settled(win);
  const goalsFile = path.join(ARTIFACTS, 'assistant-panel-log.png');
  await display.capture(goalsFile);
  const goals = readPng(fs.readFileSync(goalsFile));
  assert.ok(closeTo(pixelAt(goals, (await where('.assistant-line')).left), [0x25, 0x25, 0x25]), 'a row of the log is on the display');
});
