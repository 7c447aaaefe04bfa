'use strict';
// The session engine in Node: a recording WebSocket, a fake clock, screen canvas and decoder, the page's real
// secure channel and an independent agent side (see session-fakes.js). Each case drives the engine and
// makes one assertion on what it sent and posted.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { EngineWindow, FAKE_JPEG, KIND, pageCatalogue } = require('./session-fakes.js');

const CATALOGUE = pageCatalogue();

const T = {
  badAddress: 'Endereço do servidor inválido.',
  timeout: 'O computador remoto não respondeu a tempo.',
  badAnswer: 'Resposta inválida do computador remoto.',
  badProof: 'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
  tampered: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
  closed: 'A conexão foi encerrada.',
  unreachable: 'Não foi possível alcançar o servidor.',
};

const failed = (message) => ['event', { type: 'failed', message }];
const ended = (message) => ['event', { type: 'ended', message }];
const ev = (type, fields = {}) => ['event', { type, ...fields }];
const ack = ['agent', { type: 'ack' }];
const SCREEN = { type: 'screen', width: 1920, height: 1080, platform: 'windows', caps: ['file', 'chat'], monitors: 2, monitor: 0 };

// Runs each case in a fresh window and compares what it recorded from the case's mark on.
function cases(table) {
  for (const c of table) {
    test(c.name, async () => {
      const w = new EngineWindow();
      const from = await c.run(w);
      await w.idle();
      w.record = w.record.map(maskAnswer);
      assert.deepEqual({ record: w.record.slice(from || 0), faults: w.faults }, { record: c.expect, faults: [] });
    });
  }
}

const mark = (w) => w.record.length;

// The viewer's answer to the exchange is random: a well-formed one (a 32-byte point and a 32-byte tag in
// padded base64) is recorded as ['relay', 'pake'], anything else stays as it is and shows in the diff.
const B64_32 = /^[A-Za-z0-9+/]{43}=$/;
function maskAnswer(r) {
  const m = r[1];
  const wellFormed = r[0] === 'relay' && m && m.type === 'pake' && Object.keys(m).join() === 'type,pub,confirm' &&
    B64_32.test(m.pub) && B64_32.test(m.confirm);
  return wellFormed ? ['relay', 'pake'] : r;
}

describe('start and the viewer address', () => {
  test('one trailing slash of the relay URL goes; the socket takes array buffers', () => {
    const addresses = [
      ['ws://127.0.0.1:9/remote', 'ws://127.0.0.1:9/remote/viewer'],
      ['ws://127.0.0.1:9/remote/', 'ws://127.0.0.1:9/remote/viewer'],
      ['wss://relay.example/remote', 'wss://relay.example/remote/viewer'],
      ['wss://relay.example/', 'wss://relay.example/viewer'],
    ];
    const got = addresses.map(([relay]) => {
      const w = new EngineWindow();
      w.load();
      w.start({ relay, id: w.id, code: w.password });
      return [relay, w.socket.url, w.socket.binaryType];
    });
    assert.deepEqual(got, addresses.map(([relay, url]) => [relay, url, 'arraybuffer']));
  });

  // Also the addresses a browser would quietly resolve against the page (an empty or relative one, or
  // http), which would send the join with the technician's token to the local host.
  for (const relay of ['', undefined, 'not a url', 'http://127.0.0.1:9/remote', '/remote', 'ftp://x/remote']) {
    test(`relay ${JSON.stringify(relay)}: failed at once, no socket, and nothing after it`, async () => {
      const w = new EngineWindow();
      w.load();
      w.start({ relay, id: w.id, code: w.password });
      w.ctx.nimbStop();
      w.start({ relay: 'ws://127.0.0.1:9/remote', id: w.id, code: w.password });
      w.clock.advance(60000);
      await w.idle();
      assert.deepEqual({ sockets: w.sockets.length, record: w.record }, {
        sockets: 0, record: [ev('ready'), failed(T.badAddress)],
      });
    });
  }
});

describe('joining through the relay', () => {
  cases([
    {
      name: 'join goes out when the socket opens, the token is blanked after it; a second start is ignored',
      run: async (w) => {
        w.load();
        w.start();
        w.ctx.nimbStart({ relay: 'ws://127.0.0.1:9/other', id: '999999999999' });
        w.open();
        w.record.push(['token now', w.cfg.token, 'sockets', w.sockets.length]);
      },
      expect: [
        ev('ready'),
        ['relay', { type: 'join', id: '123456789012', accessKey: 'k'.repeat(64), token: 'tok-1' }],
        ['token now', '', 'sockets', 1],
      ],
    },
    {
      name: 'a configuration without a token joins with the empty text',
      run: async (w) => {
        w.load();
        w.start({ relay: 'ws://127.0.0.1:9/remote', accessKey: 'a'.repeat(64), id: w.id, code: w.password });
        w.open();
      },
      expect: [ev('ready'), ['relay', { type: 'join', id: '123456789012', accessKey: 'a'.repeat(64), token: '' }]],
    },
    {
      name: 'the full way to live: verifying, the answer, approval with the password gone, caps, joined, screen, first frame',
      run: async (w) => {
        await w.toApproval();
        w.record.push(['code now', w.cfg.code, 'viewer tag accepted by the agent', w.viewerTagOk]);
        w.agentJson(SCREEN);
        await w.idle();
        await w.frameOnScreen();
        return 2;
      },
      expect: [
        ev('verifying'),
        ['relay', 'pake'],
        ev('approval'),
        ['code now', '', 'viewer tag accepted by the agent', true],
        ev('caps', { file: true, clipboard: false, download: false, monitors: false, chat: true }),
        ev('joined'),
        ev('screen', { width: 1920, height: 1080, platform: 'windows', monitors: 2, monitor: 0 }),
        // Acknowledged once decoded; live once drawn.
        ack,
        ev('firstFrame'),
      ],
    },
  ]);
});

