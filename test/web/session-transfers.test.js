'use strict';
// The session engine's files, folder listings, downloads, clipboard and chat, in Node with the fakes of
// session-fakes.js: the engine's real code and secure channel, the agent's side played by the test. Each
// case drives a joined session and asserts on the ordered record of what went to the agent (sealed JSON,
// file pieces by size) and what the window was told.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { EngineWindow, pageCatalogue } = require('./session-fakes.js');

const CATALOGUE = pageCatalogue();

const CHUNK = 262144;
const ALL_CAPS = ['file', 'clipboard', 'download', 'monitors', 'chat'];
const screen = (caps = ALL_CAPS) => ({ type: 'screen', width: 1280, height: 720, platform: 'windows', caps, monitors: 1, monitor: 0 });

const ev = (type, fields = {}) => ['event', { type, ...fields }];
const toAgent = (obj) => ['agent', obj];
const fileEv = (state, fields) => ev('file', { state, ...fields });
const dlEv = (state, fields) => ev('download', { state, ...fields });

const begin = (name, size) => toAgent({ type: 'file', action: 'begin', name, size });
const END = toAgent({ type: 'file', action: 'end' });
const ready = { type: 'file', action: 'ready' };
const fileAck = (size) => ({ type: 'file', action: 'ack', size });
const done = (name, text = 'Downloads › Tessary') => ({ type: 'file', action: 'done', name, text });

async function joined(caps) {
  const w = new EngineWindow();
  await w.toJoined(screen(caps));
  return w;
}

// What the engine did from the mark on: messages to the agent (recorded once written, after sealing)
// and events to the window (recorded as posted), in that order.
const since = (w, at) => w.record.slice(at).filter((r) => r[0] !== 'event' || !['caps', 'screen'].includes(r[1].type));

// A file as the browser's picker gives it, read as a byte stream, whose reads the fakes' idle() waits
// for; `failAt` makes reading fail once that offset is reached. With `sliceOnly` it offers nothing but
// slices, the other way the engine reads.
function localFile(w, bytes, name = 'relatório.pdf', { failAt, sliceOnly = false } = {}) {
  const blob = new Blob([bytes]);
  const counted = (promise) => {
    w.work.pending += 1;
    return promise.finally(() => { w.work.pending -= 1; });
  };
  const file = {
    name,
    size: bytes.length,
    slice(from, to) {
      return {
        arrayBuffer() {
          if (failAt !== undefined && to > failAt) return Promise.reject(new Error('NotReadableError'));
          return counted(blob.slice(from, to).arrayBuffer());
        },
      };
    },
  };
  if (!sliceOnly) {
    file.stream = () => {
      const reader = blob.stream().getReader({ mode: 'byob' });
      let position = 0;
      return {
        getReader: () => ({
          read(view) {
            if (failAt !== undefined && position + view.byteLength > failAt) return Promise.reject(new Error('NotReadableError'));
            return counted(reader.read(view).then((r) => { if (!r.done) position += r.value.byteLength; return r; }));
          },
          cancel: () => reader.cancel(),
        }),
      };
    };
  }
  return file;
}

const random = (n) => crypto.randomBytes(n);

