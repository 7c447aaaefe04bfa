// A session from the console to a simulated computer, in Chromium against the real host, relay and agent:
// the overlay's phases, frames that change on screen, the subtitle, the acknowledgements the agent saw,
// the monitor selector and fit / actual size, and End.
'use strict';

const assert = require('node:assert/strict');
const { scenario } = require('./harness');
const { machineStage, connect, overlay, overlayShows, clickAndClose } = require('./session-support');

// In every session window: the overlay's titles as they are set, whether the overlay is shown, and the
// sealed messages that arrived, so that a test can read the window's history afterwards.
const WATCH = () => {
  if (location.pathname !== '/session.html') return;
  window.__seen = { titles: [], overlayHidden: [], sealed: 0 };
  const PageSocket = window.WebSocket;
  window.WebSocket = class extends PageSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => { if (typeof e.data !== 'string') window.__seen.sealed += 1; });
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    const seen = window.__seen;
    const title = document.getElementById('o-title');
    seen.titles.push(title.textContent);
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) seen.titles.push(n.textContent);
    }).observe(title, { childList: true });
    new MutationObserver(() => seen.overlayHidden.push(document.getElementById('overlay').hidden))
      .observe(document.getElementById('overlay'), { attributes: true, attributeFilter: ['hidden'] });
  });
};

// A small digest of the pixels the remote screen shows.
const pixels = (win) => win.evaluate(() => {
  const c = document.createElement('canvas');
  c.width = 160;
  c.height = 90;
  const g = c.getContext('2d');
  g.drawImage(document.getElementById('screen'), 0, 0, c.width, c.height);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i += 4) h = (h * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) >>> 0;
  return h;
});

const text = (win, sel) => win.textContent(sel);
const grouped = (id) => id.replace(/(\d{3})(?=\d)/g, '$1 ');

const distinct = (list) => list.filter((x, i) => i === 0 || x !== list[i - 1]);

// Frames and acknowledgements as the agent recorded them: never more than `window` frames unacknowledged,
// never an acknowledgement ahead of the frames sent.
function flowOf(events, window) {
  let frames = 0;
  let acks = 0;
  let worst = 0;
  for (const e of events) {
    if (e.event === 'frame') frames += 1;
    if (e.event === 'ack') acks += 1;
    if (acks > frames) throw new Error(`ack ${acks} came before frame ${acks}`);
    worst = Math.max(worst, frames - acks);
  }
  assert.ok(worst <= window, `at most ${window} frames in flight, saw ${worst}`);
  return { frames, acks };
}

scenario('connecting walks the overlay to live; frames change, each is acknowledged; the remote side stops sharing', async (s) => {
  const { page, agent, id } = await machineStage(s, {
    agentArgs: ['--approval', 'delay:1500', '--inflight', '2', '--fps', '25', '--width', '1280', '--height', '720'],
    page: { init: WATCH },
  });
  const win = await connect(s, page);

  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  assert.equal(await overlay(win), null, 'live: the overlay is gone');
  const seen = await win.evaluate(() => window.__seen);
  assert.deepEqual(distinct(seen.titles), ['Conectando…', 'Verificando a senha…', 'Aguardando permissão', 'Conectado']);
  assert.deepEqual(seen.overlayHidden, [true]);

  assert.equal(await win.title(), 'Tessary · ' + grouped(id));
  assert.equal(await text(win, '#t-name'), 'Computador ' + id.slice(-4));
  await win.waitForFunction(() => /· [1-9]\d* FPS$/.test(document.getElementById('t-sub').textContent));
  assert.match(await text(win, '#t-sub'), new RegExp(`^ID ${grouped(id)} · 1280 × 720 · \\d+ FPS$`));
  assert.equal(await win.$eval('#screen', (c) => `${c.tagName} ${c.width}x${c.height}`), 'CANVAS 1280x720');

  // The simulated desktop moves (its clock, a tile): a later frame shows another picture.
  const first = await pixels(win);
  let changed = false;
  for (let i = 0; i < 100 && !changed; i++) {
    const sealed = await win.evaluate(() => window.__seen.sealed);
    await win.waitForFunction((n) => window.__seen.sealed > n, sealed);
    changed = (await pixels(win)) !== first;
  }
  assert.ok(changed, 'the picture changed within 100 frames');

  // Live enables Keys and Fit, and what the agent offers (all of it here). A single monitor has no selector.
  const controls = await win.evaluate(() => ['keys-btn', 'fit', 'chat-btn', 'files-btn', 'file', 'end']
    .map((i) => [i, document.getElementById(i).disabled])
    .concat([['file-btn', document.getElementById('file-btn').getAttribute('aria-disabled')],
      ['monitor hidden', document.getElementById('monitor').hidden]]));
  assert.deepEqual(controls, [['keys-btn', false], ['fit', false], ['chat-btn', false], ['files-btn', false],
    ['file', false], ['end', false], ['file-btn', 'false'], ['monitor hidden', true]]);

  // A stream of frames has gone out (and come back acknowledged) before the person at the remote computer
  // stops sharing: the overlay says so, the subtitle stays as it was.
  await agent.until((ev) => ev.filter((e) => e.event === 'frame').length >= 15, 'a stream of frames');
  await agent.stop();
  assert.deepEqual(await overlayShows(win, 'Sessão encerrada'), {
    title: 'Sessão encerrada', detail: 'O computador remoto encerrou o compartilhamento.', spinner: false, close: true,
  });
  assert.match(await text(win, '#t-sub'), / FPS$/);
  assert.equal(await win.$eval('#keys-btn', (b) => b.disabled), true, 'controls off once the session is over');

  // One acknowledgement per frame: never more than the frames that reached the window, and the agent's
  // window of two never exceeded while frames kept coming, which they would not had one been lost.
  const sealed = await win.evaluate(() => window.__seen.sealed);
  const events = await agent.until((ev) => ev.some((e) => e.event === 'session_end'), 'the end of the session');
  const { frames, acks } = flowOf(events, 2);
  const received = sealed - events.filter((e) => e.event === 'screen').length;
  assert.ok(frames >= 15, `a stream of frames (${frames})`);
  assert.ok(acks <= received && received <= frames, `acks ${acks} ≤ frames received ${received} ≤ frames sent ${frames}`);

  // Close leaves the window.
  await clickAndClose(win, '#o-close');
});

