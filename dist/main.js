// The page's only script: it loads every region, boots the page, draws the
// window's chrome (title-row chips, composer buttons, status bar), wires the
// composer with its "@" file picker, the splitters and the shortcuts, turns the
// native side's events into toasts and notices, and polls the running servers.
import { state, invoke, listen, dialog, $, $$, el, bytes, notify, notifyDone, notifyOnce, hasToast, EV, NATIVE, on, emit, setModel, setRunning, setGate, proj, baseName, errorText, gatewayRefusal, served, dragHandle, afterNextPaint, rootPx } from './core.js';
import * as editor from './editor.js';
import * as term from './term.js';
import * as panels from './panels.js';
import * as agent from './agent.js';
import * as palette from './palette.js';
import * as settings from './settings.js';

performance.mark('boot:start');

const POLL_MS = 5000;
const MENTION_CAP = 40;
// The longest prompt sent: about 125,000 tokens at some four characters a
// token, more than the largest context these models are run with (the default
// 8,192-token context holds some 32,000 characters); the model server refuses
// a prompt longer than its context anyway.
export const PROMPT_MAX_CHARS = 500_000;
// Text longer than this never enters the text area: it is held beside it as
// a chip and sent with the prompt. The engine lays out a text area's whole
// text on every change, and a long line takes it seconds (10 MB, minutes).
const INLINE_MAX_CHARS = 20_000;
const SPLIT_MIN_PX = 180;
const SPLIT_MAX_PX = 700;
// Widths the style sheet starts with, for a splitter dragged before any
// computed value can be read.
const SPLIT_DEFAULT_PX = { '--side-w': 260, '--agent-w': 380 };

// ---- chrome ----

const modelLabel = (id) => (id ? baseName(id).replace(/\.gguf$/i, '') : 'no model');

function drawChrome() {
  document.body.classList.toggle('working', state.busy);
  const p = proj();
  $('#project-chip').replaceChildren(el('span', 'ft', '\u25A4'), el('span', 'nm', p ? p.name : 'Open a workspace'));

  $('#model-chip .dot').className = state.busy ? 'dot busy' : served(state.model) ? 'dot on' : 'dot';
  const label = modelLabel(state.model);
  $('#model-chip > span:last-child').textContent = label;
  $('#pick-model .nm').textContent = label;

  const asking = state.gate === 'ask';
  const mode = $('#pick-mode');
  mode.textContent = asking ? 'Ask first' : 'Auto-run';
  mode.classList.toggle('on', asking);

  const chip = $('#gateway-chip');
  const refusal = gatewayRefusal();
  chip.textContent = refusal ? 'gateway not running' : state.info.gateway ?? '';
  chip.classList.toggle('off', Boolean(refusal));
  chip.title = refusal ?? 'OpenAI-compatible endpoint \u2014 click to copy';

  drawSendButton();

  $('#st-agent').textContent = state.busy
    ? 'agent working…'
    : state.changed.size ? `${state.changed.size} files changed` : 'idle';
  const n = state.running.length;
  $('#st-tasks').textContent = n ? `${n} model${n > 1 ? 's' : ''} loaded` : '';
}

// The send button and its Stop belong to the session on screen; while
// another session's send runs, a line above the composer says where, and
// this session sends nothing until that send ends.
function drawSendButton() {
  const here = agent.busyHere();
  const send = $('#send');
  send.classList.toggle('stop', here);
  send.textContent = here ? '\u25A0' : '\u2191';
  const other = agent.sendElsewhere();
  send.disabled = Boolean(other);
  send.title = here ? 'Stop' : other ? 'Another session\'s send is still running' : 'Send';
  const note = $('#elsewhere');
  note.classList.toggle('hidden', !other);
  if (!other) return note.replaceChildren();
  const where = other.show ? '' : ` (workspace ${other.workspace})`;
  note.replaceChildren(el('span', 'txt', `A send is still running in \u201C${other.title}\u201D${where}.`));
  if (other.show) {
    const show = el('button', 'link', 'Show it');
    show.addEventListener('click', other.show);
    note.append(show);
  }
}

// ---- workspaces ----

// Unsaved tabs are asked about first: a cancel keeps the workspace and its tabs.
async function chooseProject(id) {
  if (!(await editor.mayDiscardAll())) return;
  state.project = id;
  palette.dropIndex();
  emit(EV.projectChanged);
  agent.newSession();
  drawChrome();
}

