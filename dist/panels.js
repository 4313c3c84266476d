// The left side of the window: the rail of pane buttons and its five panes,
// Explorer (the file tree), Search, Source control, Sessions and Models.
// Every pane is redrawn from the native answers; a redraw that was overtaken
// by a later one of the same pane draws nothing.
import { state, invoke, $, $$, el, bytes, EV, on, emit, setModel, setRunning, proj, notifyOnce, task, ask, confirmed, tell, errorText, showText, visibleText, served, rootPx } from './core.js';
import * as editor from './editor.js';
import { windowed } from './list.js';
import * as term from './term.js';

export const RAIL = [
  ['files', 'Explorer', 'Ctrl+B'],
  ['search', 'Search', 'Ctrl+Shift+F'],
  ['git', 'Source control', ''],
  ['sessions', 'Sessions', ''],
  ['models', 'Models', ''],
];
export const GLYPH = { files: '\u25A4', search: '\u2315', git: '\u2442', sessions: '\u25C7', models: '\u25C8', settings: '\u2699' };

export const SEARCH_DELAY_MS = 260;
export const HITS_PER_FILE = 30;
export const HIT_CHARS = 140;
const STATUS_AGAIN_MS = 1200;

const report = (what) => (e) => console.error(what, e);

const failToast = (key, e) => notifyOnce(key, errorText(e), true);

// One counter per pane: each redraw takes a number, and only the newest may
// draw once its answers are in.
const redraws = { tree: 0, grep: 0, git: 0, sessions: 0, models: 0 };
const begin = (pane) => {
  const n = ++redraws[pane];
  return () => redraws[pane] === n;
};

function row(indent, cls = 'row') {
  const node = el('div', cls);
  node.style.paddingLeft = `${indent}px`;
  return node;
}

function note(...parts) {
  const node = el('div', 'note');
  for (const part of parts) node.append(typeof part === 'string' ? document.createTextNode(part) : part);
  return node;
}

function noteButton(label, action) {
  const wrap = el('div', 'note-action');
  const button = el('button', 'btn', label);
  button.addEventListener('click', action);
  wrap.append(button);
  return wrap;
}

// ---- rail ----

export function buildRail() {
  const rail = $('#rail');
  rail.replaceChildren();
  for (const [id, label, keys] of RAIL) {
    const button = el('button', null, GLYPH[id]);
    button.dataset.pane = id;
    button.title = keys ? `${label}  ${keys}` : label;
    button.addEventListener('click', () => show(id));
    rail.append(button);
  }
  const gear = el('button', null, GLYPH.settings);
  gear.title = 'Settings';
  gear.addEventListener('click', () => emit(EV.openSettings, 'runtime'));
  rail.append(el('span', 'spacer'), gear);
  show('files');
}

export function show(id) {
  const body = $('#body');
  const pane = $$('.pane').find((p) => p.dataset.pane === id);
  if (pane?.classList.contains('on') && !body.classList.contains('no-side')) {
    body.classList.add('no-side');
    return;
  }
  body.classList.remove('no-side');
  for (const p of $$('.pane')) p.classList.toggle('on', p.dataset.pane === id);
  for (const b of $$('#rail button[data-pane]')) b.classList.toggle('on', b.dataset.pane === id);
  if (id === 'git') gitStatus().catch(report('git status'));
  else if (id === 'models') renderModels();
  else if (id === 'sessions') renderSessions();
  else if (id === 'search') $('#grep-q').focus();
  // A tree drawn while its pane was hidden knew no view: draw it to the view now.
  else if (id === 'files') treeView?.redraw();
}

// ---- Explorer ----

// Folder paths the user opened, and each listed folder's entries by path
// ('' is the root). A listing is asked for once until its entry is dropped.
export const expanded = new Set();
export const kids = new Map();
// Listings on their way, so two redraws ask for a folder once; and the cache's
// age, so a listing asked for before a drop never lands after it.
const listing = new Map();
let cacheAge = 0;

// fs_tree hides these names, so the tree cannot tell whether they exist.
const HIDDEN = new Set(['node_modules', 'target', 'dist', 'build', '.git', 'vendor', '_deps', '__pycache__']);

function dropCache(path) {
  cacheAge++;
  listing.clear();
  if (path === undefined) {
    kids.clear();
    return;
  }
  kids.delete(path);
}

// A folder's path and those below it leave the cache (after a rename or delete).
function dropBelow(path) {
  cacheAge++;
  listing.clear();
  for (const key of [...kids.keys()]) if (key === path || key.startsWith(`${path}/`)) kids.delete(key);
  for (const key of [...expanded]) if (key === path || key.startsWith(`${path}/`)) expanded.delete(key);
}

