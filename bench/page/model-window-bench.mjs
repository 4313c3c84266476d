// What the window costs a model that runs on the same cores: the real
// llama-server on the tiny test model, behind the app's gateway, answering
// the same request
// - with the window idle (the request sent from here), and
// - with the window busy: the agent's own send in the page, so the window
//   shows the answer streaming, its "chat" toast, the busy status dot and the
//   live caret for as long as the answer lasts,
// interleaved run by run. The figure is llama-server's own count of generated
// tokens a second (`timings.predicted_per_second` in its last event). Every
// answer is `tokens` long: the tiny model would end most answers after a few
// dozen tokens, so each request asks the server to go on past its end token
// (`ignore_eos`, `n_predict`); the count printed is the server's own
// (`timings.predicted_n`).
//
//   eval "$(tests/tools/prepare_model_tools.sh)"
//   taskset -c 0,1 xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/model-window-bench.mjs [runs=5] [tokens=2000]
//   (KVA_APP names the executable; drop `taskset` for every core)
import { mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, seedHome, dataDir, llamaServer, tinyModel, noLlama } from '../../tests/e2e/driver.mjs';
import { windowCpu, threadCpu, threadReport } from './window-cpu.mjs';

if (noLlama) {
  console.error(noLlama);
  process.exit(2);
}
const RUNS = Number(process.argv[2] ?? 5);
const TOKENS = Number(process.argv[3] ?? 2000);
const MODEL = 'org/tiny-repo/tiny.gguf';
const PROMPT = 'Say something.';
// What each request adds so that the answer is `TOKENS` long, whatever the
// model would have stopped at.
const FULL_LENGTH = { ignore_eos: true, n_predict: TOKENS };

const speed = (text) => {
  const all = [...text.matchAll(/"predicted_per_second":([0-9.eE+-]+)/g)];
  const n = [...text.matchAll(/"predicted_n":(\d+)/g)];
  return { tps: all.length ? Number(all.at(-1)[1]) : NaN, n: n.length ? Number(n.at(-1)[1]) : 0 };
};

// What the window's processes (the app, its web and network processes; not
// the model server) used over a run: what the window took from the model.
const measured = async (app, run) => {
  const before = windowCpu(app).all;
  const threads = threadCpu(app);
  const t0 = performance.now();
  const r = await run();
  return { ...r, window: windowCpu(app).all - before, wall: performance.now() - t0, threads: threadReport(threads, threadCpu(app)) };
};

async function idleRun(gateway) {
  const res = await fetch(`${gateway}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, stream: true, messages: [{ role: 'user', content: PROMPT }], ...FULL_LENGTH }),
  });
  return speed(await res.text());
}

// The agent's send, with the page's fetch tapped for the server's figures.
const BUSY = `
  window.__modelRun = null;
  (async () => {
    const core = await import('./core.js');
    const agent = await import('./agent.js');
    core.state.project = null;
    core.state.model = ${JSON.stringify(MODEL)};
    agent.newSession();
    const realFetch = window.fetch;
    let seen = '';
    window.fetch = async (url, init) => {
      const res = await realFetch(url, { ...init, body: JSON.stringify({ ...JSON.parse(init.body), ...${JSON.stringify(FULL_LENGTH)} }) });
      const decoder = new TextDecoder();
      const tap = new TransformStream({ transform(chunk, c) { seen = (seen + decoder.decode(chunk, { stream: true })).slice(-4096); c.enqueue(chunk); } });
      return new Response(res.body.pipeThrough(tap), { status: res.status, headers: res.headers });
    };
    try {
      document.querySelector('#input').value = ${JSON.stringify(PROMPT)};
      await agent.send();
    } finally {
      window.fetch = realFetch;
    }
    return seen;
  })().then((t) => { window.__modelRun = { text: t }; }, (e) => { window.__modelRun = { error: String(e) }; });`;

async function busyRun(app) {
  await app.exec(BUSY);
  const r = await app.until('return window.__modelRun', 'the answer', 300000, 250);  // each look is work for the window
  if (r.error) throw new Error(r.error);
  return speed(r.text);
}

const app = await startApp({
  env: { LLAMA_ARG_THREADS: process.env.LLAMA_ARG_THREADS ?? '2', LLAMA_ARG_N_PREDICT: String(TOKENS) },
  prepare: async (home) => {
    await seedHome(home, { settings: { llama_server: llamaServer, gpu: false, ctx_size: TOKENS + 256 } });
    mkdirSync(join(dataDir(home), 'models/org/tiny-repo'), { recursive: true });
    symlinkSync(tinyModel, join(dataDir(home), 'models', MODEL));
  },
});
try {
  await app.ready();
  const gateway = (await app.invoke('app_info')).value.gateway;
  await idleRun(gateway);  // starts the model's server
  const idle = [];
  const busy = [];
  // Alternating which goes first, so neither always follows the other.
  for (let i = 0; i < RUNS; i++) {
    if (i % 2) busy.push(await measured(app, () => busyRun(app)));
    idle.push(await measured(app, () => idleRun(gateway)));
    if (!(i % 2)) busy.push(await measured(app, () => busyRun(app)));
    const [a, b] = [idle.at(-1), busy.at(-1)];
    console.log(`run ${i + 1}: window idle ${a.tps.toFixed(0)} tok/s (${a.n} tokens; window CPU ${a.window.toFixed(0)} ms in ${a.wall.toFixed(0)} ms), ` +
      `window streaming the answer ${b.tps.toFixed(0)} tok/s (${b.n} tokens; window CPU ${b.window.toFixed(0)} ms in ${b.wall.toFixed(0)} ms)`);
    console.log(`  per thread while streaming (ms): ${b.threads}`);
  }
  const median = (runs) => runs.map((r) => r.tps).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  const counts = [...idle, ...busy].map((r) => r.n);
  const length = Math.min(...counts) === Math.max(...counts) ? `${counts[0]}` : `${Math.min(...counts)}–${Math.max(...counts)}`;
  console.log(`\nmedian of ${RUNS}, ${length} tokens an answer (measured; asked for ${TOKENS}): idle ${median(idle).toFixed(0)} tok/s, ` +
    `streaming in the window ${median(busy).toFixed(0)} tok/s, ratio ${(median(busy) / median(idle)).toFixed(2)}   (goal ≥ 0.90)`);
  const share = (runs) => runs.map((r) => r.window / r.wall).sort((x, y) => x - y)[Math.floor(runs.length / 2)];
  console.log(`the window's processes used, median: ${(share(busy) * 100).toFixed(1)}% of a core while streaming the answer, ` +
    `${(share(idle) * 100).toFixed(1)}% while idle`);
} finally {
  await app.stop();
}
