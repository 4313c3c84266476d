// What every page module shares: the bridge to the native side, the one page
// state, small DOM helpers, the toast stack for long work, the page-event
// channel, the overlays and the in-page dialogs, HTML escaping, the paint
// scheduler and the drag handle. It draws no region of its own.

// The shell injects its bridge before any page script runs; this is the only
// place that names it. Opened outside the shell the page still loads, and the
// first call fails with a text the boot-failure block can show.
const missing = () => Promise.reject(new Error('the native bridge is not available'));
const bridge = window.__KVA__ ?? { core: { invoke: missing }, event: { listen: missing }, dialog: { open: missing } };

export const invoke = (cmd, args = {}) => bridge.core.invoke(cmd, args);
export const listen = (name, handler) => bridge.event.listen(name, handler);
export const dialog = bridge.dialog;

// One object for the page's life; every module reads and writes it.
export const state = {
  info: {},
  settings: {},
  projects: [],
  project: null,
  models: [],
  model: null,
  running: [],
  sessions: [],
  session: null,
  messages: [],
  busy: false,
  abort: null,
  gate: 'auto',
  context: [],
  held: [],  // long texts pasted into the composer, sent after what was typed
  branch: '',
  changed: new Set(),
};

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

// A length the style sheet sets on the page's root as a custom property
// ("--row-h"), in pixels: a size that a script computes with keeps its one
// home in style.css, and the script reads it here once at boot.
export const rootPx = (name) => parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));

