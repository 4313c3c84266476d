#!/usr/bin/env node
// A long streamed answer in the real app window (WebKitGTK under Xvfb), against
// the plainest reader of the same stream in the same window:
//
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/agent-stream.mjs [runs=3] [tokens=4000] [rate=50]
//   (KVA_APP names the executable; `taskset -c 0,1` in front for two cores)
//
// A stand-in model server streams an answer (prose with inline code, bold
// and code blocks, as a coding model writes) one SSE event per token at
// `rate` tokens a second, on a fixed schedule. Each run has two readers,
// interleaved:
// - the app: the agent's own send (its toast, its status dot, its live caret,
//   its painting of the bubble) through the app's gateway, with this file as
//   the app's model server (the `llama_server` setting; the gateway starts
//   it as it would llama-server);
// - the reference: a reader that fetches the same stream, takes each event's
//   text and, once per frame, appends what came and scrolls to the end, in a
//   plain block of the thread's size, place, font and colours, in a bare
//   WebKitGTK window of its own (bench/bare_window.cpp: a trivial page and
//   nothing of the app, painting as the app does: on the processor, without
//   compositing), open beside the app's for the whole run, reading the
//   same stream straight from a stand-in of its own.
//
//   ninja -C build kalvoren-agent bare_window   (KVA_BARE names the bare window)
// Per reader: its window's web process's main-thread CPU time over the
// answer (from /proc), its whole window's CPU (every process of it; for the
// app that includes its gateway), that as a share of a core above the
// window's own idle share (measured before the runs), and from the page's
// clock: first byte at the page → first token painted, last byte → last
// token painted ("painted": the frame that first shows the token).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome } from '../../tests/e2e/driver.mjs';
import { windowCpu, threadCpu, threadReport } from './window-cpu.mjs';

const bare = process.env.KVA_BARE ?? fileURLToPath(new URL('../../build/bench/bare_window', import.meta.url));
// Started by the app as its model server (llama-server's arguments: --port
// and --host are used), or as the bare window's stand-in (--serve).
const option = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const asModelServer = option('--port') !== undefined;
const serving = asModelServer || process.argv[2] === '--serve';
const args = asModelServer ? [] : process.argv.slice(serving ? 3 : 2);
const RUNS = Number(args[0] ?? 3);
const TOKENS = Number(args[1] ?? process.env.KVA_STREAM_TOKENS ?? 4000);
const RATE = Number(args[2] ?? process.env.KVA_STREAM_RATE ?? 50);
const MODEL = 'org/repo/coder-7b-q4_k_m.gguf';
// How often the end of an answer is looked for: each look runs a script in
// the window, which costs its processes as much as a paint.
const POLL_MS = 1000;
// How long each window is watched idle before the runs.
const IDLE_MS = 8000;
const LAST = ' \u2014 and that is the whole answer.';
// The answer's first token; nothing else in the thread holds it.
const FIRST = 'The';

// ---- the answer, as a model server streams it ----

function tokens(count) {
  const words = [
    FIRST, ' loop', ' reads', ' the', ' file', ',', ' then', ' calls', ' `parse_args`', ' and', ' checks', ' the',
    ' **exit code**', '.', ' It', ' keeps', ' going', ' until', ' the', ' model', ' stops', '.', '\n',
  ];
  const code = ['\n```js\n', 'const', ' x', ' =', ' await', ' run', '(', '"make"', ');', '\n', 'if', ' (x', ' !==', ' 0)', ' throw', ' x', ';', '\n```\n'];
  const out = [];
  for (let i = 0; out.length < count - 1; i++) {
    const block = i % 6 === 5 ? code : words;
    for (const t of block) if (out.length < count - 1) out.push(t);
  }
  out.push(LAST);
  return out;
}

const event = (content) => `data: ${JSON.stringify({
  choices: [{ finish_reason: null, index: 0, delta: { content } }],
  created: 1765700000, id: 'chatcmpl-VqG2b6m3x0fA1zZpQ8n4e7tYkL9s', model: 'org/repo/coder-7b-q4_k_m.gguf',
  object: 'chat.completion.chunk',
})}\n\n`;

