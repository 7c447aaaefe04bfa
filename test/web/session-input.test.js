'use strict';
// Remote input in the session engine, in Node (see session-fakes.js): browser events on the screen
// image, the screen area, the keyboard sink and the window become sealed input messages, opened here
// with the agent's keys. A remote screen of 1920 × 1080 is shown at 960 × 540, from (20, 53) in the
// window, unless a case says otherwise. Time moves only when a case moves it.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { EngineWindow } = require('./session-fakes.js');
const { KEY_CODES, MODIFIER_KEYS } = require('../lib/key-codes.js');

const SHOWN = { left: 20, top: 53, width: 960, height: 540 };

// A joined session whose first frame is on screen (`frame: false`: not yet).
async function joined({ platform = 'windows', frame = true } = {}) {
  const w = new EngineWindow();
  await w.toJoined({ type: 'screen', width: 1920, height: 1080, platform, caps: [] });
  w.screen.rect = { ...SHOWN };
  if (frame) {
    await w.frameOnScreen();
  }
  w.clock.advance(1000);
  w.from = w.record.length;
  return w;
}

// The input messages the agent received since the case began, in a short form.
function brief(m) {
  if (m.action === 'keydown' || m.action === 'keyup') return `${m.action} ${m.key}`;
  if (m.action === 'text') return `text ${m.text}`;
  if (m.action === 'wheel' || m.action === 'hwheel') return `${m.action} ${m.x},${m.y} ${m.delta}`;
  return `${m.action} ${m.x},${m.y} ${m.key}`;
}

async function received(w) {
  await w.idle();
  return w.record.slice(w.from).filter((r) => r[0] === 'agent' && r[1].type === 'input').map((r) => brief(r[1]));
}

const mouse = (w, target, type, x, y, button = 0) => w.fire(target, type, { clientX: x, clientY: y, button });