async function openFolder() {
  try {
    const path = await dialog.open({ directory: true, title: 'Choose a folder to trust' });
    if (!path) return;
    const added = await invoke('add_project', { path });
    state.projects = await invoke('list_projects');
    await chooseProject(added.id);
  } catch (e) {
    notifyOnce('proj', errorText(e), true);
  }
}

function switchProject() {
  if (!state.projects.length) return openFolder();
  palette.menu('Switch workspace', [
    ...state.projects.map((p) => ({ ic: '\u25A4', name: p.name, sub: p.path, run: () => chooseProject(p.id) })),
    { ic: '+', name: 'Open another folder…', sub: '', run: openFolder },
  ]);
}

// ---- closing the window ----

// The window closes at once when nothing is unsaved; otherwise it asks what a
// workspace switch asks and closes only on Discard. A request that comes
// while the question is up asks nothing more.
let askingToClose = false;

async function onCloseRequested() {
  if (askingToClose) return;
  askingToClose = true;
  try {
    if (await editor.mayDiscardAll()) await invoke('close_window');
  } catch (e) {
    console.error('close', e);
  } finally {
    askingToClose = false;
  }
}

// ---- models ----

function pickModel() {
  if (!state.models.length) return settings.open('discover');
  palette.menu('Pick a model', state.models.map((m) => ({
    ic: served(m.id) ? '\u25C6' : '\u25C7',
    name: m.name,
    sub: bytes(m.size),
    run: () => setModel(m.id),
  })));
}

// ---- composer ----

// Pins a workspace-relative path into the next prompt.
export function attach(path) {
  if (!state.context.includes(path)) state.context.push(path);
  drawContext();
}

// The pinned paths and the held texts, each a chip that its \u2715 removes.
function drawContext() {
  const chip = (list, item, label, title) => {
    const node = el('span', 'c');
    const remove = el('span', 'x', '\u2715');
    remove.addEventListener('click', () => {
      const at = list.indexOf(item);
      if (at >= 0) list.splice(at, 1);
      drawContext();
    });
    node.title = title;
    node.append(el('b', null, label), remove);
    return node;
  };
  $('#ctx').replaceChildren(
    ...state.context.map((path) => chip(state.context, path, path, path)),
    ...state.held.map((text) => chip(state.held, text, `pasted text, ${chars(text.length)}`, firstLine(text))),
  );
}

const chars = (n) => `${n.toLocaleString('en-US')} characters`;
const firstLine = (text) => text.slice(0, 200).split('\n').find((line) => line.trim()) ?? '';
const promptLength = () => $('#input').value.length + state.held.reduce((n, text) => n + text.length, 0);

// Says in the composer why text was not taken ('' clears it).
function composerNote(text) {
  const note = $('#prompt-note');
  note.textContent = text;
  note.classList.toggle('hidden', !text);
}

const refusal = (total) =>
  `Not added: the prompt would hold ${chars(total)}, more than the ${chars(PROMPT_MAX_CHARS)} a prompt may hold (more than a model's context takes). What was here is kept.`;

// Text about to enter the composer (a paste or a drop): refused when the
// prompt would grow past its limit, held as a chip when long; the text area
// gets it only when it is short.
function incoming(e, text) {
  const total = promptLength() + text.length;
  if (total > PROMPT_MAX_CHARS) {
    e.preventDefault();
    return composerNote(refusal(total));
  }
  composerNote('');
  if (text.length <= INLINE_MAX_CHARS) return;
  e.preventDefault();
  state.held.push(text);
  drawContext();
}

// Text that reached the text area another way (a script, an input method):
// put back or held before anything lays it out.
let typed = '';
function tooLongInPlace(input) {
  if (input.value.length <= INLINE_MAX_CHARS) return false;
  const total = promptLength();
  if (total > PROMPT_MAX_CHARS) {
    input.value = typed;
    composerNote(refusal(total));
  } else {
    state.held.push(input.value);
    input.value = '';
    drawContext();
  }
  return true;
}

// The text area grows with its text up to the style sheet's "--input-max-h"
// (read once by wireComposer), then scrolls.
let inputMaxPx = 0;