describe('refusals and ends from the relay and the socket', () => {
  cases([
    {
      name: 'denied with its error text, shown unchanged',
      run: async (w) => { w.load(); w.start(); w.open(); const m = mark(w); w.relay({ type: 'denied', error: 'Senha incorreta.' }); return m; },
      expect: [['close'], failed('Senha incorreta.')],
    },
    {
      name: 'denied without error',
      run: async (w) => { w.load(); w.start(); w.open(); const m = mark(w); w.relay({ type: 'denied' }); return m; },
      expect: [['close'], failed('O acesso foi recusado.')],
    },
    {
      name: 'error with its text, after joined',
      run: async (w) => { w.load(); w.start(); w.open(); w.relay({ type: 'joined' }); const m = mark(w); w.relay({ type: 'error', error: 'Computador não encontrado.' }); return m; },
      expect: [['close'], failed('Computador não encontrado.')],
    },
    {
      name: 'error without text',
      run: async (w) => { w.load(); w.start(); w.open(); const m = mark(w); w.relay({ type: 'error', error: '' }); return m; },
      expect: [['close'], failed('Conexão recusada.')],
    },
    {
      name: 'ended: the remote computer stopped sharing, and a late close adds nothing',
      run: async (w) => { await w.toJoined(); const m = mark(w); w.relay({ type: 'ended' }); w.serverClose(); return m; },
      expect: [['close'], ended('O computador remoto encerrou o compartilhamento.')],
    },
    {
      name: 'the socket closes before it ever opened: the relay is unreachable',
      run: async (w) => { w.load(); w.start(); const m = mark(w); w.serverClose(); return m; },
      expect: [failed(T.unreachable)],
    },
    {
      name: 'the socket closes after the relay said joined but before the first screen: still unreachable',
      run: async (w) => { await w.toApproval(); const m = mark(w); w.serverClose(); return m; },
      expect: [failed(T.unreachable)],
    },
    {
      name: 'the socket closes once joined: ended, the connection was closed',
      run: async (w) => { await w.toJoined(); const m = mark(w); w.serverClose(); return m; },
      expect: [ended(T.closed)],
    },
    {
      name: 'text that is not a JSON object, and unknown types, are ignored',
      run: async (w) => {
        w.load(); w.start(); w.open();
        const m = mark(w);
        for (const bad of ['not json', '[1,2]', 'null', '"joined"', '{"type":"welcome"}', '{}']) w.relay(bad);
        w.relay({ type: 'joined' });
        return m;
      },
      expect: [ev('verifying')],
    },
  ]);
});

describe('the join timer', () => {
  cases([
    {
      name: 'nothing joined 45 s after the start: failed, socket closed',
      run: async (w) => {
        await w.toApproval();
        w.clock.advance(44999);
        const m = mark(w);
        w.clock.advance(1);
        return m;
      },
      expect: [['close'], failed(T.timeout)],
    },
    {
      name: 'a screen at 44 s joins the session and the timer never fires',
      run: async (w) => {
        await w.toApproval();
        w.clock.advance(44000);
        const m = mark(w);
        w.agentJson(SCREEN);
        await w.idle();
        w.record.push(['timers left', w.clock.pending()]);
        w.clock.advance(10000);
        return m;
      },
      expect: [
        ev('caps', { file: true, clipboard: false, download: false, monitors: false, chat: true }),
        ev('joined'),
        ev('screen', { width: 1920, height: 1080, platform: 'windows', monitors: 2, monitor: 0 }),
        ['timers left', []],
      ],
    },
    {
      name: 'a relay that accepts the socket and never answers',
      run: async (w) => { w.load(); w.start(); w.open(); const m = mark(w); w.clock.advance(45000); return m; },
      expect: [['close'], failed(T.timeout)],
    },
  ]);
});

