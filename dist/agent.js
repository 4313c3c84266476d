// The agent: a chat with the chosen local model through the gateway, the seven
// workspace tools it may call, the approval gate for the tools that change
// things, and the thread in the agent column that shows it all.
//
// One send is one "run". A run keeps the workspace, session, model and message
// list it started with, so a workspace or session switch while it works never
// sends its tool calls to the other workspace or its messages into the other
// session: the run goes on where it began, out of view, and saves there.
import { state, $, el, invoke, EV, emit, on, notify, notifyDone, notifyOnce, proj, baseName, errorText, showText, visibleText, gatewayRefusal, escapeHtml, painter, afterNextPaint, setGate } from './core.js';
import * as editor from './editor.js';
import * as term from './term.js';
import { toolSpec, WRITES, glyphOf, parseArgs, cut, str, asText, quietly } from './agent-tools.js';
import { readStream } from './agent-stream.js';

// The reader and its marks, named where the region is (a failed send's note
// is a CUT_OFF).
export { readStream, CUT_OFF, LENGTH_CUT } from './agent-stream.js';

export const TURN_LIMIT = 24;
const PINNED_CUT = 40000;
const TITLE_CUT = 60;
const REFUSAL_CUT = 400;
const WRITE_CARD_CUT = 4000;
// A user's message shows this much in its bubble; the rest is sent and saved
// but not laid out, which for a long prompt costs the window seconds.
const BUBBLE_CUT = 20000;
const REJECTED = 'error: rejected by the user';

// A session id: up to ten base-36 digits of a random fraction.
export function newSessionId() {
  let id = '';
  while (!id) id = Math.random().toString(36).slice(2, 12);
  return id;
}

// Message markup: the text escaped first, then code blocks, inline code and
// bold. Only the tags added here are markup; every character of the text
// reaches the page as text.
export function md(text) {
  return escapeHtml(String(text))
    .replace(/```\w*\n([\s\S]*?)```/g, '<pre><code>$1</code></pre>')
    .replace(/`([^`\n]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
}

// ---- the run in progress ----

let active = null;
let toolSerial = 0;

// Whether the thread on screen is the run's own conversation.
const inView = (run) => state.messages === run.messages && state.project === run.project;

// The composer's busy state and its Stop belong to the session on screen.
// One send runs at a time: while another session's send runs, the composer
// says so (sendElsewhere) and sends nothing.
export const busyHere = () => Boolean(active && inView(active));

// The send that runs out of view, or null: the title of its session, the
// name of its workspace, and a way to show it (when it is in this workspace).
export function sendElsewhere() {
  const run = active;
  if (!run || inView(run)) return null;
  const here = run.project === state.project;
  return {
    title: titleOf(run.messages),
    workspace: asText(state.projects.find((p) => p.id === run.project)?.name ?? ''),
    show: here ? () => emit(EV.openSession, { id: run.session, title: titleOf(run.messages), messages: run.messages }) : null,
  };
}

const redraw = (run) => {
  if (inView(run)) render();
};

function begin() {
  if (!state.session) state.session = newSessionId();
  const run = {
    project: state.project,
    workspace: proj(),
    model: state.model,
    session: state.session,
    messages: state.messages,
    pinned: [...state.context],
    stopped: false,
    ran: false,        // a tool has been invoked: the workspace may have changed
    controller: null,
    bubble: null,
    approval: null,
    toolKey: null,     // the key that stops the run_command under way
    saveTried: false,  // save() has been called for this send
  };
  active = run;
  return run;
}

export async function send() {
  const input = $('#input');
  // What was typed, then the long texts held beside the composer.
  const text = [input?.value ?? '', ...state.held].filter((t) => t.trim()).join('\n\n').trim();
  if (!text || state.busy) return;
  if (!state.model) {
    emit(EV.openSettings, 'discover');
    return;
  }
  const refusal = gatewayRefusal();
  if (refusal) return refused(refusal);
  state.busy = true;
  input.value = '';
  input.style.height = '';
  if (state.held.length) {
    state.held = [];
    emit(EV.contextChanged);
  }
  // The run is filed before "busy" goes out: the composer's Stop is drawn
  // from it (busyHere).
  const run = begin();
  emit(EV.busy);
  try {
    await converse(run, text);
  } catch (e) {
    await failed(run, e);
  } finally {
    if (active === run) active = null;
    state.busy = false;
    state.abort = null;
    emit(EV.busy);
    emit(EV.status, '');
  }
}

