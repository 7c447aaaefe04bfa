'use strict';
// The secure channel's helper thread (web/session/channel-worker.js, started by secure.js): the helper
// script runs in a context of its own behind a stand-in Worker that passes messages as a browser does,
// a turn later, cloned and with their buffers transferred (detached on the sending side). What the
// helper seals must open on the agent's side as what the page seals itself, and the other way round.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { webcrypto } = require('node:crypto');
const { loadSecure, cpaceDsi, withGlobal } = require('../lib/secure-env.js');
const ref = require('../lib/agent-ref.js');

const NimbSecure = loadSecure();
const DSI = cpaceDsi();
const HELPER = path.join(__dirname, '..', '..', 'web', 'session', 'channel-worker.js');
const HELPER_TEXT = fs.readFileSync(HELPER, 'utf8');
const LARGE = 65536;

async function session() {
  const agent = ref.agentOpen(DSI, '123456789012', '12345678');
  const r = await NimbSecure.respond('123456789012', '12345678', agent.sid, agent.pub);
  const done = agent.finish(r.y, r.confirm);
  return { r, ch: new ref.AgentChannel(done.keys) };
}

// A Worker as the page gets one, running the helper script. `hold(message)` may keep a reply back (the
// case releases it later with `release()`), `breakOn(message)` makes the helper fail as a broken one
// does. Every message the helper was given is kept in `seen`.
function helperWorld({ hold = () => false, breakOn = () => false } = {}) {
  const world = { workers: [], seen: [], held: [] };
  class FakeWorker {
    constructor(url) {
      this.url = url;
      this.terminated = false;
      this.onmessage = null;
      this.onerror = null;
      const self = {
        crypto: webcrypto,
        postMessage: (data, transfer) => {
          const copy = structuredClone(data, { transfer });
          const deliver = () => { if (!this.terminated && this.onmessage) this.onmessage({ data: copy }); };
          if (hold(copy)) world.held.push(deliver);
          else setImmediate(deliver);
        },
      };
      self.self = self;
      vm.runInNewContext(HELPER_TEXT, self, { filename: HELPER });
      this.inside = self;
      world.workers.push(this);
    }
    postMessage(data, transfer) {
      const copy = structuredClone(data, { transfer });
      setImmediate(() => {
        if (this.terminated) return;
        world.seen.push(copy.op);
        if (breakOn(copy)) {
          if (this.onerror) this.onerror({ message: 'broken' });
          return;
        }
        this.inside.onmessage({ data: copy });
      });
    }
    terminate() { this.terminated = true; }
  }
  world.Worker = FakeWorker;
  world.release = () => { for (const d of world.held.splice(0).reverse()) d(); };
  return world;
}

const bytes = (n, fill) => new Uint8Array(n).fill(fill);

test('large messages are sealed and opened on the helper, byte for byte as on the page; small ones stay on the page', async () => {
  const world = helperWorld();
  await withGlobal('Worker', world.Worker, async () => {
    const { r, ch } = await session();
    const sizes = [10, LARGE - 2, LARGE - 1, LARGE, 300000];
    const sealed = await Promise.all(sizes.map((n, i) => r.channel.seal(NimbSecure.KIND.FILE, bytes(n, i + 1))));
    const opened = sealed.map((m) => ch.open(m));
    // Messages from the agent, large and small, opened by the page in their order.
    const fromAgent = await Promise.all([bytes(5, 7), bytes(200000, 8), bytes(LARGE, 9)].map((b) => r.channel.open(ch.seal(2, b))));
    assert.deepEqual({
      counters: opened.map((o) => Number(o.counter)),
      contents: opened.map((o) => [o.kind, o.data.length, o.data[0], o.data[o.data.length - 1]]),
      fromAgent: fromAgent.map((o) => [o.kind, o.data.length, o.data[0]]),
      helpers: world.workers.map((w) => w.url),
      seen: world.seen,
    }, {
      counters: [0, 1, 2, 3, 4],
      contents: sizes.map((n, i) => [NimbSecure.KIND.FILE, n, i + 1, i + 1]),
      fromAgent: [[2, 5, 7], [2, 200000, 8], [2, LARGE, 9]],
      helpers: ['/session/channel-worker.js'],
      // The kind byte makes a payload of LARGE - 1 bytes a message of LARGE: the first to go there.
      seen: ['keys', 'seal', 'seal', 'seal', 'open', 'open'],
    });
  });
});

