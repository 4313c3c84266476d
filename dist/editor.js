// The tabbed editor in the middle of the window: a text area laid over a
// highlighted copy of its text, a line-number gutter, the tab strip, saving
// through fs_write and read-only diff tabs coloured by line.
import { $, el, invoke, state, on, emit, notify, notifyDone, confirmed, baseName, errorText } from './core.js';

// ---- languages, keywords, glyphs ----

const table = (rows) => {
  const map = new Map();
  for (const [value, keys] of rows) for (const key of keys.split(' ')) map.set(key, value);
  return map;
};

// Highlighter language by the lower-cased ending of a path.
export const EXT = table([
  ['js', 'js mjs cjs jsx ts tsx json'],
  ['rs', 'rs go java c h cpp hpp cs swift'],
  ['py', 'py rb sh bash yml yaml toml ps1'],
  ['ml', 'html xml svg vue'],
  ['css', 'css scss'],
  ['md', 'md'],
]);

const words = (list) => new Set(list.split(' '));
export const KW = {
  js: words('const let var function return if else for while do break continue new class extends super this async await import export from default try catch finally throw typeof instanceof of in delete void yield static get set null true false undefined'),
  rs: words('fn let mut const static struct enum impl trait pub use mod match if else for while loop return break continue as dyn ref move where type unsafe async await self Self crate super true false in extern class public private void int float double bool string var func package interface defer go chan'),
  py: words('def class return if elif else for while import from as pass break continue with try except finally raise lambda yield global nonlocal in is not and or None True False async await self print echo function local export fi then do done esac case'),
  ml: new Set(),
  css: new Set(),
  md: new Set(),
};

export const ICONS = new Map(Object.entries({
  js: 'JS', ts: 'TS', rs: 'RS', py: 'PY', json: '{}', md: 'MD', html: '<>', css: '#',
  toml: 'TO', yml: 'YM', yaml: 'YM', sh: '$', lock: '\u{1F512}',
}));

// The text after the last "." of a path, or null when it has none.
const ending = (path) => {
  const dot = String(path).lastIndexOf('.');
  return dot < 0 ? null : String(path).slice(dot + 1);
};

export const langOf = (path) => EXT.get(ending(path)?.toLowerCase()) ?? 'js';
export const icon = (path) => ICONS.get(ending(path)?.toLowerCase()) ?? '\u25CB';

// ---- highlighter ----

// comment | string | number | word | punctuation, tried in that order.
export const TOKEN = /(\/\*[\s\S]*?\*\/|\/\/[^\n]*|#[^\n]*|<!--[\s\S]*?-->)|("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`(?:\\.|[^`\\])*`)|(\b\d[\w.]*\b)|([A-Za-z_$][\w$]*)|([{}()[\];,.:=+\-*/%<>!&|?~^]+)/g;
export const TYPE = /^[A-Z][A-Za-z0-9_]*$/;
export const MAX_HIGHLIGHT = 300000;

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
const SPECIAL = /[&<>]/;
export const escape = (text) => (SPECIAL.test(text) ? text.replace(/[&<>]/g, (c) => ESCAPES[c]) : text);

// The class of one match, or '' for text left plain.
function classOf(m, text, end, lang) {
  if (m[1] !== undefined) return m[1][0] === '#' && lang !== 'py' ? '' : 't-com';
  if (m[2] !== undefined) return 't-str';
  if (m[3] !== undefined) return 't-num';
  if (m[4] !== undefined) {
    if (KW[lang]?.has(m[4])) return 't-key';
    if (text.charCodeAt(end) === 40 /* ( */) return 't-fn';
    return TYPE.test(m[4]) ? 't-typ' : '';
  }
  return 't-pun';
}

// The text as runs: classes[i] ('' for plain) over texts[i]. Neighbouring plain
// runs are joined, so each run is exactly one node of the parsed markup.
export function runs(text, lang) {
  const classes = [];
  const texts = [];
  const add = (cls, part) => {
    const last = classes.length - 1;
    if (cls === '' && last >= 0 && classes[last] === '') texts[last] += part;
    else { classes.push(cls); texts.push(part); }
  };
  // A fresh expression per call: a shared global one would carry its
  // lastIndex from an earlier call (or one cut short) into this one.
  const re = new RegExp(TOKEN.source, 'g');
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const end = re.lastIndex;
    if (m.index > at) add('', text.slice(at, m.index));
    add(classOf(m, text, end, lang), m[0]);
    at = end;
  }
  if (at < text.length) add('', text.slice(at));
  return { classes, texts };
}

const markupOf = (cls, part) => (cls ? `<span class="${cls}">${escape(part)}</span>` : escape(part));

export function highlight(text, lang) {
  if (text.length > MAX_HIGHLIGHT) return escape(text);
  const { classes, texts } = runs(text, lang);
  let out = '';
  for (let i = 0; i < classes.length; i++) out += markupOf(classes[i], texts[i]);
  return out;
}

// ---- tabs ----

