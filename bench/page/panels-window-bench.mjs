// The palette's file mode and the Explorer in the real window (WebKitGTK under
// Xvfb), with the real native listing behind them:
//
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/page/panels-window-bench.mjs [runs=5]
//   (KVA_APP names the executable; build/kalvoren-agent by default)
//
// - palette: one keystroke in "/" mode over an index of 50,000 paths, from
//   the input event to the frame after it painted, against a frame's 16 ms.
//   The file finder stops entering new folders after 5000 paths but lists a
//   folder it has entered in full, so the 50,000 files lie in one folder (as
//   generated code does), with names as long as a monorepo's paths.
// - Explorer: a click on a folder of 5000 entries to its rows painted, listed
//   by fs_tree (bridge and native listing included) and from the cache,
//   against 100 ms.
//
// References, measured in the same runs: for the palette a bare input over a
// plain list of the palette's size and place, filtered the straightforward
// way (every path lower-cased per keystroke, every match collected, then cut
// to 200, same rows); for the Explorer the cheapest drawing of the same names
// (one markup string of escaped rows), to its frame painted.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, projectId } from '../../tests/e2e/driver.mjs';
import { PAINTED } from './painted.mjs';

const RUNS = Number(process.argv[2] ?? 5);

function workspaces() {
  const root = mkdtempSync(join(tmpdir(), 'kva-panels-bench-'));
  const mono = join(root, 'mono');
  mkdirSync(join(mono, 'generated'), { recursive: true });
  const parts = ['components', 'hooks', 'utils', 'services', 'models', 'views', 'api', 'store', 'styles', 'lib'];
  const names = ['Button', 'Modal', 'index', 'useFetch', 'format', 'client', 'router', 'theme', 'Table', 'reducer', 'schema', 'config'];
  const exts = ['ts', 'tsx', 'js', 'json', 'css', 'md', 'test.ts'];
  for (let i = 0; i < 50000; i++) {
    const name = `pkg-${i % 120}.src.${parts[i % 10]}.${parts[(i * 7) % 10]}.${names[i % 12]}${i}.${exts[i % 7]}`;
    writeFileSync(join(mono, 'generated', name), '');
  }
  const wide = join(root, 'wide');
  mkdirSync(join(wide, 'big'), { recursive: true });
  for (let i = 0; i < 5000; i++) {
    writeFileSync(join(wide, 'big', `entry_${String(i).padStart(4, '0')}.${['ts', 'rs', 'md', 'json', 'py'][i % 5]}`), 'x');
  }
  return { mono, wide, remove: () => rmSync(root, { recursive: true, force: true }) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const ms = (x) => `${x.toFixed(2)} ms`;

// In the page: the keystrokes of a run, each timed from the input event to
// the frame after it painted; then the same keystrokes in the reference: a
// bare input over a plain list in the palette's place and size (no backdrop,
// no shadow), filtered the straightforward way (every path lower-cased per
// keystroke, every match collected, then cut to 200, the same rows).
const PALETTE_RUN = `
  window.__paletteRun = null;
  (async () => {
    const palette = await import('./palette.js');
    const QUERIES = ['buttontsx', 'pkg-7.src.hooks.usefe', 'zzqx'];
    const index = await palette.files();
    ${PAINTED}
    const built = [];
    const naive = [];

    await palette.open('/');
    const field = document.querySelector('.palette input');
    const list = document.querySelector('.palette .list');
    const place = document.querySelector('.palette').getBoundingClientRect();
    await painted();
    for (const query of QUERIES) {
      for (let n = 1; n <= query.length; n++) {
        const q = query.slice(0, n);
        field.value = '/' + q;
        const t0 = performance.now();
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await painted();
        built.push(performance.now() - t0);
        const first = list.querySelector('.it .sub');
        if (first && !palette.fuzzy(q, first.textContent.toLowerCase())) throw new Error('stale rows for ' + q);
      }
    }
    palette.close();

    const style = document.createElement('style');
    style.textContent = '.bench-ref{position:fixed;z-index:60;background:#1b1a24;border:1px solid #2c2b39}' +
      '.bench-ref input{display:block;width:100%;padding:14px 16px;font-size:15px;background:transparent;border:0;outline:none;color:inherit}' +
      '.bench-ref .rows{max-height:48vh;overflow:auto;padding:4px 0}' +
      '.bench-ref .it{display:flex;gap:10px;padding:6px 16px;white-space:nowrap}' +
      '.bench-ref .nm{flex:1;overflow:hidden;text-overflow:ellipsis}' +
      '.bench-ref .sub{margin-left:auto;font:11.5px monospace;overflow:hidden;text-overflow:ellipsis;max-width:50%}';
    const box = document.createElement('div');
    box.className = 'bench-ref';
    box.style.left = place.left + 'px';
    box.style.top = place.top + 'px';
    box.style.width = place.width + 'px';
    const input = document.createElement('input');
    const rows = document.createElement('div');
    rows.className = 'rows';
    box.append(input, rows);
    document.head.append(style);
    document.body.append(box);
    input.focus();
    input.addEventListener('input', () => {
      const q = input.value;
      const hits = index.filter((p) => palette.fuzzy(q, p.toLowerCase())).slice(0, 200);
      rows.replaceChildren(...hits.map((p) => {
        const it = document.createElement('div');
        it.className = 'it';
        for (const [cls, text] of [['ic', '\\u25CB'], ['nm', p.slice(p.lastIndexOf('/') + 1)], ['sub', p]]) {
          const span = document.createElement('span');
          span.className = cls;
          span.textContent = text;
          it.append(span);
        }
        return it;
      }));
    });
    await painted();
    for (const query of QUERIES) {
      for (let n = 1; n <= query.length; n++) {
        input.value = query.slice(0, n);
        const t0 = performance.now();
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await painted();
        naive.push(performance.now() - t0);
      }
    }
    box.remove();
    style.remove();
    return { built, naive, paths: index.length };
  })().then((r) => { window.__paletteRun = r; }, (e) => { window.__paletteRun = { error: String(e) }; });`;

// In the page: opens the folder (listed, or from the cache) and times the
// click to the rows in view laid out; then the markup reference (all rows).
const EXPLORER_RUN = `
  const done = arguments[arguments.length - 1];
  const cached = arguments[0];
  (async () => {
    ${PAINTED}
    const panels = await import('./panels.js');
    const tree = document.querySelector('#tree');
    panels.expanded.clear();
    if (!cached) panels.kids.delete('big');
    await panels.renderTree();
    const row = [...tree.querySelectorAll('.row')].find((r) => r.title === 'big');
    const t0 = performance.now();
    row.click();
    // The tree draws the rows in view; the spacers stand in for the rest.
    while (!tree.querySelector('.row[title="big/entry_0000.ts"]') || tree.scrollHeight < 5001 * 24) await new Promise((r) => setTimeout(r, 0));
    await painted();
    const open = performance.now() - t0;

    const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
    const entries = panels.kids.get('big');
    const t1 = performance.now();
    tree.innerHTML = entries.map((e) => '<div class="row"><span class="ft">\\u25CB</span><span class="nm">' + e.name.replace(/[&<>"]/g, (c) => ESC[c]) + '</span></div>').join('');
    await painted();
    return { open, markup: performance.now() - t1 };
  })().then(done, (e) => done({ error: String(e) }));`;

const SWITCH = (id) => `
  const done = arguments[arguments.length - 1];
  import('./core.js').then((core) => { core.state.project = ${JSON.stringify(id)}; core.emit('project-changed'); done(true); });`;

const ws = workspaces();
let app;
try {
  app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [ws.mono, ws.wide] }) });
  await app.ready();
  const figures = { key: [], naive: [], listed: [], cached: [], markup: [] };
  let paths = 0;
  for (let run = 0; run < RUNS; run++) {
    await app.execAsync(SWITCH(projectId(ws.mono)));
    // A run may take longer than one script call may: started, then polled.
    await app.exec(PALETTE_RUN);
    const p = await app.until('return window.__paletteRun', 'the palette run', 300000);
    if (p.error) throw new Error(p.error);
    paths = p.paths;
    figures.key.push(...p.built);
    figures.naive.push(...p.naive);

    await app.execAsync(SWITCH(projectId(ws.wide)));
    await app.until('return document.querySelector("#tree .row")?.title === "big"', 'the wide workspace');
    for (const cached of [false, true]) {
      const e = await app.execAsync(EXPLORER_RUN, cached);
      if (e.error) throw new Error(e.error);
      figures[cached ? 'cached' : 'listed'].push(e.open);
      figures.markup.push(e.markup);
    }
  }
  const line = (name, xs, budget, ref) => {
    const r = ref ? `   ${(median(xs) / median(ref)).toFixed(2)}x the reference` : '';
    const over = xs.filter((x) => x > budget).length;
    console.log(`${name.padEnd(44)} median ${ms(median(xs)).padStart(9)}  p95 ${ms(p95(xs)).padStart(9)}  max ${ms(Math.max(...xs)).padStart(9)}  ${(median(xs) / budget * 100).toFixed(0).padStart(4)}% of ${budget} ms, ${over}/${xs.length} over${r}`);
  };
  console.log(`palette: ${paths} paths in the index, ${figures.key.length / RUNS} keystrokes a run, ${RUNS} runs (real window)`);
  line('palette keystroke (filter + paint ≤200 rows)', figures.key, 16, figures.naive);
  line('reference: lower-case all, match all, cut', figures.naive, 16);
  console.log(`explorer: a folder of 5000 entries, ${RUNS} runs (real window)`);
  line('explorer open, listed by fs_tree', figures.listed, 100, figures.markup);
  line('explorer open, from the cache', figures.cached, 100, figures.markup);
  line('reference: one markup string of rows', figures.markup, 100);
} finally {
  await app?.stop();
  ws.remove();
}