// Ends the send: the request in flight, the question that waits, and a
// run_command under way (its whole process group) all end, and no later call
// of the answer runs.
export function stop() {
  const run = active;
  if (!run) return;
  run.stopped = true;
  run.controller?.abort();
  run.approval?.answer('skip');
  if (run.toolKey) quietly(() => invoke('tool_stop', { call: run.toolKey }));
}

class Stopped extends Error {}

async function converse(run, text) {
  if (!run.messages.length) {
    const system = systemText(run.workspace);
    if (system) run.messages.push({ role: 'system', content: system });
  }
  let content = text;
  if (run.pinned.length) {
    content = `${await pinnedBlocks(run)}\n\n${text}`;
    // Only the paths this send used: one pinned while the files were read stays.
    state.context = state.context.filter((p) => !run.pinned.includes(p));
    emit(EV.contextChanged);
  }
  run.messages.push({ role: 'user', content });
  redraw(run);

  for (let turn = 0; turn < TURN_LIMIT; turn++) {
    if (run.stopped) throw new Stopped();
    emit(EV.status, 'thinking\u2026');
    if (turn === 0) notify('chat', `Waiting for ${baseName(run.model)}\u2026`);
    const answer = await request(run);
    notifyDone('chat');
    run.messages.push(answer);
    redraw(run);
    if (!answer.tool_calls) break;
    await runCalls(run, answer.tool_calls);
    if (run.stopped) throw new Stopped();
  }
  await save(run);
}

// A stop while a call runs or waits for approval ends the send after that
// call (a run_command is ended by the stop); the calls after it are answered
// as rejected so every call of the answer has its result.
async function runCalls(run, calls) {
  for (const call of calls) {
    const name = call.function.name;
    let result = REJECTED;
    if (!run.stopped) {
      emit(EV.status, `${name}\u2026`);
      result = await runTool(run, call);
    }
    run.messages.push({ role: 'tool', tool_call_id: call.id, name, content: result });
    redraw(run);
  }
}

function systemText(workspace) {
  const parts = [];
  const prompt = str(state.settings?.system_prompt);
  if (prompt) parts.push(prompt);
  if (workspace) {
    parts.push(
      `You are a coding agent working in the workspace "${workspace.name}" at ${workspace.path}. ` +
        'Use the tools to inspect and change it; every path is workspace-relative. Prefer edit_file over write_file. ' +
        "Verify your work by running the project's own commands with run_command. Be concise.",
    );
  }
  return parts.join('\n\n');
}

async function pinnedBlocks(run) {
  const blocks = await Promise.all(
    run.pinned.map(async (path) => {
      let text;
      try {
        text = asText(await invoke('fs_read', { project: run.project, path }));
      } catch (e) {
        text = errorText(e);
      }
      return `--- ${path} ---\n${cut(text, PINNED_CUT)}`;
    }),
  );
  return blocks.join('\n\n');
}

// A send that may not go out: the composer keeps its text, the thread and a
// toast say why.
function refused(text) {
  notifyOnce('chat', text, true);
  $('#thread')?.append(messageNode('assistant', `\u26A0 ${text}`));
}

async function failed(run, e) {
  if (run.stopped) {
    notifyDone('chat', 'Stopped', false);
    run.bubble?.flush();
    // A tool that ran may have changed the workspace: the session records the
    // exchange up to it, the calls that ran and their results included.
    if (run.ran) await save(run).catch((err) => saveFailed(err));
    return;
  }
  const text = errorText(e);
  // Said in a toast of its own when the waiting toast of the first turn is
  // gone: a failure in a later turn is news too.
  notifyOnce('chat', `Request failed: ${text}`, true);
  run.bubble?.drop();
  run.bubble = null;
  run.messages.push({ role: 'assistant', content: `\u26A0 ${text}` });
  redraw(run);
  // As after a stop, a tool that ran may have changed the workspace: the
  // session keeps the prompt and every call that ran with its result, the
  // failure as its last note (a cut answer's own text is not kept). A failed
  // save ended this send already and is not tried twice.
  if (run.ran && !run.saveTried) await save(run).catch((err) => saveFailed(err));
}

