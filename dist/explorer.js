// The Explorer pane: the workspace's file tree, drawn as a windowed list, and
// the entry commands (new, rename, delete, path).
import { state, invoke, $, el, EV, emit, proj, notifyOnce, ask, confirmed, tell, errorText, showText, visibleText, latestWins, rootPx } from './core.js';
import * as editor from './editor.js';
import { windowed } from './list.js';
import { note, noteButton, report, row } from './pane.js';

// Only the latest redraw of the pane draws (see latestWins).
const begin = latestWins();

const failToast = (key, e) => notifyOnce(key, errorText(e), true);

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
// sheet's "--row-h", which draws ".row" and ".tree-failure" (read at the
// first drawing, once the sheet applies).
let treeRowPx = 0;
let treeView = null;

// Lists the tree's rows off the page and draws them at once, so an older
// redraw that finishes later never mixes its rows into a newer one.
export async function renderTree() {
  const current = begin();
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
  treeRowPx ||= rootPx('--row-h');
  treeView = windowed(tree, rows.length, (i) => treeItem(rows[i], open), treeRowPx);
}

// Draws the tree again to its view as it is now (shown again, or resized).
export function redrawTree() {
  treeView?.redraw();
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
