// The editor's highlighter: the language and glyph of a path by its ending,
// the token rules, a whole scan of a text into classed pieces and a rescan
// of only the pieces around an edit. Nothing here touches the page.
import { escapeHtml } from './core.js';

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
export const ending = (path) => {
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
// A line longer than this is not highlighted: the engine lays out a line as
// a whole, and one of hundreds of thousands of characters, cut into the
// pieces' nodes, took it seconds on every key.
export const MAX_HIGHLIGHT_LINE = 20000;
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

// A highlighted text as pieces: each piece is either one match of TOKEN or
// a gap between matches, starting at pos[i], with its class ('' is plain).
// `fails` lists the places where an opening mark (a quote, "/*" or "<!--")
// found no end: the attempt there read on to the end of the text, so an
// edit anywhere after it can change what it becomes.
const QUOTES = new Set([34, 39, 96]);

function scan(text, lang, from, stop) {
  const cls = [];
  const pos = [];
  const match = [];
  const fails = [];
  // A fresh expression per scan: a shared global one would carry its
  // lastIndex from an earlier call (or one cut short) into this one.
  const re = new RegExp(TOKEN.source, 'g');
  re.lastIndex = from;
  let at = from;
  let synced = -1;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const x = m.index;
    const end = re.lastIndex;
    if (x > at) {
      cls.push(''); pos.push(at); match.push(false);
      for (let k = at; k < x; k++) if (QUOTES.has(text.charCodeAt(k))) fails.push(k);
    }
    if (m[1] === undefined && (text.startsWith('/*', x) || text.startsWith('<!--', x))) fails.push(x);
    cls.push(classOf(m, text, end, lang)); pos.push(x); match.push(true);
    at = end;
    if (stop && stop(end)) {
      synced = end;
      break;
    }
  }
  if (synced < 0 && at < text.length) {
    cls.push(''); pos.push(at); match.push(false);
    for (let k = at; k < text.length; k++) if (QUOTES.has(text.charCodeAt(k))) fails.push(k);
  }
  return { cls, pos, match, fails, synced };
}

// The pieces' starts from `split` on are counted back from the end of the
// text (pos[i] + text.length is where piece i starts): an edit before them
// moves them all without a walk over them, where adding the change in length
// to the tens of thousands of starts after it took most of a keystroke.
export function tokenize(text, lang) {
  const { cls, pos, match, fails } = scan(text, lang, 0, null);
  return { text, lang, cls, pos, match, fails, split: pos.length };
}

// The index of the last item that starts at or before x (-1 when none); the
// items from `split` on hold their start counted back from `end`.
export function pieceAt(list, x, end = 0, split = list.length) {
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if ((mid < split ? list[mid] : list[mid] + end) <= x) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

export const pieceIn = (h, x) => pieceAt(h.pos, x, h.text.length, h.split);

// Where piece i of `h` starts; past the last piece, the end of the text.
export function startOf(h, i) {
  if (i >= h.pos.length) return h.text.length;
  return i < h.split ? h.pos[i] : h.pos[i] + h.text.length;
}

// Moves the split of `h` to piece k, turning the starts between to the other count.
function splitAt(h, k) {
  const n = h.text.length;
  for (let i = h.split; i < k; i++) h.pos[i] += n;
  for (let i = k; i < h.split; i++) h.pos[i] -= n;
  h.split = k;
}

// Brings the pieces of `h` to a new text by scanning again only around the
// change: from a piece whose scan cannot have looked at the changed part,
// until the new scan ends a match where the old one ended one in the
// unchanged tail; from there on both scans read the same text. The result is
// exactly what tokenize gives for the new text. Answers the pieces replaced
// (old [at, oldEnd) became new [at, newEnd)) and the text that changed (old
// [from, oldTo) became new [from, newTo)).
export function retokenize(h, text) {
  const old = h.text;
  const { a, s } = commonEnds(old, text);
  const delta = text.length - old.length;
  // A match reads one character past its end (a "(" after a word, a word
  // boundary), a number also the dots it gave back, hence the margins.
  let at = Math.max(0, pieceIn(h, Math.max(0, a - 2)));
  if (h.fails.length && h.fails[0] < a) at = Math.min(at, Math.max(0, pieceIn(h, h.fails[0])));
  if (at > 0 && h.cls[at - 1] === 't-num') at--;
  // A scan that starts with a gap must start where that gap does, or the
  // gap would be split in two pieces.
  if (at > 0 && !h.match[at - 1]) at--;
  const from = startOf(h, at);
  const tail = text.length - s;
  let oldEnd = h.pos.length;
  const stop = (end) => {
    if (end < tail) return false;
    const j = pieceIn(h, end - delta);
    if (j < 1 || startOf(h, j) !== end - delta || !h.match[j - 1]) return false;
    oldEnd = j;
    return true;
  };
  const fresh = scan(text, h.lang, from, stop);
  const resume = fresh.synced < 0 ? old.length : fresh.synced - delta;
  const newEnd = at + fresh.cls.length;
  // The new pieces' starts are the text's; those after them, counted from
  // its end, stay right as its length changes.
  splitAt(h, at);
  h.cls = replaced(h.cls, at, oldEnd, fresh.cls);
  h.match = replaced(h.match, at, oldEnd, fresh.match);
  h.pos = replaced(h.pos, at, oldEnd, fresh.pos);
  h.split = newEnd;
  const later = h.fails.filter((x) => x >= resume).map((x) => x + delta);
  h.fails = h.fails.filter((x) => x < from).concat(fresh.fails, later);
  h.text = text;
  return { at, oldEnd, newEnd, from: a, oldTo: old.length - s, newTo: text.length - s };
}

// Below this many characters two texts are compared character by character.
const SHORT_RUN = 64;

// How many characters two texts share at their start (a) and, after that,
// at their end (s). Long stretches are compared as whole slices, halving the
// stretch each time: a comparison of slices runs at the speed of a memory
// compare, where a loop over a long file's characters cost milliseconds on
// every keystroke.
export function commonEnds(old, text) {
  const n = Math.min(old.length, text.length);
  let a = 0;
  for (let hi = n; hi - a > SHORT_RUN;) {
    const mid = (a + hi) >> 1;
    if (old.slice(a, mid) === text.slice(a, mid)) a = mid;
    else hi = mid;
  }
  while (a < n && old.charCodeAt(a) === text.charCodeAt(a)) a++;
  let s = 0;
  for (let hi = n - a; hi - s > SHORT_RUN;) {
    const mid = (s + hi) >> 1;
    if (old.slice(old.length - mid, old.length - s) === text.slice(text.length - mid, text.length - s)) s = mid;
    else hi = mid;
  }
  while (s < n - a && old.charCodeAt(old.length - 1 - s) === text.charCodeAt(text.length - 1 - s)) s++;
  return { a, s };
}

// The list with [at, end) replaced by items: in place for the usual few
// items, by copying when there are too many to pass as arguments.
export function replaced(list, at, end, items) {
  if (items.length > 4096) return list.slice(0, at).concat(items, list.slice(end));
  list.splice(at, end - at, ...items);
  return list;
}

const pieceText = (h, i) => h.text.slice(startOf(h, i), startOf(h, i + 1));
const markupOf = (cls, part) => (cls ? `<span class="${cls}">${escapeHtml(part)}</span>` : escapeHtml(part));

export function highlight(text, lang) {
  if (text.length > MAX_HIGHLIGHT) return escapeHtml(text);
  const h = tokenize(text, lang);
  let out = '';
  for (let i = 0; i < h.cls.length; i++) out += markupOf(h.cls[i], pieceText(h, i));
  return out;
}
