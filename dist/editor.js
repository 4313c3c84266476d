// The tabbed editor in the middle of the window: a text area laid over a
// highlighted copy of its text, a line-number gutter, the tab strip, saving
// through fs_write and read-only diff tabs coloured by line.
import { $, el, invoke, state, EV, on, emit, notifyOnce, confirmed, baseName, errorText, escapeHtml, showText, visibleText } from './core.js';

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
// A line longer than this is not highlighted: the engine lays out a line as
// a whole, and one of hundreds of thousands of characters, cut into the
// pieces' nodes, took it seconds on every key.
export const MAX_HIGHLIGHT_LINE = 20000;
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
function pieceAt(list, x, end = 0, split = list.length) {
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if ((mid < split ? list[mid] : list[mid] + end) <= x) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

const pieceIn = (h, x) => pieceAt(h.pos, x, h.text.length, h.split);

// Where piece i of `h` starts; past the last piece, the end of the text.
function startOf(h, i) {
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
function replaced(list, at, end, items) {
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

// A file tab of what its file holds on disk.
function fileTab(path, raw) {
  const tab = makeTab(path, '', 'file');
  tab.text = tab.saved = adopt(tab, raw);
  return tab;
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
    notifyOnce('open', errorText(e), true);
    return;
  }
  // A workspace change while reading drops the file: it belongs to the old one.
  if (state.project !== project) return;
  const i = indexOf(path);
  if (i >= 0) return select(i);
  tabs.push(fileTab(path, text));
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

// Before the workspace changes: true when no tab holds unsaved edits, or
// the user agrees to drop them.
export async function mayDiscardAll() {
  const dirty = tabs.filter(isDirty);
  if (!dirty.length) return true;
  return Boolean(await confirmed('Discard unsaved changes?', dirty.map((t) => t.path).join(', '), 'Discard'));
}

// Writes the text as it is when the save starts, with the file's own line
// ends; typing that lands while the write is on its way keeps the tab dirty.
// A file that changed or went away since it was read is written over only
// when the user agrees; a failed write says why and keeps the tab dirty.
export async function save() {
  const tab = current();
  if (!tab || !isDirty(tab)) return;
  const content = tab.text;
  const raw = withLineEnds(content, tab.saved, onDisk.get(tab).ends);
  const may = await mayWrite(tab);
  if (!may || !tabs.includes(tab)) return;
  try {
    if (may.folderGone) await makeFolders(tab.path);
    await invoke('fs_write', { project: state.project, path: tab.path, content: raw });
  } catch (e) {
    notifyOnce('save', `Saving ${tab.name} failed: ${errorText(e)}`, true);
    return;
  }
  tab.saved = content;
  adopt(tab, raw);
  emit(EV.saved, tab.path);
  renderStrip();
}

// Whether the save may write: the file still holds what this tab last read
// or wrote, or the user agrees to write over the change (or to create a
// deleted file again, and the folder it was in when that went too). Answers
// null, or { folderGone } when its folder has to be made first.
async function mayWrite(tab) {
  const known = onDisk.get(tab);
  const now = await onDiskNow(tab.path);
  if (!known.gone && now.raw === known.raw) return { folderGone: false };
  const agreed = (ok) => (ok ? { folderGone: Boolean(now.folderGone) } : null);
  if (now.gone) {
    markGone(tab, true);
    const folder = tab.path.slice(0, tab.path.lastIndexOf('/'));
    const detail = now.folderGone
      ? `Its folder ${folder} is gone too. Saving creates ${folder} and ${tab.path} again.`
      : `Saving creates ${tab.path} again.`;
    return agreed(await confirmed(`${tab.name} was deleted`, detail, 'Recreate'));
  }
  return agreed(await confirmed(`${tab.name} changed on disk`, 'Write your edits over the changes on disk?', 'Overwrite'));
}

// Makes the folders above a workspace path that are missing, one level at a
// time from the top: the native side makes each only where its parent lies
// inside the workspace (its path guard), so none is made through a link out.
async function makeFolders(path) {
  const names = path.split('/').slice(0, -1);
  for (let depth = 1; depth <= names.length; depth++) {
    try {
      await invoke('fs_create', { project: state.project, path: names.slice(0, depth).join('/'), dir: true });
    } catch (e) {
      if (errorText(e) !== 'already exists') throw e;
    }
  }
}

// After the agent wrote the file: the tab takes what the file holds now.
// A write that failed (a full disk, a read-only file) left the file as the
// tab last read it: then there is nothing to take, nor to ask about.
export async function reload(path) {
  if (indexOf(path) < 0) return;
  let text;
  try {
    text = await invoke('fs_read', { project: state.project, path });
  } catch {
    return;
  }
  let tab = tabs[indexOf(path)];
  if (!tab || text === onDisk.get(tab)?.raw) return;
  if (isDirty(tab)) {
    const ok = await confirmed(`${tab.name} changed on disk`, 'Reload it and lose your unsaved edits?', 'Reload');
    if (!ok) return;
    tab = tabs[indexOf(path)];
    if (!tab) return;
  }
  takeDiskText(tab, text);
}

function takeDiskText(tab, raw) {
  tab.text = tab.saved = adopt(tab, raw);
  if (tab === current()) render();
  else renderStrip();
}

// After the agent wrote or ran something: clean tabs take what their files
// hold now, and a tab whose file went away says so. Unsaved edits are never
// replaced here; their save asks about the change.
async function refreshFromDisk() {
  const project = state.project;
  for (const tab of tabs.filter((t) => t.kind === 'file')) {
    const now = await onDiskNow(tab.path);
    if (state.project !== project || !tabs.includes(tab)) continue;
    markGone(tab, now.gone);
    if (now.raw !== undefined && now.raw !== onDisk.get(tab).raw && !isDirty(tab)) takeDiskText(tab, now.raw);
  }
}

// The paths of the tabs with unsaved edits at `path` or below it: what a
// rename onto `path` would discard.
export const unsavedAt = (path) => tabs.filter((t) => isDirty(t) && below(t.path, path) !== null).map((t) => t.path);

// The Explorer renamed an entry: the tabs of it, or of files below it, follow.
// The tabs of what it replaced show what is there no more and go, unsaved
// edits and all (the question before the rename said so): one tab per path.
function followRename({ from, to }) {
  const moved = tabs.filter((t) => below(t.path, from) !== null);
  const replaced = tabs.filter((t) => below(t.path, to) !== null && !moved.includes(t));
  if (!moved.length && !replaced.length) return;
  remember();
  const shown = current();
  for (const tab of replaced) tabs.splice(tabs.indexOf(tab), 1);
  for (const tab of moved) {
    tab.path = to + below(tab.path, from);
    tab.name = baseName(tab.path);
  }
  showing = tabs.includes(shown) ? tabs.indexOf(shown) : Math.min(showing, tabs.length - 1);
  render();
}

function followDelete(path) {
  for (const tab of tabs) if (below(tab.path, path) !== null) markGone(tab, true);
}

// The rest of `path` after `entry` when it is that entry or lies below it, else null.
const below = (path, entry) => (path === entry ? '' : path.startsWith(`${entry}/`) ? path.slice(entry.length) : null);

// Called once by the boot: the tabs follow the workspace and its files.
export function init() {
  on(EV.projectChanged, closeAll);
  on(EV.filesTouched, refreshFromDisk);
  on(EV.entryRenamed, followRename);
  on(EV.entryDeleted, followDelete);
}

// ---- what the disk holds ----

// For each file tab, what its file held when this page last read or wrote
// it: the text as on disk (`raw`), its line ends, and whether the file is
// known to be deleted since.
const onDisk = new WeakMap();

// Notes what was read or written; answers the text as the text area has it.
function adopt(tab, raw) {
  const { text, ends } = splitLineEnds(raw);
  onDisk.set(tab, { raw, ends, gone: false });
  return text;
}

function markGone(tab, gone) {
  const known = onDisk.get(tab);
  if (!known || known.gone === Boolean(gone)) return;
  known.gone = Boolean(gone);
  renderStrip();
}

// The file's text now ({ raw }), { gone: true } when its folder no longer
// lists it (with `folderGone` when that folder cannot be listed either), or
// {} when it is there but cannot be read as text.
async function onDiskNow(path) {
  try {
    return { raw: await invoke('fs_read', { project: state.project, path }) };
  } catch {
    const slash = path.lastIndexOf('/');
    try {
      const listed = await invoke('fs_tree', { project: state.project, path: path.slice(0, Math.max(0, slash)) });
      return listed.some((e) => e.name === path.slice(slash + 1)) ? {} : { gone: true };
    } catch {
      return slash > 0 ? { gone: true, folderGone: true } : { gone: true };  // nor is its folder there
    }
  }
}

// ---- line ends ----

// The text area knows only "\n"; a file's own line ends are taken out when
// it is read and put back when it is saved. A file with one kind of end
// ("\r\n", "\r" or "\n") is saved with it everywhere, new lines included.
// In a file with mixed ends, every line the edit kept keeps its own end, and
// new or changed lines take the file's most common end (the first one seen
// on a tie): only what the user edited changes.
const LINE_END = /\r\n|\r|\n/g;

// { text, ends }: the text with "\n" ends, and either the one end the file
// uses or { list, common } for a mixed file (list[i] ends line i).
export function splitLineEnds(raw) {
  const list = raw.match(LINE_END) ?? [];
  const counts = new Map();
  for (const end of list) counts.set(end, (counts.get(end) ?? 0) + 1);
  const text = counts.size && !(counts.size === 1 && counts.has('\n')) ? raw.replace(LINE_END, '\n') : raw;
  if (counts.size <= 1) return { text, ends: list[0] ?? '\n' };
  let common = list[0];
  for (const [end, n] of counts) if (n > counts.get(common)) common = end;
  return { text, ends: { list, common } };
}

// The text with "\n" ends as the file is to hold it; `base` is the text
// `ends` was taken from.
export function withLineEnds(text, base, ends) {
  if (typeof ends === 'string') return ends === '\n' ? text : text.replaceAll('\n', ends);
  const lines = text.split('\n');
  const kept = keptLines(base.split('\n'), lines);
  let out = lines[0];
  for (let j = 1; j < lines.length; j++) {
    const own = kept[j - 1] >= 0 ? ends.list[kept[j - 1]] : undefined;
    out += (own ?? ends.common) + lines[j];
  }
  return out;
}

// Past this many changed lines a mixed file's middle takes the common end.
const MAX_LINE_EDITS = 1000;

// For each line of `b`, the index of the line of `a` that it is when the
// edit kept it, else -1: the ends of a longest common run of lines (Myers'
// walk over what lies between the common head and tail).
export function keptLines(a, b) {
  const kept = new Array(b.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) {
    kept[head] = head;
    head++;
  }
  let ea = a.length;
  let eb = b.length;
  while (ea > head && eb > head && a[ea - 1] === b[eb - 1]) {
    ea--;
    eb--;
    kept[eb] = ea;
  }
  const n = ea - head;
  const m = eb - head;
  const max = Math.min(n + m, MAX_LINE_EDITS);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[head + x] === b[head + y]) { x++; y++; }
      v[off + k] = x;
      if (x >= n && y >= m) {
        walkBack(trace, off, x, y, (i, j) => { kept[head + j] = head + i; });
        return kept;
      }
    }
  }
  return kept;
}