function listFolder(path) {
  if (kids.has(path)) return kids.get(path);
  if (listing.has(path)) return listing.get(path);
  const age = cacheAge;
  const project = state.project;
  const pending = invoke('fs_tree', { project, path }).then((entries) => {
    if (age === cacheAge && project === state.project) kids.set(path, entries);
    return entries;
  }).finally(() => {
    if (listing.get(path) === pending) listing.delete(path);
  });
  listing.set(path, pending);
  return pending;
}

export async function refreshTree() {
  dropCache();
  return renderTree();
}

// ---- Explorer, drawing ----

// Every tree row, a failure note included, is one list row high: the style
// sheet's "--row-h", which draws ".row" and ".tree-failure" (read by init).
let treeRowPx = 0;
let treeView = null;

// Lists the tree's rows off the page and draws them at once, so an older
// redraw that finishes later never mixes its rows into a newer one.
export async function renderTree() {
  const current = begin('tree');
  const tree = $('#tree');
  const p = proj();
  $('#files-title').textContent = p ? p.name : 'Explorer';
  if (!p) {
    treeView = null;
    tree.replaceChildren(noWorkspace());
    return;
  }
  const rows = [];
  await listLevel('', 0, rows);
  if (!current()) return;
  const open = editor.current()?.path;
  treeView = windowed(tree, rows.length, (i) => treeItem(rows[i], open), treeRowPx);
}

function noWorkspace() {
  return note(
    'No workspace open.', el('br'), el('br'), 'A ', el('b', null, 'workspace'),
    ' is a folder you trust the agent to read and change. Everything it does stays inside it.',
    noteButton('Open a folder', () => emit(EV.addProject)),
  );
}

// The rows of a level and of its expanded folders, in drawing order: an
// entry, or the failure of a listing, with its depth.
async function listLevel(path, depth, rows) {
  let entries;
  try {
    entries = await listFolder(path);
  } catch (e) {
    rows.push({ failure: errorText(e), depth });
    return;
  }
  for (const entry of entries) {
    rows.push({ entry, depth });
    if (entry.dir && expanded.has(entry.path)) await listLevel(entry.path, depth + 1, rows);
  }
}

function treeItem({ entry, failure, depth }, open) {
  if (entry) return treeRow(entry, depth, open);
  const failed = note(failure);
  failed.classList.add('tree-failure');
  failed.style.paddingLeft = `${8 + 12 * depth}px`;
  failed.title = failure;
  return failed;
}

function treeRow(entry, depth, open) {
  const node = row(8 + 12 * depth, entry.path === open ? 'row on' : 'row');
  node.title = visibleText(entry.path);
  const caret = el('span', entry.dir && expanded.has(entry.path) ? 'caret open' : 'caret', entry.dir ? '\u25B6' : '');
  node.append(caret, el('span', 'ft', entry.dir ? '\u25B8' : editor.icon(entry.path)), showText(el('span', 'nm'), entry.name));
  node.addEventListener('click', () => {
    if (!entry.dir) return editor.open(entry.path);
    if (expanded.has(entry.path)) expanded.delete(entry.path);
    else expanded.add(entry.path);
    renderTree().catch(report('tree'));
  });
  node.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    fileMenu(entry).catch(report('entry menu'));
  });
  return node;
}

// The folder part of a path, with its last "/" ('' at the root).
const parentOf = (path) => path.slice(0, path.lastIndexOf('/') + 1);
const folderKey = (parent) => parent.replace(/\/$/, '');

// The entry menu is a one-line command: "rename <new name>", "delete" or "path".
export async function fileMenu(entry) {
  const answer = await ask(entry.path, `rename ${entry.name}`, 'rename <new name> | delete | path');
  if (!answer) return;
  const [word, ...rest] = answer.split(/\s+/);
  if (word === 'rename' && rest.length) return renameEntry(entry, rest.join(' '));
  if (word === 'delete') return deleteEntry(entry);
  if (word === 'path') {
    const root = proj()?.path ?? '';
    await tell('Full path', `${root.replace(/\/$/, '')}/${entry.path}`);
  }
}

