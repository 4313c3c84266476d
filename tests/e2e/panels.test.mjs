// End to end: the side panels and the settings sheet in the real window.
// Search finds a string and opens its file; Source control commits a message
// full of shell syntax through the terminal; Discover, against a stand-in hub
// on 127.0.0.1, lists a repository, downloads the tiny model with the
// percentage on its button, and the Models pane starts the real llama-server.
//
//   eval "$(tests/tools/prepare_model_tools.sh)"    # the model part is skipped without it
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, dataDir } from './driver.mjs';

const llamaServer = process.env.KVA_TEST_LLAMA_SERVER;
const tinyModel = process.env.KVA_TEST_TINY_MODEL;
const noLlama = !llamaServer || !tinyModel || !existsSync(llamaServer) || !existsSync(tinyModel)
  ? 'KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run eval "$(tests/tools/prepare_model_tools.sh)" first'
  : false;

const js = JSON.stringify;
const REPO = 'kva-test/tiny-repo';
const FILE = 'tiny.gguf';
const MODEL_ID = `${REPO}/${FILE}`;

// A stand-in hub: the search, one repository's tree and its file, whose body
// stops halfway until the test has seen the percentage and lets it go on.
function startHub(modelPath) {
  const body = readFileSync(modelPath);
  let release;
  const released = new Promise((r) => { release = r; });
  const seen = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://hub');
    seen.push(url.pathname + url.search);
    const json = (value) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(js(value));
    };
    if (url.pathname === '/api/models') return json([{ id: REPO, downloads: 1234567, likes: 3 }]);
    if (url.pathname === `/api/models/${REPO}/tree/main`) {
      return json([
        { type: 'file', path: 'README.md', size: 12 },
        { type: 'file', path: FILE, size: body.length, lfs: { size: body.length } },
      ]);
    }
    if (url.pathname === `/${REPO}/resolve/main/${FILE}`) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      const half = Math.floor(body.length / 2);
      res.write(body.subarray(0, half));
      await released;
      res.end(body.subarray(half));
      return;
    }
    res.writeHead(404);
    res.end('not here');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    release,
    close: () => { release(); server.closeAllConnections(); server.close(); },
  })));
}

function gitIn(dir, ...args) {
  return execFileSync('git', args, { cwd: dir, encoding: 'utf8' });
}