describe('the exchange is answered once, in order, and checked', () => {
  cases([
    {
      name: 'pake before joined is ignored; the one after it is answered',
      run: async (w) => {
        w.load(); w.start(); w.open();
        w.agentPake();
        await w.idle();
        const m = mark(w);
        w.relay({ type: 'joined' });
        w.agentPake();
        await w.idle();
        return m;
      },
      expect: [ev('verifying'), ['relay', 'pake']],
    },
    {
      name: 'a second pake, while the first is being answered or after, is ignored',
      run: async (w) => {
        w.load(); w.start(); w.open();
        w.relay({ type: 'joined' });
        w.agentPake();
        w.agentPake();
        await w.idle();
        w.agentPake();
        await w.idle();
        return 3;
      },
      expect: [['relay', 'pake']],
    },
    {
      name: 'pake_ok before the viewer has answered is ignored',
      run: async (w) => {
        w.load(); w.start(); w.open();
        w.relay({ type: 'pake_ok', confirm: 'AAAA' });
        w.relay({ type: 'joined' });
        w.relay({ type: 'pake_ok', confirm: 'AAAA' });
        const m = mark(w);
        w.agentPake();
        await w.agentConfirm();
        return m;
      },
      expect: [['relay', 'pake'], ev('approval')],
    },
    {
      name: 'a 15-byte session identifier: the answer fails',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' });
        const m = mark(w);
        w.agentPake({ sidBytes: 15 });
        return m;
      },
      expect: [['close'], failed(T.badAnswer)],
    },
    {
      name: 'an agent point that is not base64: the answer fails',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' });
        const m = mark(w);
        w.relay({ type: 'pake', sid: Buffer.alloc(16, 1).toString('base64'), pub: '*not base64*' });
        return m;
      },
      expect: [['close'], failed(T.badAnswer)],
    },
    {
      name: 'the agent\'s tag is wrong: the session is cut',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' }); w.agentPake();
        await w.idle();
        const m = mark(w);
        await w.agentConfirm({ tag: Buffer.alloc(32, 9).toString('base64') });
        return m;
      },
      expect: [['close'], failed(T.badProof)],
    },
    {
      name: 'an agent that knows another password fails its proof',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' });
        w.agentPake({ password: '11111111' });
        await w.idle();
        const m = mark(w);
        await w.agentConfirm();
        return m;
      },
      expect: [['close'], failed(T.badProof)],
    },
    {
      name: 'the answer completes after the session was stopped: it is not sent',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' });
        const m = mark(w);
        w.agentPake();
        w.ctx.nimbStop();
        return m;
      },
      expect: [ev('stopped', { message: '' }), ['close']],
    },
  ]);
});

describe('sealed messages from the agent', () => {
  cases([
    {
      name: 'a binary message before the agent proved the password is dropped and ends nothing',
      run: async (w) => {
        w.load(); w.start(); w.open(); w.relay({ type: 'joined' });
        w.relayBinary(new Uint8Array(40));
        w.agentPake();
        await w.agentConfirm();
        await w.idle();
        w.agentJson(SCREEN);
        return 4;
      },
      expect: [
        ev('approval'),
        ev('caps', { file: true, clipboard: false, download: false, monitors: false, chat: true }),
        ev('joined'),
        ev('screen', { width: 1920, height: 1080, platform: 'windows', monitors: 2, monitor: 0 }),
      ],
    },
    {
      name: 'a message whose counter skips one ends the session as tampered; the ones behind it do nothing',
      run: async (w) => {
        await w.toApproval();
        const m = mark(w);
        w.agentChannel.outCtr += 1n;
        w.agentJson(SCREEN);
        w.agentJson(SCREEN);
        return m;
      },
      expect: [['close'], failed(T.tampered)],
    },
    {
      name: 'a flipped bit ends the session as tampered',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        const sealed = w.sealJson({ type: 'screen', width: 10, height: 10 });
        sealed[12] ^= 1;
        w.relayBinary(sealed);
        return m;
      },
      expect: [['close'], failed(T.tampered)],
    },
    {
      name: 'a message shorter than a sealed one ends the session as tampered',
      run: async (w) => { await w.toJoined(); const m = mark(w); w.relayBinary(new Uint8Array(24)); return m; },
      expect: [['close'], failed(T.tampered)],
    },
    {
      name: 'sealed JSON that does not parse, is no object, is not UTF-8, and unknown kinds or types are ignored',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        const seal = (kind, bytes) => w.relayBinary(w.agentChannel.seal(kind, bytes));
        seal(KIND.JSON, Buffer.from('{not json'));
        seal(KIND.JSON, Buffer.from('[1]'));
        seal(KIND.JSON, Buffer.from([0x7b, 0xff, 0x7d]));
        seal(KIND.JSON, Buffer.from('{"type":"toString"}'));
        seal(KIND.JSON, Buffer.from('{"type":"welcome"}'));
        seal(9, Buffer.from('?'));
        seal(KIND.FILE, Buffer.from('piece'));
        w.agentJson({ type: 'screen', width: 800, height: 600 });
        return m;
      },
      expect: [
        ev('caps', { file: false, clipboard: false, download: false, monitors: false, chat: false }),
        ev('screen', { width: 800, height: 600, platform: '', monitors: 1, monitor: 0 }),
      ],
    },
  ]);
});

