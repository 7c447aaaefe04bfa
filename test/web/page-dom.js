'use strict';
// A page's document for the unit tests, built from the page's own markup (web/*.html): every element with
// its attributes, its text and its place in the tree, so that a script under test finds the ids, text keys
// and initial states it finds in the browser, and an event bubbles through the same ancestors. It is a
// small stand-in, not a browser: no layout (a case sets the sizes it needs: `rect`, `clientWidth`), no
// styles, and `focus()` moves `activeElement` without firing focus or blur (a case fires those itself).
//
//   const doc = pageDocument('session.html');
//   doc.getElementById('kbd').fire('keydown', { code: 'KeyA' });   // target, ancestors, document, window
//   doc.load();                                                     // DOMContentLoaded
//
// A test that needs more of one kind of element (a canvas that keeps what was drawn, a link that records
// its click) passes its own subclass of Element for that tag.
const fs = require('node:fs');
const path = require('node:path');

const WEB = path.join(__dirname, '..', '..', 'web');

// Events that stay at their target in a browser.
const NOT_BUBBLING = new Set(['blur', 'focus', 'load', 'error', 'mouseenter', 'mouseleave', 'scroll']);
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const decode = (s) => s.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (m, e) => {
  if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : Number(e.slice(1)));
  return ENTITIES[e] !== undefined ? ENTITIES[e] : m;
});

// ---- Events ---------------------------------------------------------------------------------------------

// Listeners with their options, as the page installs them (a case may check that one is not passive).
class EventTarget {
  constructor() { this.listeners = []; }
  addEventListener(type, fn, opts) { this.listeners.push({ type, fn, opts }); }
  removeEventListener(type, fn) { this.listeners = this.listeners.filter((l) => l.type !== type || l.fn !== fn); }
  // The ancestors an event goes through after this target, nearest first.
  eventPath() { return []; }
  // Dispatches a stand-in event with `fields` (the key, the position, …) through this target and the
  // ones it bubbles to, until a listener stops it; returns the event, so that a case can read what the
  // listeners did to it (`defaultPrevented`).
  fire(type, fields = {}) {
    let stopped = false;
    const event = {
      type, target: this, currentTarget: null, defaultPrevented: false,
      preventDefault() { this.defaultPrevented = true; },
      stopPropagation() { stopped = true; },
      stopImmediatePropagation() { stopped = true; },
      ...fields,
    };
    const route = NOT_BUBBLING.has(type) ? [this] : [this, ...this.eventPath()];
    for (const t of route) {
      event.currentTarget = t;
      for (const l of t.listeners.filter((x) => x.type === type)) {
        l.fn.call(t, event);
        if (l.opts && l.opts.once) t.removeEventListener(type, l.fn);
      }
      if (stopped) break;
    }
    return event;
  }
}

// ---- Nodes ----------------------------------------------------------------------------------------------

class Text {
  constructor(text) { this.nodeType = 3; this.parent = null; this.textContent = String(text); }
}

// One compound selector: a tag, classes and attributes that must be present (`button.tb[data-f]`).
function selectorTest(selector) {
  const m = /^([a-z][\w-]*)?((?:\.[\w-]+)*)((?:\[[\w-]+\])*)$/i.exec(selector.trim());
  if (!m || selector.trim() === '') throw new Error(`the page fixture does not understand the selector ${selector}`);
  const tag = m[1] ? m[1].toUpperCase() : null;
  const classes = m[2].split('.').filter(Boolean);
  const attrs = [...m[3].matchAll(/\[([\w-]+)\]/g)].map((a) => a[1]);
  return (el) => (!tag || el.tagName === tag) && classes.every((c) => el.classList.contains(c)) && attrs.every((a) => el.hasAttribute(a));
}

class Element extends EventTarget {
  constructor(doc, tag, attrs = {}) {
    super();
    this.nodeType = 1;
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.attrs = new Map(Object.entries(attrs));
    this.parent = null;
    this.childNodes = [];
    // Properties the markup's attributes start.
    this.hidden = 'hidden' in attrs;
    this.disabled = 'disabled' in attrs;
    this.required = 'required' in attrs;
    this.placeholder = attrs.placeholder || '';
    this.type = attrs.type || '';
    this.value = attrs.value || '';
    if (attrs.lang !== undefined) this.lang = attrs.lang;
    this.style = styleDeclaration();
    // What a case reads back of the script's focus calls and selections, and sets for the layout.
    this.focusCalls = 0;
    this.focusOptions = undefined;
    this.selection = null;
    this.rect = { left: 0, top: 0, width: 0, height: 0 };
    this.scrollTop = 0;
  }

