// The Sessions pane: the workspace's saved conversations.
import { state, invoke, $, el, EV, emit, notifyOnce, errorText, latestWins } from './core.js';
import { note, report, row } from './pane.js';

// Only the latest redraw of the pane draws (see latestWins).
const begin = latestWins();

export async function loadSessions() {
  const current = begin();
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