// Text always goes in through textContent, so untrusted text never becomes markup.
export function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Characters that show nothing, show as a plain space, or turn the text
// around them: control characters, format characters (direction controls,
// zero-width characters, the tag characters U+E0020-U+E007F), every other
// default-ignorable character (U+034F, U+3164, variation selectors), spaces
// other than U+0020 (U+00A0), line and paragraph separators, a lone half of
// a surrogate pair, and a carriage return not followed by a line feed. A
// path or command holding one reads as something it is not
// ("notes\u202Etxt.sh" shows as "noteshs.txt"). Taken from the Unicode
// properties, so a character added to them is marked too; the `v` flag
// matches whole code points, the astral tag characters included.
const UNSEEN = /[[\p{Cc}\p{Cf}\p{Cs}\p{Zs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]--[\t\n\r ]]|\r(?!\n)/gv;
const codePoint = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// The text with each such character written as its code point in angle
// brackets, for places that take plain text only (a tooltip).
export const visibleText = (text) => String(text).replace(UNSEEN, (c) => `<${codePoint(c)}>`);

// Appends the text to node, each such character as a marked code point
// (<span class="cc">U+202E</span>), and answers node.
export function showText(node, text) {
  const whole = String(text);
  let at = 0;
  for (const found of whole.matchAll(UNSEEN)) {
    if (found.index > at) node.append(whole.slice(at, found.index));
    node.append(el('span', 'cc', codePoint(found[0])));
    at = found.index + found[0].length;
  }
  if (at < whole.length || !at) node.append(whole.slice(at));
  return node;
}

// Decimal units, as disk sizes are shown elsewhere on the desktop.
export function bytes(n) {
  if (n > 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n > 1e6) return `${(n / 1e6).toFixed(0)} MB`;
  return `${(n / 1e3).toFixed(0)} kB`;
}

// Native commands fail with a plain text; page code fails with an Error.
export const errorText = (e) => (e instanceof Error ? e.message : String(e));

export const baseName = (path) => String(path).split(/[\\/]/).pop();

export const proj = () => state.projects.find((p) => p.id === state.project) ?? null;

// ---- the gateway ----

// The port in the gateway's address ('' when there is none).
const gatewayPort = () => /^https?:\/\/[^/]*:(\d+)/.exec(state.info.gateway ?? '')?.[1] ?? '';

// Why nothing may be sent to the gateway, or null when it may. Only a gateway
// that this run of the app has bound is talked to: until the bind succeeds,
// whatever answers on the port is another program, which must never see a
// chat (system text, workspace path, pinned files) nor hand back tool calls.
export function gatewayRefusal() {
  if (state.info.gateway_running === true) return null;
  const port = gatewayPort();
  // Both instances read the one settings file: a changed port would move
  // the other instance too, so the way out is to end it.
  if (state.info.gateway_other_instance) {
    return `Not sent: the gateway is not running (port ${port} is held by another instance of Kalvoren on this data folder). `
      + 'Close that instance and this one takes the port.';
  }
  const why = state.info.gateway_error
    ? `port ${port} could not be bound (${state.info.gateway_error}); another program may be using it`
    : `port ${port} is not bound yet`;
  return `Not sent: the gateway is not running (${why}). Change "Gateway port" in Settings and restart Kalvoren.`;
}

// ---- page events ----
//
// The names the page's modules tell each other by: each is written here only,
// with who emits it and who listens. `on` and `emit` take nothing else, so a
// misspelt name fails where it is written instead of reaching nobody.
export const EV = Object.freeze({
  // The model list, the running servers or the chosen model changed.
  // Emitted by setModel (the models panel, the settings sheet, the model
  // picker) and setRunning (the models panel, main.js's poll of the running
  // servers); main.js redraws the chrome, panels.js redraws its list.
  modelsChanged: 'models-changed',
  // A send started or ended. Emitted by agent.js; main.js redraws the chrome.
  busy: 'busy',
  // A line for the status bar while the agent works ('' when it stops).
  // Emitted by agent.js; main.js shows it.
  status: 'status',
  // The files pinned to the next prompt changed. Emitted by agent.js;
  // main.js redraws the pinned chips.
  contextChanged: 'context-changed',
  // The agent's approval mode changed. Emitted by setGate (main.js's toggle,
  // agent.js's "Always"); main.js redraws the chrome.
  gateChanged: 'gate-changed',
  // The agent wrote a file or ran a command in the workspace. Emitted by
  // agent.js; main.js drops the file index and redraws, editor.js reloads
  // open tabs, panels.js refreshes the tree and git.
  filesTouched: 'files-touched',
  // A session was saved. Emitted by agent.js; main.js reloads the sessions list.
  sessionsChanged: 'sessions-changed',
  // Another session is on screen. Emitted by agent.js; main.js redraws the chrome.
  sessionShown: 'session-shown',
  // Asks for a fresh session. Emitted by main.js (button, Ctrl+N), palette.js
  // and panels.js (button, deleting the current one); agent.js starts it.
  newSession: 'new-session',
  // Asks to show a saved session (the payload). Emitted by panels.js (a row)
  // and agent.js (a running send's "Show it"); agent.js shows it.
  openSession: 'open-session',
  // Asks for the settings sheet on a tab (the payload). Emitted by agent.js,
  // palette.js and panels.js; main.js opens it.
  openSettings: 'open-settings',
  // Another workspace is current. Emitted by main.js; editor.js closes its
  // tabs, panels.js reloads, term.js ends the workspace's terminals.
  projectChanged: 'project-changed',
  // A tab was written to disk (its path). Emitted by editor.js; panels.js
  // refreshes git.
  saved: 'saved',
  // An entry moved ({ from, to }). Emitted by panels.js; editor.js follows
  // the open tabs.
  entryRenamed: 'entry-renamed',
  // An entry was deleted (its path). Emitted by panels.js; editor.js marks
  // its tabs gone.
  entryDeleted: 'entry-deleted',
  // Asks to flip the approval mode. Emitted by main.js and palette.js;
  // main.js flips it.
  toggleGate: 'toggle-gate',
  // Asks the agent a question (the payload). Emitted by palette.js; main.js sends it.
  ask: 'ask',
  // Asks to open and trust a folder. Emitted by palette.js and panels.js;
  // main.js asks for it.
  addProject: 'add-project',
  // Asks to choose another workspace. Emitted by palette.js; main.js offers them.
  switchProject: 'switch-project',
});

// The events the native side sends through the bridge, by their wire names
// (the native side's own list has the same names). They do not pass through
// `on`/`emit`: a module listens to them with `listen`.
export const NATIVE = Object.freeze({
  // Output of a terminal ({ id, text }) and its end ({ id, code }): term.js.
  termData: 'term://data',
  termExit: 'term://exit',
  // Progress of a runtime install, a model download, an update: main.js toasts.
  llamaProgress: 'llama://progress',
  downloadProgress: 'download://progress',
  updateAvailable: 'update://available',
  updateProgress: 'update://progress',
  // The gateway bound its port or failed to: main.js redraws the chrome.
  gatewayStatus: 'gateway://status',
  // The window is asked to close: main.js closes it (`close_window`) once
  // nothing unsaved is left or the user drops it.
  closeRequested: 'window://close-requested',
});

const KNOWN = new Set(Object.values(EV));

function known(name) {
  if (!KNOWN.has(name)) throw new Error(`unknown page event: ${String(name)}`);
}

const subscribers = new Map();

// A module subscribes (here and with `listen`) only in its init, which the
// boot in main.js calls once, never at import.
export function on(name, fn) {
  known(name);
  if (!subscribers.has(name)) subscribers.set(name, []);
  subscribers.get(name).push(fn);
  return fn;
}

// A failing subscriber is logged and does not keep the later ones from running.
export function emit(name, payload) {
  known(name);
  for (const fn of [...(subscribers.get(name) ?? [])]) {
    try {
      const result = fn(payload);
      if (result && typeof result.catch === 'function') result.catch((e) => console.error(name, e));
    } catch (e) {
      console.error(name, e);
    }
  }
}

// Chooses the model (an id, or null for none). The one place that sets it,
// so every choice is announced, once; a caller that has just replaced the
// model list or the running servers is announced with it.
export function setModel(id) {
  state.model = id;
  emit(EV.modelsChanged);
}

// The running servers as the native side listed them. The one place that
// sets them: a list that differs from the last is announced, so every view
// of them (the chrome, the Models pane) follows a server that started or
// died, and the poll's unchanged answer redraws nothing.
export function setRunning(list) {
  const changed = JSON.stringify(list) !== JSON.stringify(state.running);
  state.running = list;
  if (changed) emit(EV.modelsChanged);
}

// The approval mode, 'ask' or 'auto'. The one place that sets it; a change
// is announced.
export function setGate(mode) {
  if (state.gate === mode) return;
  state.gate = mode;
  emit(EV.gateChanged);
}

// ---- end of page events ----

// ---- toasts ----

const TOAST_MS = 2500;
const ERROR_TOAST_MS = 8000;
const toasts = new Map();

function toastParts(toast) {
  return { line: toast.querySelector('.toast-text'), bar: toast.querySelector('.bar'), fill: toast.querySelector('.bar > div') };
}

export function notify(key, text, pct) {
  let toast = toasts.get(key);
  if (!toast) {
    toast = el('div', 'toast');
    const bar = el('div', 'bar');
    bar.append(el('div'));
    toast.append(el('div', 'toast-text'), bar);
    $('#toasts').append(toast);
    toasts.set(key, toast);
  }
  const { line, bar, fill } = toastParts(toast);
  line.textContent = text;
  if (pct === undefined || pct === null) {
    bar.classList.add('indet');
    fill.style.width = '';
  } else {
    bar.classList.remove('indet');
    fill.style.width = `${pct}%`;
    line.append(el('span', 'pct', `${pct}%`));
  }
  return toast;
}

// The key is free again at once; the timer holds this toast itself, so a
// newer toast that took the same key is never the one removed.
export function notifyDone(key, text, isError) {
  const toast = toasts.get(key);
  if (!toast) return;
  toasts.delete(key);
  if (!text) {
    toast.remove();
    return;
  }
  toast.className = isError ? 'toast done err' : 'toast done';
  toastParts(toast).line.textContent = text;
  setTimeout(() => toast.remove(), isError ? ERROR_TOAST_MS : TOAST_MS);
}

export const hasToast = (key) => toasts.has(key);

// A toast with nothing to wait for: the text shows at once and goes after the
// usual time (an error's stays longer). It takes over a toast of the same key.
export function notifyOnce(key, text, isError = false) {
  notify(key, text);
  notifyDone(key, text, isError);
}

export async function task(key, text, fn, doneText) {
  notify(key, text);
  try {
    const result = await (typeof fn === 'function' ? fn() : fn);
    notifyDone(key, doneText);
    return result;
  } catch (e) {
    notifyDone(key, `${String(text).replace(/…$/, '')} failed: ${errorText(e)}`, true);
    throw e;
  }
}

// ---- overlays: the dialogs, the palette and the settings sheet ----
//
// An overlay is drawn over the whole window on its own backdrop and holds the
// keys and the pointer while it is up: everything else in the body is inert
// (no focus, no click, no key reaches it, the window's shortcuts included),
// Tab and Shift+Tab go round the top overlay's own controls, and Escape or a
// press on its backdrop dismiss it. One may open over another (a question
// asked over the settings sheet): only the top one takes input. When one
// closes, the focus goes back to where it was when it opened.

const overlays = [];

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

// The controls of an overlay that Tab goes through, in document order.
function controlsOf(scrim) {
  return $$(FOCUSABLE, scrim).filter((node) => !node.disabled && node.tabIndex >= 0 && node.type !== 'hidden'
    && !node.closest('[hidden], .hidden'));
}

// Only the top overlay is live; with none up, the whole body is.
function markInert() {
  const top = overlays.at(-1)?.scrim ?? null;
  for (const node of document.body.children) node.toggleAttribute('inert', Boolean(top) && node !== top);
}

// Captured on the window, so it runs before any other key handler of the page.
function overlayKey(e) {
  const top = overlays.at(-1);
  if (!top) return;
  const inside = top.scrim.contains(e.target);
  if (e.key === 'Escape') top.dismiss();
  else if (e.key === 'Tab') {
    const controls = controlsOf(top.scrim);
    const at = controls.indexOf(document.activeElement);
    const step = e.shiftKey ? -1 : 1;
    const next = at < 0 ? (e.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
    controls[next]?.focus();
  } else if (inside) return;
  else controlsOf(top.scrim)[0]?.focus();
  e.preventDefault();
  e.stopImmediatePropagation();
}

function closeOverlay(entry) {
  const at = overlays.indexOf(entry);
  if (at < 0) return;
  overlays.splice(at, 1);
  entry.scrim.remove();
  // One above it was opened from inside it: its focus goes back where this
  // one's would have.
  const above = overlays[at];
  if (above && !above.back?.isConnected) above.back = entry.back;
  markInert();
  if (!overlays.length) window.removeEventListener('keydown', overlayKey, true);
  if (at === overlays.length && entry.back?.isConnected && !entry.back.closest('[inert]')) entry.back.focus();
}

// Shows `content` as the top overlay and focuses `focus` (by default its
// first control). `dismiss` runs on Escape and on a press on the backdrop;
// the owner closes the overlay there or keeps it. Answers
// { scrim, close() }; closing twice does nothing.
export function overlay(content, { dismiss, focus } = {}) {
  const scrim = el('div', 'scrim');
  scrim.append(content);
  const entry = { scrim, back: document.activeElement, dismiss: () => (dismiss ? dismiss() : closeOverlay(entry)) };
  scrim.addEventListener('mousedown', (e) => {
    if (e.target === scrim) entry.dismiss();
  });
  // A key the overlay's controls leave goes no further: what lies behind
  // it, the window's shortcuts included, never sees it.
  scrim.addEventListener('keydown', (e) => e.stopPropagation());
  if (!overlays.length) window.addEventListener('keydown', overlayKey, true);
  overlays.push(entry);
  document.body.append(scrim);
  markInert();
  (focus ?? controlsOf(scrim)[0])?.focus();
  return { scrim, close: () => closeOverlay(entry) };
}

// Whether an overlay is up (the page behind it takes no input meanwhile).
export const overlayOpen = () => overlays.length > 0;

// ---- dialogs: one in-page modal in three forms ----

function modal({ title, detail, input, value = '', placeholder = '', label, danger }) {
  return new Promise((resolve) => {
    const box = el('div', 'dialog');
    box.append(el('div', 'dlg-title', title));
    if (detail) box.append(el('div', 'dlg-detail', detail));
    let field = null;
    if (input) {
      field = el('input', 'dlg-input');
      field.value = value ?? '';
      field.placeholder = placeholder ?? '';
      field.spellcheck = false;
      box.append(field);
    }
    const row = el('div', 'dlg-row');
    const cancel = el('button', 'btn ghost', 'Cancel');
    const ok = el('button', danger ? 'btn danger' : 'btn', label);
    row.append(el('span', 'spacer'), cancel, ok);
    box.append(row);

    let shown = null;
    const answer = (v) => {
      if (!shown) return;
      shown.close();
      shown = null;
      resolve(v);
    };
    const confirm = () => answer(field ? field.value.trim() || null : true);
    field?.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      confirm();
    });
    cancel.addEventListener('click', () => answer(null));
    ok.addEventListener('click', confirm);
    // A destructive question starts on Cancel: a key pressed twice in a row
    // must not answer it before it could be read.
    shown = overlay(box, { dismiss: () => answer(null), focus: field ?? (danger ? cancel : ok) });
  });
}

