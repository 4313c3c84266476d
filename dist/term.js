// The terminal dock under the editor: command runners that each run one
// command line at a time in the open workspace through the native terminal
// commands, and show its output line by line as it arrives. Not an emulator:
// the streams are pipes and no control sequence is interpreted.
import { $, el, invoke, listen, state, NATIVE, EV, on, errorText, painter, dragHandle, showText } from './core.js';

export const terms = [];
let seq = 0;
let visible = -1;

// The scrollback keeps this many entries.
export const MAX_ENTRIES = 800;
// One entry keeps about this many characters of its tail; a command that
// prints without end would otherwise grow it (and the page) without bound.
export const TAIL = 1 << 20;
// How far past the tail an entry may grow before its head is cut, so the
// cut (a copy of the tail) happens once per this many characters, not per line.
const CUT_SLACK = 1 << 17;
// A piece of output shown in its own block, so new output lays out on its own.
const CHUNK = 1 << 12;
const REFUSED = 'still running \u2014 stop it first (Ctrl+C in the box)';

const visibleTerm = () => terms[visible] ?? null;
const byId = (id) => terms.find((t) => t.id === id) ?? null;
const dock = () => $('#dock');
const isShown = () => dock() && !dock().classList.contains('closed');
const ignore = () => {};

// ---- the model ----

function addTerm(cwd) {
  seq++;
  terms.push({ id: `t${seq}`, title: `shell ${seq}`, cwd: cwd ?? '', out: [], running: false });
  visible = terms.length - 1;
}

// Cuts an entry's head so that at most TAIL characters are left, starting at
// a line when one starts near the cut.
function trim(entry) {
  if (entry.text.length <= TAIL + CUT_SLACK) return;
  let at = entry.text.length - TAIL;
  const line = entry.text.indexOf('\n', at - 1);
  if (line >= 0 && line < at + 4096) at = line + 1;
  entry.text = entry.text.slice(at);
  entry.cut += at;
}

export function push(t, text, cls = '') {
  const last = t.out[t.out.length - 1];
  if (!cls && last && !last.cls) {
    last.text += text;
    trim(last);
  } else {
    const entry = { text, cls, cut: 0 };
    trim(entry);
    t.out.push(entry);
  }
  if (t.out.length > MAX_ENTRIES) t.out.splice(0, t.out.length - MAX_ENTRIES);
  if (t === visibleTerm()) painting.request();
}

// ---- interfaces ----

function showDock() {
  dock()?.classList.remove('closed');
}

const focusSoon = () => setTimeout(() => $('#term-in')?.focus(), 0);

export function toggle(force) {
  const show = force === undefined ? !isShown() : Boolean(force);
  if (!show) {
    dock()?.classList.add('closed');
    return;
  }
  showDock();
  if (!terms.length) addTerm('');
  render();
  focusSoon();
}

export function open() {
  if (!isShown()) toggle(true);
}

export function create(cwd) {
  addTerm(cwd);
  showDock();
  render();
  focusSoon();
}

export async function run(cmd, cwd = '') {
  if (!state.project) return;
  showDock();
  if (!terms.length) addTerm(cwd);
  const t = visibleTerm();
  if (t.running) {
    push(t, `\n${REFUSED}\n`, 'exit bad');
    render();
    return;
  }
  push(t, cmd, 'cmd');
  t.running = true;
  if (cwd) t.cwd = cwd;
  render();
  try {
    await invoke('term_spawn', { id: t.id, project: state.project, cwd: t.cwd, cmd });
  } catch (e) {
    t.running = false;
    push(t, `${errorText(e)}\n`, 'exit bad');
    render();
  }
}

export function echo(cmd, out) {
  showDock();
  if (!terms.length) addTerm('');
  const t = visibleTerm();
  push(t, cmd, 'cmd');
  push(t, `${String(out).replace(/\n*$/, '')}\n`);
  render();
}

export function close(i) {
  const t = terms[i];
  if (!t) return;
  invoke('term_kill', { id: t.id }).catch(ignore);
  terms.splice(i, 1);
  if (visible >= terms.length) visible = terms.length - 1;
  if (!terms.length) dock()?.classList.add('closed');
  render();
}

function stop() {
  const t = visibleTerm();
  if (t?.running) invoke('term_kill', { id: t.id }).catch(ignore);
}

// ---- native and page events ----

function onData({ payload }) {
  const t = byId(payload?.id);
  if (t) push(t, String(payload.text ?? ''));
}

function onExit({ payload }) {
  const t = byId(payload?.id);
  if (!t) return;
  t.running = false;
  push(t, `exit ${payload.code}\n`, payload.code === 0 ? 'exit' : 'exit bad');
  render();
}

// A workspace's terminals end with it.
function leaveProject() {
  for (const t of terms) invoke('term_kill', { id: t.id }).catch(ignore);
  terms.length = 0;
  visible = -1;
  dock()?.classList.add('closed');
  render();
}