function fitInput() {
  const input = $('#input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, inputMaxPx)}px`;
}

const sendOrStop = () => (agent.busyHere() ? agent.stop() : agent.send());

function wireComposer() {
  const input = $('#input');
  inputMaxPx = rootPx('--input-max-h');
  input.addEventListener('paste', (e) => incoming(e, e.clipboardData?.getData('text/plain') ?? ''));
  input.addEventListener('drop', (e) => incoming(e, e.dataTransfer?.getData('text/plain') ?? ''));
  input.addEventListener('input', () => {
    tooLongInPlace(input);
    typed = input.value;
    fitInput();
    updateMention();
  });
  // A caret moved by a key or a click re-checks the picker against the text
  // before the new caret, so a choice never splices at an old place.
  for (const type of ['keyup', 'mouseup', 'focus']) input.addEventListener(type, caretMoved);
  input.addEventListener('keydown', (e) => {
    if (mentionKey(e)) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      agent.send();
    }
  });
  $('#send').addEventListener('click', sendOrStop);
  $('#pick-mode').addEventListener('click', () => emit(EV.toggleGate));
  $('#agent-new').addEventListener('click', () => emit(EV.newSession));
  $('#pick-model').addEventListener('click', pickModel);
}

// ---- the "@" file picker ----

// An "@" and a run of path characters that ends at the caret.
const MENTION_AT_CARET = /@([\p{L}\p{N}_./\\-]+)$/u;
const mention = { items: [], mark: 0, at: 0, seq: 0 };
const mentionShowing = () => !$('#mention').classList.contains('hidden');

function hideMention() {
  mention.seq++;
  mention.items = [];
  $('#mention').classList.add('hidden');
}

async function updateMention() {
  const found = mentionAtCaret();
  if (!found || !state.project) return hideMention();
  const query = found[1].toLowerCase();
  const seq = ++mention.seq;
  let index;
  try {
    index = await palette.files();
  } catch {
    index = [];  // an index that cannot be listed offers nothing
  }
  // A later keystroke (or a hide) has taken over while the index loaded.
  if (seq !== mention.seq) return;
  const items = [];
  for (const path of index) {
    if (path.toLowerCase().includes(query)) items.push(path);
    if (items.length === MENTION_CAP) break;
  }
  if (!items.length) return hideMention();
  Object.assign(mention, { items, mark: 0, at: found.index });
  drawMention();
}

// The "@" text that ends at the caret, or null.
function mentionAtCaret() {
  const input = $('#input');
  if (input.selectionStart !== input.selectionEnd) return null;
  return MENTION_AT_CARET.exec(input.value.slice(0, input.selectionStart));
}

function caretMoved() {
  const found = mentionAtCaret();
  if (!found) {
    if (mentionShowing() || mention.items.length) hideMention();
    return;
  }
  if (mentionShowing() && found.index === mention.at) return;
  updateMention();
}

function drawMention() {
  const box = $('#mention');
  box.replaceChildren(...mention.items.map((path, i) => {
    const item = el('div', i === mention.mark ? 'it on' : 'it', path);
    item.title = path;
    item.addEventListener('mousedown', (e) => {
      e.preventDefault();  // the composer keeps the focus
      chooseMention(path);
    });
    return item;
  }));
  box.classList.remove('hidden');
  box.children[mention.mark]?.scrollIntoView?.({ block: 'nearest' });
}

function chooseMention(path) {
  const input = $('#input');
  const caret = input.selectionStart;
  input.value = input.value.slice(0, mention.at) + input.value.slice(caret);
  input.focus();
  input.setSelectionRange(mention.at, mention.at);
  hideMention();
  attach(path);
  fitInput();
}

// The picker's keys, while it shows; true when the key was its own. A picker
// whose "@" text no longer ends at the caret closes and lets the key through.
function mentionKey(e) {
  if (!mentionShowing()) return false;
  if (mentionAtCaret()?.index !== mention.at) {
    hideMention();
    return false;
  }
  const last = mention.items.length - 1;
  if (e.key === 'ArrowDown') mention.mark = Math.min(mention.mark + 1, last);
  else if (e.key === 'ArrowUp') mention.mark = Math.max(mention.mark - 1, 0);
  else if ((e.key === 'Enter' && !e.shiftKey) || e.key === 'Tab') chooseMention(mention.items[mention.mark]);
  else if (e.key === 'Escape') hideMention();
  else return false;
  e.preventDefault();
  if (mentionShowing()) drawMention();
  return true;
}

// ---- splitters ----

function currentWidth(variable) {
  const root = document.documentElement;
  const value = root.style.getPropertyValue(variable) || getComputedStyle(root).getPropertyValue(variable);
  const px = parseInt(value, 10);
  return Number.isNaN(px) ? SPLIT_DEFAULT_PX[variable] : px;
}