describe('pointer', () => {
  test('positions: rounding with halves up, clamping to the screen, buttons, both display modes', async () => {
    const w = await joined();
    const steps = [
      () => mouse(w, w.screen, 'mousedown', 500, 323),              // the screen's centre
      () => mouse(w, 'window', 'mouseup', 500, 20),                 // released over the toolbar
      () => mouse(w, w.screen, 'mousedown', 979.75, 592.75, 2),     // the last pixel: 1919.5 → 1920, clamped
      () => mouse(w, 'window', 'mouseup', 1200, 900, 2),            // far off to the right and below
      () => mouse(w, w.screen, 'mousedown', 20.25, 53.25, 1),       // a quarter pixel in: 0.5 rounds up
      () => mouse(w, 'window', 'mouseup', 0, 300, 1),
      () => mouse(w, w.screen, 'mousedown', 40, 63, 3),             // other buttons count as the left one
      () => mouse(w, w.screen, 'mousemove', 40.2, 63.7, 2),         // moves always carry "left"
      () => { w.screen.rect = { left: -100, top: -50, width: 1920, height: 1080 }; },  // actual size, scrolled
      () => mouse(w, w.screen, 'mousedown', 10, 4),
    ];
    for (const step of steps) {
      step();
      w.clock.advance(100);
    }
    assert.deepEqual(await received(w), [
      'down 960,540 left', 'up 960,0 left',
      'down 1919,1079 right', 'up 1919,1079 right',
      'down 1,1 middle', 'up 0,494 middle',
      'down 40,20 left', 'move 40,21 left',
      'down 110,54 left',
    ]);
  });

  test('a release goes out only for a press that went out: clicks on the toolbar leave the remote pointer alone', async () => {
    const w = await joined();
    mouse(w, 'window', 'mouseup', 500, 20);                 // a click on a toolbar button
    w.clock.advance(100);
    mouse(w, w.screen, 'mousedown', 500, 323, 2);
    mouse(w, 'window', 'mouseup', 500, 323, 0);             // another button's release
    mouse(w, 'window', 'mouseup', 500, 20, 2);              // the drag ends over the toolbar
    mouse(w, 'window', 'mouseup', 500, 20, 2);              // and nothing is down any more
    assert.deepEqual(await received(w), ['down 960,540 right', 'up 960,0 right']);
  });

  test('members in their order, as the agent reads them', async () => {
    const w = await joined();
    mouse(w, w.screen, 'mousedown', 500, 323);
    w.fire(w.wrap, 'wheel', { clientX: 500, clientY: 323, deltaY: 100, deltaX: 0, deltaMode: 0 });
    w.clock.advance(30);
    w.key('keydown', 'Enter', 'Enter');
    w.typed('é');
    await w.idle();
    const sent = w.record.slice(w.from).filter((r) => r[0] === 'agent').map((r) => JSON.stringify(r[1]));
    assert.deepEqual(sent, [
      '{"type":"input","action":"down","x":960,"y":540,"key":"left"}',
      '{"type":"input","action":"wheel","x":960,"y":540,"delta":-200}',
      '{"type":"input","action":"keydown","key":"Enter"}',
      '{"type":"input","action":"text","text":"é"}',
    ]);
  });

  test('moves: at most one per 22 ms after any pointer message, dropped and not deferred; presses never', async () => {
    const w = await joined();
    const move = (x) => mouse(w, w.screen, 'mousemove', x, 100);
    move(30);                        // sent
    w.clock.advance(10); move(31);   // 10 ms after a move: dropped
    w.clock.advance(12); move(32);   // 22 ms after the last one sent
    mouse(w, w.screen, 'mousedown', 33, 100);   // a press right after a move
    w.clock.advance(21); move(34);   // 21 ms after the press: dropped
    w.clock.advance(1); move(35);
    mouse(w, 'window', 'mouseup', 36, 100);
    w.clock.advance(50);
    assert.deepEqual(await received(w), ['move 20,94 left', 'move 24,94 left', 'down 26,94 left', 'move 30,94 left', 'up 32,94 left']);
  });

  test('before the first frame neither pointer nor wheel sends anything, while keys already do', async () => {
    const w = await joined({ frame: false });
    mouse(w, w.screen, 'mousemove', 500, 323);
    mouse(w, w.screen, 'mousedown', 500, 323);
    mouse(w, 'window', 'mouseup', 500, 323);
    const wheel = w.fire(w.wrap, 'wheel', { clientX: 500, clientY: 323, deltaY: 100, deltaX: 0, deltaMode: 0 });
    w.clock.advance(100);
    w.key('keydown', 'ArrowDown', 'ArrowDown');
    assert.deepEqual([await received(w), wheel.defaultPrevented], [['keydown ArrowDown'], true]);
  });

  test('a press in the screen area takes the keyboard to the sink, except a press on the sink itself', async () => {
    const w = await joined();
    const seen = [];
    for (const target of [w.screen, w.wrap, w.kbd]) {
      w.document.activeElement = null;
      const e = mouse(w, target, 'mousedown', 5, 60);
      seen.push([target.id, e.defaultPrevented, w.document.activeElement && w.document.activeElement.id]);
    }
    assert.deepEqual(seen, [['screen', true, 'kbd'], ['screen-wrap', true, 'kbd'], ['kbd', false, null]]);
  });

  test('after a context menu or a middle click the caret goes back to the end of the sink, on the next turn', async () => {
    const w = await joined();
    const seen = [];
    for (const type of ['contextmenu', 'auxclick', 'mouseup']) {
      w.document.activeElement = null;
      w.kbd.value = 'ab';
      w.kbd.selection = null;
      const e = mouse(w, w.screen, type, 500, 300, 1);
      const before = [w.document.activeElement, w.kbd.selection];
      w.clock.advance(0);
      seen.push([type, type === 'mouseup' ? 'n/a' : e.defaultPrevented, ...before, w.document.activeElement.id, w.kbd.selection]);
    }
    assert.deepEqual(seen, [
      ['contextmenu', true, null, null, 'kbd', [2, 2]],
      ['auxclick', true, null, null, 'kbd', [2, 2]],
      ['mouseup', 'n/a', null, null, 'kbd', [2, 2]],
    ]);
  });
});