scenario('End stops the session and closes the window; the agent sees the viewer leave', async (s) => {
  const { page, agent } = await machineStage(s);
  const win = await connect(s, page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  await clickAndClose(win, '#end');
  await agent.until((ev) => ev.some((e) => e.event === 'viewer_left'), 'the viewer leaving');
});

scenario('three monitors: the selector, a switch the agent hears of, fit and actual size', async (s) => {
  const { page, agent } = await machineStage(s, { agentArgs: ['--monitors', '3', '--width', '1920', '--height', '1080'] });
  const win = await connect(s, page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });

  const options = () => win.$$eval('#monitor option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.equal(await win.$eval('#monitor', (m) => m.hidden), false);
  assert.deepEqual(await options(), [['0', 'Monitor 1 ★', true], ['1', 'Monitor 2', false], ['2', 'Monitor 3', false]]);

  // The switch goes to the agent, whose next screen report moves the selection; the options stay the
  // same elements (rebuilt only when the count changes).
  await win.evaluate(() => { window.__firstOption = document.querySelector('#monitor option'); });
  await win.selectOption('#monitor', '2');
  await agent.until((ev) => ev.some((e) => e.event === 'monitor' && e.monitor === 2), 'the monitor request');
  await agent.until((ev) => ev.some((e) => e.event === 'screen' && e.monitor === 2), 'a screen report for monitor 3');
  await win.waitForFunction(() => document.getElementById('monitor').value === '2');
  assert.equal(await win.evaluate(() => document.querySelector('#monitor option') === window.__firstOption), true);
  assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'the keyboard sink keeps the focus');

  // Fit (the start): the 1920 × 1080 screen is scaled into the area below the bar, centred, nothing scrolls.
  const geometry = () => win.evaluate(() => {
    const wrap = document.getElementById('screen-wrap').getBoundingClientRect();
    const img = document.getElementById('screen').getBoundingClientRect();
    const area = document.getElementById('screen-wrap');
    return {
      actual: document.body.classList.contains('actual'),
      button: document.getElementById('fit').textContent,
      img: [Math.round(img.left - wrap.left), Math.round(img.top - wrap.top), Math.round(img.width), Math.round(img.height)],
      area: [Math.round(wrap.width), Math.round(wrap.height)],
      scrolls: area.scrollWidth > area.clientWidth,
    };
  });
  const fit = await geometry();
  assert.equal(fit.button, 'Tamanho real');
  assert.equal(fit.actual, false);
  assert.equal(fit.scrolls, false);
  assert.equal(fit.img[2], fit.area[0], 'as wide as the area');
  assert.ok(Math.abs(fit.img[3] - fit.area[0] * 1080 / 1920) <= 1, 'proportions kept');
  assert.ok(Math.abs(fit.img[1] - (fit.area[1] - fit.img[3]) / 2) <= 1, 'centred');

  await win.click('#fit');
  const actual = await geometry();
  assert.deepEqual([actual.actual, actual.button, actual.img, actual.scrolls], [true, 'Ajustar à janela', [0, 0, 1920, 1080], true]);
  assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd');

  await win.click('#fit');
  assert.deepEqual(await geometry(), fit);
});

scenario('a frame that is not a JPEG is acknowledged: with one frame in flight the stream goes on', async (s) => {
  const { page, agent } = await machineStage(s, { agentArgs: ['--misbehave', 'not-jpeg', '--inflight', '1', '--fps', '30'] });
  const win = await connect(s, page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  const events = await agent.until((ev) => ev.filter((e) => e.event === 'ack').length >= 5, 'five acknowledgements');
  assert.ok(events.some((e) => e.event === 'misbehave' && e.what === 'not-jpeg'));
  flowOf(events, 1);
  // The bad frame left nothing on the screen: what shows is the picture of a real frame.
  assert.equal(await win.$eval('#screen', (c) => `${c.width}x${c.height}`), '1280x720');
});
