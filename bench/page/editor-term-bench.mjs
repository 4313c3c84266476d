// Editor and terminal dock in the real window (WebKitGTK through WebDriver):
//  - keystroke to the next painted frame in a 3000-line JavaScript file and in
//    a 290,000-character one, interleaved with the same keystroke in a bare
//    text area holding the same text (what any text box in this engine costs);
//  - 200,000 lines of `seq 200000` through the dock: the page's own time for
//    them (delivered in page, as the bridge delivers them), and the real
//    command end to end through the native side.
// Run: KVA_APP=build/kalvoren-agent xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/editor-term-bench.mjs
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome } from '../../tests/e2e/driver.mjs';

const dist = new URL('../../dist/', import.meta.url).pathname;
const KEYS = 40;

// Realistic JavaScript: the page's own modules, repeated to size.
function sources() {
  const src = readdirSync(dist).filter((f) => f.endsWith('.js')).map((f) => readFileSync(join(dist, f), 'utf8')).join('\n');
  const lines = [];
  while (lines.length < 3000) lines.push(...src.split('\n'));
  let big = '';
  while (big.length < 290000) big += `${src}\n`;
  return { 'lines3000.js': lines.slice(0, 3000).join('\n'), 'chars290k.js': big.slice(0, 290000) };
}

const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const ms = (x) => `${x.toFixed(1)} ms`;

async function keystrokes(app, file) {
  return app.execAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const editor = await import('/editor.js');
      await editor.open(${JSON.stringify(file)});
      const ta = document.querySelector('#editor-host textarea');
      const ref = document.createElement('textarea');
      ref.style.cssText = 'position:fixed;left:0;top:0;width:50%;height:50%;opacity:0;font:13px/20px monospace;white-space:pre;tab-size:2';
      ref.value = ta.value;
      document.body.append(ref);
      const middle = ta.value.length >> 1;
      // Time spent in the editor's own input handling, between a capturing
      // and a bubbling listener around it.
      let handlerStart = 0;
      let handler = 0;
      ta.addEventListener('input', () => { handlerStart = performance.now(); }, true);
      window.addEventListener('input', () => { handler = performance.now() - handlerStart; });
      const painted = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); }));
      const press = async (area) => {
        area.focus();
        await painted();
        const t0 = performance.now();
        document.execCommand('insertText', false, 'x');
        await painted();
        return performance.now() - t0;
      };
      ta.focus(); ta.setSelectionRange(middle, middle);
      ref.focus(); ref.setSelectionRange(middle, middle);
      const editorTimes = [], refTimes = [], handlerTimes = [];
      for (let i = 0; i < ${KEYS}; i++) {
        editorTimes.push(await press(ta));
        handlerTimes.push(handler);
        refTimes.push(await press(ref));
      }
      ref.remove();
      return { length: ta.value.length, lines: ta.value.split('\\n').length, editorTimes, refTimes, handlerTimes };
    })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`);
}

// 200,000 lines handed to the dock as the bridge hands native events over,
// a batch per task, then the exit; page time until the last line is drawn.
async function dockInPage(app) {
  return app.execAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const term = await import('/term.js');
      term.create('');
      const id = term.terms.at(-1).id;
      const deliver = window.__KVA__.__deliver;
      const t0 = performance.now();
      let busy = 0;
      for (let n = 1; n <= 200000;) {
        const s = performance.now();
        for (const end = Math.min(n + 4999, 200000); n <= end; n++) deliver('term://data', { id, text: n + '\\n' });
        busy += performance.now() - s;
        await new Promise((r) => setTimeout(r, 0));
      }
      deliver('term://exit', { id, code: 0 });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const out = document.querySelector('#term-out');
      return { total: performance.now() - t0, busy, last: out.children[0].textContent.endsWith('\\n200000\\n'), exit: out.lastChild.textContent };
    })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`);
}

// The real command through the native side.
async function dockNative(app) {
  return app.execAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const term = await import('/term.js');
      term.create('');
      const t = term.terms.at(-1);
      const t0 = performance.now();
      await term.run('seq 200000');
      while (!t.out.some((e) => e.cls.startsWith('exit')) || !t.out.some((e) => !e.cls && e.text.endsWith('\\n200000\\n'))) {
        await new Promise((r) => setTimeout(r, 20));
        if (performance.now() - t0 > 25000) break;
      }
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return { total: performance.now() - t0, complete: t.out.some((e) => !e.cls && e.text.endsWith('\\n200000\\n')) };
    })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`);
}

const root = mkdtempSync(join(tmpdir(), 'kva-bench-'));
const dir = join(root, 'bench');
mkdirSync(dir);
for (const [name, text] of Object.entries(sources())) writeFileSync(join(dir, name), text);
const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir] }) });
try {
  await app.ready();
  console.log(`keystroke to the next painted frame, median of ${KEYS}, interleaved with a bare text area of the same text`);
  for (const file of ['lines3000.js', 'chars290k.js']) {
    const r = await keystrokes(app, file);
    if (r.failed) throw new Error(r.failed);
    const e = median(r.editorTimes);
    const b = median(r.refTimes);
    console.log(`  ${file} (${r.lines} lines, ${r.length} chars): editor ${ms(e)}, bare text area ${ms(b)}, ratio ${(e / b).toFixed(2)}; editor's input handler ${ms(median(r.handlerTimes))}`);
  }
  const page = await dockInPage(app);
  if (page.failed) throw new Error(page.failed);
  console.log(`dock, 200000 lines delivered in page: ${ms(page.total)} until drawn (handlers ${ms(page.busy)}), last line shown: ${page.last}, ${JSON.stringify(page.exit)}`);
  const native = await dockNative(app);
  if (native.failed) throw new Error(native.failed);
  console.log(`dock, real \`seq 200000\` through the native side: ${ms(native.total)} until drawn, complete: ${native.complete}`);
} finally {
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
