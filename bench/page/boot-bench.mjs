// Boot time of the real app window, under Xvfb:
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/boot-bench.mjs [runs]
// (KVA_APP names the executable; build/kalvoren-agent by default).
//
// Per run, in the same process and window:
// - process start → the page's first script line (the bare window reaching
//   page script: what a user would wait for anyway), and
// - process start → the boot's last step (body marked ready),
// - the page's own boot steps: main.js's first line → the chrome drawn,
// each run with a workspace of 5000 files open, so a boot step that walks the
// workspace shows up here. Medians of the runs and the ratio of page work to
// window start are printed.
//
// The process start comes from /proc (clock ticks since boot, 10 ms steps);
// the page's marks from its own clock (epoch-based, sub-millisecond).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, seedHome } from '../../tests/e2e/driver.mjs';

const RUNS = Number(process.argv[2] ?? 5);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const BOOT_EPOCH_S = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);

// When the process began, in epoch milliseconds.
function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (BOOT_EPOCH_S + Number(fields[19]) / TICKS) * 1000;
}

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

const ws = bigWorkspace();
const rows = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [ws.dir] }) });
    try {
      if ((await app.ready()) !== '1') throw new Error('the boot failed');
      const marks = await app.exec(`
        const at = (name) => performance.getEntriesByName(name)[0].startTime;
        return { origin: performance.timeOrigin, start: at('boot:start'), chrome: at('boot:chrome'), ready: at('boot:ready') };`);
      const started = processStartMs(app.pid());
      const row = {
        toPage: marks.origin - started,
        loadModules: marks.start,
        toScript: marks.origin + marks.start - started,
        toReady: marks.origin + marks.ready - started,
        pageSteps: marks.chrome - marks.start,
      };
      rows.push(row);
      console.log(`run ${i + 1}: start→page load ${ms(row.toPage)}, page load→first script ${ms(row.loadModules)}, ` +
        `start→ready ${ms(row.toReady)}, page steps ${row.pageSteps.toFixed(1)} ms`);
    } finally {
      await app.stop();
    }
  }
} finally {
  ws.remove();
}

const toScript = median(rows.map((r) => r.toScript));
const toReady = median(rows.map((r) => r.toReady));
const pageSteps = median(rows.map((r) => r.pageSteps));
console.log(`\nmedian of ${RUNS} (workspace of 5000 files):`);
console.log(`  process start → boot's last step: ${ms(toReady)}   (target < 1200 ms)`);
console.log(`  process start → first page script: ${ms(toScript)}   (the bare window)`);
console.log(`    of which process start → page load begins: ${ms(median(rows.map((r) => r.toPage)))}`);
console.log(`    and page load → main.js first line (document, style sheet, eight modules): ${ms(median(rows.map((r) => r.loadModules)))}`);
console.log(`  page's own boot steps (main.js first line → chrome drawn): ${pageSteps.toFixed(1)} ms   (target < 150 ms)`);
console.log(`  ready / bare window: ${(toReady / toScript).toFixed(2)}×`);