// True when the rename may go ahead: nothing is there, or the user agreed to
// replace it. The parent is listed afresh; a name that the listing never
// shows (`dist`, `node_modules`…) is looked up by reading it as a folder,
// which fails only when nothing of that name is there. The tabs of the name
// go with the rename, so their unsaved edits are asked about too, even when
// their file is gone from the disk.
async function mayReplace(entry, to, name) {
  if (to === entry.path) return true;
  const siblings = await invoke('fs_tree', { project: state.project, path: folderKey(parentOf(entry.path)) });
  let taken = siblings.some((s) => s.name === name);
  if (!taken && HIDDEN.has(name)) taken = await exists(to);
  const unsaved = editor.unsavedAt(to);
  if (!taken && !unsaved.length) return true;
  const edits = `the unsaved edits to ${unsaved.join(', ')}`;
  const detail = !taken
    ? `Renaming ${entry.name} discards ${edits}.`
    : `${to} already exists. Renaming ${entry.name} replaces it${unsaved.length ? ` and discards ${edits}` : ''}.`;
  return Boolean(await confirmed(`Replace ${name}?`, detail, 'Replace'));
}

// Whether anything is at the workspace path: listing it as a folder fails
// with "No such file or directory" only when nothing is there (a file answers
// "Not a directory").
const MISSING = '(os error 2)';
async function exists(path) {
  try {
    await invoke('fs_tree', { project: state.project, path });
    return true;
  } catch (e) {
    return !errorText(e).endsWith(MISSING);
  }
}

async function renameEntry(entry, name) {
  const parent = parentOf(entry.path);
  const to = parent + name;
  try {
    if (!(await mayReplace(entry, to, name))) return;
    await invoke('fs_rename', { project: state.project, from: entry.path, to });
  } catch (e) {
    return failToast('fsop', e);
  }
  emit(EV.entryRenamed, { from: entry.path, to });
  dropBelow(entry.path);
  dropBelow(to);
  dropCache(folderKey(parent));
  await renderTree();
}

async function deleteEntry(entry) {
  const ok = await confirmed(`Delete ${entry.name}?`, entry.path, 'Delete');
  if (!ok) return;
  try {
    await invoke('fs_delete', { project: state.project, path: entry.path });
  } catch (e) {
    return failToast('fsop', e);
  }
  emit(EV.entryDeleted, entry.path);
  dropBelow(entry.path);
  dropCache(folderKey(parentOf(entry.path)));
  await renderTree();
}

export async function newEntry(dir) {
  const path = await ask(dir ? 'New folder' : 'New file', '', 'path relative to the workspace root');
  if (!path) return;
  try {
    await invoke('fs_create', { project: state.project, path, dir });
  } catch (e) {
    return failToast('fsop', e);
  }
  dropCache();
  await renderTree();
  if (!dir) await editor.open(path);
}

// ---- Search ----

// "PATH:LINE: TEXT"; a path that could be read as another (one holding a line
// break or ":<digits>: ", or starting with a double quote) comes as a JSON
// string.
const HIT = /^(.+?):(\d+): (.*)$/;
const QUOTED_HIT = /^("(?:[^"\\]|\\.)*"):(\d+): (.*)$/;

function hitOf(line) {
  const quoted = QUOTED_HIT.exec(line);
  if (quoted) {
    try {
      return { path: JSON.parse(quoted[1]), line: Number(quoted[2]), text: quoted[3] };
    } catch {
      return null;
    }
  }
  if (line.startsWith('"')) return null;
  const m = HIT.exec(line);
  return m ? { path: m[1], line: Number(m[2]), text: m[3] } : null;
}

// The search tool's answer as hits grouped by path, paths in the order of
// their first hit; lines of another shape are ignored.
export function parseHits(answer) {
  const groups = new Map();
  for (const line of String(answer).split('\n')) {
    const hit = hitOf(line);
    if (!hit) continue;
    if (!groups.has(hit.path)) groups.set(hit.path, []);
    groups.get(hit.path).push({ line: hit.line, text: hit.text });
  }
  return groups;
}

// A name that reached the page with a replacement character stood for bytes
// that are not UTF-8: the page cannot name that file, so it never opens
// another one in its place.
export const unnamable = (path) => String(path).includes('\uFFFD');
const UNNAMABLE_NOTE = 'its name is not valid UTF-8, so it cannot be opened here';

function openNamed(path, open) {
  if (!unnamable(path)) return open();
  notifyOnce('name', `${path}: ${UNNAMABLE_NOTE}`, true);
}

let grepTimer = null;

export function wireSearch() {
  const field = $('#grep-q');
  field.addEventListener('input', () => {
    clearTimeout(grepTimer);
    const text = field.value;
    grepTimer = setTimeout(() => grep(text).catch(report('search')), SEARCH_DELAY_MS);
  });
}