describe('side panels and settings in the real window', () => {
  let app;
  let root;
  let ws;
  let hub;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-panels-e2e-'));
    ws = join(root, 'proj');
    mkdirSync(join(ws, 'src'), { recursive: true });
    writeFileSync(join(ws, 'src/app.js'), 'const greeting = "needle_marker";\nexport default greeting;\n');
    writeFileSync(join(ws, 'README.md'), '# proj\n');
    gitIn(ws, 'init', '-q', '-b', 'trunk');
    gitIn(ws, 'config', 'user.name', 'Panels Test');
    gitIn(ws, 'config', 'user.email', 'panels@example.invalid');
    gitIn(ws, 'add', '-A');
    gitIn(ws, 'commit', '-q', '-m', 'first');
    hub = await startHub(tinyModel && existsSync(tinyModel) ? tinyModel : join(ws, 'README.md'));
    app = await startApp({
      // A language with digit grouping, whatever the machine's locale is.
      env: { HF_ENDPOINT: hub.url, LLAMA_ARG_THREADS: '2', LANG: 'en_US.UTF-8' },
      prepare: (home) => seedHome(home, {
        workspaces: [ws],
        settings: { llama_server: llamaServer ?? '', gpu: false, ctx_size: 1024 },
      }),
    });
    assert.equal(await app.ready(), '1');
  });

  after(async () => {
    if (app) {
      await app.invoke('stop_model', { id: MODEL_ID }).catch(() => {});
      try { await app.stop(); } catch { rmSync(app.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); }
    }
    hub?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const railButton = (title) => app.exec(`
    const b = [...document.querySelectorAll('#rail button')].find((x) => x.title.startsWith(${js(title)}));
    if (!document.querySelector('.pane.on') || !b.classList.contains('on') || document.querySelector('#body').classList.contains('no-side')) b.click();
    return b.classList.contains('on');`);

  test('the Explorer lists the workspace and opens a folder in place', { timeout: 30000 }, async () => {
    await railButton('Explorer');
    const rows = () => app.exec('return [...document.querySelectorAll("#tree .row")].map((r) => r.title)');
    await app.until('return document.querySelector("#tree .row")', 'the tree');
    assert.deepEqual(await rows(), ['src', 'README.md']);
    await app.exec('document.querySelector("#tree .row").click(); return null;');
    await app.until('return document.querySelectorAll("#tree .row").length === 3', 'the folder to open');
    assert.deepEqual(await rows(), ['src', 'src/app.js', 'README.md']);
    const heights = await app.exec('return [...document.querySelectorAll("#tree .row")].map((r) => r.offsetHeight)');
    assert.deepEqual(heights, [24, 24, 24], 'every row is one list row high, as the long-list drawing counts');
  });

  test('search finds a string and opens its file', { timeout: 30000 }, async () => {
    await railButton('Search');
    await app.exec(`
      const q = document.querySelector('#grep-q');
      q.value = 'needle_marker';
      q.dispatchEvent(new Event('input', { bubbles: true }));
      return null;`);
    const rows = await app.until(`
      const rows = [...document.querySelectorAll('#grep-out .row')];
      return rows.length >= 2 && rows.map((r) => r.textContent);`, 'the search hits');
    assert.deepEqual(rows, ['JSsrc/app.js1', '1const greeting = "needle_marker";']);
    await app.exec('document.querySelectorAll("#grep-out .row")[1].click(); return null;');
    const open = await app.until(`
      const tab = document.querySelector('#tabs .tab.on');
      return tab && tab.title === 'src/app.js' && document.querySelector('#editor-host textarea')?.value;`, 'the file to open');
    assert.match(open, /needle_marker/);
    writeFileSync('/tmp/kva-panels-search.png', await app.screenshot());
  });

  test('a commit from Source control keeps a message full of shell syntax and runs nothing', { timeout: 30000 }, async () => {
    writeFileSync(join(ws, 'src/app.js'), 'const greeting = "changed";\n');
    writeFileSync(join(ws, 'new file.txt'), 'new\n');
    await railButton('Source control');
    const rows = await app.until(`
      const rows = [...document.querySelectorAll('#git-out .row')];
      return rows.length === 2 && rows.map((r) => [r.querySelector('.nm').textContent, r.querySelector('.tag').textContent]);`, 'the changes');
    assert.deepEqual(rows, [['src/app.js', 'M'], ['new file.txt', 'U']]);
    assert.equal(await app.exec('return document.querySelector("#st-branch").textContent'), '\u2442 trunk');

    const message = `fix: it's "quoted" & 100% $(touch made-by-commit) \`touch tick\``;
    await app.exec(`
      document.querySelector('#commit-msg').value = ${js(message)};
      document.querySelector('#commit-go').click();
      return null;`);
    let logged = '';
    for (let waited = 0; waited < 20000; waited += 100) {
      logged = gitIn(ws, 'log', '-1', '--format=%B').replace(/\n+$/, '');
      if (logged !== 'first') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(logged, message);
    assert.equal(gitIn(ws, 'status', '--porcelain'), '');
    assert.ok(!existsSync(join(ws, 'made-by-commit')) && !existsSync(join(ws, 'tick')), readdirSync(ws).join(', '));
    await app.until('return document.querySelector("#git-out").textContent === "Working tree clean."', 'the status read again');
    assert.equal(await app.exec('return document.querySelector("#commit-msg").value'), '');
  });

  test('Discover lists a repository, downloads with the percentage on its button, and the model goes live', { skip: noLlama, timeout: 120000 }, async () => {
    await railButton('Models');
    await app.exec('document.querySelector(\'[data-act="discover"]\').click(); return null;');
    await app.until('return document.querySelector(".sheet-head .t.on")?.textContent === "Discover"', 'the Discover tab');
    await app.exec(`
      const q = document.querySelector('.search-row input');
      q.value = 'tiny';
      q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return null;`);
    const repoRow = await app.until(`
      const item = document.querySelector('.sheet-body .item');
      return item && [...item.children].map((c) => c.textContent);`, 'the search results');
    assert.deepEqual(repoRow, [REPO, '1,234,567 \u2193', 'Files']);
    assert.ok(hub.seen.includes('/api/models?search=tiny&filter=gguf&sort=downloads&direction=-1&limit=40'), hub.seen.join('\n'));

    await app.exec('document.querySelector(".sheet-body .item button").click(); return null;');
    const files = await app.until(`
      const items = [...document.querySelectorAll('.files .item')];
      return items.length && items.map((i) => [...i.children].map((c) => c.textContent));`, 'the file list');
    const size = statSync(tinyModel).size;
    assert.deepEqual(files, [[FILE, `${Math.round(size / 1e3)} kB`, 'Download']]);

    const findButton = `[...document.querySelectorAll('button[data-id]')].find((b) => b.dataset.id === ${js(MODEL_ID)})`;
    await app.exec(`${findButton}.click(); return null;`);
    const pct = await app.until(`const b = ${findButton}; return /^\\d+%$/.test(b.textContent) && b.textContent;`, 'a percentage on the button');
    assert.ok(Number.parseInt(pct, 10) >= 1 && Number.parseInt(pct, 10) < 100, pct);
    const toast = await app.exec(`return document.querySelector('#toasts .toast')?.textContent`);
    assert.match(toast, /^Downloading tiny\.gguf · \d+ kB of \d+ kB\d+%$/);
    writeFileSync('/tmp/kva-panels-download.png', await app.screenshot());
    hub.release();
    await app.until(`const b = ${findButton}; return b.textContent === 'Downloaded' && b.disabled;`, 'the download to finish', 30000);
    assert.equal(readFileSync(join(dataDir(app.home), 'models', REPO, FILE)).length, size);

    await app.exec('document.querySelector(".sheet-head .btn.ghost").click(); return null;');
    const modelRow = await app.until(`
      const row = document.querySelector('#model-side .row');
      return row && [...row.children].map((c) => c.textContent);`, 'the model in the Models pane');
    assert.deepEqual(modelRow, ['\u25C7', 'tiny', 'idle']);
    await app.exec('document.querySelector("#model-side .row .tag").click(); return null;');
    await app.until('return document.querySelector("#model-side .row .tag")?.textContent === "live"', 'the server to go live', 90000);
    const running = await app.invoke('running');
    assert.deepEqual(running.value.map((r) => [r.id, r.backend]), [[MODEL_ID, 'native']]);
    writeFileSync('/tmp/kva-panels-models.png', await app.screenshot());
  });
});
