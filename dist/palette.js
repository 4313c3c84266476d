// The command palette (Ctrl+K): one field whose first character picks the
// mode (commands, "/" files, "!" a shell line, "?" a question for the agent),
// the workspace's file index that the "@" picker shares, and a one-off picker
// with the same look.
import { state, invoke, el, EV, emit, overlay, latestWins } from './core.js';
import * as editor from './editor.js';
import * as term from './term.js';
import * as panels from './panels.js';
import { windowed } from './list.js';

export const PLACEHOLDER = 'Type a command, / for files, ! to run, ? to ask the agent';
export const FILE_ROWS = 200;

// Subsequence match: each character of the query, in order, somewhere after
// the previous one. No ranking; the caller keeps its list's order.
export function fuzzy(query, text) {
  let from = 0;
  for (const ch of query) {
    const at = text.indexOf(ch, from);
    if (at < 0) return false;
    from = at + ch.length;
  }
  return true;
}

// ---- the file index ----

let index = null;
// The lower-cased paths of `index`, made once per index for the filter.
let lowered = null;
let loading = null;
let age = 0;

export function dropIndex() {
  index = null;
  lowered = null;
  chain = [];
  loading = null;
  age++;
}

// A listing that was dropped (a workspace change, touched files) while on its
// way answers its caller but is not kept.
export async function files() {
  if (index) return index;
  if (!state.project) return [];
  if (!loading) {
    const mine = age;
    loading = invoke('tool', { project: state.project, name: 'find_files', args: { pattern: '' } }).then((answer) => {
      const paths = answer === 'no matches' ? [] : String(answer).split('\n').filter(Boolean);
      if (mine === age) {
        index = paths;
        loading = null;
      }
      return paths;
    }, (e) => {
      if (mine === age) loading = null;
      throw e;
    });
  }
  return loading;
}

// Where each character of `rest` is found in `text` from `from` on, in
// order: the position after the last one, or -1.
function resume(rest, text, from) {
  for (const ch of rest) {
    const at = text.indexOf(ch, from);
    if (at < 0) return -1;
    from = at + ch.length;
  }
  return from;
}

// Matches of the held index for the queries typed lately, each query's
// entry extending the one before: the paths that match (their places in the
// index) and where in each the match ended. A query that extends one of
// them searches only its matches, from where they ended.
let chain = [];

function matchesOf(query) {
  let base = null;
  while (chain.length) {
    const last = chain[chain.length - 1];
    if (query.startsWith(last.query)) {
      base = last;
      break;
    }
    chain.pop();
  }
  if (base?.query === query) return base;
  const rest = base ? query.slice(base.query.length) : query;
  const hits = [];
  const ends = [];
  if (base) {
    for (let k = 0; k < base.hits.length; k++) {
      const end = resume(rest, lowered[base.hits[k]], base.ends[k]);
      if (end >= 0) { hits.push(base.hits[k]); ends.push(end); }
    }
  } else {
    for (let i = 0; i < lowered.length; i++) {
      const end = resume(rest, lowered[i], 0);
      if (end >= 0) { hits.push(i); ends.push(end); }
    }
  }
  const entry = { query, hits, ends };
  chain.push(entry);
  return entry;
}

// The first `limit` paths whose lower-cased text holds the query as a
// subsequence, in the list's order.
export function filterPaths(paths, query, limit = FILE_ROWS) {
  if (!query) return paths.slice(0, limit);
  if (paths === index) {
    lowered ??= paths.map((p) => p.toLowerCase());
    return matchesOf(query).hits.slice(0, limit).map((i) => paths[i]);
  }
  const out = [];
  for (let i = 0; i < paths.length && out.length < limit; i++) if (fuzzy(query, paths[i].toLowerCase())) out.push(paths[i]);
  return out;
}

// ---- the commands ----

function closeTab() {
  const tab = editor.current();
  if (tab) editor.close(editor.tabs.indexOf(tab));
}

// Built afresh at every refresh, so the approval label is current.
export function commands() {
  const gate = state.gate === 'ask' ? 'switch to auto-run' : 'ask first';
  return [
    ['Go to file…', '/', () => open('/')],
    ['Run a command…', '!', () => open('!')],
    ['Ask the agent…', '?', () => open('?')],
    ['Toggle terminal', 'Ctrl+`', () => term.toggle()],
    ['New terminal', '', () => term.create()],
    ['Save file', 'Ctrl+S', () => editor.save()],
    ['Close tab', 'Ctrl+W', closeTab],
    ['Explorer', 'Ctrl+B', () => panels.show('files')],
    ['Search in project', '', () => panels.show('search')],
    ['Source control', '', () => panels.show('git')],
    ['Sessions', '', () => panels.show('sessions')],
    ['Models', '', () => panels.show('models')],
    ['New agent session', 'Ctrl+N', () => emit(EV.newSession)],
    [`Approve changes: ${gate}`, '', () => emit(EV.toggleGate)],
    ['Open workspace folder…', '', () => emit(EV.addProject)],
    ['Switch workspace…', '', () => emit(EV.switchProject)],
    ['Git: status', '', () => term.run('git status')],
    ['Git: diff', '', () => term.run('git diff')],
    ['Settings', '', () => emit(EV.openSettings, 'runtime')],
    ['Find models on Hugging Face', '', () => emit(EV.openSettings, 'discover')],
    ['Copy API endpoint', '', () => navigator.clipboard.writeText(state.info.gateway ?? '')],
  ].map(([name, sub, run]) => ({ ic: '\u203A', name, sub, run }));
}

