// The Search pane: the workspace search as you type, its hits grouped by file.
import { state, invoke, $, el, showText, visibleText, latestWins } from './core.js';
import * as editor from './editor.js';
import { note, openNamed, report, row, unnamable, UNNAMABLE_NOTE } from './pane.js';

// Only the latest redraw of the pane draws (see latestWins).
const begin = latestWins();

export const SEARCH_DELAY_MS = 260;
export const HITS_PER_FILE = 30;
export const HIT_CHARS = 140;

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
  const current = begin();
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
