// Boot time of the real app window against a bare WebKitGTK window, under Xvfb:
//   ninja -C build kalvoren-agent bare_window
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/boot-bench.mjs [runs]
// (KVA_APP names the executable, build/kalvoren-agent by default; KVA_BARE the
// reference, build/bench/bare_window by default; `taskset -c 0,1` in front
// for two cores).
//
// Both windows are started the same way (by the automation driver, through
// the same launcher) and interleaved run by run, each first in every other
// run, each start once the processes of the one before have ended:
// - the app, with a workspace of 5000 files open (so a boot step that walks
//   the workspace shows up): process start → the first painted frame of the
//   ready page (the task after the animation frame that follows the boot's
//   last step), split into process start → page load begins, page load →
//   main.js's first line (document, style sheet, modules) and the page's own
//   boot steps (main.js's first line → chrome drawn);
// - the reference: a window of the same size with a trivial page whose one
//   inline script marks it ready, and painted after its first frame the
//   same way (bench/bare_window.cpp), painting as the app does, on the
//   processor without compositing: with the engine's default the bare
//   window also starts a compositor, which took longer than the app's whole
//   page and hid it (1.02 against 1.17 and more on the same machine).
// Medians of the runs and the ratio are printed.
//
// The start is noted by a launcher that each window is started through: it
// writes the epoch time in nanoseconds and then becomes the window's
// program (exec), so both windows are timed from the moment their program
// starts. (The process's start time in /proc counts 10 ms ticks, which
// shifted the two windows' figures unevenly.) The page's marks come from its
// own clock (epoch-based, sub-millisecond).
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome, descendants, until, appBinary } from '../../tests/e2e/driver.mjs';

const bare = process.env.KVA_BARE ?? fileURLToPath(new URL('../../build/bench/bare_window', import.meta.url));

const RUNS = Number(process.argv[2] ?? 5);

// A launcher that notes when it hands over to `program` (epoch nanoseconds,
// in the file KVA_BOOT_STAMP names) and then execs it in its own place.
const launchers = mkdtempSync(join(tmpdir(), 'kva-bench-launch-'));
function launcher(name, program) {
  const path = join(launchers, name);
  writeFileSync(path, `#!/bin/sh\ndate +%s%N > "$KVA_BOOT_STAMP"\nexec ${JSON.stringify(program)} "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}
const stamped = { app: launcher('app', appBinary), bare: launcher('bare', bare) };

// When the window's program began, in epoch milliseconds.
const startedMs = (stampFile) => Number(BigInt(readFileSync(stampFile, 'utf8').trim()) / 1000n) / 1000;

// 5000 source files in 50 folders of 100, as a mid-sized project has.
function bigWorkspace() {
  const root = mkdtempSync(join(tmpdir(), 'kva-bench-ws-'));
  const dir = join(root, 'big-project');
  for (let d = 0; d < 50; d++) {
    const sub = join(dir, 'src', `module${d}`);
    mkdirSync(sub, { recursive: true });
    for (let f = 0; f < 100; f++) writeFileSync(join(sub, `file${f}.ts`), `export const v${f} = ${f};\n`);
  }
  writeFileSync(join(dir, 'README.md'), '# big\n');
  return { dir, remove: () => rmSync(root, { recursive: true, force: true }) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

// Whether a process still runs (a zombie waiting to be reaped does not).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// One start of a window: its marks against its process start. Once stopped,
// the next start waits until every process of this one has ended: the web
// engine's processes outlive the window for a while, and a start that shared
// the processor with them would be the slower for it.
async function oneBoot(program, options) {
  const stamp = join(launchers, 'started');
  rmSync(stamp, { force: true });
  const app = await startApp({ ...options, env: { ...options.env, KVA_E2E_APP: program, KVA_BOOT_STAMP: stamp } });
  let pids = [];
  let marks;
  try {
    if ((await app.ready()) !== '1') throw new Error('the boot failed');
    const painted = () => app.exec(`return performance.getEntriesByName('boot:painted').length > 0;`);
    if (!(await until(painted))) throw new Error('the ready page was never painted');
    marks = await app.exec(`
      const at = (name) => performance.getEntriesByName(name)[0].startTime;
      return { origin: performance.timeOrigin, start: at('boot:start'), chrome: at('boot:chrome'), painted: at('boot:painted') };`);
    marks.started = startedMs(stamp);
    pids = [app.pid(), ...descendants(app.pid()).map((p) => p.pid)];
  } finally {
    await app.stop();
  }
  if (!(await until(() => !pids.some(running)))) throw new Error('a stopped window\'s processes still run');
  return {
    toPage: marks.origin - marks.started,
    loadModules: marks.start,
    toReady: marks.origin + marks.painted - marks.started,
    pageSteps: marks.chrome - marks.start,
  };
}

const ws = bigWorkspace();
const rows = [];
const refs = [];
try {
  for (let i = 0; i < RUNS; i++) {
    // Each goes first in every other run, so neither always follows the other.
    const app = () => oneBoot(stamped.app, { prepare: (home) => seedHome(home, { workspaces: [ws.dir] }) });
    const reference = () => oneBoot(stamped.bare, { env: { KVA_BARE_SOFTWARE: '1' } });
    const [row, ref] = i % 2 ? (await reference().then(async (r) => [await app(), r])) : [await app(), await reference()];
    rows.push(row);
    refs.push(ref);
    console.log(`run ${i + 1}: app start→painted ${ms(row.toReady)} (start→page load ${ms(row.toPage)}, ` +
      `page load→first script ${ms(row.loadModules)}, page steps ${row.pageSteps.toFixed(1)} ms); ` +
      `bare window start→painted ${ms(ref.toReady)}`);
  }
} finally {
  ws.remove();
  rmSync(launchers, { recursive: true, force: true });
}

const col = (list, key) => median(list.map((r) => r[key]));
console.log(`\nmedian of ${RUNS} (workspace of 5000 files):`);
console.log(`  app: process start → ready page painted: ${ms(col(rows, 'toReady'))}`);
console.log(`    process start → page load begins: ${ms(col(rows, 'toPage'))}`);
console.log(`    page load → main.js first line (document, style sheet, modules): ${ms(col(rows, 'loadModules'))}`);
console.log(`    page's own boot steps (main.js first line → chrome drawn): ${col(rows, 'pageSteps').toFixed(1)} ms`);
console.log(`  bare window, trivial page: process start → painted: ${ms(col(refs, 'toReady'))}`);
console.log(`    process start → page load begins: ${ms(col(refs, 'toPage'))}`);
console.log(`  app / bare window: ${(col(rows, 'toReady') / col(refs, 'toReady')).toFixed(2)}×   (goal ≤ 1.15)`);