describe('uploads', () => {
  // With the agent acknowledging each piece as it arrives: the pieces, in order and whole, then the
  // end only once every byte is acknowledged, then done.
  for (const size of [0, 1, CHUNK, CHUNK + 1, 3 * CHUNK + 17]) {
    test(`${size} bytes arrive whole, in pieces of at most ${CHUNK} bytes`, async () => {
      const w = await joined();
      const bytes = random(size);
      const at = w.record.length;
      const result = w.ctx.nimbSendFile(localFile(w, bytes, 'dados.bin'));
      await w.idle();
      if (size > 0) {
        w.agentJson(ready);
        await w.idle();
        // The agent acknowledges what it has, as it goes.
        let acked = 0;
        while (acked < size) {
          acked = Math.min(size, acked + CHUNK);
          w.agentJson(fileAck(acked));
          await w.idle();
        }
      }
      w.agentJson(done('dados.bin'));
      await w.idle();
      const pieces = [];
      for (let left = size; left > 0; left -= CHUNK) pieces.push(['piece', Math.min(CHUNK, left)]);
      const got = since(w, at).filter((r) => r[0] !== 'event' || r[1].state !== 'progress');
      assert.deepEqual(got, [
        fileEv('start', { name: 'dados.bin', size, sent: 0 }),
        begin('dados.bin', size),
        ...pieces,
        END,
        fileEv('done', { name: 'dados.bin', size, sent: size, folder: 'Downloads › Tessary' }),
      ]);
      assert.equal(Buffer.concat(w.pieces).equals(bytes), true, 'the bytes as they were');
      assert.equal(await result, true);
    });
  }

  test('two pieces fly before the first ack; an ack of one byte more is room for one more piece', async () => {
    // A link whose round trips the fake clock keeps at nothing at all would be measured as endless: the
    // window is held at its smallest here, two pieces, to see the pacing itself.
    const catalogue = JSON.parse(JSON.stringify(CATALOGUE));
    catalogue.limits.uploadWindow.value = 2 * CHUNK;
    const w = new EngineWindow({ messages: catalogue });
    await w.toJoined(screen());
    const at = w.record.length;
    w.ctx.nimbSendFile(localFile(w, random(5 * CHUNK), 'grande.iso'));
    await w.idle();
    const mark = (what) => w.record.push(['--', what]);
    mark('before ready');
    w.agentJson(ready);
    await w.idle();
    mark('ack of one whole piece');
    w.agentJson(fileAck(CHUNK));
    await w.idle();
    mark('ack of one byte more');
    w.agentJson(fileAck(CHUNK + 1));
    await w.idle();
    mark('an ack that moves nothing');
    w.agentJson(fileAck(CHUNK + 1));
    await w.idle();
    const progress = (sent) => fileEv('progress', { name: 'grande.iso', size: 5 * CHUNK, sent });
    assert.deepEqual(since(w, at), [
      fileEv('start', { name: 'grande.iso', size: 5 * CHUNK, sent: 0 }),
      begin('grande.iso', 5 * CHUNK),
      ['--', 'before ready'],
      ['piece', CHUNK], ['piece', CHUNK],
      ['--', 'ack of one whole piece'],
      progress(CHUNK), ['piece', CHUNK],
      ['--', 'ack of one byte more'],
      progress(CHUNK + 1), ['piece', CHUNK],
      ['--', 'an ack that moves nothing'],
      progress(CHUNK + 1),
    ]);
  });

  // The window sized to the link, against links played on the fake clock: the agent acknowledges each
  // piece one round trip after it left, and no sooner than the link's time for a piece after the ack
  // before (a link that carries a piece every `gap` ms). With pieces of 1000 bytes, a window of 2 to 64
  // pieces and 4 ms of queue allowed, the rule gives: the window is the fastest rate of the last eight
  // acks times (the shortest round trip + 4 ms).
  describe('the window sized to the link', () => {
    const PIECE = 1000;
    const small = JSON.parse(JSON.stringify(CATALOGUE));
    Object.assign(small.limits.filePiece, { value: PIECE });
    Object.assign(small.limits.uploadWindow, { value: 64 * PIECE, least: 2 * PIECE, queueMs: 4 });

    // Plays the agent's end of the link to the end of an upload: when each piece was written, and how
    // many were in flight (written, not yet acknowledged) at each ack. The cases look at the acks after
    // the window has found the link and before the file runs out.
    async function overLink(pieces, link) {
      const w = new EngineWindow({ messages: small });
      await w.toJoined(screen());
      const bytes = random(pieces * PIECE);
      const result = w.ctx.nimbSendFile(localFile(w, bytes, 'enlace.bin'));
      await w.idle();
      w.agentJson(ready);
      const writtenAt = [];
      const inFlight = [];
      let acked = 0;
      let lastAck = -Infinity;
      while (acked < pieces) {
        await w.idle();
        while (writtenAt.length < w.pieces.length) writtenAt.push(w.clock.t);
        const at = Math.max(writtenAt[acked] + link.rtt, lastAck + link.gap(acked));
        w.clock.advance(at - w.clock.t);
        lastAck = at;
        inFlight.push(writtenAt.length - acked);
        acked += 1;
        w.agentJson(fileAck(acked * PIECE));
      }
      await w.idle();
      w.agentJson(done('enlace.bin'));
      assert.equal(await result, true);
      assert.ok(Buffer.concat(w.pieces).equals(bytes), 'the bytes as they were');
      return { writtenAt, inFlight };
    }

    // How many pieces were written at each moment, in order.
    const perMoment = (times) => [...times.reduce((m, t) => m.set(t, (m.get(t) || 0) + 1), new Map()).values()];
    const values = (xs) => [...new Set(xs)];
    const every = (ms) => () => ms;

    const links = [
      // Nothing queues: each round trip the window grows by (2 + 4) / 2 until its largest size.
      ['a fast near link (2 ms, no limit of its own) grows the window threefold a round trip, to its largest',
        { rtt: 2, gap: every(0) }, 400, (r) => perMoment(r.writtenAt).slice(0, 6), [2, 6, 18, 54, 64, 64]],
      // One piece a round trip, and 4 ms more queue two.
      ['a link of a piece every 2 ms (2 ms round trip) holds three pieces', { rtt: 2, gap: every(2) }, 60,
        (r) => values(r.inFlight.slice(10, 50)), [3]],
      // Ten pieces a round trip, four more in the queue.
      ['a distant link (10 ms, a piece a ms) holds fourteen', { rtt: 10, gap: every(1) }, 200,
        (r) => values(r.inFlight.slice(60, 180)), [14]],
      // Slower than two pieces a round trip: still two, or the link would idle between them.
      ['a slow link (a piece every 10 ms) keeps the least, two pieces', { rtt: 2, gap: every(10) }, 40,
        (r) => values(r.inFlight.slice(10, 35)), [2]],
      // From a piece every half millisecond to one every 2 ms: once the last eight acks show the new
      // rate, the window follows it down, so that no more than 4 ms of the link waits ahead of a key.
      ['a link that slows down brings the window down with it', { rtt: 2, gap: (n) => (n < 100 ? 0.5 : 2) }, 200,
        (r) => [values(r.inFlight.slice(70, 100)), values(r.inFlight.slice(130, 190))], [[12], [3]]],
    ];
    for (const [name, link, pieces, pick, want] of links) {
      test(name, async () => {
        const r = await overLink(pieces, link);
        assert.deepEqual(pick(r), want, `in flight at each ack: ${JSON.stringify(r.inFlight)}`);
      });
    }
  });

  test('end waits for the last acknowledgement even when every piece left long before; done without a name keeps ours', async () => {
    const w = await joined();
    const result = w.ctx.nimbSendFile(localFile(w, random(2 * CHUNK), 'a.txt'));
    await w.idle();
    w.agentJson(ready);
    await w.idle();
    const at = w.record.length;
    w.agentJson(fileAck(CHUNK));
    await w.idle();
    w.agentJson(fileAck(2 * CHUNK - 1));
    await w.idle();
    w.record.push(['--', 'the last byte']);
    w.agentJson(fileAck(2 * CHUNK));
    await w.idle();
    w.agentJson({ type: 'file', action: 'done' });
    await w.idle();
    assert.deepEqual(since(w, at), [
      fileEv('progress', { name: 'a.txt', size: 2 * CHUNK, sent: CHUNK }),
      fileEv('progress', { name: 'a.txt', size: 2 * CHUNK, sent: 2 * CHUNK - 1 }),
      ['--', 'the last byte'],
      fileEv('progress', { name: 'a.txt', size: 2 * CHUNK, sent: 2 * CHUNK }),
      END,
      fileEv('done', { name: 'a.txt', size: 2 * CHUNK, sent: 2 * CHUNK, folder: '' }),
    ]);
    assert.equal(await result, true);
  });

  test('refused before anything is sent: no session, an agent without "file", one upload at a time', async () => {
    const before = new EngineWindow();
    await before.toApproval();
    const noCap = await joined(['chat']);
    const busy = await joined();
    busy.ctx.nimbSendFile(localFile(busy, random(5 * CHUNK), 'primeiro.bin'));
    await busy.idle();
    busy.agentJson(ready);
    await busy.idle();
    const marks = [before, noCap, busy].map((w) => w.record.length);
    before.ctx.nimbSendFile(localFile(before, random(10), 'x.bin'));
    noCap.ctx.nimbSendFile(localFile(noCap, random(10), 'x.bin'));
    busy.ctx.nimbSendFile(localFile(busy, random(10), 'segundo.bin'));
    const direct = [before.ctx.nimbFileBegin('y', 1), noCap.ctx.nimbFileBegin('y', 1), busy.ctx.nimbFileBegin('y', 1)];
    for (const w of [before, noCap, busy]) await w.idle();
    // The running upload goes on: its next ack, come back at once, lets the rest of its pieces go.
    busy.agentJson(fileAck(CHUNK));
    await busy.idle();
    const failed = (message) => fileEv('failed', { name: 'x.bin', message });
    assert.deepEqual([since(before, marks[0]), since(noCap, marks[1]), since(busy, marks[2]), direct], [
      [failed('Sem sessão ativa.')],
      [failed('O computador remoto usa uma versão antiga do Tessary, que não recebe arquivos. Atualize-o.')],
      [fileEv('failed', { name: 'segundo.bin', message: 'Já há um arquivo sendo enviado.' }),
        fileEv('progress', { name: 'primeiro.bin', size: 5 * CHUNK, sent: CHUNK }), ['piece', CHUNK], ['piece', CHUNK], ['piece', CHUNK]],
      ['Sem sessão ativa.', 'O computador remoto usa uma versão antiga do Tessary, que não recebe arquivos. Atualize-o.',
        'Já há um arquivo sendo enviado.'],
    ]);
  });

  const endings = [
    ['the agent refuses with its text', (w) => w.agentJson({ type: 'file', action: 'error', error: 'Disco cheio.' }), [], 'Disco cheio.'],
    ['the agent refuses without a text', (w) => w.agentJson({ type: 'file', action: 'error' }), [], 'O computador remoto recusou o arquivo.'],
    ['the technician cancels', (w) => w.ctx.nimbFileCancel(), [toAgent({ type: 'file', action: 'cancel' })], 'Envio cancelado.'],
    ['the session finishes', (w) => w.ctx.nimbStop(), [], 'A sessão terminou antes do fim do envio.'],
  ];
  for (const [name, act, sent, message] of endings) {
    test(`${name}: failed with "${message}"; nothing more goes, and late messages are ignored`, async () => {
      const w = await joined();
      const result = w.ctx.nimbSendFile(localFile(w, random(6 * CHUNK), 'b.zip'));
      await w.idle();
      w.agentJson(ready);
      await w.idle();
      const at = w.record.length;
      act(w);
      await w.idle();
      if (w.agentChannel && name !== 'the session finishes') {
        // Acks and a done for the upload that is gone change nothing.
        w.agentJson(fileAck(4 * CHUNK));
        w.agentJson(done('b.zip'));
        await w.idle();
      }
      const got = since(w, at).filter((r) => r[0] !== 'close' && !(r[0] === 'event' && r[1].type === 'stopped'));
      assert.deepEqual(got, [fileEv('failed', { name: 'b.zip', message }), ...sent]);
      assert.equal(await result, false);
      assert.equal(await w.ctx.nimbFileEnd(), false, 'no upload runs any more');
    });
  }

  // Left waiting for the rest, the agent would refuse the next file: it is told to drop what it has.
  for (const sliceOnly of [false, true]) {
    test(`a piece that cannot be read (${sliceOnly ? 'by slices' : 'as a stream'}): "Falha ao ler o arquivo.", and the agent drops what it received`, async () => {
      const w = await joined();
      const at = w.record.length;
      const result = w.ctx.nimbSendFile(localFile(w, random(3 * CHUNK), 'c.bin', { failAt: CHUNK + 10, sliceOnly }));
      await w.idle();
      w.agentJson(ready);
      await w.idle();
      const got = since(w, at);
      assert.deepEqual([got.filter((r) => r[0] !== 'event'), got.filter((r) => r[0] === 'event')], [
        [begin('c.bin', 3 * CHUNK), ['piece', CHUNK], toAgent({ type: 'file', action: 'cancel' })],
        [fileEv('start', { name: 'c.bin', size: 3 * CHUNK, sent: 0 }), fileEv('failed', { name: 'c.bin', message: 'Falha ao ler o arquivo.' })],
      ]);
      assert.equal(await result, false);
    });
  }

  test('a file read by slices arrives whole too', async () => {
    const w = await joined();
    const bytes = random(2 * CHUNK + 3);
    const result = w.ctx.nimbSendFile(localFile(w, bytes, 'fatias.bin', { sliceOnly: true }));
    await w.idle();
    w.agentJson(ready);
    w.agentJson(fileAck(bytes.length));
    await w.idle();
    w.agentJson(done('fatias.bin'));
    await w.idle();
    assert.deepEqual([w.pieces.map((p) => p.length), Buffer.concat(w.pieces).equals(bytes), await result], [[CHUNK, CHUNK, 3], true, true]);
  });

  test('an empty file sends begin and end back to back, without waiting for ready', async () => {
    const w = await joined();
    const at = w.record.length;
    assert.equal(w.ctx.nimbFileBegin('vazio.txt', 0), '');
    const result = w.ctx.nimbFileEnd();
    await w.idle();
    w.agentJson(done('vazio (1).txt'));
    await w.idle();
    assert.deepEqual(since(w, at), [
      fileEv('start', { name: 'vazio.txt', size: 0, sent: 0 }),
      begin('vazio.txt', 0),
      END,
      fileEv('done', { name: 'vazio (1).txt', size: 0, sent: 0, folder: 'Downloads › Tessary' }),
    ]);
    assert.equal(await result, true);
  });
});