function saveFailed(e) {
  notifyOnce('save-session', `Saving the session failed: ${errorText(e)}`, true);
}

// ---- one model turn ----

async function request(run) {
  const controller = new AbortController();
  run.controller = controller;
  state.abort = controller;
  const body = { model: run.model, stream: true, messages: run.messages };
  if (run.project) body.tools = toolSpec();
  try {
    // What the send changed (the user's message, the composer, the toast)
    // is painted before the answer can start: a first token that came
    // before that frame was painted with all of it, a region most of the
    // window wide, a frame later than its own small change would be.
    await afterNextPaint();
    const res = await fetch(`${state.info.gateway}/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    if (!res.ok) throw new Error(cut(await res.text(), REFUSAL_CUT) || `status ${res.status}`);
    run.bubble = liveBubble(run);
    const message = await readStream(res.body, (text) => run.bubble.show(text), () => run.bubble.ended());
    if (run.stopped) throw new Stopped();
    // The frame that shows the last text paints it alone. The end of the
    // answer changes the toast, the toolbar, the composer and the status bar;
    // changes that far apart are painted as one region, most of the window,
    // which held the last text back by most of a frame. The answer is whole
    // by now: a stop meanwhile keeps it and ends the send after it.
    await afterNextPaint();
    run.bubble.settle(message);
    run.bubble = null;
    return message;
  } finally {
    run.controller = null;
    if (state.abort === controller) state.abort = null;
  }
}

// After its first paint a streaming answer is painted at most this often:
// every paint lays out and repaints the thread, and the model writing the
// answer may need the same processor (a paint per frame took a good part of
// a core from it). The first text, and the last once the end mark comes,
// show at the next frame.
const STREAM_PAINT_MS = 100;

// Where the settled part of a streaming answer ends: the end of its last line
// that lies outside any code block, when no unmatched fence comes before it.
// The markup of the text up to there never changes as more text arrives
// (md(text) is md(settled) followed by md(rest): code blocks are the only
// rule that spans lines), so it is drawn once and only the rest is redrawn.
const FENCE = /```\w*\n[\s\S]*?```/y;
export function settledEnd(text, from) {
  let end = from;
  for (let pos = from; ;) {
    const fence = text.indexOf('```', pos);
    const nl = text.lastIndexOf('\n', (fence < 0 ? text.length : fence) - 1);
    if (nl >= pos) end = nl + 1;
    if (fence < 0) return end;
    FENCE.lastIndex = fence;
    if (!FENCE.test(text)) return end;
    pos = FENCE.lastIndex;
  }
}

// The answer as it streams in. However fast fragments come, the bubble is
// painted at most once per frame, and each paint draws only the text that
// arrived after the settled part, so a long answer costs time in proportion
// to its length, not to its length squared.
// While it streams the bubble keeps room below its text (class "live"), and
// the thread scrolls only once the text's end would leave the view, to show
// the room again: a scroll repaints the whole visible thread (most of a
// software-painted frame), a line written into the room only that line, so
// the thread scrolls once every several lines instead of with each one.
function liveBubble(run) {
  const node = el('div', 'msg assistant live');
  const body = el('div', 'body');
  const tail = el('span');
  const caret = el('span', 'caret-blink');
  body.append(tail, caret);
  node.append(el('div', 'who', 'Agent'), body);
  let text = '';
  let settled = 0;
  // The bubble joins the thread in the next frame's callbacks, with whatever
  // text came by then: appended at once it was painted in a frame of its
  // own, and a first token that came with the answer's head a frame later.
  const join = () => {
    joining.cancel();
    if (node.isConnected || !inView(run)) return;
    $('#thread')?.append(node);
    scrollToEnd();
  };
  const joining = painter(join);
  const paint = () => {
    join();
    const end = settledEnd(text, settled);
    if (end > settled) {
      tail.insertAdjacentHTML('beforebegin', md(text.slice(settled, end)));
      settled = end;
    }
    tail.innerHTML = md(text.slice(settled));
    keepEndInView();
  };
  const keepEndInView = () => {
    const thread = $('#thread');
    if (thread && caret.getBoundingClientRect().bottom > thread.getBoundingClientRect().bottom) scrollToEnd();
  };
  const painting = painter(paint, STREAM_PAINT_MS);
  joining.request();
  return {
    node,
    show(t) {
      text = t;
      painting.request();
    },
    // The end mark came: the rest of the text is drawn now, not after the
    // wait between paints, so the last token shows at the next frame.
    ended() {
      painting.cancel();
      paint();
    },
    // The answer is complete: its rest is drawn at once, the caret goes, and
    // the node stays as the message's own for the redraw that follows.
    settle(message) {
      painting.cancel();
      paint();
      tail.replaceWith(...tail.childNodes);
      caret.remove();
      node.classList.remove('live');
      if (message.content === text) drawn.set(message, { shows: text, node });
      else node.remove();
    },
    // Stopped: what has come so far stays on screen, without the caret, and
    // its end in view (text that came since the last paint lengthens it).
    flush() {
      painting.cancel();
      join();
      body.innerHTML = md(text);
      node.classList.remove('live');
      scrollToEnd();
    },
    drop() {
      painting.cancel();
      joining.cancel();
      node.remove();
    },
  };
}

function scrollToEnd() {
  const thread = $('#thread');
  if (thread) thread.scrollTop = thread.scrollHeight;
}

// ---- tool calls ----

async function runTool(run, call) {
  const name = call.function.name;
  const args = parseArgs(call.function.arguments);
  if (state.gate === 'ask' && WRITES.has(name)) {
    const choice = await approval(run, call);
    if (choice === 'skip') return REJECTED;
    if (choice === 'always') {
      setGate('auto');
    }
  }
  if (run.stopped) return REJECTED;
  run.ran = true;
  let result;
  try {
    result = asText(await invoke('tool', toolRequest(run, name, args)));
  } catch (e) {
    result = `error: ${errorText(e)}`;
  } finally {
    run.toolKey = null;
  }
  afterTool(run, name, args, result);
  return result;
}

// A run_command carries a key of its own, by which Stop ends it (and every
// process it started); the native side answers it with "stopped by the user".
function toolRequest(run, name, args) {
  const request = { project: run.project, name, args };
  if (name === 'run_command') {
    run.toolKey = `${run.session}:${++toolSerial}`;
    request.call = run.toolKey;
  }
  return request;
}

// The page's other regions show the current workspace: they hear of a change
// only when the run works in that workspace.
function afterTool(run, name, args, result) {
  const here = run.project === state.project;
  if (name === 'write_file' || name === 'edit_file') {
    const path = str(args.path);
    if (inView(run)) state.changed.add(path);
    if (!here) return;
    quietly(() => editor.reload(path));
    emit(EV.filesTouched);
  } else if (name === 'run_command') {
    if (!here) return;
    quietly(() => term.echo(str(args.command), result));
    emit(EV.filesTouched);
  }
}

// Shows the approval card and answers "skip", "run" or "always". A question
// whose session is not on screen waits with its send: it shows again, still
// answerable, when its session is shown, and Stop still ends it.
function approval(run, call) {
  return new Promise((resolve) => {
    const card = callCard(call, undefined, true);
    const row = el('div', 'gate');
    const button = (label, choice, cls) => {
      const b = el('button', cls, label);
      b.addEventListener('click', () => answer(choice));
      return b;
    };
    row.append(el('span', '', 'Approve this?'), el('span', 'spacer'), button('Skip', 'skip'), button('Always', 'always'), button('Run', 'run', 'yes'));
    card.append(row);
    const answer = (choice) => {
      if (run.approval?.card !== card) return;
      row.remove();
      run.approval = null;
      resolve(choice);
    };
    run.approval = { card, answer, id: call.id };
    // The call's card is drawn already (its message is in the thread): the
    // redraw puts this one, with its question, in its place.
    redraw(run);
    reveal(card);
  });
}

// Scrolls the thread so the card is in view, its buttons at the bottom first:
// a question for a call that is not the answer's last lies above the end the
// redraw scrolled to.
function reveal(card) {
  const thread = $('#thread');
  if (!thread || !card.isConnected) return;
  const view = thread.getBoundingClientRect();
  const box = card.getBoundingClientRect();
  if (box.bottom > view.bottom) thread.scrollTop += box.bottom - view.bottom;
  else if (box.top < view.top) thread.scrollTop -= Math.min(view.top - box.top, view.bottom - box.bottom);
}

// ---- saving ----

export function titleOf(messages) {
  const first = messages.find((m) => m?.role === 'user');
  if (!first) return 'Session';
  return cut(asText(first.content).split('\n')[0], TITLE_CUT);
}

async function save(run) {
  if (!run.project || !run.session) return;
  run.saveTried = true;
  const title = titleOf(run.messages);
  const session = { id: run.session, title, updated: Math.floor(Date.now() / 1000), messages: run.messages };
  await invoke('save_session', { project: run.project, session });
  if (inView(run)) setTitle(title);
  emit(EV.sessionsChanged);
}

function setTitle(text) {
  const title = $('#thread-title');
  if (title) title.textContent = text;
}

// ---- sessions ----

export function newSession() {
  state.session = null;
  state.messages = [];
  state.changed.clear();
  setTitle('New session');
  render();
  emit(EV.sessionShown);
}

// Opening the session that a run is still working on shows the run's own
// messages, so its progress and its approval card come back into view.
export function openSession(s) {
  if (!s) return;
  const run = active;
  const running = run && run.session === s.id && run.project === state.project;
  state.session = s.id;
  state.messages = running ? run.messages : Array.isArray(s.messages) ? s.messages : [];
  setTitle(asText(s.title));
  render();
  emit(EV.sessionShown);
}

// Called once by the boot.
export function init() {
  on(EV.newSession, () => newSession());
  on(EV.openSession, (s) => openSession(s));
}

// ---- drawing the thread ----

export function render() {
  const thread = $('#thread');
  if (!thread) return;
  const nodes = [];
  const cards = new Map();  // call id -> the call and its place in nodes
  let shown = 0;
  for (const m of state.messages) {
    if (!m || m.role === 'system') continue;
    shown++;
    if (m.role === 'tool') {
      const card = cards.get(m.tool_call_id);
      if (card) nodes[card.at] = doneCardOf(card.call, asText(m.content ?? ''));
      continue;
    }
    if (typeof m.content === 'string' && m.content) nodes.push(nodeOf(m));
    if (Array.isArray(m.tool_calls)) {
      for (const call of m.tool_calls) {
        cards.set(call?.id, { call, at: nodes.length });
        nodes.push(awaitingApproval(call) ?? callCard(call));
      }
    }
  }
  if (!shown) nodes.push(introNote());
  keepInPlace(thread, [...nodes, ...liveParts(nodes)]);
  // A thread of the intro note alone has nothing to scroll to; reading its
  // height would lay the page out before the boot's first frame.
  if (thread.childElementCount > 1 || shown) thread.scrollTop = thread.scrollHeight;
}

// Makes the thread's children the given nodes, leaving the leading ones that
// are already in place untouched: every redraw after an answer or a tool
// result would otherwise lay out and repaint the whole thread (a full-height
// repaint is most of a frame in software), for the one node that changed.
function keepInPlace(thread, nodes) {
  let same = 0;
  const kids = thread.children;
  while (same < nodes.length && kids[same] === nodes[same]) same++;
  while (kids.length > same) kids[kids.length - 1].remove();
  thread.append(...nodes.slice(same));
}

// A redraw while a send works keeps its streaming answer and its approval
// question on screen, when the thread shows that send.
function liveParts(drawnNodes) {
  const run = active;
  if (!run || !inView(run)) return [];
  const parts = [];
  if (run.bubble) parts.push(run.bubble.node);
  if (run.approval && !drawnNodes.includes(run.approval.card)) parts.push(run.approval.card);
  return parts;
}

// The card of a call that waits for the user's answer, when the thread shows
// its run: drawn in the call's place instead of a second card.
function awaitingApproval(call) {
  const approval = active?.approval;
  return approval && approval.id === call?.id && inView(active) ? approval.card : null;
}

// Messages keep their nodes across redraws of the thread (one follows every
// answer), which then leave them in place instead of building their markup
// again; so do the cards of calls that have their result. Each is kept with
// what it shows, and built again only when that changed.
const drawn = new WeakMap();  // message -> { shows: its content, node }
const doneCards = new WeakMap();  // call -> { shows: its result, node }
function kept(nodes, key, shows, build) {
  if (!key || typeof key !== 'object') return build();
  const had = nodes.get(key);
  if (had?.shows === shows) return had.node;
  const node = build();
  nodes.set(key, { shows, node });
  return node;
}
const doneCardOf = (call, result) => kept(doneCards, call, result, () => callCard(call, result));
const nodeOf = (m) => kept(drawn, m, m.content, () => messageNode(m.role, m.content));

function messageNode(role, content) {
  const node = el('div', `msg ${role}`);
  const body = el('div', 'body');
  const long = role === 'user' && typeof content === 'string' && content.length > BUBBLE_CUT;
  body.innerHTML = md(long ? cut(content, BUBBLE_CUT) : content);
  if (long) body.append(el('div', 'more', `\u2026 and ${(content.length - BUBBLE_CUT).toLocaleString('en-US')} more characters, sent in full`));
  node.append(el('div', 'who', role === 'user' ? 'You' : 'Agent'), body);
  return node;
}

function introNote() {
  const note = el('div', 'note');
  const workspace = proj();
  if (!workspace) {
    note.textContent = 'Open a workspace to let the agent read files, edit them and run commands. Without one it is a plain chat.';
    return note;
  }
  const b = (text) => el('b', '', text);
  note.append(
    'The agent can read, search, edit and ', b('run commands'), ' in ', b(asText(workspace.name)), '.',
    el('br'), el('br'),
    'Type ', b('@'), ' to pin a file into the prompt. Set ', b('Ask first'),
    ' if you want to approve changes before they happen.',
  );
  return note;
}

// ---- tool cards ----

export function summary(name, args) {
  if (name === 'run_command') return str(args.command);
  if (typeof args.path === 'string') return args.path || '/';
  if (typeof args.query === 'string') return args.query;
  if (typeof args.pattern === 'string') return args.pattern;
  return '';
}

// A command's result reads "exit N" and its output: any N but 0 is a failure,
// a negative one (a killed command) included.
const FAILED_EXIT = /^exit (?!0(?:\n|$))-?\d/;
export const failedResult = (name, result) =>
  result.startsWith('error:') || (name === 'run_command' && FAILED_EXIT.test(result));

// The line above a write that is longer than the card shows (first, so it
// is seen without scrolling the body): how much is shown, and the size of
// the whole write.
function writeCutNote(content) {
  if (content.length <= WRITE_CARD_CUT) return '';
  const shown = cut(content, WRITE_CARD_CUT).length;
  const size = new TextEncoder().encode(content).length;
  return `\u2026 the first ${shown} of ${content.length} characters are shown; the whole file is ${size} bytes\n\n`;
}

function cardBody(name, args, result) {
  const tail = `\n\n\u2014 ${result ?? '\u2026'}`;
  if (name === 'write_file') {
    const content = str(args.content);
    return writeCutNote(content) + cut(content, WRITE_CARD_CUT) + tail;
  }
  if (name === 'edit_file') {
    const lines = [
      ...str(args.old_text).split('\n').map((l) => `- ${l}`),
      ...str(args.new_text).split('\n').map((l) => `+ ${l}`),
    ];
    return lines.join('\n') + tail;
  }
  return result ?? '\u2026';
}

// A card asking for approval (`asking`) shows its summary whole, wrapped;
// every card shows the characters that would hide or reorder text (direction
// controls, zero-width characters) as marks, and its summary whole on hover.
export function callCard(call, result, asking = false) {
  const name = asText(call?.function?.name ?? '');
  const args = parseArgs(call?.function?.arguments);
  const done = typeof result === 'string';
  const card = el('div', done ? `call ${failedResult(name, result) ? 'err' : 'ok'}` : asking ? 'call asking' : 'call');
  const head = el('div', 'call-head');
  const st = el('span', 'st', done ? '' : 'running');
  const about = summary(name, args);
  const arg = showText(el('span', 'arg'), about);
  arg.title = visibleText(about);
  head.append(el('span', 'ic', glyphOf(name)), el('span', 'nm', name), arg, st);
  const body = showText(el('div', asking ? 'call-body' : 'call-body hidden'), cardBody(name, args, result));
  if (done && str(args.path)) {
    const link = el('a', 'open', 'open \u2197');
    link.addEventListener('click', (e) => {
      e.stopPropagation();
      quietly(() => editor.open(args.path));
    });
    st.append(link);
  }
  head.addEventListener('click', () => body.classList.toggle('hidden'));
  card.append(head, body);
  return card;
}