describe('wheel', () => {
  // Each report: [deltaY, deltaX, deltaMode, ms after the previous report, clientX].
  const table = [
    ['one notch reported as 100 pixels down', [[100, 0, 0, 0]], ['wheel 960,540 -200']],
    ['three lines down', [[3, 0, 1, 0]], ['wheel 960,540 -240']],
    ['one page down: 1600, clamped', [[1, 0, 2, 0]], ['wheel 960,540 -1200']],
    ['a quarter page to the right', [[0, 0.25, 2, 0]], ['hwheel 960,540 400']],
    ['up and to the left', [[-60, -30, 0, 0]], ['wheel 960,540 120', 'hwheel 960,540 -60']],
    ['two reports of 50 pixels within 30 ms: one message, at the latest position', [[50, 0, 0, 0, 500], [50, 0, 0, 20, 510]],
      ['wheel 980,540 -200']],
    ['both directions: wheel first, then hwheel at the same position', [[30, 700, 0, 0]], ['wheel 960,540 -60', 'hwheel 960,540 1200']],
    ['distance beyond the limit is dropped, not carried to the next batch', [[2000, 0, 0, 0], [5, 0, 0, 40]],
      ['wheel 960,540 -1200', 'wheel 960,540 -10']],
    ['a batch that rounds to nothing sends nothing', [[0.2, -0.1, 0, 0]], []],
    ['reports 40 ms apart are two batches', [[10, 0, 0, 0], [10, 0, 0, 40]], ['wheel 960,540 -20', 'wheel 960,540 -20']],
  ];
  for (const [name, reports, expected] of table) {
    test(name, async () => {
      const w = await joined();
      for (const [deltaY, deltaX, deltaMode, after, clientX = 500] of reports) {
        w.clock.advance(after);
        w.fire(w.wrap, 'wheel', { clientX, clientY: 323, deltaY, deltaX, deltaMode });
      }
      w.clock.advance(30);
      assert.deepEqual(await received(w), expected);
    });
  }

  test('the listener is not passive and always keeps the local view from scrolling, joined or not', async () => {
    const w = new EngineWindow();
    w.load();
    const listener = w.wrap.listeners.find((l) => l.type === 'wheel');
    const before = w.fire(w.wrap, 'wheel', { clientX: 1, clientY: 1, deltaY: 10, deltaX: 0, deltaMode: 0 });
    assert.deepEqual([JSON.stringify(listener.opts), before.defaultPrevented], ['{"passive":false}', true]);
  });
});

