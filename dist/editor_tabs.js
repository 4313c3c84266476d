// The editor's tabs: opening, selecting and closing them, saving through
// fs_write and taking what the agent wrote, and what each file held on disk
// when it was last read or written. The tabs are drawn by editor_view.js,
// whose strip selects and closes them here: the two modules call each
// other, only from inside functions, never while they load.
import { invoke, state, EV, on, emit, notifyOnce, confirmed, baseName, errorText } from './core.js';
import { splitLineEnds, withLineEnds } from './editor_line_ends.js';
import { remember, render, renderStrip } from './editor_view.js';

// ---- tabs ----

export const tabs = [];
// The index of the showing tab; changed only here.
export let showing = -1;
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

export const isGone = (tab) => Boolean(onDisk.get(tab)?.gone);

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