describe('the outbox: input first, then control, file pieces last', () => {
  // File pieces handed to the outbox as the transfers do: their sealed plaintext, the kind byte first.
  const framed = (n) => Uint8Array.from({ length: n + 1 }, (_, i) => (i === 0 ? KIND.FILE : i & 0xff));
  const key = (action, code) => ['agent', { type: 'input', action, key: code }];
  const monitor = (n) => ['agent', { type: 'monitor', monitor: n }];
  const piece = (n) => ['piece', n];

  test('a key and a request sent while pieces wait are sealed ahead of them; one piece at most is in the channel', async () => {
    const w = new EngineWindow();
    await w.toJoined(SCREEN);
    const at = mark(w);
    const written = [10, 11, 12, 13, 14].map((n) => w.ctx.NimbSession.sendPiece(framed(n)));
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    w.ctx.nimbSetMonitor('1');
    await w.idle();
    // The stream has no gap: every message opened on the agent's side in its order.
    assert.deepEqual({ record: w.record.slice(at), written: await Promise.all(written), faults: w.faults }, {
      record: [piece(10), key('keydown', 'ShiftLeft'), monitor(1), piece(11), piece(12), piece(13), piece(14)],
      written: [true, true, true, true, true],
      faults: [],
    });
  });

  // The socket's own buffer, as the browser reports it: pieces wait while it is full, input does not,
  // and the engine looks again by itself once the socket should have room (the browser tells nothing).
  test('while the socket is full, pieces wait in the outbox and a key goes past them; they follow once it empties', async () => {
    const w = new EngineWindow();
    await w.toJoined(SCREEN);
    const at = mark(w);
    w.socket.bufferedAmount = 8 << 20;
    const written = [40, 41].map((n) => w.ctx.NimbSession.sendPiece(framed(n)));
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    await w.idle();
    const whileFull = w.record.slice(at);
    w.socket.bufferedAmount = 0;
    w.clock.advance(20);
    await w.idle();
    assert.deepEqual({ whileFull, after: w.record.slice(at + whileFull.length), written: await Promise.all(written) }, {
      whileFull: [key('keydown', 'ShiftLeft')],
      after: [piece(40), piece(41)],
      written: [true, true],
    });
  });

  test('a piece no longer wanted by its turn is dropped before it takes a number', async () => {
    const w = new EngineWindow();
    await w.toJoined(SCREEN);
    const at = mark(w);
    let wanted = true;
    const written = [20, 21, 22, 23].map((n) => w.ctx.NimbSession.sendPiece(framed(n), { wanted: () => wanted }));
    wanted = false;
    w.ctx.nimbSetMonitor('0');
    await w.idle();
    assert.deepEqual({ record: w.record.slice(at), written: await Promise.all(written) }, {
      record: [piece(20), monitor(0)],
      written: [true, false, false, false],
    });
  });

  test('the finish drops what waits; on nimbStop what the channel has numbered goes out in order, the key-ups last, then the socket closes', async () => {
    const w = new EngineWindow();
    await w.toJoined(SCREEN);
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    await w.idle();
    const at = mark(w);
    const written = [30, 31, 32, 33].map((n) => w.ctx.NimbSession.sendPiece(framed(n)));
    w.ctx.nimbSetMonitor('1');
    w.ctx.nimbStop();
    const late = [w.ctx.NimbSession.sendPiece(framed(34)), w.ctx.NimbSession.send({ type: 'ack' })];
    await w.idle();
    assert.deepEqual({ record: w.record.slice(at), written: await Promise.all(written), late: await Promise.all(late) }, {
      record: [ev('stopped', { message: '' }), piece(30), monitor(1), key('keyup', 'ShiftLeft'), ['close']],
      written: [true, false, false, false],
      late: [false, false],
    });
  });
});

