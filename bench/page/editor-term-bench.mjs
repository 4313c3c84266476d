// Editor and terminal dock in the real window (WebKitGTK under Xvfb), each
// against what a user would compare it with, measured in the same run:
//  - a keystroke, typed with a real key event (xdotool, through the X server),
//    to the next painted frame, in a 3000-line JavaScript file and in a
//    290,000-character one, and in one that is both (3000 lines holding
//    290,000 characters, as a file of long lines is); interleaved with the same key in a plain text area
//    of the same size, font and text, shown in the editor's place; with the
//    time the page's own handlers of that key's events took (the editor's
//    work per key, which the plain text area does not have);
//  - `seq 200000` run in the dock to its last line shown, against the same
//    command's bytes fetched from a local server and appended, frame by
//    frame, to a plain block of the dock's size;
//  - the largest file the editor opens, a 3,999,000-character JavaScript
//    file as one line and as 80-column lines (the same characters with a
//    line feed after each 79): from the call that opens it (its read through
//    the native side included) to the first painted frame that shows it, in
//    a fresh tab, median of 3; and a real key in the middle of its text to
//    the next painted frame, median and worst of `large keys`.
//
//   ninja -C build kalvoren-agent
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/editor-term-bench.mjs [keys=40] [dock runs=3] [large keys=10]
//   (0 leaves a part out: `0 0 10` runs the largest file alone)
//   (KVA_APP names the executable; `taskset -c 0,1` in front for two cores;
//   the page's clock counts whole milliseconds, hence the mean beside the median)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, sleep } from '../../tests/e2e/driver.mjs';
import { windowCpu, threadCpu, threadReport } from './window-cpu.mjs';
import { PAINTED } from './painted.mjs';

const dist = new URL('../../dist/', import.meta.url).pathname;
const KEYS = Number(process.argv[2] ?? 40);
const DOCK_RUNS = Number(process.argv[3] ?? 3);
const LARGE_KEYS = Number(process.argv[4] ?? 10);
const LARGE_OPENS = 3;
// The editor opens files up to 4,000,000 bytes.
const LARGE_SIZE = 3_999_000;

// Realistic JavaScript: the page's own modules, repeated to size.
function sources() {
  const src = readdirSync(dist).filter((f) => f.endsWith('.js')).map((f) => readFileSync(join(dist, f), 'utf8')).join('\n');
  const lines = [];
  while (lines.length < 3000) lines.push(...src.split('\n'));
  let big = '';
  while (big.length < 290000) big += `${src}\n`;
  return { 'lines3000.js': lines.slice(0, 3000).join('\n'), 'chars290k.js': big.slice(0, 290000) };
}

// The page's own modules on one line (their line feeds as spaces) repeated
// to the largest size, and the same characters in 80-column lines.
function largest() {
  const src = readdirSync(dist).filter((f) => f.endsWith('.js')).map((f) => readFileSync(join(dist, f), 'utf8')).join(' ')
    .replace(/[^\x20-\x7e]/g, ' ');
  let one = '';
  while (one.length < LARGE_SIZE) one += src;
  one = one.slice(0, LARGE_SIZE);
  return { 'one-line.js': one, 'cols80.js': one.replace(/(.{79})./g, '$1\n') };
}

// Both at once: the same text as the 290,000-character file, its line ends
// kept only every so often so that it holds 3000 lines (the rest become
// spaces), which neither file above is.
function combinedSource(text, lines = 3000) {
  const breaks = text.split('\n').length - 1;
  let seen = 0;
  let kept = 0;
  return {
    'lines3000chars290k.js': text.replace(/\n/g, () => {
      seen += 1;
      if (kept < lines - 1 && seen * (lines - 1) >= (kept + 1) * breaks) {
        kept += 1;
        return '\n';
      }
      return ' ';
    }),
  };
}

const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const p90 = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length * 0.9)];
const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
const ms = (x) => `${x.toFixed(1)} ms`;

// ---- keystrokes ----

