// The left side of the window: the rail of pane buttons and its five panes,
// Explorer (the file tree, explorer.js), Search (search.js), Source control
// (git.js), Sessions (sessions.js) and Models (models.js). This module is the
// region's entry: it draws the rail, wires the panes and follows the page's
// events. Every pane is redrawn from the native answers; a redraw that was
// overtaken by a later one of the same pane draws nothing.
import { $, $$, el, EV, on, emit } from './core.js';
import { expanded, newEntry, redrawTree, refreshTree } from './explorer.js';
import { wireSearch } from './search.js';
import { gitStatus, wireGit } from './git.js';
import { loadSessions, renderSessions } from './sessions.js';
import { loadModels, renderModels } from './models.js';
import { report } from './pane.js';

export * from './explorer.js';
export * from './search.js';
export * from './git.js';
export * from './sessions.js';
export * from './models.js';
export { unnamable } from './pane.js';

export const RAIL = [
  ['files', 'Explorer', 'Ctrl+B'],
  ['search', 'Search', 'Ctrl+Shift+F'],
  ['git', 'Source control', ''],
  ['sessions', 'Sessions', ''],
  ['models', 'Models', ''],
];
export const GLYPH = { files: '\u25A4', search: '\u2315', git: '\u2442', sessions: '\u25C7', models: '\u25C8', settings: '\u2699' };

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
  else if (id === 'files') redrawTree();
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
  window.addEventListener('resize', redrawTree);
}

// Called once by the boot: the panels follow the workspace and its files.
export function init() {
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