describe('screen reports', () => {
  cases([
    {
      name: 'without monitors, monitor, platform and with caps that are no list: the defaults',
      run: async (w) => {
        await w.toApproval();
        const m = mark(w);
        w.agentJson({ type: 'screen', width: 1280, height: 720, caps: 'file,chat', monitors: 0 });
        return m;
      },
      expect: [
        ev('caps', { file: false, clipboard: false, download: false, monitors: false, chat: false }),
        ev('joined'),
        ev('screen', { width: 1280, height: 720, platform: '', monitors: 1, monitor: 0 }),
      ],
    },
    {
      name: 'a second screen posts caps and screen again, not joined, and does not take the focus again',
      run: async (w) => {
        await w.toJoined();
        w.record.push(['focused', w.kbd.focusCalls, w.kbd.focusOptions]);
        const m = mark(w) - 1;
        w.agentJson({ type: 'screen', width: 2560, height: 1440, platform: 'linux', caps: ['download', 'monitors', 'clipboard'], monitors: 3, monitor: 2 });
        await w.idle();
        w.record.push(['focused', w.kbd.focusCalls]);
        return m;
      },
      expect: [
        ['focused', 1, { preventScroll: true }],
        ev('caps', { file: false, clipboard: true, download: true, monitors: true, chat: false }),
        ev('screen', { width: 2560, height: 1440, platform: 'linux', monitors: 3, monitor: 2 }),
        ['focused', 1],
      ],
    },
    {
      name: 'numbers beyond reason: a huge count of monitors is the most there can be, a shown monitor past the last is the last; a screen larger than any desktop is ignored, and the window still answers',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        const caps = ['monitors'];
        const most = CATALOGUE.limits.monitors.value;
        const side = CATALOGUE.limits.screenSize.value;
        w.agentJson({ type: 'screen', width: 1280, height: 720, caps, monitors: 3000000, monitor: 2999999 });
        w.agentJson({ type: 'screen', width: 1280, height: 720, caps, monitors: 2, monitor: 7 });
        w.agentJson({ type: 'screen', width: side, height: side, caps, monitors: most, monitor: most });
        w.agentJson({ type: 'screen', width: side + 1, height: 720, caps, monitors: 1 });
        w.agentJson({ type: 'screen', width: 1280, height: 1e300, caps, monitors: 1 });
        w.agentJson({ type: 'screen', width: 1280, height: 720, caps, monitors: 1.5, monitor: -1 });
        await w.idle();
        w.record.push(['size', { ...w.ctx.NimbSession.screenSize() }]);
        return m;
      },
      expect: [
        ev('caps', { file: false, clipboard: false, download: false, monitors: true, chat: false }),
        ev('screen', { width: 1280, height: 720, platform: '', monitors: 64, monitor: 63 }),
        ev('caps', { file: false, clipboard: false, download: false, monitors: true, chat: false }),
        ev('screen', { width: 1280, height: 720, platform: '', monitors: 2, monitor: 1 }),
        ev('caps', { file: false, clipboard: false, download: false, monitors: true, chat: false }),
        ev('screen', { width: 32768, height: 32768, platform: '', monitors: 64, monitor: 63 }),
        ev('caps', { file: false, clipboard: false, download: false, monitors: true, chat: false }),
        ev('screen', { width: 1280, height: 720, platform: '', monitors: 1, monitor: 0 }),
        ['size', { width: 1280, height: 720 }],
      ],
    },
  ]);
});