describe('dropping files on the screen', () => {
  const dragEvent = (files) => ({ dataTransfer: { types: ['Files'], files, dropEffect: 'none' } });

  test('the area takes files only while joined; the class follows the drag', async () => {
    const w = new EngineWindow();
    w.load();
    const wrap = w.wrap;
    const seen = [];
    const look = (what, e) => seen.push([what, e.defaultPrevented, e.dataTransfer.dropEffect, wrap.classList.contains('drop')]);
    look('connecting: over', wrap.fire('dragover', dragEvent([])));
    w.start();
    w.open();
    w.relay({ type: 'joined' });
    w.agentPake();
    await w.agentConfirm();
    await w.idle();
    w.agentJson(screen());
    await w.idle();
    look('joined: enter', wrap.fire('dragenter', dragEvent([])));
    look('onto the screen', wrap.fire('dragenter', dragEvent([])));
    wrap.fire('dragleave', dragEvent([]));
    look('off the screen, still over the area', wrap.fire('dragover', dragEvent([])));
    wrap.fire('dragleave', dragEvent([]));
    seen.push(['left the area', wrap.classList.contains('drop')]);
    look('text, not files', wrap.fire('dragover', { dataTransfer: { types: ['text/plain'], dropEffect: 'none' } }));
    assert.deepEqual(seen, [
      ['connecting: over', true, 'none', false],
      ['joined: enter', true, 'copy', true],
      ['onto the screen', true, 'copy', true],
      ['off the screen, still over the area', true, 'copy', true],
      ['left the area', false],
      ['text, not files', false, 'none', false],
    ]);
  });

  test('three dropped files go one after another, each once the last has ended', async () => {
    const w = await joined();
    const wrap = w.wrap;
    const files = ['um.txt', 'dois.txt', 'tres.txt'].map((n, i) => localFile(w, random(10 + i), n));
    const at = w.record.length;
    wrap.fire('dragenter', dragEvent(files));
    const drop = wrap.fire('drop', dragEvent(files));
    await w.idle();
    for (const [i, f] of files.entries()) {
      if (i === 1) {
        // The second one fails: the third still follows.
        w.agentJson({ type: 'file', action: 'error', error: 'Não.' });
        await w.idle();
        continue;
      }
      w.agentJson(ready);
      await w.idle();
      w.agentJson(fileAck(f.size));
      await w.idle();
      w.agentJson(done(f.name));
      await w.idle();
    }
    const got = since(w, at).filter((r) => r[0] === 'agent' || (r[0] === 'event' && r[1].state !== 'progress'))
      .map((r) => (r[0] === 'agent' ? `${r[1].action} ${r[1].name || ''}`.trim() : `${r[1].state} ${r[1].name}`));
    assert.deepEqual([drop.defaultPrevented, wrap.classList.contains('drop'), got], [true, false, [
      'start um.txt', 'begin um.txt', 'end', 'done um.txt',
      'start dois.txt', 'begin dois.txt', 'failed dois.txt',
      'start tres.txt', 'begin tres.txt', 'end', 'done tres.txt',
    ]]);
  });

  test('files dropped while an upload runs are skipped without a word; so are those after a busy turn', async () => {
    const w = await joined();
    const wrap = w.wrap;
    w.ctx.nimbSendFile(localFile(w, random(CHUNK), 'enviando.bin'));
    await w.idle();
    const at = w.record.length;
    wrap.fire('drop', dragEvent([localFile(w, random(5), 'a'), localFile(w, random(5), 'b')]));
    await w.idle();
    assert.deepEqual(since(w, at), []);
  });

  test('a file dropped anywhere else in the window is refused, so the browser does not open it instead of the session', async () => {
    const w = await joined();
    const e = w.fire(w.document.getElementById('fit'), 'drop', { dataTransfer: { types: ['Files'], dropEffect: 'copy' } });
    assert.deepEqual([e.defaultPrevented, e.dataTransfer.dropEffect], [true, 'none']);
  });
});

