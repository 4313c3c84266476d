// The settings sheet: a modal over the window with four tabs, Runtime (how
// model servers run, the hub token, the system prompt, the gateway port),
// Models (use, start/stop, delete), Discover (search the hub, list a
// repository's files, download them) and About.
import { state, invoke, $$, el, bytes, setModel, task, notify, notifyDone, notifyOnce, confirmed, errorText, served, overlay, latestWins } from './core.js';
import { loadModels, startStop } from './panels.js';

export const TABS = [['runtime', 'Runtime'], ['models', 'Models'], ['discover', 'Discover'], ['about', 'About']];
export const BACKENDS = [
  ['native', 'Runs llama-server directly on this machine. Fastest, no isolation. Installed automatically on first use.'],
  ['docker', 'Runs the model in a Docker container with only the models folder mounted, read-only.'],
  ['podman', 'Same isolation as Docker, rootless.'],
];
const SAVED = 'Saved. Port changes and running models apply on restart.';

// The open sheet: its parts, the tab showing and its tab builds (a build that
// awaits stops when another has begun).
let sheet = null;
// Model ids being downloaded, so a file list drawn again meanwhile does not
// offer a second download of the same file.
const downloading = new Set();

export function close() {
  if (!sheet) return;
  const { shown } = sheet;
  sheet = null;
  shown.close();
}

export function open(tab = 'runtime') {
  close();
  const frame = el('div', 'sheet');
  const head = el('div', 'sheet-head');
  const body = el('div', 'sheet-body');
  const mine = { head, body, tab: null, beginBuild: latestWins(), tabs: new Map() };
  for (const [key, label] of TABS) {
    const button = el('button', 't', label);
    button.addEventListener('click', () => showTab(mine, key));
    mine.tabs.set(key, button);
    head.append(button);
  }
  const shut = el('button', 'btn ghost', 'Close');
  shut.addEventListener('click', close);
  head.append(el('span', 'spacer'), shut);
  frame.append(head, body);
  sheet = mine;
  mine.shown = overlay(frame, { dismiss: close, focus: mine.tabs.get(tab) });
  return showTab(mine, tab);
}

const BUILDERS = { runtime: runtimeTab, models: modelsTab, discover: discoverTab, about: aboutTab };

function showTab(mine, key) {
  mine.tab = key;
  for (const [k, button] of mine.tabs) button.classList.toggle('on', k === key);
  mine.body.replaceChildren();
  const current = mine.beginBuild();
  const live = () => sheet === mine && current();
  return Promise.resolve(BUILDERS[key]?.(mine.body, live)).catch((e) => console.error('settings', e));
}

// Builds the tab again when the sheet still shows it.
function rebuild(key) {
  if (sheet && sheet.tab === key) return showTab(sheet, key);
  return null;
}

// ---- form parts ----

function field(label, control, hintText, cls = 'field') {
  const node = el('label', cls);
  node.append(label, control);
  if (hintText !== undefined) node.append(el('div', 'hint', hintText));
  return node;
}

function input(type, value, placeholder) {
  const node = el('input');
  node.type = type;
  node.value = value ?? '';
  if (placeholder) node.placeholder = placeholder;
  node.spellcheck = false;
  return node;
}

const hint = (text) => el('div', 'hint', text);

function button(label, action) {
  const node = el('button', null, label);
  node.addEventListener('click', action);
  return node;
}

// An empty number field saves 0.
export const numberOf = (text) => (text === '' ? 0 : Number(text));

// ---- Runtime ----

const labelOf = (key) => key[0].toUpperCase() + key.slice(1);

function sandboxField(backend) {
  const select = el('select');
  for (const [key] of BACKENDS) {
    const option = el('option', null, labelOf(key));
    option.value = key;
    select.append(option);
  }
  const known = BACKENDS.find(([key]) => key === backend);
  select.selectedIndex = known ? BACKENDS.indexOf(known) : -1;
  const about = hint(known ? known[1] : '');
  select.addEventListener('change', () => {
    about.textContent = BACKENDS.find(([key]) => key === select.value)?.[1] ?? '';
  });
  invoke('runtimes').then((usable) => {
    for (const option of select.options) if (!usable.includes(option.value)) option.textContent += ' (not installed)';
  }, () => {});
  return { select, node: field('Sandbox', select, undefined), about };
}