  // The two properties that are their attribute, however the script sets them.
  get id() { return this.getAttribute('id') || ''; }
  set id(v) { this.setAttribute('id', v); }
  get className() { return this.getAttribute('class') || ''; }
  set className(v) { this.setAttribute('class', v); }

  get children() { return this.childNodes.filter((n) => n.nodeType === 1); }
  get firstElementChild() { return this.children[0] || null; }
  get lastElementChild() { return this.children.at(-1) || null; }
  get parentNode() { return this.parent; }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(''); }
  set textContent(v) { this.replaceChildren(String(v)); }
  // Without layout, every child is taken to be one line of 20 px.
  get scrollHeight() { return 20 * this.childNodes.length; }

  get classList() {
    const get = () => new Set(this.className.split(/\s+/).filter(Boolean));
    const put = (set) => { this.className = [...set].join(' '); };
    return {
      contains: (c) => get().has(c),
      add: (...cs) => { const s = get(); for (const c of cs) s.add(c); put(s); },
      remove: (...cs) => { const s = get(); for (const c of cs) s.delete(c); put(s); },
      toggle: (c, force) => {
        const s = get();
        const on = force === undefined ? !s.has(c) : !!force;
        if (on) s.add(c); else s.delete(c);
        put(s);
        return on;
      },
    };
  }

  getAttribute(n) { return this.attrs.has(n) ? this.attrs.get(n) : null; }
  hasAttribute(n) { return this.attrs.has(n); }
  setAttribute(n, v) { this.attrs.set(n, String(v)); }
  removeAttribute(n) { this.attrs.delete(n); }

  append(...nodes) { this.insertAt(this.childNodes.length, nodes); }
  prepend(...nodes) { this.insertAt(0, nodes); }
  // Puts nodes (or texts) among the children from index `at` on, taking each from where it was.
  insertAt(at, nodes) {
    const added = nodes.map((n) => (typeof n === 'object' && n !== null ? n : new Text(n)));
    for (const node of added) {
      if (node.parent) node.parent.childNodes.splice(node.parent.childNodes.indexOf(node), 1);
      node.parent = this;
    }
    this.childNodes.splice(Math.min(at, this.childNodes.length), 0, ...added);
  }
  appendChild(node) { this.append(node); return node; }
  replaceChildren(...nodes) {
    for (const n of this.childNodes) n.parent = null;
    this.childNodes = [];
    this.append(...nodes);
  }
  replaceWith(...nodes) {
    const parent = this.parent;
    if (!parent) return;
    const added = nodes.map((n) => (typeof n === 'object' && n !== null ? n : new Text(n)));
    for (const n of added) if (n.parent) n.parent.childNodes.splice(n.parent.childNodes.indexOf(n), 1);
    parent.childNodes.splice(parent.childNodes.indexOf(this), 1, ...added);
    for (const n of added) n.parent = parent;
    this.parent = null;
  }
  remove() {
    if (this.parent) this.parent.childNodes.splice(this.parent.childNodes.indexOf(this), 1);
    this.parent = null;
  }
  contains(node) {
    for (let n = node; n; n = n.parent) if (n === this) return true;
    return false;
  }
  // The elements below this one, in document order.
  descendants() { return this.children.flatMap((c) => [c, ...c.descendants()]); }
  querySelectorAll(selector) { return this.descendants().filter(selectorTest(selector)); }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
  matches(selector) { return selectorTest(selector)(this); }

  eventPath() {
    const path = [];
    for (let n = this.parent; n; n = n.parent) path.push(n);
    // An element in the page bubbles on to the document and its window; one not (yet) in it stops here.
    if (path.length && path[path.length - 1] === this.ownerDocument.documentElement) {
      path.push(this.ownerDocument, ...this.ownerDocument.eventPath());
    }
    return path;
  }

  click() { if (!this.disabled) this.fire('click'); }
  focus(options) {
    this.focusCalls += 1;
    this.focusOptions = options === undefined ? undefined : JSON.parse(JSON.stringify(options));
    this.ownerDocument.activeElement = this;
  }
  blur() { if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = null; }
  getBoundingClientRect() { return { ...this.rect, x: this.rect.left, y: this.rect.top, right: this.rect.left + this.rect.width, bottom: this.rect.top + this.rect.height }; }
  setSelectionRange(start, end) { this.selection = [start, end]; }
}