describe('folder listings', () => {
  const list = (text) => toAgent({ type: 'fs', action: 'list', text });

  test('replies settle the requests in the order asked; an error fails its own; a reply nobody waits for is ignored', async () => {
    const w = await joined();
    const at = w.record.length;
    const results = [];
    const ask = (path) => w.ctx.nimbListFiles(path).then((m) => results.push(['ok', path, JSON.parse(JSON.stringify(m))]), (e) => results.push(['error', path, e.message]));
    const first = ask('');
    const second = ask('C:\\Users');
    const third = ask('C:\\Secreto');
    const fourth = ask(undefined);
    await w.idle();
    const places = { type: 'fs', action: 'list', path: '', parent: '', entries: [{ name: 'Documentos', path: 'C:\\Users\\Ana\\Documents', dir: true, size: 0, mod: '' }] };
    const users = { type: 'fs', action: 'list', path: 'C:\\Users', parent: 'C:\\', entries: [] };
    w.agentJson(places);
    w.agentJson(users);
    w.agentJson({ type: 'fs', action: 'error', error: 'Acesso negado.' });
    w.agentJson({ type: 'fs', action: 'error' });
    w.agentJson(users);
    await w.idle();
    await Promise.all([first, second, third, fourth]);
    assert.deepEqual([since(w, at), results], [
      [list(''), list('C:\\Users'), list('C:\\Secreto'), list('')],
      [['ok', '', { ...places, more: 0 }], ['ok', 'C:\\Users', { ...users, more: 0 }], ['error', 'C:\\Secreto', 'Acesso negado.'], ['error', undefined, 'Erro']],
    ]);
  });

  test('malformed entries are skipped, names lose control and direction marks, and a large folder is cut with a count of the rest', async () => {
    const w = await joined();
    const most = CATALOGUE.limits.listingEntries.value;
    const good = { name: 'notas.txt', path: 'C:\\notas.txt', dir: false, size: 12, mod: '2024-01-02' };
    const malformed = [
      { name: { toString: 1 }, path: 'x', dir: false, size: 1 }, null, 7, 'texto', [good],
      { name: 'sem caminho', dir: false, size: 3 }, { name: '', path: 'vazio' }, { name: '\u202E', path: 'só marca' },
      { name: 'tamanho', path: 't', dir: false, size: -5 }, { name: 'tamanho', path: 't', size: 1.5 },
      { name: 'pasta?', path: 'p', dir: 'sim' }, { name: ['a'], path: 'y', dir: true },
    ];
    const lying = [
      { name: 'Relatorio_2024\u202Efdp.exe', path: 'C:\\r.exe', dir: false, size: 9 },
      { name: 'a\u0000b\u001b[31m\u0085c\u2066d\u200fe', path: 'C:\\abcde', dir: true },
    ];
    const many = Array.from({ length: most + 4 }, (_, i) => ({ name: `item-${i}`, path: `C:\\i\\${i}`, dir: false, size: i }));
    const first = w.ctx.nimbListFiles('C:\\');
    const second = w.ctx.nimbListFiles('C:\\i');
    await w.idle();
    w.agentJson({ type: 'fs', action: 'list', path: 'C:\\', parent: { toString: 1 }, entries: [...malformed, good, ...lying] });
    w.agentJson({ type: 'fs', action: 'list', path: 'C:\\i', parent: 'C:\\', entries: many });
    await w.idle();
    const [a, b] = (await Promise.all([first, second])).map((m) => JSON.parse(JSON.stringify(m)));
    assert.deepEqual(a, {
      type: 'fs', action: 'list', path: 'C:\\', parent: '', more: 0, entries: [
        good,
        { name: 'Relatorio_2024fdp.exe', path: 'C:\\r.exe', dir: false, size: 9, mod: '' },
        { name: 'ab[31mcde', path: 'C:\\abcde', dir: true, size: 0, mod: '' },
      ],
    });
    assert.deepEqual([b.entries.length, b.entries[most - 1].name, b.more], [most, `item-${most - 1}`, 4]);
  });

  const refusals = [
    ['before the session is joined', async () => { const w = new EngineWindow(); await w.toApproval(); return w; }],
    ['an agent without "download"', () => joined(['file', 'chat'])],
  ];
  for (const [name, make] of refusals) {
    test(`${name}: the listing fails at once and nothing is sent`, async () => {
      const w = await make();
      const at = w.record.length;
      const outcome = await w.ctx.nimbListFiles('C:\\').then(() => 'listed', (e) => e.message);
      await w.idle();
      assert.deepEqual([outcome, since(w, at)], ['O computador remoto precisa da versão nova para navegar nos arquivos.', []]);
    });
  }

  test('the finish fails every waiting listing with "Sessão encerrada."; nothing more is sent', async () => {
    const w = await joined();
    const outcomes = Promise.all(['a', 'b'].map((p) => w.ctx.nimbListFiles(p).then(() => 'listed', (e) => e.message)));
    await w.idle();
    w.serverClose();
    assert.deepEqual(await outcomes, ['Sessão encerrada.', 'Sessão encerrada.']);
  });
});