export const tabs = [];
let showing = -1;
// Reads in flight by path, so a second open of the same path waits for the
// first instead of adding a second tab.
const reading = new Map();

export const current = () => tabs[showing] ?? null;
export const isDirty = (t) => t.kind === 'file' && t.text !== t.saved;
const indexOf = (path) => tabs.findIndex((t) => t.path === path);
const makeTab = (path, text, kind) => ({ path, name: baseName(path), text, saved: text, kind, top: 0, sel: 0 });

function showError(key, text) {
  notify(key, text);
  notifyDone(key, text, true);
}

export async function open(path) {
  const i = indexOf(path);
  if (i >= 0) return select(i);
  if (reading.has(path)) {
    await reading.get(path);
    const j = indexOf(path);
    if (j >= 0 && j !== showing) select(j);
    return;
  }
  const read = readInto(path).finally(() => reading.delete(path));
  reading.set(path, read);
  return read;
}

async function readInto(path) {
  const project = state.project;
  let text;
  try {
    text = await invoke('fs_read', { project, path });
  } catch (e) {
    showError('open', errorText(e));
    return;
  }
  // A workspace change while reading drops the file: it belongs to the old one.
  if (state.project !== project) return;
  const i = indexOf(path);
  if (i >= 0) return select(i);
  tabs.push(makeTab(path, text, 'file'));
  select(tabs.length - 1);
}

export function openVirtual(path, text, kind) {
  remember();
  const i = indexOf(path);
  if (i >= 0) {
    tabs.splice(i, 1);
    if (showing > i) showing--;
  }
  tabs.push(makeTab(path, text, kind));
  showing = tabs.length - 1;
  render();
}

export function select(i) {
  if (!tabs[i]) return;
  remember();
  showing = i;
  render();
}

export async function close(i) {
  const tab = tabs[i];
  if (!tab) return;
  if (isDirty(tab)) {
    const ok = await confirmed(`Discard unsaved changes to ${tab.name}?`, tab.path, 'Discard');
    if (!ok) return;
  }
  // The question may have let other tabs open or close meanwhile.
  const at = tabs.indexOf(tab);
  if (at < 0) return;
  tabs.splice(at, 1);
  if (showing >= tabs.length) showing = tabs.length - 1;
  else if (showing > at) showing--;
  render();
}

export function closeAll() {
  tabs.length = 0;
  showing = -1;
  render();
}

// Writes the text as it is when the save starts; typing that lands while the
// write is on its way keeps the tab dirty.
export async function save() {
  const tab = current();
  if (!tab || !isDirty(tab)) return;
  const content = tab.text;
  try {
    await invoke('fs_write', { project: state.project, path: tab.path, content });
  } catch {
    return;
  }
  tab.saved = content;
  emit('saved', tab.path);
  renderStrip();
}

export async function reload(path) {
  if (indexOf(path) < 0) return;
  let text;
  try {
    text = await invoke('fs_read', { project: state.project, path });
  } catch {
    return;
  }
  let tab = tabs[indexOf(path)];
  if (!tab) return;
  if (isDirty(tab)) {
    const ok = await confirmed(`${tab.name} changed on disk`, 'Reload it and lose your unsaved edits?', 'Reload');
    if (!ok) return;
    tab = tabs[indexOf(path)];
    if (!tab) return;
  }
  tab.text = text;
  tab.saved = text;
  if (tab === current()) render();
  else renderStrip();
}

on('project-changed', closeAll);

// ---- drawing ----

// The live view of the showing file tab, while one is drawn.
let view = null;

// Keeps the caret and scroll of the showing tab in its record.
function remember() {
  if (!view || view.tab !== current()) return;
  view.tab.top = view.ta.scrollTop;
  view.tab.sel = view.ta.selectionStart;
}

function renderStrip() {
  const strip = $('#tabs');
  if (!strip) return;
  strip.replaceChildren(...tabs.map((tab, i) => tabElement(tab, i)));
}

function tabElement(tab, i) {
  const dirty = isDirty(tab);
  const node = el('div', `tab${i === showing ? ' on' : ''}${dirty ? ' dirty' : ''}`);
  node.title = tab.path;
  const mark = el('span', 'x', dirty ? '\u25CF' : '\u2715');
  node.append(el('span', 'ft', tab.kind === 'diff' ? '\u00B1' : icon(tab.path)), el('span', 'nm', tab.name), mark);
  if (dirty) {
    node.addEventListener('mouseenter', () => { mark.textContent = '\u2715'; });
    node.addEventListener('mouseleave', () => { mark.textContent = '\u25CF'; });
  }
  mark.addEventListener('click', (e) => {
    e.stopPropagation();
    close(tabs.indexOf(tab));
  });
  node.addEventListener('click', () => select(tabs.indexOf(tab)));
  return node;
}