export const ask = (title, value = '', placeholder = '') => modal({ title, input: true, value, placeholder, label: 'OK' });

export const confirmed = (title, detail, label = 'Delete') => modal({ title, detail, label, danger: true });

export const tell = (title, detail) => modal({ title, detail, label: 'Close' });

// ---- models ----

// Whether a server of the model runs, as the last poll of the servers saw it.
export const served = (id) => state.running.some((r) => r.id === id);

// ---- markup ----

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
const SPECIAL = /[&<>]/;

// Text made markup that shows it as it is, for text that goes between tags
// (never into an attribute: quotes stay as they are). Most lines of code hold
// none of the three characters and are answered as they came.
export const escapeHtml = (text) => (SPECIAL.test(text) ? text.replace(/[&<>]/g, (c) => ESCAPES[c]) : text);

// ---- the latest answer wins ----

// For a redraw that waits for answers: each redraw takes a turn when it
// begins, and once its answers are in it draws only while it is the latest to
// have begun, so an older answer that comes after a newer one draws nothing.
//   const begin = latestWins();
//   async function redraw() { const current = begin(); …await…; if (!current()) return; … }
export function latestWins() {
  let turn = 0;
  return () => {
    const mine = ++turn;
    return () => turn === mine;
  };
}

// ---- painting ----

