// The agent's thread: the conversation on screen drawn as messages and tool
// cards, the answer that streams in, and the session's title above it.
// A run (agent.js) hands in what it has live, its streaming bubble and its
// approval question; drawing never starts, changes or ends a send.
import { state, $, el, proj, showText, visibleText, escapeHtml, painter } from './core.js';
import * as editor from './editor.js';
import { glyphOf, parseArgs, cut, str, asText, quietly } from './agent_tools.js';

const WRITE_CARD_CUT = 4000;
// A user's message shows this much in its bubble; the rest is sent and saved
// but not laid out, which for a long prompt costs the window seconds.
const BUBBLE_CUT = 20000;

// Whether the thread on screen is the run's own conversation.
export const inView = (run) => state.messages === run.messages && state.project === run.project;

// Message markup: the text escaped first, then code blocks, inline code and
// bold. Only the tags added here are markup; every character of the text
// reaches the page as text.
export function md(text) {
  return escapeHtml(String(text))
    .replace(/```\w*\n([\s\S]*?)```/g, '<pre><code>$1</code></pre>')
    .replace(/`([^`\n]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
}

// ---- the answer as it streams in ----

// After its first paint a streaming answer is painted at most this often:
// every paint costs the window's processes a frame, and the model writing
// the answer may need the same processor (a paint per frame took a good
// part of a core from it; one each 100 ms still about a tenth, one each
// 150 ms 0.08, one each 200 ms 0.065, at 50 tokens a second). Five paints a
// second still show a 50 tokens a second answer ten tokens at a time,
// faster than it can be read. The gateway sends this page's stream in
// pieces as far apart, so each piece that arrives is one paint. The first
// text, and the last once the end mark comes, show at the next frame.
const STREAM_PAINT_MS = 200;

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
// The room is a height the bubble keeps between scrolls, not a margin below
// its text: a bubble that grew with each line would change the thread's
// height each paint, and a scroller whose height changes repaints its
// scrollbar and, with it, the whole visible thread.
export function liveBubble(run) {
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
    scrollWithRoom();
  };
  // Sets the bubble's height until the next scroll (its text and the room
  // below it, "--live-room" in the style sheet) and scrolls to its end.
  const scrollWithRoom = () => {
    const text = caret.getBoundingClientRect().bottom - node.getBoundingClientRect().top;
    node.style.minHeight = `calc(${Math.ceil(text)}px + var(--live-room))`;
    scrollToEnd();
  };
  // The answer no longer streams: the room below it goes.
  const endLive = () => {
    node.classList.remove('live');
    node.style.minHeight = '';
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
    if (thread && caret.getBoundingClientRect().bottom > thread.getBoundingClientRect().bottom) scrollWithRoom();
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
      endLive();
      if (message.content === text) drawn.set(message, { shows: text, node });
      else node.remove();
    },
    // Stopped: what has come so far stays on screen, without the caret, and
    // its end in view (text that came since the last paint lengthens it).
    flush() {
      painting.cancel();
      join();
      body.innerHTML = md(text);
      endLive();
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

// ---- the thread's place and title ----

// Scrolls the thread so the card is in view, its buttons at the bottom first:
// a question for a call that is not the answer's last lies above the end the
// redraw scrolled to.
export function reveal(card) {
  const thread = $('#thread');
  if (!thread || !card.isConnected) return;
  const view = thread.getBoundingClientRect();
  const box = card.getBoundingClientRect();
  if (box.bottom > view.bottom) thread.scrollTop += box.bottom - view.bottom;
  else if (box.top < view.top) thread.scrollTop -= Math.min(view.top - box.top, view.bottom - box.bottom);
}

export function setTitle(text) {
  const title = $('#thread-title');
  if (title) title.textContent = text;
}

// ---- drawing the thread ----

// Draws state.messages. `live` is the send that works, if any: when the
// thread shows its conversation, its streaming answer and its approval
// question stay on screen.
export function render(live) {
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
        nodes.push(awaitingApproval(live, call) ?? callCard(call));
      }
    }
  }
  if (!shown) nodes.push(introNote());
  keepInPlace(thread, [...nodes, ...liveParts(live, nodes)]);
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
function liveParts(run, drawnNodes) {
  if (!run || !inView(run)) return [];
  const parts = [];
  if (run.bubble) parts.push(run.bubble.node);
  if (run.approval && !drawnNodes.includes(run.approval.card)) parts.push(run.approval.card);
  return parts;
}

// The card of a call that waits for the user's answer, when the thread shows
// its run: drawn in the call's place instead of a second card.
function awaitingApproval(run, call) {
  const approval = run?.approval;
  return approval && approval.id === call?.id && inView(run) ? approval.card : null;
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

export function messageNode(role, content) {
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