// Called once by the boot.
export function init() {
  for (const [name, handler] of [[NATIVE.termData, onData], [NATIVE.termExit, onExit]]) {
    listen(name, handler).catch((e) => console.error(name, e));
  }
  on(EV.projectChanged, leaveProject);
}

// ---- drawing ----

// What the output area shows: the terminal it belongs to and, per entry
// painted, its node and how far its text was painted.
let shown = null;
// Output is painted once per frame however fast it comes.
const painting = painter(paint);

export function render() {
  const head = $('#dock-tabs');
  const body = $('#dock-body');
  if (!head || !body) return;
  head.replaceChildren(...terms.map(termButton), ...headTail());
  const t = visibleTerm();
  if (!t) {
    body.replaceChildren();
    shown?.sizes.disconnect();
    shown = null;
    return;
  }
  if (!shown || shown.term !== t || !shown.area.isConnected) buildBody(body, t);
  const prompt = $('.prompt', body);
  if (prompt) prompt.textContent = t.cwd ? `${t.cwd} >` : '>';
  const input = $('#term-in');
  input.disabled = !state.project;
  input.placeholder = state.project ? 'command\u2026' : 'open a workspace first';
  paint();
}

function termButton(t, i) {
  const b = el('button', i === visible ? 't on' : 't', `${t.running ? '\u25C6 ' : '\u25C7 '}${t.title}`);
  b.dataset.term = t.id;
  const x = el('span', 'x', '\u2715');
  b.append(' ', x);
  x.addEventListener('click', (e) => {
    e.stopPropagation();
    close(terms.indexOf(t));
  });
  b.addEventListener('click', () => {
    const at = terms.indexOf(t);
    if (at < 0 || at === visible) return;
    visible = at;
    render();
  });
  return b;
}

function headTail() {
  const plus = el('button', 't add', '+');
  plus.title = 'New terminal';
  plus.addEventListener('click', () => create(''));
  const stopButton = el('button', 't stop', 'Stop');
  stopButton.id = 'term-stop';
  // The keyboard stays in the dock's input: the head is rebuilt when the
  // command ends, and a focused button in it would drop the focus to the page.
  stopButton.addEventListener('mousedown', (e) => e.preventDefault());
  stopButton.addEventListener('click', () => {
    stop();
    $('#term-in')?.focus();
  });
  const hide = el('button', 't hide', '\u25BE');
  hide.title = 'Hide panel (Ctrl+J)';
  hide.addEventListener('click', () => toggle(false));
  return [plus, el('span', 'spacer'), stopButton, hide];
}

function buildBody(body, t) {
  const area = el('div', 'term');
  area.id = 'term-out';
  const bar = el('div', 'term-input');
  const input = el('input');
  input.id = 'term-in';
  input.spellcheck = false;
  input.setAttribute('autocomplete', 'off');
  input.addEventListener('keydown', onKey);
  bar.append(el('span', 'prompt'), input);
  body.replaceChildren(area, bar);
  shown?.sizes.disconnect();  // the area it watched goes
  shown = { term: t, area, painted: [], pinned: -1, rowWidth: 0, sizes: new ResizeObserver((seen) => resized(area, seen)) };
  shown.sizes.observe(area);
}

function onKey(e) {
  const t = visibleTerm();
  if (!t) return;
  if (e.key === 'Enter') {
    e.preventDefault();
    const text = e.target.value;
    e.target.value = '';
    if (t.running) {
      invoke('term_input', { id: t.id, text: `${text}\n` }).catch(ignore);
      push(t, `${text}\n`);
    } else if (text.trim()) {
      run(text);
    }
  } else if (e.ctrlKey && e.key.toLowerCase() === 'c' && t.running) {
    e.preventDefault();
    stop();
  }
}

// ---- painting the output ----
//
// The area mirrors the scrollback entry by entry, and only what changed is
// touched: entries dropped from the head are removed, new ones appended, and
// a growing plain entry gets its new text added in blocks of its own, so a
// long output is never laid out again as a whole.

function paint() {
  const t = visibleTerm();
  if (!t) return;
  if (!shown || shown.term !== t || !shown.area.isConnected) {
    render();
    return;
  }
  const { area, painted } = shown;
  // A view put at the end and not scrolled since still follows, though the
  // end may have moved away from it as blocks were laid out.
  const following = area.scrollHeight - area.scrollTop - area.clientHeight < 40 || area.scrollTop === shown.pinned;
  // Entries leave only from the head, so the first still-listed one marks the cut.
  const first = painted.findIndex((p) => p.entry === t.out[0]);
  const gone = first < 0 ? painted.length : first;
  for (const p of painted.splice(0, gone)) {
    shown.sizes.unobserve(p.node);
    p.node.remove();
  }
  const last = painted[painted.length - 1];
  if (last) update(last);
  for (let i = painted.length; i < t.out.length; i++) {
    const p = entryNode(t.out[i]);
    painted.push(p);
    area.append(p.node);
  }
  if (following) pin(area);
  const stopButton = $('#term-stop');
  if (stopButton) stopButton.classList.toggle('hidden', !t.running);
}