// How long a paint waits for a frame at the most: frames do not come while
// the window is hidden.
const FRAME_FALLBACK_MS = 50;

// Paints at the next animation frame, or after FRAME_FALLBACK_MS when no frame
// comes first; however often it is asked for meanwhile, `paint` runs once.
// Given `everyMs`, a paint after the first comes no sooner than that long after
// the one before it. `cancel()` drops a paint asked for and not yet run.
export function painter(paint, everyMs = 0) {
  let frame = 0;
  let timer = 0;
  let delay = 0;
  let pending = false;
  let last = 0;  // when it last painted
  const cancel = () => {
    pending = false;
    clearTimeout(delay);
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const go = () => {
    cancel();
    last = performance.now();
    paint();
  };
  const arm = () => {
    frame = requestAnimationFrame(go);
    timer = setTimeout(go, FRAME_FALLBACK_MS);
  };
  const request = () => {
    if (pending) return;
    pending = true;
    const wait = last && everyMs ? last + everyMs - performance.now() : 0;
    if (wait > 0) delay = setTimeout(arm, wait);
    else arm();
  };
  return { request, cancel };
}

// Resolves once the next frame has been painted (or after FRAME_FALLBACK_MS
// when no frame comes): a timer set during a frame's callbacks runs after that
// frame's paint.
export const afterNextPaint = () => new Promise((resolve) => painter(() => setTimeout(resolve, 0)).request());

// ---- dragging ----

// A drag that starts with a press on `handle`: `start()` runs at the press and
// answers what takes each move, as its distance from the press (dx, dy). The
// moves are followed on the whole window, so a pointer that leaves the thin
// handle still drags it; the handle has the class "drag" until the release.
export function dragHandle(handle, start) {
  handle.addEventListener('mousedown', (e) => {
    e.preventDefault();
    const { clientX, clientY } = e;
    const moved = start();
    handle.classList.add('drag');
    const move = (m) => moved(m.clientX - clientX, m.clientY - clientY);
    const up = () => {
      handle.classList.remove('drag');
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
}
