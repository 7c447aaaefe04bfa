// How a session window fails, in Chromium against the real host, relay and agent: each case ends on the
// overlay with "Não foi possível conectar" (or "Sessão encerrada"), the engine's exact text, no spinner
// and the Close button.
'use strict';

const assert = require('node:assert/strict');
const { scenario } = require('./harness');
const { machineStage, connect, overlay, overlayShows, clickAndClose } = require('./session-support');

const FAILED = 'Não foi possível conectar';
const failedWith = (detail) => ({ title: FAILED, detail, spinner: false, close: true });

const cases = [
  {
    name: 'a wrong password: the agent refuses and the relay passes its reason on',
    password: '11112222',
    detail: 'Senha incorreta. Confira a senha mostrada no computador remoto.',
  },
  {
    name: 'the person at the remote computer refuses',
    agentArgs: ['--approval', 'refuse'],
    detail: 'A pessoa no computador remoto recusou o acesso.',
  },
  {
    name: 'an agent whose confirmation tag is wrong',
    agentArgs: ['--misbehave', 'bad-confirm'],
    detail: 'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
  },
  {
    name: 'a sealed message changed on the way',
    agentArgs: ['--misbehave', 'tamper=1'],
    detail: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
  },
  {
    // Two frames in flight, so that the agent has the second to send before the held-back first.
    name: 'sealed messages out of order',
    agentArgs: ['--misbehave', 'reorder=1', '--inflight', '2'],
    detail: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
  },
  {
    name: 'the relay refuses the join: the computer went offline after the list was loaded',
    before: async ({ agent }) => { await agent.program.stop(); },
    detail: 'O computador não está online.',
  },
  {
    name: 'the relay cannot be reached',
    before: async ({ relay }) => { await relay.stop(); },
    detail: 'Não foi possível alcançar o servidor.',
  },
  // The agent's connection drops after its n-th sealed message: the screen report (n = 1), then one
  // frame after another. Wherever the session is cut, the window ends it the same way.
  ...[1, 2, 3, 4, 5].map((n) => ({
    name: `the connection drops after the agent's sealed message ${n}`,
    agentArgs: ['--misbehave', `drop=${n}`],
    title: 'Sessão encerrada',
    detail: 'A conexão foi encerrada.',
    after: ({ agent }) => agent.until((ev) => ev.some((e) => e.event === 'misbehave' && e.what === 'drop' && e.after === n),
      `the drop after message ${n}`),
  })),
];

for (const c of cases) {
  scenario(c.name, async (s) => {
    const stage = await machineStage(s, { agentArgs: c.agentArgs || [] });
    if (c.before) await c.before(stage);
    const win = await connect(s, stage.page, c.password);
    const title = c.title || FAILED;
    assert.deepEqual(await overlayShows(win, title, undefined, 20000), { ...failedWith(c.detail), title });
    if (c.after) await c.after(stage);
    const controls = await win.evaluate(() => ['keys-btn', 'fit', 'chat-btn', 'files-btn', 'end']
      .map((i) => document.getElementById(i).disabled));
    assert.deepEqual(controls, [true, true, true, true, false], 'only End stays enabled');
    await clickAndClose(win, '#o-close');
  });
}

scenario('approval never given: 45 s after the start the window gives up', async (s) => {
  const { page, agent } = await machineStage(s, { agentArgs: ['--approval', 'never'], page: { clock: true } });
  const win = await connect(s, page);
  await overlayShows(win, 'Aguardando permissão', 'A pessoa no outro computador precisa clicar em OK. Conexão cifrada ponta a ponta.');
  await win.clock.runFor(44000);
  assert.equal((await overlay(win)).title, 'Aguardando permissão', 'still waiting at 44 s');
  await win.clock.runFor(1500);
  assert.deepEqual(await overlayShows(win, FAILED), failedWith('O computador remoto não respondeu a tempo.'));
  await agent.until((ev) => ev.some((e) => e.event === 'viewer_left'), 'the viewer leaving');
});

scenario('a window opened without a hand-off asks for the main window and never connects', async (s) => {
  const { page, host, id } = await machineStage(s);
  const sockets = [];
  page.context().on('page', (p) => p.on('websocket', (ws) => sockets.push(ws.url())));
  // Opened by the console but with a session key it never stored, as after a reload.
  const win = await s.popup(page, () => page.evaluate(([k, i]) => {
    window.open(`/session.html#k=${k}&s=nosuchkey&id=${i}`, 'sessao-' + i, 'popup,width=1280,height=820');
  }, [host.key, id]));
  await win.waitForLoadState('domcontentloaded');
  assert.deepEqual(await overlayShows(win, FAILED), failedWith('Abra a sessão pela janela principal do Tessary.'));
  assert.equal(await win.title(), 'Tessary');
  assert.equal(await win.textContent('#t-name'), 'Tessary');

  // Opened by hand, with no opener at all.
  const alone = await s.page(host, { url: `/session.html#k=${host.key}&s=x&id=${id}` });
  alone.on('websocket', (ws) => sockets.push(ws.url()));
  assert.deepEqual(await overlayShows(alone, FAILED), failedWith('Abra a sessão pela janela principal do Tessary.'));
  await alone.waitForTimeout(300);
  assert.deepEqual(sockets, []);
});

scenario('the window speaks the browser\'s language; the engine\'s messages stay Portuguese', async (s) => {
  const { page, relay } = await machineStage(s, { page: { locale: 'en-US' } });
  await relay.stop();
  const win = await connect(s, page);
  assert.deepEqual(await overlayShows(win, 'Could not connect'), {
    title: 'Could not connect', detail: 'Não foi possível alcançar o servidor.', spinner: false, close: true,
  });
  const labels = await win.evaluate(() => ['keys-btn', 'fit', 'chat-btn', 'files-btn', 'file-btn', 'end', 'o-close']
    .map((i) => document.getElementById(i).textContent));
  assert.deepEqual(labels, ['Keys ▾', 'Actual size', 'Chat', 'Files', 'Send file', 'End', 'Close']);
});