// `sign` is -1 for the agent splitter: its area lies to the right of it.
function wireSplitter(selector, variable, sign) {
  dragHandle($(selector), () => {
    const startWidth = currentWidth(variable);
    return (dx) => {
      const width = Math.min(SPLIT_MAX_PX, Math.max(SPLIT_MIN_PX, startWidth + sign * dx));
      document.documentElement.style.setProperty(variable, `${width}px`);
    };
  });
}

// ---- keyboard shortcuts (with Ctrl or the command key) ----

const toggleBody = (cls) => $('#body').classList.toggle(cls);

const SHORTCUTS = {
  k: () => palette.open(),
  p: () => palette.open('/'),
  s: () => editor.save(),
  w: () => {
    const tab = editor.current();
    if (tab) editor.close(editor.tabs.indexOf(tab));
  },
  b: () => toggleBody('no-side'),
  j: () => term.toggle(),
  '`': () => term.toggle(),
  i: () => $('#input').focus(),
  n: () => emit(EV.newSession),
  '\\': () => toggleBody('no-agent'),
};

// While a dialog, the palette or the settings sheet is up, no shortcut acts
// on what lies under it: an overlay's keys stop at it (core.js `overlay`).
function shortcut(e) {
  if (!(e.ctrlKey || e.metaKey) || e.defaultPrevented) return;
  if ($('.scrim > .dialog, .scrim > .sheet')) return;
  const key = e.key.toLowerCase();
  const action = e.shiftKey && key === 'f' ? () => panels.show('search') : SHORTCUTS[key];
  if (!action) return;
  e.preventDefault();
  action();
}

// ---- title row, status bar, update notice ----

async function copyEndpoint() {
  await navigator.clipboard.writeText(state.info.gateway ?? '');
  notifyOnce('cp', 'Endpoint copied to the clipboard');
}

function wireChrome() {
  $('#project-chip').addEventListener('click', switchProject);
  $('#omni').addEventListener('click', () => palette.open());
  $('#model-chip').addEventListener('click', pickModel);
  $('#gateway-chip').addEventListener('click', () => copyEndpoint().catch((e) => console.error(e)));
  $('#st-branch').addEventListener('click', () => panels.show('git'));
  $('#st-agent').addEventListener('click', () => $('#body').classList.remove('no-agent'));
}

const update = { url: null };

function wireUpdate() {
  const go = $('#update-go');
  go.addEventListener('click', async () => {
    go.disabled = true;
    try {
      await invoke('install_update', { url: update.url });
      await invoke('restart');
    } catch (e) {
      $('#update-text').textContent = `Update failed: ${errorText(e)}`;
      go.disabled = false;
    }
  });
  $('#update-skip').addEventListener('click', () => $('#update').classList.add('hidden'));
}

// ---- native events ----

function onDownloadProgress({ id, pct, done, total, error }) {
  const key = `dl:${id}`;
  if (error !== undefined) {
    notifyDone(key, `Download failed: ${error}`, true);
    return;
  }
  for (const button of $$('button[data-id]')) if (button.dataset.id === id) button.textContent = `${pct}%`;
  if (!hasToast(key)) return;
  const amount = total ? ` · ${bytes(done)} of ${bytes(total)}` : '';
  notify(key, `Downloading ${baseName(id)}${amount}`, pct);
}

// A failed install ends with `error`: the toast shows it instead of staying up.
function onLlamaProgress({ text, pct, done, error }) {
  if (error !== undefined) notifyDone('llama', `${text}: ${error}`, true);
  else if (done) notifyDone('llama', 'llama.cpp runtime installed');
  else notify('llama', text, pct || undefined);
}

function onUpdateAvailable({ version, url }) {
  update.url = url;
  $('#update-text').textContent = `Kalvoren Agent ${version} is available.`;
  $('#update').classList.remove('hidden');
}

function onUpdateProgress(pct) {
  $('#update-text').textContent = `Downloading update… ${pct}%`;
}

// The gateway bound its port, or a bind failed: chats may go out from now on,
// or still may not.
function onGatewayStatus(status) {
  Object.assign(state.info, status);
  drawChrome();
}

const NATIVE_EVENTS = {
  [NATIVE.gatewayStatus]: onGatewayStatus,
  [NATIVE.downloadProgress]: onDownloadProgress,
  [NATIVE.llamaProgress]: onLlamaProgress,
  [NATIVE.updateAvailable]: onUpdateAvailable,
  [NATIVE.updateProgress]: onUpdateProgress,
  [NATIVE.closeRequested]: onCloseRequested,
};