// The items of the palette for a field text; a promise only in file mode.
export function itemsFor(text) {
  const mode = text[0];
  if (mode === '/') return fileItems(text.slice(1).trim().toLowerCase());
  if (mode === '!') {
    const line = text.slice(1).trim();
    return [{ ic: '\u25B6', name: line ? `Run: ${line}` : 'Run a shell command', sub: state.branch || '', run: () => line && term.run(line) }];
  }
  if (mode === '?') {
    const question = text.slice(1).trim();
    return [{ ic: '\u25C7', name: question ? `Ask: ${question}` : 'Ask the agent', sub: '', run: () => question && emit(EV.ask, question) }];
  }
  const query = text.replace(/^>/, '').trim().toLowerCase();
  return commands().filter((c) => fuzzy(query, c.name.toLowerCase()));
}

async function fileItems(query) {
  let paths;
  try {
    paths = await files();
  } catch {
    return [];
  }
  return filterPaths(paths, query).map((path) => ({
    ic: editor.icon(path),
    name: path.slice(path.lastIndexOf('/') + 1),
    sub: path,
    run: () => editor.open(path),
  }));
}

// ---- the overlay ----

// The open palette or picker: its parts, items, cursor and how its items are
// made from the field's text.
let box = null;

export function close() {
  if (!box) return;
  const { shown } = box;
  box = null;
  shown.close();
}

function build(placeholder, value, source, ctrlKeys) {
  close();
  const frame = el('div', 'palette');
  const input = el('input');
  input.placeholder = placeholder;
  input.spellcheck = false;
  input.value = value;
  const list = el('div', 'list');
  frame.append(input, list);
  const mine = { input, list, items: [], cursor: 0, begin: latestWins(), source };
  input.addEventListener('input', () => refresh(mine));
  input.addEventListener('keydown', (e) => onKey(mine, e, ctrlKeys));
  box = mine;
  mine.shown = overlay(frame, { dismiss: close, focus: input });
  input.setSelectionRange(value.length, value.length);
  return refresh(mine);
}

async function refresh(mine) {
  const current = mine.begin();
  const made = mine.source(mine.input.value);
  const items = typeof made?.then === 'function' ? await made : made;
  // A later keystroke, or another palette, took over while the files loaded.
  if (box !== mine || !current()) return;
  mine.items = items;
  mine.cursor = 0;
  paint(mine);
}

// A palette row's height, measured once per palette (the fallback stands in
// where nothing is laid out).
const ROW_FALLBACK_PX = 32;

function measureRow(list) {
  const probe = rowNode({ ic: '\u203A', name: 'M', sub: 'M' }, false);
  list.append(probe);
  const px = probe.offsetHeight;
  probe.remove();
  return px || ROW_FALLBACK_PX;
}

function rowNode(item, on) {
  const node = el('div', on ? 'it on' : 'it');
  node.append(el('span', 'ic', item.ic ?? ''), el('span', 'nm', item.name));
  if (item.sub) node.append(el('span', 'sub', item.sub));
  node.addEventListener('mousedown', (e) => {
    e.preventDefault();
    choose(item);
  });
  return node;
}

// Only the rows in view are drawn (up to 200 may be listed).
function paint(mine) {
  mine.rowPx ??= measureRow(mine.list);
  mine.list.scrollTop = 0;
  mine.view = windowed(mine.list, mine.items.length, (i) => rowNode(mine.items[i], i === mine.cursor), mine.rowPx);
}

function moveCursor(mine, to) {
  const last = mine.items.length - 1;
  const next = Math.max(0, Math.min(to, last));
  if (last < 0 || next === mine.cursor) return;
  mine.view.node(mine.cursor)?.classList.remove('on');
  mine.cursor = next;
  mine.view.reveal(next);
  mine.view.node(next)?.classList.add('on');
}

function choose(item) {
  close();
  if (!item) return;
  Promise.resolve().then(item.run).catch((e) => console.error('palette', e));
}

function onKey(mine, e, ctrlKeys) {
  const ctrl = ctrlKeys && (e.ctrlKey || e.metaKey) && !e.altKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.key === 'ArrowDown' || (ctrl && key === 'n')) moveCursor(mine, mine.cursor + 1);
  else if (e.key === 'ArrowUp' || (ctrl && key === 'p')) moveCursor(mine, mine.cursor - 1);
  else if (e.key === 'Enter') choose(mine.items[mine.cursor]);
  else return;
  e.preventDefault();
}

export function open(prefix = '') {
  return build(PLACEHOLDER, prefix, itemsFor, true);
}

// A picker over the given items ({ ic, name, sub, run }), filtered by the
// field's text against each item's name and sub-text.
export function menu(placeholder, list) {
  const items = [...list];
  const source = (text) => {
    const query = text.trim().toLowerCase();
    return items.filter((item) => fuzzy(query, `${item.name} ${item.sub ?? ''}`.toLowerCase()));
  };
  return build(placeholder, '', source, false);
}
