// The agent: a chat with the chosen local model through the gateway, the seven
// workspace tools it may call, the approval gate for the tools that change
// things, and the thread in the agent column that shows it all. This file is
// the region's entry and its run loop; its parts are the tools offered to the
// model (agent_tools.js), the reader of a streamed answer (agent_stream.js)
// and the drawing of the thread and its cards (agent_thread.js).
//
// One send is one "run". A run keeps the workspace, session, model and message
// list it started with, so a workspace or session switch while it works never
// sends its tool calls to the other workspace or its messages into the other
// session: the run goes on where it began, out of view, and saves there.
import { state, $, el, invoke, EV, emit, on, notify, notifyDone, notifyOnce, proj, baseName, errorText, gatewayRefusal, afterNextPaint, setGate } from './core.js';
import * as editor from './editor.js';
import * as term from './term.js';
import { toolSpec, WRITES, parseArgs, cut, str, asText, quietly } from './agent_tools.js';
import { readStream } from './agent_stream.js';
import { render as drawThread, inView, messageNode, liveBubble, callCard, reveal, setTitle } from './agent_thread.js';

// The reader and its marks, named where the region is (a failed send's note
// is a CUT_OFF).
export { readStream, CUT_OFF, LENGTH_CUT } from './agent_stream.js';
// The thread's markup and cards, likewise.
export { md, settledEnd, callCard } from './agent_thread.js';

export const TURN_LIMIT = 24;
const PINNED_CUT = 40000;
const TITLE_CUT = 60;
const REFUSAL_CUT = 400;
const REJECTED = 'error: rejected by the user';

// A session id: up to ten base-36 digits of a random fraction.
export function newSessionId() {
  let id = '';
  while (!id) id = Math.random().toString(36).slice(2, 12);
  return id;
}

// ---- the run in progress ----

let active = null;
let toolSerial = 0;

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

// ---- tool calls and the approval gate ----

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

// Draws the thread on screen, with the send that works when it is that
// thread's own.
export const render = () => drawThread(active);

// Called once by the boot.
export function init() {
  on(EV.newSession, () => newSession());
  on(EV.openSession, (s) => openSession(s));
}
