// The Source control pane: the workspace's git status, a file's diff in a
// tab, and the commit, which runs in a terminal.
import { state, invoke, $, el, showText, visibleText, latestWins } from './core.js';
import * as editor from './editor.js';
import * as term from './term.js';
import { note, openNamed, report, row, unnamable, UNNAMABLE_NOTE } from './pane.js';

// Only the latest redraw of the pane draws (see latestWins).
const begin = latestWins();

const STATUS_AGAIN_MS = 1200;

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
  const current = begin();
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