test('calls complete in call order even when the helper answers the later one first', async () => {
  const world = helperWorld({ hold: (reply) => reply.sealed !== undefined });
  await withGlobal('Worker', world.Worker, async () => {
    const { r, ch } = await session();
    const order = [];
    const calls = [bytes(100000, 1), bytes(5, 2), bytes(100000, 3)].map((b, i) =>
      r.channel.seal(NimbSecure.KIND.FILE, b).then((m) => { order.push(i); return m; }));
    while (world.held.length < 2) await new Promise((res) => setImmediate(res));
    await new Promise((res) => setImmediate(res));
    assert.deepEqual(order, [], 'nothing completes before the first large message');
    world.release();
    const sealed = await Promise.all(calls);
    assert.deepEqual({ order, opened: sealed.map((m) => ch.open(m).data[0]) }, { order: [0, 1, 2], opened: [1, 2, 3] });
  });
});

test("a piece's buffer goes to the helper and comes back whole for the next piece", async () => {
  const world = helperWorld();
  await withGlobal('Worker', world.Worker, async () => {
    const { r, ch } = await session();
    const plain = new Uint8Array(1 + 100000).fill(4);
    plain[0] = NimbSecure.KIND.FILE;
    const back = [];
    const sealed = await r.channel.sealFramed(plain, (buffer) => back.push(buffer));
    const opened = ch.open(sealed);
    assert.deepEqual({
      detached: plain.byteLength,
      back: back.map((b) => [b.byteLength, new Uint8Array(b)[0], new Uint8Array(b)[100000]]),
      opened: [opened.kind, opened.data.length, opened.data[99999]],
    }, { detached: 0, back: [[100001, NimbSecure.KIND.FILE, 4]], opened: [NimbSecure.KIND.FILE, 100000, 4] });
  });
});

test("a forged large message fails its opening with the platform's error, as on the page", async () => {
  const world = helperWorld();
  await withGlobal('Worker', world.Worker, async () => {
    const { r, ch } = await session();
    const forged = ch.seal(2, bytes(100000, 1));
    forged[100] ^= 1;
    await assert.rejects(r.channel.open(forged), { name: 'OperationError' });
  });
});

test('a helper that breaks fails what it had; what comes later is done on the page', async () => {
  const world = helperWorld({ breakOn: (m) => m.op === 'seal' });
  await withGlobal('Worker', world.Worker, async () => {
    const { r } = await session();
    await assert.rejects(r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 1)), { message: 'auxiliar do canal falhou' });
    // As any failed seal, the failed one keeps its number (the agent then refuses what follows the gap).
    const later = await r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 2));
    assert.deepEqual({ terminated: world.workers.map((w) => w.terminated), counter: Buffer.from(later).readBigUInt64BE(0), seen: world.seen },
      { terminated: [true], counter: 1n, seen: ['keys', 'seal'] });
  });
});

test('closing the channel ends the helper, and what it still had fails', async () => {
  const world = helperWorld({ hold: () => true });
  await withGlobal('Worker', world.Worker, async () => {
    const { r } = await session();
    const pending = r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 1));
    while (world.held.length < 1) await new Promise((res) => setImmediate(res));
    r.channel.close();
    await assert.rejects(pending, { message: 'canal encerrado' });
    assert.deepEqual(world.workers.map((w) => w.terminated), [true]);
  });
});

// Once sent, a large message's buffer is filled again for the next one of its size, where it was made.
test('a sent buffer is filled again for the next message of its size, on the page and on the helper', async () => {
  const here = await session();
  const first = await here.r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 1));
  const buffer = first.buffer;
  assert.equal(here.ch.open(first).data[0], 1);
  here.r.channel.recycle(first);
  const second = await here.r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 2));
  const small = await here.r.channel.seal(NimbSecure.KIND.FILE, bytes(10, 3));
  assert.deepEqual([second.buffer === buffer, here.ch.open(second).data[99999], here.ch.open(small).data[0]], [true, 2, 3]);

  const world = helperWorld();
  await withGlobal('Worker', world.Worker, async () => {
    const away = await session();
    const a = await away.r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 4));
    assert.equal(away.ch.open(a).data[0], 4);
    away.r.channel.recycle(a);
    const b = await away.r.channel.seal(NimbSecure.KIND.FILE, bytes(100000, 5));
    assert.deepEqual({ detached: a.byteLength, opened: away.ch.open(b).data[99999], seen: world.seen },
      { detached: 0, opened: 5, seen: ['keys', 'seal', 'spare', 'seal'] });
  });
});

test('a channel that never seals anything large starts no helper', async () => {
  const world = helperWorld();
  await withGlobal('Worker', world.Worker, async () => {
    const { r, ch } = await session();
    const m = await r.channel.seal(NimbSecure.KIND.JSON, new TextEncoder().encode('{"type":"ack"}'));
    assert.deepEqual({ workers: world.workers.length, kind: ch.open(m).kind }, { workers: 0, kind: NimbSecure.KIND.JSON });
  });
});