// The server: streams the answer on its schedule to every POST.
function serve() {
  if (process.argv.includes('--version')) return;
  const list = tokens(TOKENS);
  const cors = { 'access-control-allow-origin': '*' };
  const server = createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'access-control-allow-headers': '*', 'access-control-allow-methods': '*' }).end();
      return;
    }
    if (req.url === '/health') {
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"status":"ok"}');
      return;
    }
    await new Promise((done) => req.resume().on('end', done));
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...cors });
    const start = performance.now();
    for (let i = 0; i < list.length && !res.destroyed; i++) {
      const due = start + (i * 1000) / RATE;
      const wait = due - performance.now();
      if (wait > 1) await new Promise((r) => setTimeout(r, wait));
      res.write(event(list[i]));
    }
    res.end('data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}]}\n\ndata: [DONE]\n\n');
  });
  server.listen(Number(option('--port') ?? 0), option('--host') ?? '127.0.0.1',
    () => process.stdout.write(`http://127.0.0.1:${server.address().port}/v1\n`));
}

async function startServer() {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--serve', String(RUNS), String(TOKENS), String(RATE)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((ok, bad) => {
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) ok(out.trim());
    });
    child.on('exit', (code) => bad(new Error(`server ended with ${code}`)));
  });
  return { url, stop: () => child.kill() };
}

// ---- the two readers, in the page ----

// Watches the thread for the first and last token and notes when the frame
// that first shows each is painted; wraps fetch to note the first and last
// byte at the page.
const WATCH = `
  const LAST = ${JSON.stringify(LAST)};
  const FIRST = ${JSON.stringify(FIRST)};
  const now = () => performance.now();
  const t = { firstByte: 0, lastByte: 0, firstShown: 0, lastShown: 0, tokens: 0 };
  const thread = document.querySelector('#thread');
  // A task posted during a frame's callbacks runs once that frame is painted.
  // A timer, not a MessageChannel: WebKit routes every port's message through
  // its network process and keeps each channel registered there, which made
  // that process (and the measured latencies) grow busier run by run.
  const afterPaint = (fn) => setTimeout(fn, 0);
  // Whether a frame's callbacks are running: text changed there is painted
  // in that frame, text changed anywhere else in the next one.
  let inFrame = false;
  const raf = (window.__realRaf ??= window.requestAnimationFrame.bind(window));
  window.requestAnimationFrame = (fn) => raf((ts) => {
    if (!inFrame) { inFrame = true; afterPaint(() => { inFrame = false; }); }
    fn(ts);
  });
  const frameAfter = (key) => {
    const shown = () => afterPaint(() => { t[key] = now(); });
    if (inFrame) shown();
    else raf(shown);
  };
  let first = false, last = false;
  const watch = new MutationObserver(() => {
    const live = thread.lastElementChild;
    if (!live) return;
    if (!first && live.textContent.includes(FIRST)) { first = true; frameAfter('firstShown'); }
    if (!last && live.textContent.includes(LAST.trim())) { last = true; frameAfter('lastShown'); watch.disconnect(); }
  });
  watch.observe(thread, { childList: true, subtree: true, characterData: true });
  const realFetch = window.fetch;
  const tapped = async (...args) => {
    const res = await realFetch(...args);
    const DELTA = '"delta":{"content"';
    const decoder = new TextDecoder();
    let carry = '';
    const mark = new TransformStream({
      // Counts the tokens that came (one content delta each), across chunk ends.
      transform(chunk, c) {
        t.firstByte ||= now();
        t.lastByte = now();
        const text = carry + decoder.decode(chunk, { stream: true });
        t.tokens += text.split(DELTA).length - 1;
        carry = text.slice(1 - DELTA.length);  // too short to hold a whole one
        c.enqueue(chunk);
      },
    });
    return new Response(res.body.pipeThrough(mark), { status: res.status, headers: res.headers });
  };
  const settle = () => new Promise((r) => { const wait = () => (t.lastShown ? r() : setTimeout(wait, 20)); wait(); });
`;