describe('keys', () => {
  // Each event: [type, code, key, modifiers down, repeat]; the result is what the agent received and,
  // for each event, whether its default action was suppressed.
  const kd = (code, key, mods = [], repeat = false) => ['keydown', code, key, mods, repeat];
  const ku = (code, key, mods = []) => ['keyup', code, key, mods, false];
  const type = (text) => ['type', text];
  const table = [
    ['a letter travels as text only', 'windows', [kd('KeyA', 'a'), type('a'), ku('KeyA', 'a')],
      ['text a'], [false, false]],
    ['the space bar travels as text', 'windows', [kd('Space', ' '), type(' '), ku('Space', ' ')], ['text  '], [false, false]],
    ['Shift + letter: Shift as a key, the capital as text', 'windows',
      [kd('ShiftLeft', 'Shift', ['shift']), kd('KeyA', 'A', ['shift']), type('A'), ku('KeyA', 'A', ['shift']), ku('ShiftLeft', 'Shift')],
      ['keydown ShiftLeft', 'text A', 'keyup ShiftLeft'], [true, false, false, true]],
    ['Ctrl+C', 'windows', [kd('ControlLeft', 'Control', ['ctrl']), kd('KeyC', 'c', ['ctrl']), ku('KeyC', 'c', ['ctrl']), ku('ControlLeft', 'Control')],
      ['keydown ControlLeft', 'keydown KeyC', 'keyup KeyC', 'keyup ControlLeft'], [true, true, true, true]],
    ['Enter, Backspace, Tab and the arrows travel as keys, suppressed here', 'windows',
      [kd('Enter', 'Enter'), ku('Enter', 'Enter'), kd('Backspace', 'Backspace'), ku('Backspace', 'Backspace'),
        kd('Tab', 'Tab'), ku('Tab', 'Tab'), kd('ArrowLeft', 'ArrowLeft'), ku('ArrowLeft', 'ArrowLeft')],
      ['keydown Enter', 'keyup Enter', 'keydown Backspace', 'keyup Backspace', 'keydown Tab', 'keyup Tab', 'keydown ArrowLeft', 'keyup ArrowLeft'],
      [true, true, true, true, true, true, true, true]],
    ['holding ArrowDown: one keydown per repeat, one keyup', 'windows',
      [kd('ArrowDown', 'ArrowDown'), kd('ArrowDown', 'ArrowDown', [], true), kd('ArrowDown', 'ArrowDown', [], true), ku('ArrowDown', 'ArrowDown')],
      ['keydown ArrowDown', 'keydown ArrowDown', 'keydown ArrowDown', 'keyup ArrowDown'], [true, true, true, true]],
    ['holding Shift: one keydown however long it repeats', 'windows',
      [kd('ShiftLeft', 'Shift', ['shift']), kd('ShiftLeft', 'Shift', ['shift'], true), kd('ShiftLeft', 'Shift', ['shift'], true), ku('ShiftLeft', 'Shift')],
      ['keydown ShiftLeft', 'keyup ShiftLeft'], [true, true, true, true]],
    ['Windows: Meta alone sends nothing', 'windows', [kd('MetaLeft', 'Meta', ['meta']), ku('MetaLeft', 'Meta')], [], [true, false]],
    ['Windows: Meta+R sends nothing and stays with the local system', 'windows',
      [kd('MetaLeft', 'Meta', ['meta']), kd('KeyR', 'r', ['meta']), ku('KeyR', 'r', ['meta']), ku('MetaLeft', 'Meta')], [], [true, false, false, false]],
    ['Windows: Meta+V is Ctrl+V, Ctrl released with Meta', 'windows',
      [kd('MetaLeft', 'Meta', ['meta']), kd('KeyV', 'v', ['meta']), ku('KeyV', 'v', ['meta']), ku('MetaLeft', 'Meta')],
      ['keydown ControlLeft', 'keydown KeyV', 'keyup KeyV', 'keyup ControlLeft'], [true, true, false, false]],
    ['another platform: Meta+C as it is, Meta released with Meta', 'mac',
      [kd('MetaLeft', 'Meta', ['meta']), kd('KeyC', 'c', ['meta']), ku('KeyC', 'c', ['meta']), ku('MetaLeft', 'Meta')],
      ['keydown MetaLeft', 'keydown KeyC', 'keyup KeyC', 'keyup MetaLeft'], [true, true, false, true]],
    ['keys held when Meta goes up are released with it', 'mac',
      [kd('ArrowUp', 'ArrowUp'), kd('MetaLeft', 'Meta', ['meta']), ku('MetaLeft', 'Meta')],
      ['keydown ArrowUp', 'keydown MetaLeft', 'keyup ArrowUp', 'keyup MetaLeft'], [true, true, true]],
    ['modifiers follow the event, group by group: Shift, Alt, Control', 'windows',
      [kd('KeyQ', 'q', ['shift', 'alt', 'ctrl']), ku('KeyQ', 'q', ['shift', 'alt', 'ctrl']), kd('F5', 'F5', ['alt'])],
      ['keydown ShiftLeft', 'keydown AltLeft', 'keydown ControlLeft', 'keydown KeyQ', 'keyup KeyQ', 'keyup ShiftLeft', 'keyup ControlLeft', 'keydown F5'],
      [true, true, true]],
    ['a right-hand modifier counts for its group', 'windows',
      [kd('ControlRight', 'Control', ['ctrl']), kd('KeyX', 'x', ['ctrl']), ku('KeyX', 'x', ['ctrl']), ku('ControlRight', 'Control')],
      ['keydown ControlRight', 'keydown KeyX', 'keyup KeyX', 'keyup ControlRight'], [true, true, true, true]],
    ['compositions, input methods and dead keys are left to the text', 'windows',
      [['keydown', 'KeyA', 'a', [], false, { isComposing: true }], ['keydown', 'KeyB', 'Process', [], false, { keyCode: 229 }],
        kd('BracketLeft', 'Dead'), ku('BracketLeft', 'Dead')],
      [], [false, false, false, false]],
    ['a key released that was never pressed here sends nothing', 'windows', [ku('KeyK', 'k'), ku('ShiftLeft', 'Shift')], [], [false, false]],
  ];
  for (const [name, platform, events, expected, prevented] of table) {
    test(name, async () => {
      const w = await joined({ platform });
      const seen = [];
      for (const [what, code, key, mods, repeat, extra] of events) {
        if (what === 'type') w.typed(code);
        else seen.push(w.key(what, code, key, { mods, repeat, ...extra }).defaultPrevented);
      }
      assert.deepEqual([await received(w), seen], [expected, prevented]);
    });
  }

  test('before the session is joined keys and text send nothing; the sink is emptied all the same', async () => {
    const w = new EngineWindow();
    await w.toApproval();
    w.from = w.record.length;
    w.key('keydown', 'ControlLeft', 'Control', { mods: ['ctrl'] });
    w.typed('abc');
    assert.deepEqual([await received(w), w.kbd.value], [[], '']);
  });
});

