// The drawing of the editor: the tab strip, the showing tab (a text area laid
// over a highlighted copy of its text, with a line-number gutter; a diff tab
// coloured by line), a large text a part at a time, the status fields and the
// welcome page.
import { $, el, escapeHtml, showText, visibleText, afterNextPaint } from './core.js';
import { MAX_HIGHLIGHT, MAX_HIGHLIGHT_LINE, langOf, icon, ending, tokenize, retokenize, commonEnds, pieceAt, pieceIn, startOf, replaced } from './editor_highlight.js';
import { tabs, showing, current, isDirty, isGone, select, close } from './editor_tabs.js';

// ---- drawing ----

// The live view of the showing file tab, while one is drawn.
let view = null;

// The caret's offset in the showing tab's whole text.
const caretOf = (v) => v.lo + v.ta.selectionStart;

// Keeps the caret and scroll of the showing tab in its record.
export function remember() {
  if (!view || view.tab !== current()) return;
  view.tab.top = view.ta.scrollTop;
  view.tab.sel = caretOf(view);
}

export function renderStrip() {
  const strip = $('#tabs');
  if (!strip) return;
  strip.replaceChildren(...tabs.map((tab, i) => tabElement(tab, i)));
}

function tabElement(tab, i) {
  const dirty = isDirty(tab);
  const gone = isGone(tab);
  const node = el('div', `tab${i === showing ? ' on' : ''}${dirty ? ' dirty' : ''}${gone ? ' gone' : ''}`);
  // A name that hides or turns characters shows them marked, here and in
  // the tooltip: the tab must not read as another file.
  node.title = visibleText(gone ? `${tab.path} (deleted)` : tab.path);
  const mark = el('span', 'x', dirty ? '\u25CF' : '\u2715');
  node.append(el('span', 'ft', tab.kind === 'diff' ? '\u00B1' : icon(tab.path)), showText(el('span', 'nm'), tab.name));
  if (gone) node.append(el('span', 'gone-note', 'deleted'));
  node.append(mark);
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
  const keep = view && view.tab === current() ? { top: view.ta.scrollTop, sel: caretOf(view) } : null;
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

const gutterText = (n) => `1${numbers(2, n)}`;

function diffMarkup(text) {
  return text.split('\n').map((line) => {
    const cls = line.startsWith('+') ? 'd-add' : line.startsWith('-') ? 'd-del' : line.startsWith('@@') ? 'd-hunk' : '';
    return cls ? `<span class="${cls}">${escapeHtml(line)}</span>` : escapeHtml(line);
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
  const layer = el('div', 'code-layer');
  // The highlighted text lives in a shadow tree of its own: with its many
  // nodes in the document beside a focused text area, the engine spent
  // hundreds of milliseconds per keystroke on them (seen in WebKitGTK 2.50).
  const code = el('div');
  layer.attachShadow({ mode: 'open' }).append(tokenStyles(), code);
  const ta = el('textarea');
  ta.spellcheck = false;
  ta.setAttribute('autocomplete', 'off');
  ta.setAttribute('autocapitalize', 'off');
  const text = tab.text;
  const starts = lineStarts(text);
  const sel = Math.min(at.sel, text.length);
  const { lo, hi } = partOf(text, starts, sel);
  const parted = hi - lo < text.length;
  ta.value = parted ? text.slice(lo, hi) : text;
  scroll.append(layer, ta);
  if (parted) {
    scroll.append(partBar(tab, lo, hi));
    scroll.classList.add('parted');
    gutter.classList.add('parted');
  }
  host.append(gutter, scroll);
  view = {
    tab, ta, scroll, layer, code, gutter, lang: langOf(tab.path), count: 0, first: 0, h: null, starts, rows: [], plain: null,
    // The text before and after the part the text area holds.
    lo, before: parted ? text.slice(0, lo) : '', after: parted ? text.slice(hi) : '',
  };
  paint(view);

  ta.addEventListener('input', () => edited(view));
  ta.addEventListener('scroll', () => follow(view));
  ta.addEventListener('click', () => status(tab));
  ta.addEventListener('keyup', placeSoon);
  ta.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
    e.preventDefault();
    // Through the engine's own editing, so the undo history holds it like
    // any typed key (its input event brings the view up to date).
    if (document.execCommand?.('insertText', false, '  ')) return;
    ta.setRangeText('  ', ta.selectionStart, ta.selectionEnd, 'end');
    edited(view);
  });

  ta.setSelectionRange(sel - lo, sel - lo);
  // The remembered offset holds even when the caret lies out of view: a
  // plain focus would scroll to the caret (as it should in a part just
  // moved to, whose offset is null).
  if (at.top === null) ta.focus();
  else {
    ta.focus({ preventScroll: true });
    ta.scrollTop = at.top;
  }
  follow(view);
}

// An edit in the showing file tab. Nothing here reads the page's layout: the
// layer and gutter follow a scroll the edit caused by the scroll event, and
// the caret field is brought up to date after the next frame. A read after
// the layer changed made the engine lay out the text area and the layer
// within the keystroke.
function edited(v) {
  const was = isDirty(v.tab);
  v.tab.text = v.before || v.after ? v.before + v.ta.value + v.after : v.ta.value;
  paint(v);
  if (isDirty(v.tab) !== was) renderStrip();
  placeSoon();
}

// The caret field once the next frame is drawn: the caret's offset is found
// by walking the text area's laid-out text, and read in a key's handler it
// first waits for a layout of all that the key changed.
let placing = false;
function placeSoon() {
  if (placing) return;
  placing = true;
  afterNextPaint().then(() => {
    placing = false;
    status(current());
  });
}

// Redraws the highlighted layer and, when the line count changed, the gutter.
function paint(v) {
  if (v.plain !== null || !highlights(v)) paintPlain(v);
  else paintLayer(v);
  const first = lineOf(v.starts, v.lo);
  paintGutter(v, first, lineOf(v.starts, v.tab.text.length - v.after.length) - first + 1);
}

// A text that is not highlighted is shown and edited a part at a time,
// around the caret: the text area holds at most PART characters of it, and
// at most PART_LONG_LINES when it has a line too long to highlight (a key
// in a part of one long line cost twice as much at 20,000). The
// engine lays out a text area's whole text when it is shown and again on
// every key: for the largest file the editor opens (4,000,000 bytes) that
// took tens of seconds, and longer still when the text is one line; these
// sizes keep a key within a frame or two on two loaded cores.
const PART = 50000;
const PART_LONG_LINES = 10000;

// The part [lo, hi) of a text that the text area holds: the whole text when
// it is short enough, else a part around the offset `at`, cut at line feeds
// where one lies within it.
export function partOf(text, starts, at) {
  const longLines = longestLine(starts, text.length) > MAX_HIGHLIGHT_LINE;
  if (text.length <= MAX_HIGHLIGHT && !longLines) return { lo: 0, hi: text.length };
  const size = longLines ? PART_LONG_LINES : PART;
  if (text.length <= size) return { lo: 0, hi: text.length };
  let lo = Math.max(0, Math.min(at - (size >> 1), text.length - size));
  let hi = lo + size;
  const next = starts[lineOf(starts, lo) + 1];
  if (lo > 0 && next !== undefined && next <= at && next < hi) lo = next;
  const last = starts[lineOf(starts, hi)];
  if (hi < text.length && last > Math.max(at, lo)) hi = last;
  return { lo, hi };
}

// Says which part of the text the text area holds, with the way to the
// parts before and after it.
function partBar(tab, lo, hi) {
  const bar = el('div', 'part-bar');
  const count = (n) => n.toLocaleString('en-US');
  const label = el('span', null, `Characters ${count(lo + 1)}\u2013${count(hi)} of ${count(tab.text.length)}: a text this large is edited a part at a time`);
  label.title = label.textContent;
  bar.append(label);
  const go = (label, enabled, sel) => {
    const button = el('button', null, label);
    button.disabled = !enabled;
    button.addEventListener('click', () => {
      if (!view || view.tab !== tab) return;
      const { before, after } = view;
      tab.sel = sel(tab.text.length - after.length, before.length);
      tab.top = null;
      view = null;
      render();
    });
    return button;
  };
  // The caret goes to the character next to this part, shown in its new one.
  bar.append(
    go('\u25C0 Earlier', lo > 0, (end, start) => Math.max(0, start - 1)),
    go('Later \u25B6', hi < tab.text.length, (end) => end),
  );
  return bar;
}

// The length of line i, without its line feed.
const lineLength = (starts, i, length) => (i + 1 < starts.length ? starts[i + 1] - 1 : length) - starts[i];

const longestLine = (starts, length) => {
  let most = 0;
  for (let i = 0; i < starts.length; i++) most = Math.max(most, lineLength(starts, i, length));
  return most;
};

// Whether the showing text is drawn highlighted: asked when a tab is drawn
// and after each edit of a highlighted one, which keeps its line starts.
function highlights(v) {
  const text = v.tab.text;
  if (text.length > MAX_HIGHLIGHT) return false;
  if (v.h) return true;
  v.starts = lineStarts(text);
  return longestLine(v.starts, text.length) <= MAX_HIGHLIGHT_LINE;
}

// A text that is not highlighted shows in the text area itself, with no
// layer under it: a key then costs what it costs the text area alone, where
// the layer's copy of a long text was laid out again on every key. The line
// starts follow each edit around the change only.
function paintPlain(v) {
  const text = v.tab.text;
  if (v.plain === null) {
    v.starts = lineStarts(text);
    v.h = null;
    v.rows = [];
    v.code.replaceChildren();
    v.scroll.classList.add('plain');
  } else if (v.plain !== text) {
    const { a, s } = commonEnds(v.plain, text);
    restarted(v.starts, text, a, v.plain.length - s, text.length - s);
  }
  v.plain = text;
}

const pieceNode = (cls, text) => (cls ? el('span', cls, text) : document.createTextNode(text));

// The layer holds one row per line (the rows grouped in blocks, see
// BLOCK_LINES), each with its pieces' parts on that line (a piece that spans
// lines is cut at the line feeds, keeping its class), so every character has
// the class highlight() gives it. An edit redraws only the lines of the
// pieces that changed: a line is laid out on its own, where one block of the
// whole text was laid out again as a whole after each keystroke (over 100 ms
// for 3000 lines in WebKitGTK 2.50).
function paintLayer(v) {
  const text = v.tab.text;
  if (v.h && v.h.text === text) return;
  if (!v.h) {
    drawLayer(v);
    return;
  }
  const oldLength = v.h.text.length;
  const { at, newEnd, from: changed, oldTo: changedOld, newTo: changedNew } = retokenize(v.h, text);
  const from = startOf(v.h, at);
  // The pieces after the change are the old ones, moved by the change in length.
  const newTo = startOf(v.h, newEnd);
  const oldTo = newTo - (text.length - oldLength);
  // The line starts up to the change stay, so `first` is the same line before and after.
  const first = lineOf(v.starts, from);
  // The lines after the one that holds the first unchanged piece are the old
  // ones; that line too when the piece starts it in both texts (at the end
  // of the text, a line feed typed or cut changes the empty last line).
  const oldLine = lineOf(v.starts, oldTo);
  const oldStarts = v.starts[oldLine] === oldTo;
  restarted(v.starts, text, changed, changedOld, changedNew);
  const newLine = lineOf(v.starts, newTo);
  const kept = oldStarts && v.starts[newLine] === newTo ? 1 : 0;
  const oldLast = oldLine - kept;
  const newLast = newLine - kept;
  for (let i = first; i <= newLast; i++) {
    if (lineLength(v.starts, i, text.length) > MAX_HIGHLIGHT_LINE) return paintPlain(v);
  }
  const made = [];
  for (let i = first; i <= newLast; i++) made.push(lineNode(v, i));
  const left = new Set();
  for (let i = first; i <= oldLast; i++) {
    left.add(v.rows[i].parentNode);
    v.rows[i].remove();
  }
  placeRows(v.code, made, v.rows[oldLast + 1] ?? null);
  for (const block of left) if (!block.firstChild) block.remove();
  v.rows = replaced(v.rows, first, oldLast + 1, made);
}

// Lines sit in blocks of about this many: an edit lays out its own block and
// the short list of blocks, where with every line a child of one block the
// engine walked all of a file's lines after each keystroke.
const BLOCK_LINES = 100;

function blocksOf(rows) {
  const blocks = [];
  for (let i = 0; i < rows.length; i += BLOCK_LINES) {
    const block = el('div');
    block.appendChild(fragment(rows.slice(i, i + BLOCK_LINES)));
    blocks.push(block);
  }
  return blocks;
}

// Puts new lines before the line `next` in its block (at the end when
// null); a block grown past twice its size is cut into blocks again.
function placeRows(code, rows, next) {
  const block = next?.parentNode ?? code.lastChild ?? code.appendChild(el('div'));
  block.insertBefore(fragment(rows), next);
  if (block.childNodes.length > 2 * BLOCK_LINES) block.replaceWith(...blocksOf([...block.childNodes]));
}

function drawLayer(v) {
  const text = v.tab.text;
  v.starts = lineStarts(text);
  v.h = tokenize(text, v.lang);
  v.rows = v.starts.map((_, i) => lineNode(v, i));
  v.code.replaceChildren(fragment(blocksOf(v.rows)));
}

export function lineStarts(text) {
  const starts = [0];
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  return starts;
}

// Brings a text's line starts up to date, in place, after an edit turned old
// [from, oldTo) into new [from, newTo): those up to the edit stay,
// the edit's own are found again, and the later ones move by the change in
// length, so a keystroke neither walks the whole text nor copies the list.
export function restarted(starts, text, from, oldTo, newTo) {
  const keep = pieceAt(starts, from) + 1;
  const after = pieceAt(starts, oldTo) + 1;
  const fresh = [];
  for (let i = text.indexOf('\n', from); i >= 0 && i < newTo; i = text.indexOf('\n', i + 1)) fresh.push(i + 1);
  const delta = newTo - oldTo;
  if (delta) for (let j = after; j < starts.length; j++) starts[j] += delta;
  return replaced(starts, keep, after, fresh);
}

const lineOf = (starts, x) => Math.max(0, pieceAt(starts, x));

// One line as a block: the parts of the pieces on it, its line feed with
// them (a comment that goes on keeps it in its span); the last line, which
// has none, gets one, which also gives an empty line its height.
function lineNode(v, i) {
  const { h, starts } = v;
  const begin = starts[i];
  const end = i + 1 < starts.length ? starts[i + 1] : h.text.length;
  const line = el('div');
  for (let k = Math.max(0, pieceIn(h, begin)); k < h.pos.length && startOf(h, k) < end; k++) {
    const a = Math.max(begin, startOf(h, k));
    const b = Math.min(end, startOf(h, k + 1));
    if (b > a) line.appendChild(pieceNode(h.cls[k], h.text.slice(a, b)));
  }
  if (i + 1 === starts.length) line.appendChild(document.createTextNode('\n'));
  return line;
}

// The page's own token colours, copied into each layer's shadow tree (the
// style sheet stays their one source).
let tokenCss = '';
function tokenStyles() {
  if (!tokenCss) {
    for (const sheet of document.styleSheets) {
      let rules = [];
      try { rules = sheet.cssRules; } catch { /* a sheet that cannot be read adds nothing */ }
      for (const rule of rules) if (/\.t-[a-z]/.test(rule.selectorText ?? '')) tokenCss += `${rule.cssText}\n`;
    }
  }
  return el('style', null, tokenCss);
}

function fragment(nodes) {
  const frag = document.createDocumentFragment();
  for (const node of nodes) frag.appendChild(node);
  return frag;
}

// The length of the gutter's text for n lines: "1\n2\n…\nn".
function gutterLength(n) {
  let len = n - 1;
  for (let digits = 1, low = 1; low <= n; digits++, low *= 10) len += (Math.min(n, low * 10 - 1) - low + 1) * digits;
  return len;
}

const numbers = (from, to) => {
  let out = '';
  for (let i = from; i <= to; i++) out += `\n${i}`;
  return out;
};

// Lines are added to or cut from the end of the gutter's text, never rebuilt.
// A part of a text is numbered from its first line, written whole.
function paintGutter(v, first, n) {
  if (n === v.count && first === v.first) return;
  const node = v.gutter.firstChild;
  if (!node || !v.count || first || v.first) v.gutter.textContent = `${first + 1}${numbers(first + 2, first + n)}`;
  else if (n > v.count) node.appendData(numbers(v.count + 1, n));
  else node.deleteData(gutterLength(n), node.length - gutterLength(n));
  v.count = n;
  v.first = first;
}

// Both offsets are read before any is written, so no read waits for a
// layout that a write asked for.
function follow(v) {
  const { scrollTop, scrollLeft } = v.ta;
  v.layer.scrollTop = scrollTop;
  v.layer.scrollLeft = scrollLeft;
  v.gutter.scrollTop = scrollTop;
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

function placeIn(starts, offset) {
  const line = lineOf(starts, offset);
  return { line: line + 1, col: offset - starts[line] + 1 };
}

export function langLabel(tab) {
  if (tab.kind === 'diff') return 'diff';
  const end = ending(tab.path);
  if (end === null) return tab.path;
  return end === '' ? 'text' : end;
}

// A field is written only when its text changes: every write marks the
// status bar for layout again, on each key.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function status(tab) {
  setText($('#st-lang'), tab ? langLabel(tab) : '');
  const pos = $('#st-pos');
  if (!pos) return;
  if (!tab || tab.kind !== 'file') {
    setText(pos, '');
    return;
  }
  const live = view && view.tab === tab;
  const offset = live ? caretOf(view) : tab.sel;
  // The showing tab's line starts are at hand: no walk over the text per key.
  const { line, col } = live ? placeIn(view.starts, offset) : caretPlace(tab.text, offset);
  setText(pos, `Ln ${line}, Col ${col}`);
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
