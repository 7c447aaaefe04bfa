/*
 * Full screen from the ⋯ menu: the window fills the screen and, where the browser has the Keyboard Lock
 * (Chromium and Edge), the keyboard is locked to the page, so that Alt+Tab, Alt+F4, Escape, Ctrl+W and
 * the like reach the remote computer instead of closing or leaving the app (the remote input's own Meta
 * rules still apply: the keys arrive at the keyboard sink as any others). A short hint says how to
 * leave: holding Escape (the browser's own way out of a locked full screen), or the menu. Leaving full
 * screen, however it happens, lets go of the keys held on the remote computer.
 *
 * Classic script: its one global is FullScreen.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  const HINT_MS = 6000;

  let locked = false;
  let hintTimer = 0;

  const isOn = () => !!doc.fullscreenElement;
  const keyboard = () => (global.navigator && global.navigator.keyboard && typeof global.navigator.keyboard.lock === 'function'
    ? global.navigator.keyboard : null);

  function hint(text) {
    const el = $('fs-hint');
    el.textContent = text;
    el.hidden = !text;
    global.clearTimeout(hintTimer);
    if (text) hintTimer = global.setTimeout(() => { el.hidden = true; }, HINT_MS);
  }

  async function enter() {
    if (isOn()) return true;
    try {
      await doc.documentElement.requestFullscreen({ navigationUI: 'hide' });
    } catch (e) {
      tools.notice(T('fullScreenFailed'), true);
      return false;
    }
    // Every key, the system's own shortcuts among them, while the page is full screen.
    const kb = keyboard();
    locked = false;
    if (kb) {
      try {
        await kb.lock();
        locked = true;
      } catch (e) {
        locked = false;
      }
    }
    hint(T(locked ? 'fullScreenHint' : 'fullScreenNoLock'));
    global.nimbFocus();
    return true;
  }

  async function leave() {
    if (!isOn()) return;
    try {
      await doc.exitFullscreen();
    } catch (e) { /* already left */ }
  }

  function onChange() {
    const on = isOn();
    global.MoreMenu.setChecked('m-full', on);
    if (on) return;
    // The keyboard was the page's alone: whatever the technician held down may have been let go where
    // this page could not see it.
    const kb = keyboard();
    if (kb && typeof kb.unlock === 'function') kb.unlock();
    locked = false;
    hint('');
    global.nimbReleaseKeys();
  }

  function setUp() {
    $('m-full').addEventListener('click', () => {
      if (isOn()) leave();
      else enter();
    });
    doc.addEventListener('fullscreenchange', onChange);
    global.MoreMenu.setEnabled('m-full', typeof doc.documentElement.requestFullscreen === 'function');
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.FullScreen = Object.freeze({ enter, leave, isOn, isLocked: () => locked });
})(window);