describe('text', () => {
  test('an input-method commit of 40 characters goes out as 16, 16 and 8; an emoji outside the BMP is one character', async () => {
    const w = await joined();
    const forty = 'あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらり';
    w.typed(forty);
    w.typed('😀'.repeat(16) + 'é');
    const pieces = (await received(w)).map((m) => m.slice('text '.length));
    assert.deepEqual(pieces, [forty.slice(0, 16), forty.slice(16, 32), forty.slice(32), '😀'.repeat(16), 'é']);
  });

  test('a composition sends nothing while it runs, then its result once, on the turn after it ends', async () => {
    const w = await joined();
    w.fire(w.kbd, 'compositionstart', {});
    w.typed('に', { isComposing: true });
    w.kbd.value = '';
    w.typed('日本', { isComposing: true });
    w.fire(w.kbd, 'compositionend', { data: '日本' });
    const during = await received(w);
    w.clock.advance(0);
    assert.deepEqual([during, await received(w), w.kbd.value], [[], ['text 日本'], '']);
  });
});

describe('releasing held keys', () => {
  for (const [name, lose] of [
    ['the sink loses the focus', (w) => w.fire(w.kbd, 'blur', {})],
    ['the window loses the focus', (w) => w.fire('window', 'blur', {})],
    ['the page is hidden', (w) => { w.document.visibilityState = 'hidden'; w.fire('document', 'visibilitychange', {}); }],
  ]) {
    test(`${name}: key-ups in the order pressed, and nothing is held afterwards`, async () => {
      const w = await joined();
      w.key('keydown', 'ControlLeft', 'Control', { mods: ['ctrl'] });
      w.key('keydown', 'ArrowRight', 'ArrowRight', { mods: ['ctrl'] });
      lose(w);
      w.key('keyup', 'ArrowRight', 'ArrowRight', { mods: ['ctrl'] });
      w.key('keyup', 'ControlLeft', 'Control');
      assert.deepEqual(await received(w), ['keydown ControlLeft', 'keydown ArrowRight', 'keyup ControlLeft', 'keyup ArrowRight']);
    });
  }

  test('the page becoming visible again releases nothing', async () => {
    const w = await joined();
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    w.fire('document', 'visibilitychange', {});
    assert.deepEqual(await received(w), ['keydown ShiftLeft']);
  });
});

describe('key combinations', () => {
  test('pressed in order, released in reverse, after the held keys; the sink gets the focus; nothing stays held', async () => {
    const w = await joined();
    w.key('keydown', 'ControlLeft', 'Control', { mods: ['ctrl'] });
    w.document.activeElement = null;
    w.ctx.nimbSendCombo(['AltLeft', 'Tab']);
    const focus = w.document.activeElement && w.document.activeElement.id;
    w.ctx.nimbSendCombo(['ControlLeft', 'ShiftLeft', 'Escape']);
    w.key('keyup', 'ControlLeft', 'Control');
    assert.deepEqual([await received(w), focus], [[
      'keydown ControlLeft',
      'keyup ControlLeft', 'keydown AltLeft', 'keydown Tab', 'keyup Tab', 'keyup AltLeft',
      'keydown ControlLeft', 'keydown ShiftLeft', 'keydown Escape', 'keyup Escape', 'keyup ShiftLeft', 'keyup ControlLeft',
    ], 'kbd']);
  });

  test('an empty list releases the held keys and focuses the sink; entries that are no key codes are skipped', async () => {
    const w = await joined();
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    w.document.activeElement = null;
    w.ctx.nimbSendCombo([]);
    const focus = w.document.activeElement && w.document.activeElement.id;
    w.ctx.nimbSendCombo([42, 'KeyR', null, '']);
    assert.deepEqual([await received(w), focus], [['keydown ShiftLeft', 'keyup ShiftLeft', 'keydown KeyR', 'keyup KeyR'], 'kbd']);
  });

  test('before joined, or with something that is not a list, nothing at all happens', async () => {
    const w = new EngineWindow();
    await w.toApproval();
    w.from = w.record.length;
    w.ctx.nimbSendCombo(['MetaLeft']);
    const focusBefore = w.kbd.focusCalls;
    w.agentJson({ type: 'screen', width: 800, height: 600, platform: 'windows' });
    await w.idle();
    const focusJoined = w.kbd.focusCalls;
    for (const notAList of ['MetaLeft', undefined, null, { 0: 'MetaLeft', length: 1 }]) w.ctx.nimbSendCombo(notAList);
    assert.deepEqual([await received(w), focusBefore, w.kbd.focusCalls - focusJoined], [[], 0, 0]);
  });
});