// In the page: opens the file, lays a plain text area of the editor's size,
// font and text over the editor's place (hidden until its turn), and arms a
// probe that times the next key: from the key event's time stamp to the
// frame after the input, painted; and, for each of the key's events, from a
// listener that runs before the page's handlers (on the window, capturing)
// to one that runs after them (on the window, bubbling; a scroll the key
// caused does not bubble, so it is timed on the area itself).
const PREPARE = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const editor = await import('./editor.js');
    await editor.open(arguments[0]);
    const ta = document.querySelector('#editor-host textarea');
    document.querySelector('#bench-ref')?.remove();
    const ref = document.createElement('textarea');
    ref.id = 'bench-ref';
    const box = ta.getBoundingClientRect();
    const cs = getComputedStyle(ta);
    ref.spellcheck = false;
    ref.style.cssText = 'position:fixed;z-index:40;resize:none;border:0;outline:none;margin:0;display:none;' +
      'left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px;' +
      'font:' + cs.font + ';line-height:' + cs.lineHeight + ';padding:' + cs.padding + ';tab-size:' + cs.tabSize +
      ';white-space:' + cs.whiteSpace + ';background:' + getComputedStyle(document.querySelector('#editor-host')).backgroundColor +
      ';color:' + getComputedStyle(document.body).color + ';caret-color:' + cs.caretColor;
    ref.value = ta.value;
    document.body.append(ref);
    const probe = { down: 0, painted: 0, up: false, own: 0 };
    window.__keyProbe = probe;
    for (const type of ['keydown', 'keypress', 'beforeinput', 'input', 'keyup', 'scroll']) {
      let start = 0;
      const last = () => {
        probe.own += performance.now() - start;
        if (type === 'keyup') probe.up = true;
      };
      window.addEventListener(type, () => { start = performance.now(); }, true);
      if (type !== 'scroll') window.addEventListener(type, last);
      else for (const area of [ta, ref]) area.addEventListener(type, last);
    }
    for (const area of [ta, ref]) {
      area.addEventListener('keydown', (e) => { probe.down = e.timeStamp; }, true);
      area.addEventListener('input', () => requestAnimationFrame(() => {
        setTimeout(() => { probe.painted = performance.now(); }, 0);
      }));
    }
    return { length: ta.value.length, lines: ta.value.split('\\n').length };
  })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`;

// Shows the area whose turn it is, puts the caret in its middle, and waits
// two frames so the key meets a settled page.
const FOCUS = `
  const done = arguments[arguments.length - 1];
  const ref = document.querySelector('#bench-ref');
  const ta = document.querySelector('#editor-host textarea');
  ref.style.display = arguments[0] ? '' : 'none';
  const area = arguments[0] ? ref : ta;
  area.focus();
  const middle = area.value.length >> 1;
  area.setSelectionRange(middle, middle);
  Object.assign(window.__keyProbe, { down: 0, painted: 0, up: false, own: 0 });
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 30)));`;

function windowId() {
  return execFileSync('xdotool', ['search', '--name', '^Kalvoren Agent$'], { encoding: 'utf8' }).trim().split('\n')[0];
}

async function press(app, win, reference) {
  await app.execAsync(FOCUS, reference);
  execFileSync('xdotool', ['key', '--window', win, '--clearmodifiers', 'x']);
  const probe = await app.until('const p = window.__keyProbe; return p.painted && p.down && p.up ? p : null', 'the key to be painted', 10000);
  return { frame: probe.painted - probe.down, own: probe.own };
}

async function keystrokes(app, win, file) {
  const r = await app.execAsync(PREPARE, file);
  if (r.failed) throw new Error(r.failed);
  const editor = [];
  const ref = [];
  for (let i = 0; i < KEYS; i++) {
    editor.push(await press(app, win, false));
    ref.push(await press(app, win, true));
  }
  await app.exec('document.querySelector("#bench-ref")?.remove(); return true');
  return { ...r, editor, ref };
}

// ---- the largest file ----

// Polls a script's value until it is truthy, through a held window's
// refusals to answer in time.
async function waitInPage(app, script, what, limitMs = 600000) {
  for (const end = Date.now() + limitMs; Date.now() < end; await sleep(50)) {
    try {
      const value = await app.exec(script);
      if (value) return value;
    } catch {
      // the page is busy: ask again
    }
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Opens the file in a fresh tab; leaves the time to its first painted frame
// in window.__opened (polled: an open may outlast a script's time limit).
const OPEN_LARGE = `
  window.__opened = null;
  const done = (r) => { window.__opened = r; };
  ${PAINTED}
  (async () => {
    const editor = await import('./editor.js');
    editor.closeAll();
    await painted();
    const t0 = performance.now();
    await editor.open(arguments[0]);
    await painted();
    const tab = editor.current();
    if (!document.querySelector('#editor-host textarea') || tab?.text.length !== arguments[1]) throw new Error('the file did not open');
    return { open: performance.now() - t0 };
  })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`;

// Puts the caret in the middle of the text and arms a probe: from the key
// event's time stamp to the frame after its input, painted.
const ARM_LARGE = `
  const done = arguments[arguments.length - 1];
  const ta = document.querySelector('#editor-host textarea');
  ta.focus();
  const middle = ta.value.length >> 1;
  ta.setSelectionRange(middle, middle);
  window.__keyProbe = { down: 0, painted: 0 };
  if (!ta.__probed) {
    ta.__probed = true;
    ta.addEventListener('keydown', (e) => { window.__keyProbe.down = e.timeStamp; }, true);
    ta.addEventListener('input', () => requestAnimationFrame(() => {
      setTimeout(() => { window.__keyProbe.painted = performance.now(); }, 0);
    }));
  }
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 30)));`;

async function largeFile(app, win, name, text) {
  const opens = [];
  for (let i = 0; i < LARGE_OPENS; i++) {
    await app.exec(OPEN_LARGE, name, text.length);
    const r = await waitInPage(app, 'return window.__opened', 'the file to open');
    if (r.failed) throw new Error(r.failed);
    opens.push(r.open);
  }
  const keys = [];
  for (let i = 0; i < LARGE_KEYS; i++) {
    await waitInPage(app, 'return true', 'the page');
    await app.execAsync(ARM_LARGE);
    execFileSync('xdotool', ['key', '--window', win, '--clearmodifiers', 'x']);
    const p = await waitInPage(app, 'const p = window.__keyProbe; return p.painted && p.down ? p : null', 'the key to be painted');
    keys.push(p.painted - p.down);
  }
  return { opens, keys };
}

// ---- the dock ----

// A server that runs the command for each request and streams its output.
async function commandServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' });
    spawn('seq', ['200000'], { stdio: ['ignore', 'pipe', 'ignore'] }).stdout.pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// The real command through the native side, to its last line painted.
const DOCK_APP = `
  window.__dockRun = null;
  (async () => {
    ${PAINTED}
    const term = await import('./term.js');
    term.create('');
    await painted();
    const out = () => document.querySelector('#term-out');
    const t0 = performance.now();
    await term.run('seq 200000');
    for (;;) {
      await painted();
      // Under load the exit may overtake the last lines, which then form an entry of their own.
      const last = [...(out()?.querySelectorAll(':scope > div:not(.cmd):not(.exit)') ?? [])].at(-1)?.lastChild;
      if (last && last.textContent.endsWith('\\n200000\\n')) break;
      if (performance.now() - t0 > 120000) throw new Error('the last line never showed');
    }
    return { total: performance.now() - t0 };
  })().then((r) => { window.__dockRun = r; }, (e) => { window.__dockRun = { failed: String(e) + ' ' + (e && e.stack) }; });`;

// The same bytes fetched into a plain block of the dock's size.
const DOCK_REF = `
  window.__dockRun = null;
  (async () => {
    ${PAINTED}
    const host = document.querySelector('#dock-body');
    const box = host.getBoundingClientRect();
    const pre = document.createElement('pre');
    pre.style.cssText = 'position:fixed;z-index:40;margin:0;overflow:auto;contain:strict;left:' + box.left + 'px;top:' + box.top +
      'px;width:' + box.width + 'px;height:' + box.height + 'px;background:#111;color:#ccc;font:12px monospace';
    document.body.append(pre);
    await painted();
    const t0 = performance.now();
    const res = await fetch(arguments[0]);
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = '', frame = 0;
    const paint = () => { frame = 0; pre.append(pending); pending = ''; pre.scrollTop = pre.scrollHeight; };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending += value;
      if (!frame) frame = requestAnimationFrame(paint);
    }
    while (frame || pending) await painted();
    await painted();
    const ok = pre.lastChild.textContent.endsWith('\\n200000\\n');
    pre.remove();
    if (!ok) throw new Error('the reference missed the last line');
    return { total: performance.now() - t0 };
  })().then((r) => { window.__dockRun = r; }, (e) => { window.__dockRun = { failed: String(e) + ' ' + (e && e.stack) }; });`;

async function dockRun(app, script, url) {
  const before = windowCpu(app).all;
  const threads = threadCpu(app);
  await app.exec(script, url);
  const r = await app.until('return window.__dockRun', 'the dock run', 180000);
  if (r.failed) throw new Error(r.failed);
  return { total: r.total, cpu: windowCpu(app).all - before, threads: threadReport(threads, threadCpu(app)) };
}

// ---- the run ----

const root = mkdtempSync(join(tmpdir(), 'kva-bench-'));
const dir = join(root, 'bench');
mkdirSync(dir);
const texts = sources();
const large = LARGE_KEYS ? largest() : {};
for (const [name, text] of Object.entries({ ...texts, ...combinedSource(texts['chars290k.js']), ...large })) writeFileSync(join(dir, name), text);
const server = await commandServer();
const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir] }) });
try {
  await app.ready();
  const win = windowId();
  execFileSync('xdotool', ['windowfocus', '--sync', win]);
  await sleep(200);
  if (KEYS) console.log(`keystroke (real key event) to the next painted frame, median of ${KEYS}, interleaved with a plain text area of the same size, font and text`);
  for (const file of KEYS ? ['lines3000.js', 'chars290k.js', 'lines3000chars290k.js'] : []) {
    const r = await keystrokes(app, win, file);
    const e = median(r.editor.map((k) => k.frame));
    const b = median(r.ref.map((k) => k.frame));
    const own = r.editor.map((k) => k.own);
    const refOwn = r.ref.map((k) => k.own);
    console.log(`  ${file} (${r.lines} lines, ${r.length} chars): editor ${ms(e)}, plain text area ${ms(b)}, ratio ${(e / b).toFixed(2)}   (goal ≤ 1.1)`);
    console.log(`    page handlers per key: editor median ${ms(median(own))}, p90 ${ms(p90(own))}, mean ${ms(mean(own))}   (goal < 2 ms); ` +
      `plain text area median ${ms(median(refOwn))}, mean ${ms(mean(refOwn))}`);
  }
  const dock = [];
  const ref = [];
  for (let i = 0; i < DOCK_RUNS; i++) {
    dock.push(await dockRun(app, DOCK_APP));
    ref.push(await dockRun(app, DOCK_REF, server.url));
    const [d, r] = [dock.at(-1), ref.at(-1)];
    console.log(`  dock run ${i + 1}: ${ms(d.total)} (window CPU ${ms(d.cpu)}), plain block ${ms(r.total)} (window CPU ${ms(r.cpu)})`);
    console.log(`    per thread (ms), dock: ${d.threads}\n    per thread (ms), plain block: ${r.threads}`);
  }
  if (DOCK_RUNS) {
    const at = (list, key) => median(list.map((x) => x[key]));
    console.log(`dock, \`seq 200000\` to its last line shown, median of ${DOCK_RUNS}: ${ms(at(dock, 'total'))}, ` +
      `the same bytes fetched into a plain block ${ms(at(ref, 'total'))}, ratio ${(at(dock, 'total') / at(ref, 'total')).toFixed(2)}   (goal ≤ 1.5)`);
    console.log(`  CPU of the window's processes (app, web, network; children included): dock ${ms(at(dock, 'cpu'))}, ` +
      `plain block ${ms(at(ref, 'cpu'))}, ratio ${(at(dock, 'cpu') / at(ref, 'cpu')).toFixed(2)}   (goal ≤ 1.2)`);
  }
  if (LARGE_KEYS) {
    console.log(`editor, a ${LARGE_SIZE.toLocaleString('en-US')}-character file: open to its first painted frame (median of ${LARGE_OPENS}), ` +
      `a real key in the middle of the text to the next painted frame (median and worst of ${LARGE_KEYS})`);
  }
  for (const [name, text] of Object.entries(large)) {
    const { opens, keys } = await largeFile(app, win, name, text);
    const lines = text.split('\n').length;
    console.log(`  ${name} (${lines.toLocaleString('en-US')} line${lines > 1 ? 's' : ''}): open ${ms(median(opens))} (${opens.map(ms).join(', ')})   (goal < 1000 ms); ` +
      `key ${ms(median(keys))}, worst ${ms(Math.max(...keys))}   (goal < 50 ms)`);
  }
} finally {
  await app.stop();
  server.close();
  rmSync(root, { recursive: true, force: true });
}