export async function grep(text) {
  const current = begin('grep');
  const out = $('#grep-out');
  out.replaceChildren();
  if (!text || !state.project) return;
  let answer;
  try {
    answer = await invoke('tool', { project: state.project, name: 'search', args: { query: text } });
  } catch {
    return;
  }
  if (!current()) return;
  if (answer === 'no matches') {
    out.replaceChildren(note('No matches.'));
    return;
  }
  const rows = [];
  for (const [path, hits] of parseHits(answer)) {
    const head = row(10);
    head.append(el('span', 'ft', editor.icon(path)), showText(el('span', 'nm'), path), el('span', 'tag U', hits.length));
    head.title = visibleText(unnamable(path) ? `${path} \u2014 ${UNNAMABLE_NOTE}` : path);
    head.addEventListener('click', () => openNamed(path, () => editor.open(path)));
    rows.push(head);
    for (const hit of hits.slice(0, HITS_PER_FILE)) {
      const line = row(30);
      line.append(el('span', 'dim mono', hit.line), el('span', 'nm mono', hit.text.slice(0, HIT_CHARS)));
      line.addEventListener('click', () => openNamed(path, () => editor.open(path)));
      rows.push(line);
    }
  }
  out.replaceChildren(...rows);
}

// ---- Source control ----

// A text as one word for a POSIX shell: in single quotes, each ' written as
// '\'' , so the shell takes none of its characters as syntax.
export const shellQuote = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;

const git = (args) => invoke('git', { project: state.project, args });

// The short status as git writes it with -z: entries ended by NUL, each its
// two status columns, a blank and the path, unquoted; a rename or copy is
// followed by one more entry, the path it came from. An entry's tag is the
// first letter of the two columns ("M" when both are blank).
export function parseStatus(text) {
  const fields = String(text).split('\0');
  const entries = [];
  for (let i = 0; i < fields.length; i++) {
    const field = fields[i];
    if (field.length < 4) continue;
    const columns = field.slice(0, 2);
    const entry = { tag: columns.trim()[0] ?? 'M', path: field.slice(3) };
    if (/[RC]/.test(columns)) entry.from = fields[++i] ?? '';
    entries.push(entry);
  }
  return entries;
}

export async function gitStatus() {
  const current = begin('git');
  const out = $('#git-out');
  out.replaceChildren();
  if (!state.project) return;
  let branch;
  let status;
  try {
    branch = (await git('rev-parse --abbrev-ref HEAD')).trim();
    status = await git('status --porcelain -z');
  } catch {
    if (!current()) return;
    state.branch = '';
    $('#st-branch').textContent = '';
    out.replaceChildren(note('Not a git repository.'));
    return;
  }
  if (!current()) return;
  state.branch = branch;
  $('#st-branch').textContent = `\u2442 ${branch}`;
  const changes = parseStatus(status);
  if (!changes.length) {
    out.replaceChildren(note('Working tree clean.'));
    return;
  }
  out.replaceChildren(...changes.map(({ tag, path, from }) => {
    const shown = tag === '?' ? 'U' : tag;
    const node = row(12);
    node.title = visibleText(unnamable(path) ? `${path} \u2014 ${UNNAMABLE_NOTE}` : from === undefined ? path : `${path} \u2190 ${from}`);
    node.append(el('span', 'ft', editor.icon(path)), showText(el('span', 'nm'), path), el('span', `tag ${shown}`, shown));
    node.addEventListener('click', () => openNamed(path, () => showDiff(path).catch(report('diff'))));
    return node;
  }));
}

async function diffText(args) {
  try {
    return await git(args);
  } catch {
    return '';
  }
}

// No external diff program and no text conversion: the folder's own
// configuration may name either, and this diff runs without the user asking.
const DIFF = 'diff --no-ext-diff --no-textconv';

export async function showDiff(file) {
  const path = shellQuote(file);
  let text = await diffText(`${DIFF} -- ${path}`);
  if (!text.trim()) text = await diffText(`${DIFF} --cached -- ${path}`);
  editor.openVirtual(`${file} \u27F7 HEAD`, text.trim() || 'No tracked changes (new file?)', 'diff');
}

// The commit line for the terminal: stage everything, then commit only when
// that worked, with the message as one unchanged argument.
export const commitLine = (message) => `git add -A && git commit -m ${shellQuote(message)}`;

function commit() {
  const field = $('#commit-msg');
  const message = field.value.trim();
  if (!message) {
    field.focus();
    return;
  }
  term.open();
  term.run(commitLine(message)).catch(report('commit'));
  field.value = '';
  setTimeout(() => gitStatus().catch(report('git status')), STATUS_AGAIN_MS);
}

export function wireGit() {
  $('#commit-go').addEventListener('click', commit);
}