// Each reader starts in the page and leaves its figures in window.__streamRun,
// polled from here: an answer may take longer than one script call may.
const APP_READER = `
  window.__streamRun = null;
  (async () => {
    const core = await import('./core.js');
    const agent = await import('./agent.js');
    core.state.project = null;
    core.state.model = ${JSON.stringify(MODEL)};
    agent.newSession();
    ${WATCH}
    window.fetch = tapped;
    try {
      document.querySelector('#input').value = 'explain the build loop';
      await agent.send();
      await settle();
    } finally {
      window.fetch = realFetch;
    }
    return t;
  })().then((t) => { window.__streamRun = t; }, (e) => { window.__streamRun = { error: String(e && e.stack || e) }; });`;

// The app's thread as the reference copies it: its place, size, font and colours.
const THREAD_LOOK = `
  const thread = document.querySelector('#thread');
  const box = thread.getBoundingClientRect();
  const body = getComputedStyle(document.querySelector('#thread .msg .body') ?? thread);
  const own = getComputedStyle(thread);
  return { left: box.left, top: box.top, width: box.width, height: box.height, padding: own.padding,
    background: own.backgroundColor, font: body.font, lineHeight: body.lineHeight, color: body.color, whiteSpace: body.whiteSpace };`;

// In the bare window: a scrolling block laid like the app's thread, holding
// one message block that the reader appends to.
const REF_READER = `
  window.__streamRun = null;
  (async () => {
    const look = arguments[1];
    document.querySelector('#thread')?.remove();
    const area = document.createElement('div');
    area.id = 'thread';
    area.style.cssText = 'position:fixed;overflow:auto;contain:strict;margin:0;box-sizing:border-box;left:' + look.left + 'px;top:' +
      look.top + 'px;width:' + look.width + 'px;height:' + look.height + 'px;padding:' + look.padding + ';background:' + look.background;
    document.body.append(area);
    ${WATCH}
    const box = document.createElement('div');
    const text = document.createElement('div');
    text.style.cssText = 'font:' + look.font + ';line-height:' + look.lineHeight + ';color:' + look.color + ';white-space:' + look.whiteSpace;
    box.append(text);
    thread.append(box);
    const res = await tapped(arguments[0] + '/chat/completions', {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'x', stream: true, messages: [{ role: 'user', content: 'explain the build loop' }] }),
    });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let tail = '', pending = '', frame = 0;
    const paint = () => { frame = 0; text.append(pending); pending = ''; thread.scrollTop = thread.scrollHeight; };
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) break;
      const lines = (tail + decoder.decode(value, { stream: true })).split('\\n');
      tail = lines.pop();
      for (const line of lines) {
        if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
        const content = JSON.parse(line.slice(6)).choices[0].delta.content;
        if (content) pending += content;
      }
      if (pending && !frame) frame = requestAnimationFrame(paint);
    }
    await settle();
    return t;
  })().then((t) => { window.__streamRun = t; }, (e) => { window.__streamRun = { error: String(e && e.stack || e) }; });`;

async function oneRun(app, url, script, ...args) {
  const before = windowCpu(app);
  const threads = threadCpu(app);
  const t0 = performance.now();
  await app.exec(script, url, ...args);
  const t = await app.until('return window.__streamRun', 'the answer', 60000 + (TOKENS * 4000) / RATE, POLL_MS);
  const after = windowCpu(app);
  const wall = performance.now() - t0;
  if (t.error) throw new Error(t.error);
  return {
    main: after.webMain - before.webMain,
    all: after.all - before.all,
    share: (after.all - before.all) / wall,
    threads: threadReport(threads, threadCpu(app)),
    first: t.firstShown - t.firstByte,
    last: t.lastShown - t.lastByte,
    tokens: t.tokens,
    seconds: (t.lastByte - t.firstByte) / 1000,
  };
}

// The share of a core a window's processes use doing nothing.
async function idleShare(app) {
  const before = windowCpu(app).all;
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, IDLE_MS));
  return (windowCpu(app).all - before) / (performance.now() - t0);
}

