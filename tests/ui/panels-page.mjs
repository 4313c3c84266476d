// The whole page (main.js and every real module) in jsdom with a fake bridge,
// for the side panels, the palette and the settings sheet. A workspace's
// folders are a table of listings by path; git answers from a table of
// argument texts.
import { loadPage, waitFor, settle } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';

export { waitFor, settle };

export const WORKSPACE = { id: 'p1', name: 'demo', path: '/work/demo' };

export const file = (path, size = 10) => ({ name: path.split('/').pop(), path, dir: false, size });
export const folder = (path) => ({ name: path.split('/').pop(), path, dir: true, size: 0 });

// `folders`: { '': [entries], 'src': [entries] } answered by fs_tree;
// `git`: { 'status --porcelain -z': 'text' } or functions of the args text; a
// missing entry fails like git outside a repository. `root` sets custom
// properties on the page's root over the style sheet's.
export async function panelsPage({ workspace = WORKSPACE, folders = { '': [] }, git = {}, answers = {}, settle: wait = true, root = {} } = {}) {
  const bridge = fakeBridge({
    list_projects: workspace ? [workspace] : [],
    fs_tree: ({ path }) => {
      if (!(path in folders)) throw 'No such file or directory (os error 2)';
      const listing = folders[path];
      return typeof listing === 'function' ? listing() : listing;
    },
    fs_read: '',
    git: ({ args }) => {
      const answer = git[args];
      if (answer === undefined) throw 'fatal: not a git repository (or any of the parent directories): .git';
      return typeof answer === 'function' ? answer(args) : answer;
    },
    term_spawn: null,
    ...answers,
  });
  const page = await loadPage({
    bridge,
    setup: (w) => { for (const [name, value] of Object.entries(root)) w.document.documentElement.style.setProperty(name, value); },
  });
  await page.ready();
  if (wait) await settle(10);
  const [core, panels, palette, settings, editor, term] = await Promise.all(
    ['core.js', 'panels.js', 'palette.js', 'settings.js', 'editor.js', 'term.js'].map((f) => page.import(f)));
  const events = [];
  const track = (...names) => {
    for (const name of names) core.on(name, (payload) => events.push([name, payload]));
  };
  return { page, bridge, core, state: core.state, panels, palette, settings, editor, term, events, track };
}

// The texts of the rows of a list, each as its children's texts.
export const rowsOf = (page, selector) => page.$$(`${selector} .row`).map((r) => [...r.children].map((c) => c.textContent));

// Answers the open text dialog (or confirms the open danger dialog) as a user does.
export async function answerDialog(page, value) {
  const box = await waitFor(() => page.$('.scrim .dialog'), { what: 'a dialog' });
  const field = box.querySelector('input');
  if (value === null) {
    page.click(box.querySelector('.btn.ghost'));
    return;
  }
  if (field && typeof value === 'string') field.value = value;
  page.click(box.querySelector('.dlg-row .btn:not(.ghost)'));
}

export const dialogTitle = (page) => page.$('.scrim .dialog .dlg-title')?.textContent ?? null;
