'use strict';
// The physical key codes (KeyboardEvent `code`) of the W3C UI Events standard, "KeyboardEvent code Values",
// section by section, written from the standard and not from the page's tables: the tests hold the pages'
// key tables to it. The legacy and non-standard codes of its last sections are left out.
const range = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => prefix + (from + i));
const letters = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c) => 'Key' + c);

const SECTIONS = Object.freeze({
  writingSystem: [
    'Backquote', 'Backslash', 'BracketLeft', 'BracketRight', 'Comma', ...range('Digit', 0, 9), 'Equal',
    'IntlBackslash', 'IntlRo', 'IntlYen', ...letters, 'Minus', 'Period', 'Quote', 'Semicolon', 'Slash',
  ],
  functional: [
    'AltLeft', 'AltRight', 'Backspace', 'CapsLock', 'ContextMenu', 'ControlLeft', 'ControlRight', 'Enter',
    'MetaLeft', 'MetaRight', 'ShiftLeft', 'ShiftRight', 'Space', 'Tab',
    'Convert', 'KanaMode', 'Lang1', 'Lang2', 'Lang3', 'Lang4', 'Lang5', 'NonConvert',
  ],
  controlPad: ['Delete', 'End', 'Help', 'Home', 'Insert', 'PageDown', 'PageUp'],
  arrowPad: ['ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp'],
  numpad: [
    'NumLock', ...range('Numpad', 0, 9), 'NumpadAdd', 'NumpadBackspace', 'NumpadClear', 'NumpadClearEntry',
    'NumpadComma', 'NumpadDecimal', 'NumpadDivide', 'NumpadEnter', 'NumpadEqual', 'NumpadHash',
    'NumpadMemoryAdd', 'NumpadMemoryClear', 'NumpadMemoryRecall', 'NumpadMemoryStore', 'NumpadMemorySubtract',
    'NumpadMultiply', 'NumpadParenLeft', 'NumpadParenRight', 'NumpadStar', 'NumpadSubtract',
  ],
  function: ['Escape', ...range('F', 1, 24), 'Fn', 'FnLock', 'PrintScreen', 'ScrollLock', 'Pause'],
  media: [
    'BrowserBack', 'BrowserFavorites', 'BrowserForward', 'BrowserHome', 'BrowserRefresh', 'BrowserSearch',
    'BrowserStop', 'Eject', 'LaunchApp1', 'LaunchApp2', 'LaunchMail', 'MediaPlayPause', 'MediaSelect',
    'MediaStop', 'MediaTrackNext', 'MediaTrackPrevious', 'Power', 'Sleep', 'AudioVolumeDown',
    'AudioVolumeMute', 'AudioVolumeUp', 'WakeUp',
  ],
});

const KEY_CODES = new Set(Object.values(SECTIONS).flat());

// The keys whose state a keyboard event carries as a flag (shiftKey, ctrlKey, altKey, metaKey).
const MODIFIER_KEYS = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);

module.exports = { KEY_CODES, MODIFIER_KEYS, SECTIONS };