// Puts the view at the end and notes where that was.
function pin(area) {
  area.scrollTop = area.scrollHeight;
  shown.pinned = area.scrollTop;
}

// An entry's blocks are laid out only as they come into view, after the
// frame that added them, and may grow then: a view left at the end goes
// along to the new end before it is drawn. A new width of the area holds
// another count of characters a row.
function resized(area, seen) {
  if (shown?.area !== area) return;
  if (seen.some((s) => s.target === area)) shown.rowWidth = 0;
  if (area.scrollTop === shown.pinned) pin(area);
}

function entryNode(entry) {
  const node = el('div', entry.cls || null);
  const p = { entry, node, end: entry.cut, cut: entry.cut, mark: null };
  // Only a plain entry ever grows; the others are painted once.
  // A command shows the characters that would hide part of it as marks (the
  // agent's commands are echoed here after they ran).
  if (entry.cls === 'cmd') showText(node, entry.text).append('\n');
  else if (entry.cls) node.textContent = entry.text;
  else {
    update(p);
    shown.sizes.observe(node);
  }
  return p;
}

// Brings a painted entry up to its text: cuts its head, appends what is new.
// The painted text spans [p.cut, p.end) of everything the entry ever held.
function update(p) {
  const { entry } = p;
  if (entry.cls) return;
  if (entry.cut > p.cut) {
    cutHead(p, entry.cut - p.cut);
    p.cut = entry.cut;
    p.end = Math.max(p.end, entry.cut);
  }
  const fresh = entry.text.slice(p.end - entry.cut);
  p.end = entry.cut + entry.text.length;
  if (fresh) appendText(p, fresh);
}

// The end of the first line that ends at or after `from` (the text's end when none does).
const lineEnd = (text, from) => {
  const i = text.indexOf('\n', Math.max(0, from - 1));
  return i < 0 ? text.length : i + 1;
};

// Output goes into blocks of about CHUNK characters that end at line ends: an
// unfinished last line is finished in its own block, a small block takes more.
function appendText(p, text) {
  let at = 0;
  const tail = p.node.lastChild;
  if (tail && tail !== p.mark) {
    const data = tail.firstChild;
    const room = CHUNK - data.length;
    if (room > 0 || !data.data.endsWith('\n')) {
      at = lineEnd(text, Math.max(1, room));
      data.appendData(text.slice(0, at));
      sizeHint(tail);
    }
  }
  while (at < text.length) {
    const end = lineEnd(text, at + CHUNK);
    const block = el('div', 'blk', text.slice(at, end));
    sizeHint(block);
    p.node.append(block);
    at = end;
  }
}

// A block out of view is not laid out (style.css): a long output costs the
// layout of what is seen, not of all it printed. Until a block is laid out
// its height is taken from the rows its lines would fill, so the view does
// not jump as blocks scrolled to are laid out.
function sizeHint(block) {
  const text = block.firstChild.data;
  const width = rowWidth();
  let rows = 0;
  let at = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', at)) {
    rows += Math.max(1, Math.ceil((i - at) / width));
    at = i + 1;
  }
  rows += Math.ceil((text.length - at) / width);
  block.style.setProperty('--lines', String(Math.max(1, rows)));
}

// The characters a row of the output area holds, measured once per area
// (the font is fixed-width); a line taken as one row while the area has no
// width yet.
function rowWidth() {
  if (!shown.rowWidth) {
    const { area } = shown;
    const probe = el('span', null, '0'.repeat(10));
    area.append(probe);
    const char = probe.getBoundingClientRect().width / 10;
    probe.remove();
    const style = getComputedStyle(area);
    const room = area.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (char > 0 && room > 0) shown.rowWidth = Math.max(1, Math.floor(room / char));
  }
  return shown.rowWidth || Infinity;
}

function cutHead(p, count) {
  if (!p.mark) {
    p.mark = el('div', 'cut', '\u2026 earlier output cut');
    p.node.prepend(p.mark);
  }
  let left = count;
  while (left > 0 && p.mark.nextSibling) {
    const block = p.mark.nextSibling;
    const len = block.firstChild.length;
    if (len <= left) {
      block.remove();
      left -= len;
    } else {
      block.firstChild.deleteData(0, left);
      left = 0;
    }
  }
}

// ---- resizing ----

function wireGrip() {
  const grip = $('#dock-grip');
  if (!grip) return;
  dragHandle(grip, () => {
    const startH = dock().getBoundingClientRect().height;
    return (dx, dy) => {
      const h = Math.max(80, Math.min(startH - dy, window.innerHeight - 200));
      document.documentElement.style.setProperty('--dock-h', `${Math.round(h)}px`);
    };
  });
}

wireGrip();
