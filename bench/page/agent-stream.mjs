// How much of the page's main thread a long streamed answer costs, and how
// soon its first token shows.
//
//   node bench/page/agent-stream.mjs [runs=3]
//
// A 4000-token answer (prose with inline code, bold and code blocks, as a
// coding model writes) is served as llama-server streams it, one SSE event per
// token, and reaches the page as the gateway passes it on: in pieces of 8 KiB.
// The server runs in a child process so that only the page's work is
// measured. The page is the real agent module in jsdom (a DOM several times
// slower than the webview's, so the figures are an upper bound).
//
// Two pacings: "model" sends an 8 KiB piece every 20 ms (each piece gets a
// frame of its own, as with a real model, only faster), "burst" sends the whole
// answer at once. Each is run with the page as built (the bubble painted at
// most once per frame, only its unsettled rest redrawn) and with two
// references, interleaved: the whole content redrawn once per frame, and the
// whole content redrawn on every fragment. Page main-thread time is the event
// loop's active time from the send to its end; first token is the time from the arrival of
// the first piece at the page to the first text in the bubble.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = join(here, '../..');
const TOKENS = 4000;
const PIECE = 8192;

// ---- the answer, as llama-server streams it ----

function tokens() {
  const words = [
    'The', ' loop', ' reads', ' the', ' file', ',', ' then', ' calls', ' `parse_args`', ' and', ' checks', ' the',
    ' **exit code**', '.', ' It', ' keeps', ' going', ' until', ' the', ' model', ' stops', '.', '\n',
  ];
  const code = ['\n```js\n', 'const', ' x', ' =', ' await', ' run', '(', '"make"', ');', '\n', 'if', ' (x', ' !==', ' 0)', ' throw', ' x', ';', '\n```\n'];
  const out = [];
  for (let i = 0; out.length < TOKENS; i++) {
    const block = i % 6 === 5 ? code : words;
    for (const t of block) if (out.length < TOKENS) out.push(t);
  }
  return out;
}

function answerBody() {
  const id = 'chatcmpl-VqG2b6m3x0fA1zZpQ8n4e7tYkL9s';
  const events = tokens().map((content, i) =>
    `data: ${JSON.stringify({
      choices: [{ finish_reason: null, index: 0, delta: { content } }],
      created: 1765700000, id, model: 'org/repo/coder-7b-q4_k_m.gguf', system_fingerprint: 'b7000-0000000',
      object: 'chat.completion.chunk', timings: i % 50 === 0 ? { predicted_n: i, predicted_ms: i * 20 } : undefined,
    })}\n\n`);
  events.push('data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}]}\n\ndata: [DONE]\n\n');
  return Buffer.from(events.join(''));
}

// ---- the server child ----

async function serve() {
  const { startScriptedServer } = await import('../../tests/support/scripted-model-server.mjs');
  const body = answerBody();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const pieces = (gap) => {
    const out = [];
    for (let at = 0; at < body.length; at += PIECE) {
      out.push(body.subarray(at, at + PIECE));
      if (gap) out.push(() => sleep(gap));
    }
    return out;
  };
  const server = await startScriptedServer([(req) => ({ pieces: pieces(req.json?.messages?.at(-1)?.content === 'burst' ? 0 : 20) })]);
  process.stdout.write(`${server.url}\n`);
}

// ---- the page ----