describe('the end of the session', () => {
  test('nimbStop: the held keys are released on the remote computer before the socket closes', async () => {
    const w = await joined();
    w.key('keydown', 'ControlLeft', 'Control', { mods: ['ctrl'] });
    w.key('keydown', 'ArrowDown', 'ArrowDown', { mods: ['ctrl'] });
    await w.idle();
    const from = w.record.length;
    w.ctx.nimbStop();
    await w.idle();
    assert.deepEqual(w.record.slice(from), [
      ['event', { type: 'stopped', message: '' }],
      ['agent', { type: 'input', action: 'keyup', key: 'ControlLeft' }],
      ['agent', { type: 'input', action: 'keyup', key: 'ArrowDown' }],
      ['close'],
    ]);
  });

  test('an end from the remote side sends nothing more; a wheel flush due later sends nothing; the sink is emptied', async () => {
    const w = await joined();
    w.key('keydown', 'ShiftLeft', 'Shift', { mods: ['shift'] });
    w.fire(w.wrap, 'wheel', { clientX: 500, clientY: 323, deltaY: 100, deltaX: 0, deltaMode: 0 });
    w.kbd.value = 'half typed';
    await w.idle();
    const from = w.record.length;
    w.relay({ type: 'ended' });
    w.clock.advance(30);
    w.ctx.nimbSendCombo(['MetaLeft']);
    w.key('keyup', 'ShiftLeft', 'Shift');
    await w.idle();
    assert.deepEqual([w.record.slice(from), w.kbd.value], [
      [['close'], ['event', { type: 'ended', message: 'O computador remoto encerrou o compartilhamento.' }]],
      '',
    ]);
  });
});

describe('the quirks table', () => {
  test('every row says where and why, and the input code names each row where it works around it', () => {
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'session', 'input.js'), 'utf8');
    const outsideTable = source.slice(source.indexOf('// ---- Messages'));
    const { QUIRKS } = new EngineWindow().ctx.NimbInput;
    const rows = Object.entries(QUIRKS).map(([name, row]) => ({
      name,
      said: typeof row.where === 'string' && row.where.length > 10 && typeof row.why === 'string' && row.why.length > 10,
      named: outsideTable.includes(`QUIRKS.${name}`),
    }));
    assert.ok(rows.length > 0);
    assert.deepEqual(rows.filter((r) => !r.said || !r.named), []);
  });
});

describe('the key tables', () => {
  // The tables as plain arrays of this realm (the page's own come from its context).
  const tables = () => JSON.parse(JSON.stringify((({ NimbInput: i }) => ({
    codes: i.modifierCodes(), groups: i.modifierGroups(), letters: i.metaShortcuts(),
  }))(new EngineWindow().ctx)));
  const twice = (values) => values.filter((v, i) => values.indexOf(v) !== i);

  test('the modifiers: the eight modifier keys and Caps Lock, and each modifier in one group of its left and right key', () => {
    const { codes, groups } = tables();
    const grouped = groups.flat();
    assert.deepEqual({
      unknown: codes.filter((c) => !KEY_CODES.has(c)),
      twice: twice(codes),
      modifiers: [...MODIFIER_KEYS].filter((c) => !codes.includes(c)),
      others: codes.filter((c) => !MODIFIER_KEYS.has(c)),
      // The first code of a group is the one pressed for it; the other is the same key on the right.
      groups: groups.filter((g) => g.length !== 2 || !/Left$/.test(g[0]) || g[1] !== g[0].replace(/Left$/, 'Right')),
      groupedTwice: twice(grouped),
      ungrouped: [...MODIFIER_KEYS].filter((c) => !grouped.includes(c)),
    }, { unknown: [], twice: [], modifiers: [], others: ['CapsLock'], groups: [], groupedTwice: [], ungrouped: [] });
  });

  test('the Meta shortcuts: eight letters, each once', () => {
    const { letters } = tables();
    assert.deepEqual([letters.length, letters.filter((c) => !KEY_CODES.has(c) || !/^Key[A-Z]$/.test(c)), twice(letters)], [8, [], []]);
  });
});