export function render() {
  const host = $('#editor-host');
  // A redraw that shows the same tab keeps where the user was in it.
  const keep = view && view.tab === current() ? { top: view.ta.scrollTop, sel: view.ta.selectionStart } : null;
  view = null;
  renderStrip();
  if (!host) return;
  host.replaceChildren();
  const tab = current();
  if (!tab) {
    host.append(welcome());
    status(null);
    return;
  }
  if (tab.kind === 'diff') drawDiff(host, tab);
  else drawFile(host, tab, keep ?? tab);
  status(tab);
}

const lineCount = (text) => {
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return n;
};

function gutterText(n) {
  let out = '1';
  for (let i = 2; i <= n; i++) out += `\n${i}`;
  return out;
}

function diffMarkup(text) {
  return text.split('\n').map((line) => {
    const cls = line.startsWith('+') ? 'd-add' : line.startsWith('-') ? 'd-del' : line.startsWith('@@') ? 'd-hunk' : '';
    return cls ? `<span class="${cls}">${escape(line)}</span>` : escape(line);
  }).join('\n');
}

function drawDiff(host, tab) {
  const gutter = el('div', 'gutter', gutterText(lineCount(tab.text)));
  const scroll = el('div', 'code-scroll');
  const layer = el('pre', 'code-layer diff');
  layer.innerHTML = diffMarkup(tab.text);
  layer.addEventListener('scroll', () => { gutter.scrollTop = layer.scrollTop; });
  scroll.append(layer);
  host.append(gutter, scroll);
}

function drawFile(host, tab, at) {
  const gutter = el('div', 'gutter');
  const scroll = el('div', 'code-scroll');
  const layer = el('pre', 'code-layer');
  const ta = el('textarea');
  ta.spellcheck = false;
  ta.setAttribute('autocomplete', 'off');
  ta.setAttribute('autocapitalize', 'off');
  ta.value = tab.text;
  scroll.append(layer, ta);
  host.append(gutter, scroll);
  view = { tab, ta, layer, gutter, lang: langOf(tab.path), lines: 0, painted: null };
  paint(view);

  ta.addEventListener('input', () => edited(view));
  ta.addEventListener('scroll', () => follow(view));
  ta.addEventListener('click', () => status(tab));
  ta.addEventListener('keyup', () => status(tab));
  ta.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
    e.preventDefault();
    ta.setRangeText('  ', ta.selectionStart, ta.selectionEnd, 'end');
    edited(view);
  });

  ta.scrollTop = at.top;
  ta.setSelectionRange(at.sel, at.sel);
  ta.focus();
  follow(view);
}

function edited(v) {
  const was = isDirty(v.tab);
  v.tab.text = v.ta.value;
  paint(v);
  follow(v);
  if (isDirty(v.tab) !== was) renderStrip();
  status(v.tab);
}

// Redraws the highlighted layer and, when the line count changed, the gutter.
function paint(v) {
  paintLayer(v, v.tab.text);
  const n = lineCount(v.tab.text);
  if (n !== v.lines) {
    v.lines = n;
    v.gutter.textContent = gutterText(n);
  }
}

function paintLayer(v, text) {
  v.layer.innerHTML = highlight(text, v.lang);
}

function follow(v) {
  v.layer.scrollTop = v.ta.scrollTop;
  v.layer.scrollLeft = v.ta.scrollLeft;
  v.gutter.scrollTop = v.ta.scrollTop;
}

// ---- status fields ----

export function caretPlace(text, offset) {
  let line = 1;
  let start = 0;
  for (let i = text.indexOf('\n'); i >= 0 && i < offset; i = text.indexOf('\n', i + 1)) {
    line++;
    start = i + 1;
  }
  return { line, col: offset - start + 1 };
}

export function langLabel(tab) {
  if (tab.kind === 'diff') return 'diff';
  const end = ending(tab.path);
  if (end === null) return tab.path;
  return end === '' ? 'text' : end;
}

function status(tab) {
  const lang = $('#st-lang');
  const pos = $('#st-pos');
  if (lang) lang.textContent = tab ? langLabel(tab) : '';
  if (!pos) return;
  if (!tab || tab.kind !== 'file') {
    pos.textContent = '';
    return;
  }
  const offset = view && view.tab === tab ? view.ta.selectionStart : tab.sel;
  const { line, col } = caretPlace(tab.text, offset);
  pos.textContent = `Ln ${line}, Col ${col}`;
}

// ---- welcome page ----

const KEYS = [
  ['Ctrl K', 'Command palette'],
  ['Ctrl P', 'Go to file'],
  ['Ctrl `', 'Terminal'],
  ['Ctrl S', 'Save'],
  ['Ctrl I', 'Focus the agent'],
  ['@', 'Attach a file to the prompt'],
];

function welcome() {
  const page = el('div', 'welcome');
  const keys = el('div', 'keys');
  for (const [key, what] of KEYS) keys.append(el('span', 'kbd', key), el('span', '', what));
  page.append(el('div', 'mark'), el('h2', '', 'Kalvoren Agent'), el('p', '', 'One window for the whole loop: read, edit, run, ship.'), keys);
  return page;
}