describe('downloads', () => {
  const GET = (text) => toAgent({ type: 'download', action: 'get', text });
  const dlAck = (size) => toAgent({ type: 'download', action: 'ack', size });

  // The links the engine clicked to save downloads, with the bytes each one's object URL holds.
  async function saved(w) {
    const out = [];
    for (const link of w.document.clicked) {
      const made = w.urls.made.find((u) => u.url === link.href);
      out.push({ name: link.download, inPage: link.inPage, bytes: Buffer.from(await made.blob.arrayBuffer()) });
    }
    return out;
  }

  test('each piece is acknowledged with the running count; the end saves the file under the clicked entry\'s name', async () => {
    const w = await joined();
    const at = w.record.length;
    const bytes = random(CHUNK * 2 + 5);
    assert.equal(w.ctx.nimbDownload('C:\\Users\\Ana\\foto.jpg'), true);
    assert.equal(w.ctx.nimbDownload('C:\\outro'), false, 'one download at a time');
    w.agentJson({ type: 'download', action: 'begin', name: 'foto.jpg', size: bytes.length });
    for (const [from, to] of [[0, CHUNK], [CHUNK, 2 * CHUNK], [2 * CHUNK, bytes.length]]) w.agentPiece(bytes.subarray(from, to));
    w.agentJson({ type: 'download', action: 'end' });
    w.agentJson({ type: 'download', action: 'end' });
    w.agentPiece(bytes.subarray(0, 3));
    await w.idle();
    const progress = (got) => dlEv('progress', { name: 'foto.jpg', got, size: bytes.length });
    // Pieces are decrypted as they arrive, so an ack may be written after the next piece's progress:
    // what went to the agent and what the window was told, each in its order.
    const got = since(w, at);
    assert.deepEqual([got.filter((r) => r[0] !== 'event'), got.filter((r) => r[0] === 'event')], [
      [GET('C:\\Users\\Ana\\foto.jpg'), dlAck(CHUNK), dlAck(2 * CHUNK), dlAck(bytes.length)],
      [dlEv('begin', { name: 'foto.jpg', size: bytes.length }), progress(CHUNK), progress(2 * CHUNK), progress(bytes.length),
        dlEv('done', { name: 'foto.jpg', size: bytes.length })],
    ]);
    const files = await saved(w);
    assert.deepEqual(files.map((f) => [f.name, f.inPage, f.bytes.equals(bytes)]), [['foto.jpg', true, true]]);
    // The object URL lives a minute after the click, then goes.
    const url = w.document.clicked[0].href;
    w.clock.advance(59999);
    const early = w.urls.revoked.has(url);
    w.clock.advance(1);
    assert.deepEqual([early, w.urls.revoked.has(url)], [false, true]);
  });

  test('an announced size of 0 is saved at once; a name-less file is saved as "arquivo"; pieces before begin count', async () => {
    const w = await joined();
    w.ctx.nimbDownload('/vazio.txt');
    w.agentJson({ type: 'download', action: 'begin', name: 'vazio.txt', size: 0 });
    w.agentJson({ type: 'download', action: 'end' });
    await w.idle();
    w.ctx.nimbDownload('/sem-nome/');
    w.agentPiece(Buffer.from('ab'));
    w.agentJson({ type: 'download', action: 'begin', size: 3 });
    w.agentPiece(Buffer.from('c'));
    w.agentJson({ type: 'download', action: 'end' });
    await w.idle();
    const files = await saved(w);
    assert.deepEqual(files.map((f) => [f.name, f.bytes.toString()]), [['vazio.txt', ''], ['arquivo', 'abc']]);
    assert.deepEqual(w.events().filter((e) => e.type === 'download' && e.state !== 'progress'), [
      { type: 'download', state: 'begin', name: 'vazio.txt', size: 0 },
      { type: 'download', state: 'done', name: 'vazio.txt', size: 0 },
      { type: 'download', state: 'begin', name: '', size: 3 },
      { type: 'download', state: 'done', name: '', size: 3 },
    ]);
  });

  // What the technician clicked, what the agent then sends, and what comes of it.
  const lies = [
    {
      name: 'a begin naming another file than the one clicked',
      run: (w) => w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt\u202Eexe.scr', size: 4 }),
      message: 'O computador remoto quis enviar outro arquivo, e o download foi interrompido. Nada foi salvo.',
    },
    {
      name: 'a second begin, even naming the same file',
      run: (w) => {
        w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt', size: 4 });
        w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt', size: 4 });
      },
      message: 'O computador remoto quis enviar outro arquivo, e o download foi interrompido. Nada foi salvo.',
      began: true,
    },
    {
      name: 'more bytes than declared',
      run: (w) => {
        w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt', size: 10 });
        w.agentPiece(random(8));
        w.agentPiece(random(8));
      },
      message: 'O computador remoto enviou mais do que o tamanho do arquivo, e o download foi interrompido. Nada foi salvo.',
      began: true, progress: [8],
    },
    {
      name: 'more bytes before begin than it then declares',
      run: (w) => {
        w.agentPiece(random(11));
        w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt', size: 10 });
      },
      message: 'O computador remoto enviou mais do que o tamanho do arquivo, e o download foi interrompido. Nada foi salvo.',
      began: true, progress: [11], piecesFirst: true,
    },
    {
      name: 'fewer bytes than declared, then the end',
      run: (w) => {
        w.agentJson({ type: 'download', action: 'begin', name: 'notas.txt', size: 1048576 });
        w.agentPiece(random(5));
        w.agentJson({ type: 'download', action: 'end' });
      },
      message: 'O arquivo chegou incompleto (5 de 1048576 bytes). Nada foi salvo.',
      began: true, progress: [5], cancel: false,
    },
  ];
  for (const { name, run, message, began = false, progress = [], acked = progress, cancel = true, piecesFirst = false } of lies) {
    test(`${name}: failed with the reason, the agent told to stop, nothing saved, what follows ignored`, async () => {
      const w = await joined();
      assert.equal(w.ctx.nimbDownload('C:\\docs\\notas.txt', 'notas.txt'), true);
      await w.idle();
      const at = w.record.length;
      run(w);
      await w.idle();
      w.agentPiece(random(3));
      w.agentJson({ type: 'download', action: 'end' });
      await w.idle();
      const size = (w.events().find((e) => e.type === 'download' && e.state === 'begin') || {}).size;
      const got = since(w, at);
      assert.deepEqual([got.filter((r) => r[0] !== 'event'), got.filter((r) => r[0] === 'event'), w.document.clicked.length], [
        [...acked.map(dlAck), ...(cancel ? [toAgent({ type: 'download', action: 'cancel' })] : [])],
        [...(began && !piecesFirst ? [dlEv('begin', { name: 'notas.txt', size })] : []),
          ...progress.map((n) => dlEv('progress', { name: 'notas.txt', got: n, size: piecesFirst ? 0 : size })),
          ...(piecesFirst ? [dlEv('begin', { name: 'notas.txt', size })] : []),
          dlEv('failed', { name: 'notas.txt', message })],
        0,
      ]);
    });
  }

  test('a listed name with a direction mark is saved and shown without it; a nameless begin takes the clicked name', async () => {
    const w = await joined();
    w.ctx.nimbDownload('C:\\r.exe', 'Relatorio_2024\u202Efdp.exe');
    w.agentJson({ type: 'download', action: 'begin', name: 'Relatorio_2024\u202Efdp.exe', size: 2 });
    w.agentPiece(Buffer.from('MZ'));
    w.agentJson({ type: 'download', action: 'end' });
    await w.idle();
    w.ctx.nimbDownload('C:\\x\\nota.txt');
    w.agentJson({ type: 'download', action: 'begin', size: 1 });
    w.agentPiece(Buffer.from('n'));
    w.agentJson({ type: 'download', action: 'end' });
    await w.idle();
    const files = await saved(w);
    assert.deepEqual(files.map((f) => [f.name, f.bytes.toString()]), [['Relatorio_2024fdp.exe', 'MZ'], ['nota.txt', 'n']]);
    assert.deepEqual(w.events().filter((e) => e.type === 'download' && e.state === 'done').map((e) => e.name), ['Relatorio_2024fdp.exe', 'nota.txt']);
  });

  test('a large download goes into the browser\'s storage in parts as it comes: the page never holds more than the catalogue allows', async () => {
    const w = await joined();
    const HELD = CATALOGUE.limits.downloadHeld.value;
    const piece = 1 << 20;
    const count = Math.ceil((3 * HELD) / piece) + 1;
    const bytes = random(piece * count);
    w.ctx.nimbDownload('C:\\grande.bin');
    w.agentJson({ type: 'download', action: 'begin', name: 'grande.bin', size: bytes.length });
    await w.idle();
    for (let i = 0; i < count; i++) {
      w.agentPiece(bytes.subarray(i * piece, (i + 1) * piece));
      await w.idle();
    }
    w.agentJson({ type: 'download', action: 'end' });
    await w.idle();
    const files = await saved(w);
    const made = w.blobs.filter((b) => b.parts > 0);
    const saving = made[made.length - 1];
    assert.deepEqual([files.map((f) => [f.name, f.bytes.equals(bytes)]), saving.raw, made.every((b) => b.rawBytes <= HELD)],
      [[['grande.bin', true]], 0, true]);
    assert.ok(made.length - 1 >= 3, `the pieces went in ${made.length - 1} parts`);
  });

  const endings = [
    ['the technician cancels', (w) => w.ctx.nimbCancelDownload(), [toAgent({ type: 'download', action: 'cancel' })], 'Download cancelado.'],
    ['the agent cannot send it', (w) => w.agentJson({ type: 'download', action: 'error', error: 'Arquivo em uso.' }), [], 'Arquivo em uso.'],
    ['the agent fails without a text', (w) => w.agentJson({ type: 'download', action: 'error' }), [], ''],
    ['the session finishes', (w) => w.ctx.nimbStop(), [], 'A sessão terminou antes do fim do download.'],
  ];
  for (const [name, act, sent, message] of endings) {
    test(`${name}: failed with ${JSON.stringify(message)}; later pieces are neither kept nor acknowledged`, async () => {
      const w = await joined();
      w.ctx.nimbDownload('/x/planilha.xlsx');
      w.agentJson({ type: 'download', action: 'begin', name: 'planilha.xlsx', size: 100 });
      w.agentPiece(random(40));
      await w.idle();
      const at = w.record.length;
      act(w);
      await w.idle();
      if (w.agentChannel && name !== 'the session finishes') {
        w.agentPiece(random(60));
        w.agentJson({ type: 'download', action: 'end' });
        await w.idle();
      }
      const got = since(w, at).filter((r) => r[0] !== 'close' && !(r[0] === 'event' && r[1].type === 'stopped'));
      assert.deepEqual([got, w.document.clicked.length], [[dlEv('failed', { name: 'planilha.xlsx', message }), ...sent], 0]);
    });
  }

  test('without a joined session nothing is asked for', async () => {
    const w = new EngineWindow();
    await w.toApproval();
    const at = w.record.length;
    assert.equal(w.ctx.nimbDownload('/a'), false);
    w.ctx.nimbCancelDownload();
    await w.idle();
    assert.deepEqual(since(w, at), []);
  });
});

