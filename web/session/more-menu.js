/*
 * The ⋯ button before End and its menu: full screen, view-only, screenshot, recording, and the event
 * log, live figures and clipboard panels. Each tool wires its own row (by id) and says whether it is on
 * (aria-checked) or can be used (disabled); this file opens and closes the menu and moves through it
 * with the keyboard as menus do: arrows, Home and End, Escape back to the remote computer.
 *
 * Classic script: its one global is MoreMenu.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);

  const rows = () => [...$('more').querySelectorAll('[role^="menuitem"]')].filter((r) => !r.hidden);
  const usable = () => rows().filter((r) => !r.disabled);

  function isOpen() {
    return !$('more').hidden;
  }

  function show(open, focusFirst) {
    $('more').hidden = !open;
    $('more-btn').setAttribute('aria-expanded', String(open));
    if (open && focusFirst) {
      const first = usable()[0];
      if (first) first.focus();
    }
  }

  // A row was chosen: the menu closes first, so that what the row opens (a panel, the picker of full
  // screen) is not behind it.
  function close(backToRemote) {
    if (!isOpen()) return;
    show(false);
    if (backToRemote) global.nimbFocus();
  }

  function move(by) {
    const list = usable();
    if (!list.length) return;
    const at = list.indexOf(doc.activeElement);
    const next = at < 0 ? (by > 0 ? 0 : list.length - 1) : (at + by + list.length) % list.length;
    list[next].focus();
  }

  function onMenuKey(ev) {
    const list = usable();
    switch (ev.key) {
      case 'ArrowDown': move(1); break;
      case 'ArrowUp': move(-1); break;
      case 'Home': if (list.length) list[0].focus(); break;
      case 'End': if (list.length) list[list.length - 1].focus(); break;
      case 'Escape': close(true); break;
      case 'Tab': show(false); return;
      default: return;
    }
    ev.preventDefault();
    ev.stopPropagation();
  }

  function setUp() {
    const button = $('more-btn');
    const menu = $('more');
    if (!button || !menu) return;
    button.setAttribute('aria-label', T('moreTools'));
    button.title = T('moreTools');
    button.addEventListener('click', (ev) => {
      // The button's own click toggles the menu and is not a click elsewhere.
      ev.stopPropagation();
      show(!isOpen(), ev.detail === 0);
    });
    button.addEventListener('keydown', (ev) => {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        show(true, true);
        if (ev.key === 'ArrowUp') move(-1);
      } else if (ev.key === 'Escape' && isOpen()) {
        ev.preventDefault();
        close(true);
      }
    });
    menu.addEventListener('keydown', onMenuKey);
    // A row's click closes the menu after the row has done its work (its own listener ran first).
    menu.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const row = ev.target.closest('[role^="menuitem"]');
      if (row && !row.disabled) show(false);
    });
    doc.addEventListener('click', () => close(false));
  }

  // A checkbox row: its mark and, for a row whose text changes with its state, its text.
  function setChecked(id, on, textKey) {
    const row = $(id);
    if (!row) return;
    row.setAttribute('aria-checked', String(!!on));
    if (textKey) {
      row.querySelector('.m-text').setAttribute('data-t', textKey);
      row.querySelector('.m-text').textContent = T(textKey);
    }
  }

  function setEnabled(id, on, why) {
    const row = $(id);
    if (!row) return;
    row.disabled = !on;
    row.title = !on && why ? why : '';
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.MoreMenu = Object.freeze({ setChecked, setEnabled, close, isOpen });
})(window);