// ---- Sessions ----

export async function loadSessions() {
  const current = begin('sessions');
  let list = [];
  if (state.project) {
    try {
      list = await invoke('list_sessions', { project: state.project });
    } catch {
      return;
    }
  }
  if (!current()) return;
  state.sessions = list;
  renderSessions();
}

export function renderSessions() {
  const box = $('#session-list');
  if (!state.sessions.length) {
    box.replaceChildren(note('No saved sessions yet. Every conversation in a workspace is saved automatically.'));
    return;
  }
  box.replaceChildren(...state.sessions.map((s) => {
    const node = row(12, s.id === state.session ? 'row on' : 'row');
    const remove = el('span', 'tag D', '\u2715');
    node.append(el('span', 'ft', '\u25C7'), el('span', 'nm', s.title), remove);
    node.addEventListener('click', () => emit(EV.openSession, s));
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      deleteSession(s).catch(report('delete session'));
    });
    return node;
  }));
}

async function deleteSession(s) {
  try {
    await invoke('delete_session', { project: state.project, id: s.id });
  } catch (e) {
    notifyOnce('session', `Deleting the session failed: ${errorText(e)}`, true);
    return;
  }
  if (s.id === state.session) emit(EV.newSession);
  await loadSessions();
}

// ---- Models ----

export async function loadModels() {
  const current = begin('models');
  const [models, running] = await Promise.all([invoke('local_models'), invoke('running')]);
  if (!current()) return;
  state.models = models;
  setRunning(running);
  setModel(models.some((m) => m.id === state.model) ? state.model : models[0]?.id ?? null);
}

// Starts or stops a model's server as a task; true when it went through. The
// failure shows in the task's toast.
export async function startStop(model) {
  const key = `m:${model.id}`;
  const id = model.id;
  try {
    if (served(id)) await task(key, `Stopping ${model.name}…`, () => invoke('stop_model', { id }), `${model.name} stopped`);
    else await task(key, `Loading ${model.name} \u2014 first load can take a while…`, () => invoke('start_model', { id }), `${model.name} ready`);
    return true;
  } catch {
    return false;
  }
}

export function renderModels() {
  const box = $('#model-side');
  if (!state.models.length) {
    box.replaceChildren(note(
      'No models on disk.', el('br'), el('br'),
      'Pull any GGUF from Hugging Face \u2014 it runs locally and is served on your own OpenAI-compatible endpoint.',
      noteButton('Find models', () => emit(EV.openSettings, 'discover')),
    ));
    return;
  }
  box.replaceChildren(...state.models.map((m) => {
    const live = served(m.id);
    const node = row(12, m.id === state.model ? 'row on' : 'row');
    node.title = `${m.id}  \u00B7  ${bytes(m.size)}`;
    const tag = el('span', live ? 'tag A' : 'tag M', live ? 'live' : 'idle');
    node.append(el('span', 'ft', live ? '\u25C6' : '\u25C7'), el('span', 'nm', m.name), tag);
    tag.addEventListener('click', (e) => {
      e.stopPropagation();
      startStop(m).then(() => loadModels()).catch(report('models'));
    });
    node.addEventListener('click', () => setModel(m.id));
    return node;
  }));
}

// ---- wiring ----

const ACTIONS = {
  'new-file': () => newEntry(false),
  'new-folder': () => newEntry(true),
  refresh: () => refreshTree(),
  'git-refresh': () => gitStatus(),
  'new-session': () => emit(EV.newSession),
  discover: () => emit(EV.openSettings, 'discover'),
  'models-refresh': () => loadModels(),
};

export function wirePanels() {
  for (const button of $$('[data-act]')) {
    const action = ACTIONS[button.dataset.act];
    if (action) button.addEventListener('click', () => Promise.resolve(action()).catch(report(button.dataset.act)));
  }
  wireSearch();
  wireGit();
  window.addEventListener('resize', () => treeView?.redraw());
}

// Called once by the boot: the panels follow the workspace and its files.
export function init() {
  treeRowPx = rootPx('--row-h');
  // The chosen model may change anywhere (this list, the title row's picker,
  // the settings sheet): the list marks whichever is chosen now.
  on(EV.modelsChanged, renderModels);
  on(EV.projectChanged, () => {
    expanded.clear();
    refreshTree().catch(report('tree'));
    loadSessions().catch(report('sessions'));
    gitStatus().catch(report('git status'));
  });
  on(EV.filesTouched, () => {
    refreshTree().catch(report('tree'));
    gitStatus().catch(report('git status'));
  });
  on(EV.saved, () => gitStatus().catch(report('git status')));
}
