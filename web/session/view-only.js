/*
 * View-only: while it is on, nothing that drives the remote computer leaves the window (the engine's
 * gate, nimbSetViewOnly, takes pointer, wheel, keys, text and key combinations; the assistant's
 * shortcuts wait and say why). Held keys and buttons are let go as it turns on. The bar shows a mark,
 * and the Keys button says why it is off. It lasts until turned off or the session ends.
 *
 * Classic script: its one global is ViewOnly.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  const isOn = () => global.nimbViewOnly() === true;

  function render() {
    const on = isOn();
    $('mark-view').hidden = !on;
    doc.body.classList.toggle('view-only', on);
    global.MoreMenu.setChecked('m-view', on);
    global.MoreMenu.setEnabled('m-view', tools.session.joined || on);
    // The Keys button follows the phase (window.js); while view-only it is off as well, and says why.
    const keys = $('keys-btn');
    if (on) {
      keys.disabled = true;
      keys.title = T('viewOnlyWhy');
    } else {
      keys.title = '';
      keys.disabled = !tools.session.live;
    }
  }

  function set(on) {
    global.nimbSetViewOnly(!!on);
    render();
  }

  function setUp() {
    $('m-view').addEventListener('click', () => {
      set(!isOn());
      global.nimbFocus();
    });
    tools.onChange(render);
    tools.observe((what) => {
      if (what === 'viewOnly') render();
    });
    render();
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.ViewOnly = Object.freeze({ set, isOn });
})(window);