async function runtimeTab(body, live) {
  const s = { ...state.settings };
  const sandbox = sandboxField(s.backend);
  sandbox.node.append(sandbox.about);
  const gpu = input('checkbox');
  gpu.checked = Boolean(s.gpu);
  const layers = input('number', s.gpu_layers);
  const ctx = input('number', s.ctx_size);
  const image = input('text', s.image);
  const server = input('text', s.llama_server, 'installed automatically');
  const pair = el('div', 'grid2');
  pair.append(field('GPU layers', layers), field('Context size', ctx));
  const check = el('label', 'field check');
  check.append(gpu, 'Use the GPU');
  body.append(sandbox.node, check, pair, field('Container image', image), field('llama-server path (optional)', server));

  let envToken = false;
  try {
    envToken = await invoke('env_has_hf_token');
  } catch {
    // Asked only for the hint; the form works without it.
  }
  if (!live()) return;
  const token = input('password', s.hf_token, 'HF_TOKEN');
  const prompt = el('textarea');
  prompt.rows = 4;
  prompt.value = s.system_prompt ?? '';
  const port = input('number', s.gateway_port);
  const save = el('button', 'btn', 'Save');
  const saved = el('span', 'dim');
  const row = el('div', 'save-row');
  row.append(save, saved);
  body.append(
    field('Hugging Face token', token, envToken
      ? 'HF_TOKEN is set in the environment and used whenever this is blank.'
      : 'Needed for gated repos. HF_TOKEN in the environment is used when this is blank.'),
    field('System prompt', prompt, 'Prepended to every session, before the workspace instructions.'),
    field('Gateway port', port, 'The OpenAI-compatible endpoint other apps connect to. Applies on restart.'),
    row,
  );
  // What the sheet shows and would write back; a Save writes only the fields
  // that differ from the settings it was drawn from.
  const typed = () => ({
    backend: sandbox.select.value,
    gpu: gpu.checked,
    gpu_layers: numberOf(layers.value),
    ctx_size: numberOf(ctx.value),
    image: image.value,
    llama_server: server.value,
    hf_token: token.value,
    system_prompt: prompt.value,
    gateway_port: numberOf(port.value),
  });
  let drawnFrom = s;
  save.addEventListener('click', async () => {
    saved.textContent = '';
    const changed = Object.fromEntries(Object.entries(typed()).filter(([key, value]) => value !== drawnFrom[key]));
    let next;
    try {
      // Another window of the app may have saved since this one started:
      // its changes stay unless this sheet changed the same field. Every
      // stored key stays, those this sheet does not know included.
      next = { ...(await invoke('get_settings')), ...changed };
      await invoke('set_settings', { s: next });
    } catch (e) {
      // Refused values (out of range, not whole) or a failed write change
      // nothing; the sheet keeps what was typed.
      notifyOnce('settings', `Saving the settings failed: ${errorText(e)}`, true);
      return;
    }
    state.settings = next;
    drawnFrom = next;
    saved.textContent = SAVED;
  });
}

// ---- Models ----

async function modelsTab(body, live) {
  await loadModels();
  if (!live()) return;
  if (!state.models.length) {
    body.append(hint('Nothing downloaded yet \u2014 see Discover.'));
    return;
  }
  body.append(...state.models.map(modelItem));
}

function modelItem(m) {
  const item = el('div', 'item');
  const chosen = state.model === m.id;
  const use = button(chosen ? 'In use' : 'Use', () => {
    setModel(m.id);
    rebuild('models');
  });
  use.disabled = chosen;
  const live = served(m.id);
  const toggle = button(live ? 'Stop' : 'Start', async () => {
    toggle.disabled = true;
    toggle.textContent = live ? 'stopping…' : 'starting…';
    await startStop(m);
    if (!rebuild('models')) await loadModels();
  });
  const remove = button('Delete', () => deleteModel(m).catch((e) => console.error('delete model', e)));
  item.append(el('span', 'nm', m.name), el('span', 'sz', bytes(m.size)), use, toggle, remove);
  return item;
}

async function deleteModel(m) {
  const ok = await confirmed(`Delete ${m.name}?`, 'The .gguf file is removed from disk.', 'Delete');
  if (!ok) return;
  try {
    await task(`d:${m.id}`, `Deleting ${m.name}…`, () => invoke('delete_model', { id: m.id }), 'Deleted');
  } catch {
    return;
  }
  if (!rebuild('models')) await loadModels();
}