// The app's first request starts its model server; it is not measured.
async function warmUp(app) {
  const { gateway } = (await app.invoke('app_info')).value;
  const stop = new AbortController();
  const res = await fetch(`${gateway}/chat/completions`, {
    method: 'POST', signal: stop.signal, headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, stream: true, messages: [{ role: 'user', content: 'hi' }] }),
  });
  await res.body.getReader().read();
  stop.abort();
}

async function main() {
  const server = await startServer();
  const app = await startApp({
    env: { KVA_STREAM_TOKENS: String(TOKENS), KVA_STREAM_RATE: String(RATE) },
    prepare: (home) => seedHome(home, { models: { [MODEL]: 'GGUF' }, settings: { llama_server: fileURLToPath(import.meta.url) } }),
  });
  let reference = null;
  try {
    await app.ready();
    await warmUp(app);
    reference = await startApp({ env: { KVA_E2E_APP: bare, KVA_BARE_SOFTWARE: '1' } });
    await reference.ready();
    const look = await app.exec(THREAD_LOOK);
    const idle = { app: await idleShare(app), ref: await idleShare(reference) };
    const results = { app: [], ref: [] };
    // Each goes first in every other run, so neither always follows the other.
    for (let i = 0; i < RUNS; i++) {
      const ownRun = async () => results.app.push(await oneRun(app, null, APP_READER));
      const refRun = async () => results.ref.push(await oneRun(reference, server.url, REF_READER, look));
      for (const run of i % 2 ? [refRun, ownRun] : [ownRun, refRun]) await run();
      const [a, r] = [results.app.at(-1), results.ref.at(-1)];
      console.log(`run ${i + 1}: app ${a.tokens} tokens in ${a.seconds.toFixed(1)} s, reader ${r.tokens} tokens in ${r.seconds.toFixed(1)} s`);
      console.log(`  app main thread ${a.main.toFixed(0)} ms (all ${a.all.toFixed(0)}), first ${a.first.toFixed(1)} ms, last ${a.last.toFixed(1)} ms; ` +
        `bare window's reader main thread ${r.main.toFixed(0)} ms (all ${r.all.toFixed(0)}), first ${r.first.toFixed(1)} ms, last ${r.last.toFixed(1)} ms`);
      console.log(`  per thread (ms), app: ${a.threads}\n  per thread (ms), bare window: ${r.threads}`);
    }
    const median = (list, key) => list.map((x) => x[key]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const counts = [...results.app, ...results.ref].map((x) => x.tokens);
    const secs = median(results.app, 'seconds');
    const [few, most] = [Math.min(...counts), Math.max(...counts)];
    console.log(`\n${few === most ? few : `${few}–${most}`} tokens an answer over ${secs.toFixed(1)} s (${(median(results.app, 'tokens') / secs).toFixed(0)} tok/s), ` +
      `median of ${RUNS}, the app's window against a bare window's reader:`);
    for (const [key, what] of [['main', 'web process main-thread CPU'], ['all', 'CPU of all the window\'s processes'],
      ['first', 'first byte → first token painted'], ['last', 'last byte → last token painted']]) {
      const a = median(results.app, key);
      const r = median(results.ref, key);
      console.log(`  ${what.padEnd(36)} app ${a.toFixed(1).padStart(8)} ms   reader ${r.toFixed(1).padStart(8)} ms   ratio ${(a / r).toFixed(2)}`);
    }
    const [a, r] = [median(results.app, 'share'), median(results.ref, 'share')];
    console.log(`  ${'share of a core while streaming'.padEnd(36)} app ${a.toFixed(3).padStart(8)}      reader ${r.toFixed(3).padStart(8)}`);
    console.log(`  ${'  of it above the window idle'.padEnd(36)} app ${(a - idle.app).toFixed(3).padStart(8)}      reader ${(r - idle.ref).toFixed(3).padStart(8)}` +
      `   (idle: app ${idle.app.toFixed(3)}, reader ${idle.ref.toFixed(3)}; goal for the app ≤ 0.07)`);
  } finally {
    await reference?.stop();
    await app.stop();
    server.stop();
  }
}

if (serving) serve();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
