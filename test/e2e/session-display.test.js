// What the session window shows on a real display: a headed Chromium on a private virtual X display, a
// live session with a simulated computer whose every frame carries its number as a code of cells, and
// the display's own pixels read inside the remote screen's canvas (tessary-display-probe). The DOM, load events and
// animation frames only say what the browser was asked to draw; these checks read what reached the screen.
'use strict';

const assert = require('node:assert/strict');
const { scenario } = require('./harness');
const { machineStage, connect, imageOnScreen, assistantAside } = require('./session-support');

const FRAMES = 40;

scenario('a live session shows every frame on the display: never the page background, never two frames at once', { timeout: 120000 }, async (s) => {
  const display = await s.display({ width: 1600, height: 1000 });
  // 1920 × 1080 in a 1280-wide window: the picture is scaled down to fit, as a technician sees it.
  const { page } = await machineStage(s, {
    agentArgs: ['--frame-code', '--fps', '30', '--inflight', '2', '--width', '1920', '--height', '1080'],
    page: { display },
  });
  const win = await connect(s, page);
  await win.waitForSelector('#screen.visible', { timeout: 20000 });
  await assistantAside(win);
  const where = await imageOnScreen(win);
  assert.ok(where.width < where.pictureWidth, `the picture is scaled down to fit the window (${where.width} px wide)`);
  // Decoded off the page's thread: the host's policy lets the window start its decoder.
  assert.deepEqual(win.workers().map((w) => new URL(w.url()).pathname), ['/session/display-worker.js']);

  const seen = await display.watch(where, { frames: FRAMES, ms: 60000 });
  const shots = `display samples: ${seen.samples}, changes:\n${seen.changes.slice(0, 30).map((c) => JSON.stringify(c)).join('\n')}`;
  assert.equal(seen.blank, 0, `the screen showed the page background; ${shots}`);
  assert.equal(seen.unreadable, 0, `the screen showed something other than a whole frame; ${shots}`);
  assert.equal(seen.torn, 0, `the display showed two frames at once; ${shots}`);
  assert.ok(seen.frames >= FRAMES, `${FRAMES} different frames appeared on the display within a minute; ${shots}`);
  // Frames reach the display in the order they were made, never an older one after a newer one.
  const whole = seen.changes.filter((c) => c.top >= 0 && c.top === c.bottom).map((c) => c.top)
    .filter((code, i, all) => i === 0 || code !== all[i - 1]);
  for (let i = 1; i < whole.length; i++) assert.ok(whole[i] > whole[i - 1], `frame ${whole[i]} appeared after frame ${whole[i - 1]}`);
});
