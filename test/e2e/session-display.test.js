// What the session window shows on a real display: a headed Chromium on a private virtual X display, a
// live session with a simulated computer whose every frame carries its number as a code of cells, and
// the display's own pixels read inside the remote screen's canvas (tessary-display-probe). The DOM, load events and
// animation frames only say what the browser was asked to draw; these checks read what reached the screen.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { scenario, ARTIFACTS } = require('./harness');
const { machineStage, connect, imageOnScreen, assistantAside } = require('./session-support');

const FRAMES = 40;

// Both in a 1280-wide window, scaled down to fit as a technician sees them: 1920 × 1080 is decoded whole,
// 3840 × 2160 (shown at less than half its size) at half its size.
const DESKTOPS = [
  { width: 1920, height: 1080, decoded: '1920x1080' },
  { width: 3840, height: 2160, decoded: '1920x1080' },
];

for (const desktop of DESKTOPS) {
  scenario(`a live session of ${desktop.width} × ${desktop.height} shows every frame on the display: never the page background, never two frames at once`, { timeout: 120000 }, async (s) => {
    const display = await s.display({ width: 1600, height: 1000 });
    const { page } = await machineStage(s, {
      agentArgs: ['--frame-code', '--fps', '30', '--inflight', '2', '--width', String(desktop.width), '--height', String(desktop.height)],
      page: { display },
    });
    const win = await connect(s, page);
    await win.waitForSelector('#screen.visible', { timeout: 20000 });
    await assistantAside(win);
    const where = await imageOnScreen(win);
    assert.ok(where.width < where.pictureWidth, `the picture is scaled down to fit the window (${where.width} px wide)`);
    // Decoded off the page's thread (the host's policy lets the window start its decoder), at the size
    // that the screen needs; large frames are also opened off it, by the channel's own helper.
    const workers = win.workers().map((w) => new URL(w.url()).pathname);
    assert.ok(workers.includes('/session/display-worker.js'), `the decoder runs in a worker (workers: ${workers.join(', ')})`);
    assert.equal(await win.$eval('#screen', (c) => `${c.width}x${c.height}`), desktop.decoded);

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
    // For a look at what the technician saw.
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await display.capture(path.join(ARTIFACTS, `session-display-${desktop.width}x${desktop.height}.png`));
  });
}