async function startServer() {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--serve'], { stdio: ['ignore', 'pipe', 'inherit'] });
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

// The two references are the page's own source with one line changed, so a
// change to the bubble's painting shows here as a failure, not a silent skew.
const patch = (from, to) => (source) => {
  if (!source.includes(from)) throw new Error(`the bubble's painting changed: update the bench (${from})`);
  return source.replace(from, to);
};
const VARIANTS = {
  // As built: at most once per frame, only the unsettled rest redrawn.
  'as built': null,
  // At most once per frame, the whole content redrawn each time.
  'whole per frame': patch('const end = settledEnd(text, settled);', 'const end = settled;'),
  // Every fragment redraws the whole content (the simple way).
  'whole per fragment': patch('cancel ??= nextPaint(paint);', 'body.innerHTML = md(text); body.append(caret);'),
};

async function oneRun(url, pacing, variant) {
  const { loadPage } = await import('../../tests/ui/support/page.mjs');
  const { fakeBridge } = await import('../../tests/ui/support/fake-bridge.mjs');
  const source = readFileSync(join(root, 'dist/agent.js'), 'utf8');
  const replace = VARIANTS[variant] ? { 'agent.js': VARIANTS[variant](source) } : {};
  const page = await loadPage({ bridge: fakeBridge(), entry: 'agent.js', replace });
  try {
    const core = await page.import('core.js');
    Object.assign(core.state, { info: { gateway: url }, model: 'org/repo/coder-7b-q4_k_m.gguf', project: null });
    page.module.newSession();

    // The first piece's arrival at the page: when the page's reader gets it.
    let arrived = 0;
    const realFetch = globalThis.fetch;
    globalThis.fetch = async (...args) => {
      const res = await realFetch(...args);
      const mark = new TransformStream({ transform(chunk, c) { arrived ||= performance.now(); c.enqueue(chunk); } });
      return new Response(res.body.pipeThrough(mark), { status: res.status, headers: res.headers });
    };
    let shown = 0;
    const thread = page.$('#thread');
    const watch = new page.window.MutationObserver(() => {
      if (!shown && thread.querySelector('.msg.assistant .body')?.textContent.startsWith('The')) shown = performance.now();
    });
    watch.observe(thread, { childList: true, subtree: true, characterData: true });

    page.$('#input').value = pacing;
    const elu = performance.eventLoopUtilization();
    const start = performance.now();
    await page.module.send();
    const used = performance.eventLoopUtilization(elu);
    const wall = performance.now() - start;
    watch.disconnect();
    globalThis.fetch = realFetch;
    const content = core.state.messages.at(-1)?.content ?? '';
    if (content.length < 10000) throw new Error(`the answer did not arrive whole: ${JSON.stringify(content.slice(0, 200))}`);
    return { busy: used.active, wall, first: shown - arrived };
  } finally {
    page.close();
  }
}

async function main() {
  const runs = Number(process.argv[2] ?? 3);
  const server = await startServer();
  const variants = Object.keys(VARIANTS);
  try {
    for (const pacing of ['model', 'burst']) {
      const results = Object.fromEntries(variants.map((v) => [v, []]));
      await oneRun(server.url, pacing, variants[0]);  // warm-up: module compilation, JIT
      for (let i = 0; i < runs; i++) for (const v of variants) results[v].push(await oneRun(server.url, pacing, v));
      const median = (list, key) => list.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
      const mine = results[variants[0]];
      console.log(`${pacing} pacing, ${TOKENS} tokens in ${PIECE}-byte pieces, median of ${runs}:`);
      for (const v of variants) {
        const r = results[v];
        console.log(`  ${v.padEnd(18)} main thread ${median(r, 'busy').toFixed(0).padStart(6)} ms of ${median(r, 'wall').toFixed(0).padStart(6)} ms wall; first token shown ${median(r, 'first').toFixed(1).padStart(6)} ms after arrival`);
      }
      for (const v of variants.slice(1)) console.log(`  main-thread time, ${v} / as built: ${(median(results[v], 'busy') / median(mine, 'busy')).toFixed(1)}x`);
      const worst = Math.max(...mine.map((r) => r.busy));
      const slowest = Math.max(...mine.map((r) => r.first));
      console.log(`  as built, worst run: ${worst.toFixed(0)} ms main thread (budget 2000), first token ${slowest.toFixed(1)} ms (budget 30)`);
    }
  } finally {
    server.stop();
  }
}

if (process.argv[2] === '--serve') serve();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