describe('clipboard and chat', () => {
  test('clipboard text up to 262144 characters goes; longer, not a text, no capability or no session does not', async () => {
    const w = await joined();
    const noCap = await joined(['chat']);
    const before = new EngineWindow();
    await before.toApproval();
    const at = w.record.length;
    const results = [
      w.ctx.nimbSetClipboard('x'.repeat(262144)),
      w.ctx.nimbSetClipboard('y'.repeat(262145)),
      w.ctx.nimbSetClipboard(42),
      w.ctx.nimbSetClipboard(''),
      noCap.ctx.nimbSetClipboard('z'),
      before.ctx.nimbSetClipboard('z'),
    ];
    for (const x of [w, noCap, before]) await x.idle();
    assert.deepEqual(results, [true, false, false, true, false, false]);
    assert.deepEqual(since(w, at).map((r) => [r[0], r[1].type, r[1].text.length]), [['agent', 'clipboard', 262144], ['agent', 'clipboard', 0]]);
    assert.deepEqual([noCap.record.filter((r) => r[0] === 'agent' && r[1].type === 'clipboard'), before.sent().filter((r) => r[0] === 'agent')], [[], []]);
  });

  test('chat: trimmed, cut to 2000 characters (never inside a character), refused when empty, without "chat" or a session', async () => {
    const w = await joined();
    const noCap = await joined(['file']);
    const at = w.record.length;
    const emoji = '😀';
    const results = [
      w.ctx.nimbChat('  Olá, tudo bem?\n'),
      w.ctx.nimbChat('a'.repeat(2001)),
      w.ctx.nimbChat('b'.repeat(1999) + emoji),
      w.ctx.nimbChat('   \t '),
      w.ctx.nimbChat(undefined),
      w.ctx.nimbChat(123),
      noCap.ctx.nimbChat('oi'),
    ];
    for (const x of [w, noCap]) await x.idle();
    assert.deepEqual(results, [true, true, true, false, false, true, false]);
    assert.deepEqual(since(w, at).map((r) => r[1].text), ['Olá, tudo bem?', 'a'.repeat(2000), 'b'.repeat(1999), '123']);
    assert.deepEqual(noCap.record.filter((r) => r[0] === 'agent' && r[1].type === 'chat'), []);
  });

  test('from the agent: a clipboard text longer than the limit never reaches the window; a chat message is cut to the chat limit', async () => {
    const w = await joined();
    const at = w.record.length;
    const clip = CATALOGUE.limits.clipboard.value;
    const chat = CATALOGUE.limits.chat.value;
    w.agentJson({ type: 'clipboard', text: 'c'.repeat(clip + 1) });
    w.agentJson({ type: 'clipboard', text: 'd'.repeat(clip) });
    w.agentJson({ type: 'chat', text: 'e'.repeat(chat - 1) + '😀' });
    w.agentJson({ type: 'chat', text: 'f'.repeat(chat + 5000) });
    await w.idle();
    assert.deepEqual(since(w, at).map((r) => [r[1].type, r[1].text.length, r[1].text[0]]), [
      ['clipboard', clip, 'd'], ['chat', chat - 1, 'e'], ['chat', chat, 'f'],
    ]);
  });

  // Waits until a window of the group has heard what another one told it.
  async function heard(w, text) {
    while (!w.ctx.NimbRemoteClips.has(text)) await new Promise((r) => setImmediate(r));
  }

  test('a text one session\'s remote computer put here is never pushed by itself to any session\'s computer, a window opened later included; a text copied here still goes', async () => {
    const windowsOf = `app-${Math.random()}`;
    const a = new EngineWindow({ windowsOf });
    await a.toJoined(screen());
    const b = new EngineWindow({ windowsOf });
    await b.toJoined(screen());
    const other = new EngineWindow();
    await other.toJoined(screen());
    a.agentJson({ type: 'clipboard', text: 'senha do cliente A' });
    await a.idle();
    await heard(b, 'senha do cliente A');
    const c = new EngineWindow({ windowsOf });
    await c.toJoined(screen());
    await heard(c, 'senha do cliente A');
    const at = [a, b, c].map((w) => w.record.length);
    const pushed = [
      a.ctx.nimbPushClipboard('senha do cliente A'),
      b.ctx.nimbPushClipboard('senha do cliente A'),
      c.ctx.nimbPushClipboard('senha do cliente A'),
      b.ctx.nimbPushClipboard('copiado aqui'),
      other.ctx.NimbRemoteClips.has('senha do cliente A'),
      b.ctx.nimbSetClipboard('senha do cliente A'),
    ];
    for (const w of [a, b, c]) await w.idle();
    const sent = [a, b, c].map((w, i) => since(w, at[i]).filter((r) => r[0] === 'agent').map((r) => r[1].text));
    assert.deepEqual([pushed, sent], [[false, false, false, true, false, true], [[], ['copiado aqui', 'senha do cliente A'], []]]);
  });

  test('from the agent: clipboard and chat texts reach the window; anything but a text is ignored, whatever the capabilities', async () => {
    const w = await joined([]);
    const at = w.record.length;
    w.agentJson({ type: 'clipboard', text: 'copiado lá' });
    w.agentJson({ type: 'clipboard', text: 7 });
    w.agentJson({ type: 'clipboard' });
    w.agentJson({ type: 'chat', text: 'Pode entrar!' });
    w.agentJson({ type: 'chat', text: ['não'] });
    w.agentJson({ type: 'chat', text: '' });
    await w.idle();
    assert.deepEqual(since(w, at), [
      ev('clipboard', { text: 'copiado lá' }),
      ev('chat', { from: 'local', text: 'Pode entrar!' }),
      ev('chat', { from: 'local', text: '' }),
    ]);
  });
});