// Follows the furthest paths back from (x, y), naming each kept pair.
function walkBack(trace, off, x, y, keep) {
  for (let d = trace.length - 1; d > 0; d--) {
    const v = trace[d];
    const k = x - y;
    const prev = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? k + 1 : k - 1;
    const px = v[off + prev];
    const py = px - prev;
    while (x > px && y > py) keep(--x, --y);
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) keep(--x, --y);
}

// ---- drawing ----

// The live view of the showing file tab, while one is drawn.
let view = null;

// The caret's offset in the showing tab's whole text.
const caretOf = (v) => v.lo + v.ta.selectionStart;

// Keeps the caret and scroll of the showing tab in its record.
function remember() {
  if (!view || view.tab !== current()) return;
  view.tab.top = view.ta.scrollTop;
  view.tab.sel = caretOf(view);
}

function renderStrip() {
  const strip = $('#tabs');
  if (!strip) return;
  strip.replaceChildren(...tabs.map((tab, i) => tabElement(tab, i)));
}

function tabElement(tab, i) {
  const dirty = isDirty(tab);
  const gone = Boolean(onDisk.get(tab)?.gone);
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
  requestAnimationFrame(() => setTimeout(() => {
    placing = false;
    status(current());
  }));
}

// Redraws the highlighted layer and, when the line count changed, the gutter.
function paint(v) {
  if (v.plain !== null || !highlights(v)) paintPlain(v);
  else paintLayer(v);
  const first = lineOf(v.starts, v.lo);
  paintGutter(v, first, lineOf(v.starts, v.tab.text.length - v.after.length) - first + 1);
}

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