describe('frames', () => {
  const visible = (w) => w.screen.classList.contains('visible');
  const drawn = (w) => w.screen.drawn.map(([label]) => label);
  const held = (w) => (w.worker ? w.worker.jobs.map((j) => j.bytes.toString()) : []);
  cases([
    {
      name: 'a frame before the first screen is neither decoded nor acknowledged',
      run: async (w) => {
        await w.toApproval();
        const m = mark(w);
        w.agentFrame();
        await w.idle();
        w.record.push(['decoder', w.worker.url, 'given', w.worker.jobs.length]);
        return m;
      },
      expect: [['decoder', '/session/display-worker.js', 'given', 0]],
    },
    {
      name: 'the first frame: its bytes handed to the decoder, acknowledged once decoded, drawn at the next paint, which shows the screen',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        w.agentFrame();
        await w.idle();
        const job = w.worker.jobs[0];
        w.record.push(['decoder', w.worker.url, job.bytes.equals(FAKE_JPEG), 'handed over', job.detached]);
        await w.decodes();
        w.record.push(['before the paint', visible(w), drawn(w)]);
        await w.paint();
        w.record.push(['after the paint', visible(w), w.screen.drawn, 'pictures open', w.bitmaps.size]);
        return m;
      },
      expect: [
        ['decoder', '/session/display-worker.js', true, 'handed over', true],
        ack,
        ['before the paint', false, []],
        ev('firstFrame'),
        ['after the paint', true, [[FAKE_JPEG.toString(), 0, 0, 1920, 1080]], 'pictures open', 0],
      ],
    },
    {
      // Frame 1 is on screen. Frames 2–6 arrive at once: two go to the decoder, 4 waits as bytes and is
      // replaced by 5, 5 by 6. 2 and 3 come back decoded before any paint and are drawn one paint after
      // the other; 6 goes to the decoder once a place is free. Each of the five is acknowledged, never
      // two between the same paints, and never more than two pictures are open.
      name: 'at most one acknowledgement between paints, two pictures at most, and every frame acknowledged once',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen(Buffer.from('frame 1'));
        const m = mark(w);
        for (const n of [2, 3, 4, 5, 6]) w.agentFrame(Buffer.from(`frame ${n}`));
        await w.idle();
        w.record.push(['decoder holds', held(w)]);
        await w.paint();
        w.record.push(['paint']);
        await w.decodes();
        await w.decodes();
        w.record.push(['decoder holds', held(w), 'pictures open', w.bitmaps.size]);
        for (let i = 0; i < 2; i++) { await w.paint(); w.record.push(['paint']); }
        await w.decodes();
        for (let i = 0; i < 3; i++) { await w.paint(); w.record.push(['paint']); }
        w.record.push(['drawn', drawn(w), 'pictures open', w.bitmaps.size, 'paints pending', w.animationFrames.size]);
        return m;
      },
      expect: [
        ['decoder holds', ['frame 2', 'frame 3']],
        ack,
        ['paint'],
        ['decoder holds', [], 'pictures open', 2],
        ack,
        ['paint'],
        ack,
        ['paint'],
        ack,
        ['paint'],
        ack,
        ['paint'],
        ['paint'],
        ['drawn', ['frame 1', 'frame 2', 'frame 3', 'frame 6'], 'pictures open', 0, 'paints pending', 0],
      ],
    },
    {
      // Two frames land before a paint, and from then on one comes after each paint: every paint leaves
      // one picture waiting, each frame shown a refresh late. After 15 such paints the oldest is dropped.
      name: 'a queue that does not empty for 15 paints drops its oldest picture, which is acknowledged and never drawn',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen(Buffer.from('frame 1'));
        const m = mark(w);
        w.agentFrame(Buffer.from('frame 2'));
        w.agentFrame(Buffer.from('frame 3'));
        await w.idle();
        await w.decodes();
        await w.decodes();
        for (let n = 4; n <= 18; n++) {
          await w.paint();
          w.agentFrame(Buffer.from(`frame ${n}`));
          await w.idle();
          await w.decodes();
        }
        for (let i = 0; i < 4; i++) await w.paint();
        const acks = w.record.slice(m).filter((r) => r[0] === 'agent' && r[1].type === 'ack').length;
        w.record.push(['drawn', drawn(w), 'acknowledged', acks, 'pictures open', w.bitmaps.size]);
        return w.record.length - 1;
      },
      expect: [[
        // Frames 2 to 16 each drawn a paint late (15 paints that left one waiting), 17 dropped for 18.
        'drawn', ['frame 1', ...Array.from({ length: 15 }, (_, i) => `frame ${i + 2}`), 'frame 18'],
        'acknowledged', 17, 'pictures open', 0,
      ]],
    },
    {
      name: 'a hidden window (the browser paints nothing) acknowledges one frame and then waits until it paints again',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen(Buffer.from('frame 1'));
        const m = mark(w);
        w.agentFrame(Buffer.from('frame 2'));
        w.agentFrame(Buffer.from('frame 3'));
        await w.idle();
        await w.decodes();
        await w.decodes();
        w.record.push(['hidden']);
        await w.paint();
        await w.paint();
        w.record.push(['drawn', drawn(w)]);
        return m;
      },
      expect: [ack, ['hidden'], ack, ['drawn', ['frame 1', 'frame 2', 'frame 3']]],
    },
    {
      name: 'a picture that comes back after a newer one is never drawn: the screen does not move backwards',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen(Buffer.from('frame 1'));
        w.agentFrame(Buffer.from('frame 2'));
        w.agentFrame(Buffer.from('frame 3'));
        await w.idle();
        const m = mark(w);
        await w.decodes(1);
        await w.decodes(0);
        await w.paint();
        await w.paint();
        w.record.push(['drawn', drawn(w), 'pictures open', w.bitmaps.size]);
        return m;
      },
      expect: [ack, ack, ['drawn', ['frame 1', 'frame 3'], 'pictures open', 0]],
    },
    {
      name: 'a frame that fails to decode is acknowledged and counts for nothing; the next one drawn is the first',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        w.agentFrame(Buffer.from('not a picture'));
        await w.idle();
        await w.decodeFails();
        await w.paint();
        w.record.push(['visible', visible(w), 'drawn', drawn(w)]);
        w.clock.advance(1500);
        await w.frameOnScreen();
        return m;
      },
      expect: [
        ack,
        ['visible', false, 'drawn', []],
        ack,
        ev('firstFrame'),
        // One frame has been drawn in the second since the failure: the failed one is not counted.
        ev('fps', { value: 1 }),
      ],
    },
    {
      name: 'the frame rate: the first report comes with the first frame drawn more than a second after the page loaded',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        const frame = async (afterMs) => { w.clock.advance(afterMs); await w.frameOnScreen(); };
        await frame(0);       // page time 0: the first frame
        await frame(500);
        await frame(500);     // exactly 1000 ms: not more than a second yet
        await frame(1);       // 1001 ms: four frames
        await frame(900);
        await frame(101);     // 1001 ms after the report: two frames
        return m;
      },
      expect: [ack, ev('firstFrame'), ack, ack, ack, ev('fps', { value: 4 }), ack, ack, ev('fps', { value: 2 })],
    },
    {
      name: 'another picture size: the canvas takes it before the picture is drawn',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen();
        w.pictureSize = { width: 1280, height: 720 };
        await w.frameOnScreen();
        w.record.push(['drawn', w.screen.drawn.map(([, x, y, width, height]) => [x, y, width, height])]);
        return mark(w) - 1;
      },
      expect: [['drawn', [[0, 0, 1920, 1080], [0, 0, 1280, 720]]]],
    },
    {
      name: 'at the finish the decoder stops, pictures not yet drawn are closed, and nothing more is drawn or sent',
      run: async (w) => {
        await w.toJoined();
        await w.frameOnScreen(Buffer.from('frame 1'));
        w.agentFrame(Buffer.from('frame 2'));
        w.agentFrame(Buffer.from('frame 3'));
        await w.idle();
        await w.decodes();
        const m = mark(w);
        const decoder = w.worker;
        w.ctx.nimbStop();
        await w.idle();
        w.record.push(['decoder stopped', decoder.terminated, 'paints pending', w.animationFrames.size, 'pictures open', w.bitmaps.size]);
        // An answer already on its way when the decoder stopped.
        decoder.onmessage({ data: { seq: decoder.jobs[0].seq, bitmap: w.bitmap() } });
        await w.paint();
        w.record.push(['pictures open', w.bitmaps.size, 'drawn', drawn(w)]);
        return m;
      },
      expect: [
        ev('stopped', { message: '' }), ['close'],
        ['decoder stopped', true, 'paints pending', 0, 'pictures open', 0],
        ['pictures open', 0, 'drawn', ['frame 1']],
      ],
    },
    {
      name: 'a decoder that breaks down: the frames it held are acknowledged as failed, and the page decodes the next ones',
      run: async (w) => {
        await w.toJoined();
        w.agentFrame(Buffer.from('frame 1'));
        await w.idle();
        const m = mark(w);
        const decoder = w.worker;
        decoder.onerror({ preventDefault() {} });
        await w.idle();
        await w.paint();
        w.agentFrame(Buffer.from('frame 2'));
        await w.idle();
        await w.paint();
        w.record.push(['decoder stopped', decoder.terminated, 'decoders', w.workers.length, 'decoded on the page', w.pageDecodes, 'visible', visible(w)]);
        return m;
      },
      expect: [ack, ack, ev('firstFrame'), ['decoder stopped', true, 'decoders', 1, 'decoded on the page', 1, 'visible', true]],
    },
  ]);
});