// ---- Discover ----

function discoverTab(body) {
  const row = el('div', 'search-row');
  const query = input('text', '', 'Search Hugging Face for GGUF models \u2014 e.g. qwen coder, llama 3, mistral');
  const go = el('button', 'btn', 'Search');
  const results = el('div');
  row.append(query, go);
  body.append(row, results);
  const begin = latestWins();
  const search = async () => {
    const current = begin();
    results.replaceChildren();
    const q = query.value;
    let hits;
    try {
      hits = await task('hf', `Searching Hugging Face for "${q}"…`, () => invoke('hf_search', { q }));
    } catch (e) {
      if (current()) results.replaceChildren(hint(errorText(e)));
      return;
    }
    if (!current()) return;
    if (!hits.length) results.replaceChildren(hint('No GGUF repos matched.'));
    else results.replaceChildren(...hits.flatMap(repoRows));
  };
  query.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') search();
  });
  go.addEventListener('click', search);
  query.focus();
}

function repoRows(hit) {
  const item = el('div', 'item');
  const list = el('div', 'files');
  let listing = false;
  const files = button('Files', async () => {
    if (list.children.length) {
      list.replaceChildren();
      return;
    }
    if (listing) return;
    listing = true;
    try {
      const found = await task(`f:${hit.id}`, `Listing ${hit.id}…`, () => invoke('hf_files', { repo: hit.id }));
      list.replaceChildren(...found.map((f) => fileItem(hit.id, f)));
    } catch {
      // shown in the task's toast
    } finally {
      listing = false;
    }
  });
  item.append(el('span', 'nm', hit.id), el('span', 'sz', `${Number(hit.downloads ?? 0).toLocaleString()} \u2193`), files);
  return [item, list];
}

// A file whose name the app refuses (the hub's listing says which) is shown
// but not offered.
function fileItem(repo, file) {
  const item = el('div', 'item');
  const id = `${repo}/${file.path}`;
  const busy = downloading.has(id);
  const refused = file.downloadable === false;
  const get = el('button', null, refused ? 'Not downloadable' : file.local ? 'Downloaded' : busy ? '…' : 'Download');
  if (refused) get.title = 'The app refuses this file name (a ".." piece, an absolute path or a drive)';
  else get.dataset.id = id;
  get.disabled = refused || file.local || busy;
  get.addEventListener('click', () => download(get, repo, file.path));
  item.append(el('span', 'nm', file.path), el('span', 'sz', bytes(file.size)), get);
  return item;
}

// The download's buttons: the one pressed and any drawn since for the same
// model, found by comparing data-id (a hub name never becomes a selector).
function buttonsFor(id, pressed) {
  const found = $$('button[data-id]').filter((b) => b.dataset.id === id);
  return found.includes(pressed) ? found : [pressed, ...found];
}

export async function download(pressed, repo, path) {
  const id = `${repo}/${path}`;
  const key = `dl:${id}`;
  pressed.disabled = true;
  downloading.add(id);
  notify(key, `Downloading ${path}`, 0);
  try {
    await invoke('download_model', { repo, file: path });
  } catch (e) {
    downloading.delete(id);
    notifyDone(key, `Download failed: ${errorText(e)}`, true);
    for (const b of buttonsFor(id, pressed)) Object.assign(b, { textContent: 'Download', disabled: false });
    return;
  }
  downloading.delete(id);
  notifyDone(key, `Downloaded ${path}`);
  for (const b of buttonsFor(id, pressed)) Object.assign(b, { textContent: 'Downloaded', disabled: true });
  await loadModels();
}

// ---- About ----

function aboutTab(body) {
  const info = state.info ?? {};
  const rows = [
    ['Version', info.version],
    ['API endpoint', info.gateway],
    ['Models folder', info.models_dir],
    ['Models running', state.running.length],
    ['Workspaces', state.projects.length],
  ];
  for (const [name, value] of rows) {
    const item = el('div', 'item');
    item.append(el('span', 'nm', name), el('span', 'sz', value ?? ''));
    body.append(item);
  }
  body.append(hint('Point any OpenAI client at the endpoint above with any API key. Models run on your machine; nothing leaves it except Hugging Face downloads and the update check.'));
}
