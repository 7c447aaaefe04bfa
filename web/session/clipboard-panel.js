/*
 * The clipboard panel of the ⋯ menu: the last text received from the remote computer with a button to
 * copy it here, a box to send a text to the remote computer on purpose, and this session's switch for
 * the automatic exchange (on by default; window.js asks automatic() before it pushes or writes a text).
 *
 * Classic script: its one global is ClipboardPanel.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  let last = null;            // the last text received from the remote computer
  let automaticOn = true;

  function info(text, isError) {
    $('k-info').textContent = text;
    $('k-info').classList.toggle('err', !!isError);
  }

  function renderLast() {
    const box = $('k-last');
    box.removeAttribute('data-t');
    box.textContent = last === null ? T('clipNone') : last;
    box.classList.toggle('none', last === null);
    $('k-copy').disabled = last === null;
  }

  async function copy() {
    if (last === null) return;
    try {
      await global.navigator.clipboard.writeText(last);
      info(T('clipCopied'));
    } catch (e) {
      info(T('clipCopyFailed'), true);
    }
  }

  function send() {
    const text = $('k-text').value;
    if (text && global.nimbSetClipboard(text) === true) {
      info(T('clipSent'));
      $('k-text').value = '';
    } else {
      info(T('clipRefused'), true);
    }
  }

  function show(open) {
    $('clip-panel').hidden = !open;
    if (open) doc.body.append($('clip-panel'));
    global.MoreMenu.setChecked('m-clip', open);
    if (open) $('k-text').focus();
    else global.nimbFocus();
  }

  function setUp() {
    renderLast();
    $('m-clip').addEventListener('click', () => show($('clip-panel').hidden));
    $('k-close').addEventListener('click', () => show(false));
    $('k-close').setAttribute('aria-label', T('close'));
    $('k-copy').addEventListener('click', copy);
    $('k-send').addEventListener('click', send);
    $('k-text').maxLength = global.NimbMessages.limits.clipboard.value;
    $('k-auto').addEventListener('change', (ev) => { automaticOn = ev.target.checked; });
  }

  tools.observe((what, d) => {
    if (what === 'event' && d.type === 'clipboard') {
      last = String(d.text);
      renderLast();
    }
  });
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.ClipboardPanel = Object.freeze({ automatic: () => automaticOn, show });
})(window);