describe('the screen\'s size', () => {
  // The screen area is 960 × 600 CSS pixels; the remote screen 1920 × 1080.
  async function inArea(w, { dpr = 1 } = {}) {
    w.ctx.devicePixelRatio = dpr;
    Object.assign(w.wrap, { clientWidth: 960, clientHeight: 600 });
    await w.toJoined();
  }
  const box = (w) => [w.screen.style.width, w.screen.style.height, 'canvas', w.screen.width, w.screen.height];

  test('fit scales the remote screen into the area, proportions kept; actual size is its own size; the decoder learns the size shown', async () => {
    const w = new EngineWindow();
    await inArea(w);
    const seen = [];
    w.agentFrame();
    await w.idle();
    seen.push(['fit, decoder told', w.worker.jobs[0].sizes]);
    // Decoded at half its size, as the decoder may: the screen keeps its place in the page.
    await w.decodes(0, { size: { width: 960, height: 540 }, of: { width: 1920, height: 1080 } });
    await w.paint();
    seen.push(['fit', ...box(w)]);
    w.ctx.nimbSetFit(false);
    seen.push(['actual', ...box(w), 'body', w.document.body.classList.contains('actual')]);
    w.agentFrame();
    await w.idle();
    seen.push(['actual, decoder told', w.worker.jobs[0].sizes]);
    await w.decodes();
    await w.paint();
    seen.push(['actual', ...box(w)]);
    w.ctx.nimbSetFit(true);
    seen.push(['fit again', ...box(w)]);
    assert.deepEqual(seen, [
      ['fit, decoder told', { width: 1920, height: 1080, shownWidth: 960, shownHeight: 540 }],
      ['fit', '960px', '540px', 'canvas', 960, 540],
      ['actual', '1920px', '1080px', 'canvas', 960, 540, 'body', true],
      ['actual, decoder told', { width: 1920, height: 1080, shownWidth: 0, shownHeight: 0 }],
      ['actual', '1920px', '1080px', 'canvas', 1920, 1080],
      ['fit again', '960px', '540px', 'canvas', 1920, 1080],
    ]);
  });

  test('the size shown is counted in device pixels: on a display of twice the density a fit screen is decoded whole', async () => {
    const w = new EngineWindow();
    await inArea(w, { dpr: 2 });
    w.agentFrame();
    await w.idle();
    assert.deepEqual(w.worker.jobs[0].sizes, { width: 1920, height: 1080, shownWidth: 0, shownHeight: 0 });
  });

  test('a screen smaller than the area is never enlarged; an area that changes size lays the screen out again', async () => {
    const w = new EngineWindow();
    await inArea(w);
    w.pictureSize = { width: 800, height: 600 };
    w.agentJson({ type: 'screen', width: 800, height: 600 });
    await w.idle();
    await w.frameOnScreen();
    const small = box(w);
    Object.assign(w.wrap, { clientWidth: 400, clientHeight: 600 });
    for (const watcher of w.resizeWatchers) watcher();
    assert.deepEqual([small, box(w), w.resizeWatchers.length], [
      ['800px', '600px', 'canvas', 800, 600],
      ['400px', '300px', 'canvas', 800, 600],
      1,
    ]);
  });
});