function listenNative() {
  for (const [name, handler] of Object.entries(NATIVE_EVENTS)) {
    listen(name, (e) => handler(e.payload)).catch((e) => console.error(name, e));
  }
}

// ---- page events ----

function subscribe() {
  on(EV.modelsChanged, drawChrome);
  on(EV.busy, drawChrome);
  on(EV.sessionShown, drawChrome);
  on(EV.gateChanged, drawChrome);
  on(EV.filesTouched, () => {
    palette.dropIndex();
    drawChrome();
  });
  on(EV.sessionsChanged, () => panels.loadSessions());
  on(EV.contextChanged, () => {
    drawContext();
    composerNote('');
  });
  on(EV.toggleGate, () => setGate(state.gate === 'ask' ? 'auto' : 'ask'));
  on(EV.ask, (text) => {
    $('#input').value = text;
    return agent.send();
  });
  on(EV.status, (text) => {
    if (text) $('#st-agent').textContent = text;
  });
  on(EV.openSettings, (tab) => settings.open(tab));
  on(EV.addProject, openFolder);
  on(EV.switchProject, switchProject);
}

// ---- poll of the running servers ----

let polling = false;

async function poll() {
  // A slow answer must not stack polls up behind it.
  if (polling) return;
  polling = true;
  try {
    setRunning(await invoke('running'));
    showDataNotices();
  } catch (e) {
    console.error('running', e);
  } finally {
    polling = false;
  }
}

// ---- notices of the data folder ----

// A stored file that could not be read (settings, the workspace list, a
// session) was moved to a copy of its own by the native side: each is told
// once, in an error toast naming the file and its copy. Asked after the boot
// and with every poll, so a session found broken later is told too.
let noticesShown = 0;

async function showDataNotices() {
  try {
    for (const text of await invoke('data_notices')) notifyOnce(`data-notice-${noticesShown++}`, text, true);
  } catch (e) {
    console.error('data notices', e);
  }
}

// ---- boot ----

function showBootFailure(e) {
  console.error('Kalvoren failed to start', e);
  const block = el('div', 'boot-failure');
  const reload = el('button', 'btn', 'Reload Kalvoren');
  reload.addEventListener('click', () => location.reload());
  block.append(
    el('div', 'mark'),
    el('h2', null, 'Kalvoren could not finish starting'),
    el('p', null, 'The workspace shell hit an unexpected error. Reload the window to retry.'),
    el('pre', null, e?.message || String(e)),
    reload,
  );
  $('#editor-host').replaceChildren(block);
}

// Starts steps that need nothing from each other at once: each native call
// is a round trip to the native side, and one after another they add up
// before the first frame. The first failure fails them all; every step is
// started all the same.
const together = (...steps) => Promise.all(steps.map(async (step) => step()));

// Modules subscribe to page and native events in their init, never at
// import: all of them here, before the boot's first native call, so each is
// listening before anything can be announced. main.js's own come last.
function subscribeAll() {
  for (const module of [editor, term, panels, agent]) module.init();
  subscribe();
  listenNative();
}

async function boot() {
  subscribeAll();
  [state.info, state.settings, state.projects] = await together(
    () => invoke('app_info'), () => invoke('get_settings'), () => invoke('list_projects'));
  state.project = state.projects[0]?.id ?? null;
  await panels.buildRail();
  await panels.wirePanels();
  wireComposer();
  document.addEventListener('keydown', shortcut);
  wireSplitter('#split-side', '--side-w', 1);
  wireSplitter('#split-agent', '--agent-w', -1);
  await together(() => panels.loadModels(), () => panels.refreshTree(), () => panels.loadSessions(),
    () => { Promise.resolve(panels.gitStatus()).catch((e) => console.error('git status', e)); });
  await agent.newSession();
  await editor.render();
  drawChrome();
  performance.mark('boot:chrome');
}

wireChrome();
wireUpdate();
boot().then(
  () => {
    setInterval(poll, POLL_MS);
    showDataNotices();
    document.body.dataset.ready = '1';
    document.body.classList.remove('booting');
    performance.mark('boot:ready');
    // The frame that shows the ready page has been painted once the task
    // after its animation frame runs.
    afterNextPaint().then(() => performance.mark('boot:painted'));
  },
  (e) => {
    showBootFailure(e);
    document.body.classList.remove('booting');
    document.body.dataset.ready = 'error';
  },
);