// A <select>: its value is its selected option's.
class SelectElement extends Element {
  get options() { return this.children.filter((c) => c.tagName === 'OPTION'); }
  get value() { const o = this.options.find((c) => c.selected); return o ? o.value : ''; }
  set value(v) { if (this.options) for (const c of this.options) c.selected = c.value === v; }
}

function styleDeclaration() {
  const style = {};
  Object.defineProperties(style, {
    setProperty: { value(name, v) { this[name] = String(v); } },
    getPropertyValue: { value(name) { return this[name] === undefined ? '' : this[name]; } },
    removeProperty: { value(name) { delete this[name]; } },
  });
  return style;
}

// ---- The document ---------------------------------------------------------------------------------------

class Document extends EventTarget {
  constructor(elements) {
    super();
    this.nodeType = 9;
    this.elements = { select: SelectElement, ...elements };
    this.readyState = 'loading';
    this.visibilityState = 'visible';
    this.activeElement = null;
    this.focused = true;
    // The window the document's events bubble on to (the test's context adds its listeners here).
    this.defaultView = null;
    this.documentElement = null;
  }
  get body() { return this.documentElement && this.documentElement.children.find((c) => c.tagName === 'BODY'); }
  get head() { return this.documentElement && this.documentElement.children.find((c) => c.tagName === 'HEAD'); }
  get title() { const t = this.head && this.head.querySelector('title'); return t ? t.textContent : ''; }
  set title(v) { const t = this.head && this.head.querySelector('title'); if (t) t.textContent = v; }
  eventPath() { return this.defaultView ? [this.defaultView] : []; }
  hasFocus() { return this.focused; }
  createElement(tag, attrs = {}) {
    const Kind = this.elements[String(tag).toLowerCase()] || Element;
    return new Kind(this, String(tag), attrs);
  }
  getElementById(id) { return (this.documentElement && this.documentElement.descendants().find((e) => e.id === id)) || null; }
  querySelectorAll(selector) { return this.documentElement ? [this.documentElement, ...this.documentElement.descendants()].filter(selectorTest(selector)) : []; }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
  // The parser is done: the page's DOMContentLoaded listeners run.
  load() {
    this.readyState = 'interactive';
    this.fire('DOMContentLoaded');
  }
}

// Reads markup into the document's tree. Whitespace between elements is dropped; a closing tag that
// closes nothing open, or an element left open, is a fault of the markup and fails the test.
function parse(doc, html, file) {
  const root = doc.createElement('#root');
  const open = [root];
  const token = /<!--[\s\S]*?-->|<!doctype[^>]*>|<\/([a-z][\w-]*)\s*>|<([a-z][\w-]*)((?:\s+[^\s=>/]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/gi;
  for (const m of html.matchAll(token)) {
    const [, close, tag, attrText, selfClosing, text] = m;
    const top = open[open.length - 1];
    if (text !== undefined) {
      if (text.trim() !== '') top.append(decode(text));
    } else if (close) {
      if (top.tagName !== close.toUpperCase()) throw new Error(`${file}: </${close}> closes <${top.tagName.toLowerCase()}>`);
      open.pop();
    } else if (tag) {
      const attrs = {};
      for (const a of attrText.matchAll(/([^\s=>/]+)(?:="([^"]*)")?/g)) attrs[a[1].toLowerCase()] = a[2] === undefined ? '' : decode(a[2]);
      const el = doc.createElement(tag, attrs);
      top.append(el);
      if (!VOID.has(tag.toLowerCase()) && !selfClosing) open.push(el);
    }
  }
  if (open.length !== 1) throw new Error(`${file}: <${open[open.length - 1].tagName.toLowerCase()}> is never closed`);
  const html_ = root.children.find((c) => c.tagName === 'HTML');
  if (!html_) throw new Error(`${file}: no <html> element`);
  html_.remove();
  doc.documentElement = html_;
}

// `file`: a page of the web folder ('index.html', 'session.html'). `elements`: an Element subclass per tag
// name, for the elements of that tag in the markup and those the scripts make.
function pageDocument(file, { elements = {} } = {}) {
  const doc = new Document(elements);
  parse(doc, fs.readFileSync(path.join(WEB, file), 'utf8'), file);
  return doc;
}

// The window's side of the events: listeners of the test's context, reached after the document.
class WindowTarget extends EventTarget {}

module.exports = { pageDocument, Element, Text, WindowTarget };