describe('the window\'s functions', () => {
  cases([
    {
      name: 'nimbStop twice: one stopped, the socket closed once',
      run: async (w) => { await w.toJoined(); const m = mark(w); w.ctx.nimbStop(); w.ctx.nimbStop(); return m; },
      expect: [ev('stopped', { message: '' }), ['close']],
    },
    {
      name: 'nimbStop before nimbStart posts nothing, and the session can still start',
      run: async (w) => { w.load(); w.ctx.nimbStop(); w.start(); w.open(); return 0; },
      expect: [ev('ready'), ['relay', { type: 'join', id: '123456789012', accessKey: 'k'.repeat(64), token: 'tok-1' }]],
    },
    {
      name: 'nimbStop after the remote side ended posts nothing',
      run: async (w) => { await w.toJoined(); const m = mark(w); w.serverClose(); w.ctx.nimbStop(); return m; },
      expect: [ended(T.closed)],
    },
    {
      name: 'nimbStop while connecting: stopped, and the join timer is gone',
      run: async (w) => {
        w.load(); w.start(); w.open();
        const m = mark(w);
        w.ctx.nimbStop();
        await w.idle();
        w.record.push(['timers left', w.clock.pending()]);
        return m;
      },
      expect: [ev('stopped', { message: '' }), ['close'], ['timers left', []]],
    },
    {
      name: 'the finish empties the keyboard sink',
      run: async (w) => {
        await w.toJoined();
        w.kbd.value = 'half-typed';
        w.ctx.nimbStop();
        await w.idle();
        w.record.push(['sink', w.kbd.value]);
        return mark(w) - 1;
      },
      expect: [['sink', '']],
    },
    {
      name: 'nimbSetMonitor: a number as text, something else as 0, and nothing before joined',
      run: async (w) => {
        await w.toApproval();
        w.ctx.nimbSetMonitor('1');
        await w.idle();
        w.agentJson(SCREEN);
        await w.idle();
        const m = mark(w);
        for (const i of ['2', 'x', 1, '', '-1', '1.5']) {
          w.ctx.nimbSetMonitor(i);
          await w.idle();
        }
        return m;
      },
      expect: [
        ['agent', { type: 'monitor', monitor: 2 }],
        ['agent', { type: 'monitor', monitor: 0 }],
        ['agent', { type: 'monitor', monitor: 1 }],
        ['agent', { type: 'monitor', monitor: 0 }],
        ['agent', { type: 'monitor', monitor: 0 }],
        ['agent', { type: 'monitor', monitor: 0 }],
      ],
    },
    {
      name: 'nothing is sealed after the finish',
      run: async (w) => {
        await w.toJoined();
        const m = mark(w);
        w.ctx.nimbStop();
        w.ctx.nimbSetMonitor('1');
        return m;
      },
      expect: [ev('stopped', { message: '' }), ['close']],
    },
    {
      name: 'nimbSetFit switches the body class and returns the focus without scrolling',
      run: async (w) => {
        w.load();
        const body = w.document.body.classList;
        w.ctx.nimbSetFit(false);
        w.record.push(['actual', body.contains('actual'), w.kbd.focusCalls, w.kbd.focusOptions]);
        w.ctx.nimbSetFit(true);
        w.record.push(['actual', body.contains('actual'), w.kbd.focusCalls]);
        w.ctx.nimbFocus();
        w.record.push(['focused', w.kbd.focusCalls]);
        return 1;
      },
      expect: [['actual', true, 1, { preventScroll: true }], ['actual', false, 2], ['focused', 3]],
    },
  ]);

  test('a window handler that throws does not stop the engine; its fault still surfaces', async () => {
    const w = new EngineWindow();
    const record = w.ctx.onNimbEvent;
    w.ctx.onNimbEvent = (e) => { record(e); if (e.type === 'verifying') throw new Error('window bug'); };
    w.load();
    w.start();
    w.open();
    w.relay({ type: 'joined' });
    w.agentPake();
    await w.agentConfirm();
    await w.idle();
    assert.deepEqual(
      { events: w.events().map((e) => e.type), faults: w.faults.map((f) => f.message) },
      { events: ['ready', 'verifying', 'approval'], faults: ['window bug'] });
  });

  test('without a window handler the bridge drops events', async () => {
    const w = new EngineWindow();
    delete w.ctx.onNimbEvent;
    w.load();
    w.start({ relay: '' });
    await w.idle();
    assert.deepEqual({ record: w.record, faults: w.faults }, { record: [], faults: [] });
  });
});
