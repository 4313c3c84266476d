// How soon the real window answers a click while a command prints without
// end in the terminal dock (`yes`), against the same click with the dock
// idle, in the same window and run. A click is an editor tab's click sent
// through WebDriver and answered once its handler has run, so both figures
// hold the same WebDriver round trip and their ratio is the page's own cost.
// The end-to-end test only checks that every click is answered (within 2 s);
// the target for a healthy build is a slowest click under 100 ms.
//
// Run: KVA_APP=build/kalvoren-agent xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/dock-flood-bench.mjs [clicks=60]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, sleep } from '../../tests/e2e/driver.mjs';

const CLICKS = Number(process.argv[2] ?? 60);

const sorted = (a) => [...a].sort((x, y) => x - y);
const quantile = (a, q) => sorted(a)[Math.min(a.length - 1, Math.floor(q * a.length))];
const ms = (x) => `${x.toFixed(1)} ms`;

// `CLICKS` clicks 50 ms apart; the time each took to be answered.
async function clicks(app) {
  const times = [];
  for (let i = 0; i < CLICKS; i++) {
    const sent = performance.now();
    const on = await app.exec(`const tab = document.querySelector('#tabs .tab'); tab.click(); return tab.classList.contains('on');`);
    times.push(performance.now() - sent);
    if (on !== true) throw new Error('the click did not choose the tab');
    await sleep(50);
  }
  return times;
}

function report(what, times) {
  console.log(`  ${what.padEnd(22)} median ${ms(quantile(times, 0.5))}, 90th ${ms(quantile(times, 0.9))}, ` +
    `slowest ${ms(Math.max(...times))}, over 100 ms: ${times.filter((t) => t >= 100).length} of ${times.length}`);
}

const root = mkdtempSync(join(tmpdir(), 'kva-bench-'));
const dir = join(root, 'demo');
mkdirSync(dir);
writeFileSync(join(dir, 'a.js'), 'export const a = 1;\n');
const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir] }) });
try {
  await app.ready();
  await app.execAsync(`const done = arguments[arguments.length - 1];
    import('/editor.js').then((editor) => editor.open('a.js')).then(() => done(null), (e) => done(String(e)));`);
  await app.until(`return document.querySelector('#tabs .tab')`, 'the editor tab');
  const idle = await clicks(app);
  await app.execAsync(`const done = arguments[arguments.length - 1];
    import('/term.js').then(async (term) => { term.toggle(true); await term.run('yes'); }).then(() => done(null), (e) => done(String(e)));`);
  await app.until(`return document.querySelector('#term-out > div:not(.cmd)')`, 'the first output');
  const flooded = await clicks(app);
  await app.exec(`document.querySelector('#term-stop').click()`);
  console.log(`a click on an editor tab, answered (${CLICKS} each):`);
  report('dock idle', idle);
  report('`yes` in the dock', flooded);
  console.log(`  median ratio, flooded / idle: ${(quantile(flooded, 0.5) / quantile(idle, 0.5)).toFixed(2)}; ` +
    `slowest flooded click ${Math.max(...flooded) < 100 ? 'under' : 'OVER'} the 100 ms target`);
} finally {
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
