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
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, dataDir, until, llamaServer, tinyModel, noLlama, timeLimit } from './driver.mjs';
import { startHub } from '../support/stand-in-hub.mjs';
import { downloadInDiscover, showPane, startInModelsPane } from './actions.mjs';


const js = JSON.stringify;
const REPO = 'kva-test/tiny-repo';
const FILE = 'tiny.gguf';
const MODEL_ID = `${REPO}/${FILE}`;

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
    hub = await startHub(tinyModel && existsSync(tinyModel) ? tinyModel : join(ws, 'README.md'), { repo: REPO, file: FILE });
    app = await startApp({
      // A language with digit grouping, whatever the machine's locale is.
      env: { HF_ENDPOINT: hub.url, LLAMA_ARG_THREADS: '1', LANG: 'en_US.UTF-8' },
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

  test('the Explorer lists the workspace and opens a folder in place', { timeout: timeLimit(30000) }, async () => {
    await showPane(app, 'Explorer');
    const rows = () => app.exec('return [...document.querySelectorAll("#tree .row")].map((r) => r.title)');
    await app.until('return document.querySelector("#tree .row")', 'the tree');
    assert.deepEqual(await rows(), ['src', 'README.md']);
    await app.exec('document.querySelector("#tree .row").click(); return null;');
    await app.until('return document.querySelectorAll("#tree .row").length === 3', 'the folder to open');
    assert.deepEqual(await rows(), ['src', 'src/app.js', 'README.md']);
    const heights = await app.exec('return [...document.querySelectorAll("#tree .row")].map((r) => r.offsetHeight)');
    assert.deepEqual(heights, [24, 24, 24], 'every row is one list row high, as the long-list drawing counts');
  });

  test('search finds a string and opens its file', { timeout: timeLimit(30000) }, async () => {
    await showPane(app, 'Search');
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

  test('a commit from Source control keeps a message full of shell syntax and runs nothing', { timeout: timeLimit(30000) }, async () => {
    writeFileSync(join(ws, 'src/app.js'), 'const greeting = "changed";\n');
    writeFileSync(join(ws, 'new file.txt'), 'new\n');
    await showPane(app, 'Source control');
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
    const logged = () => gitIn(ws, 'log', '-1', '--format=%B').replace(/\n+$/, '');
    await until(() => logged() !== 'first', 20000);
    assert.equal(logged(), message);
    assert.equal(gitIn(ws, 'status', '--porcelain'), '');
    assert.ok(!existsSync(join(ws, 'made-by-commit')) && !existsSync(join(ws, 'tick')), readdirSync(ws).join(', '));
    await app.until('return document.querySelector("#git-out").textContent === "Working tree clean."', 'the status read again');
    assert.equal(await app.exec('return document.querySelector("#commit-msg").value'), '');
  });

  test('Discover lists a repository, downloads with the percentage on its button, and the model goes live', { skip: noLlama, timeout: timeLimit(120000) }, async () => {
    await showPane(app, 'Models');
    await app.exec('document.querySelector(\'[data-act="discover"]\').click(); return null;');
    await app.until('return document.querySelector(".sheet-head .t.on")?.textContent === "Discover"', 'the Discover tab');
    const seen = await downloadInDiscover(app, hub, {
      query: 'tiny',
      id: MODEL_ID,
      whileHeld: async () => writeFileSync('/tmp/kva-panels-download.png', await app.screenshot()),
    });
    assert.deepEqual(seen.repo, [REPO, '1,234,567 \u2193', 'Files']);
    assert.ok(hub.seen.includes('/api/models?search=tiny&filter=gguf&sort=downloads&direction=-1&limit=40'), hub.seen.join('\n'));
    const size = statSync(tinyModel).size;
    assert.deepEqual(seen.files, [[FILE, `${Math.round(size / 1e3)} kB`, 'Download']]);
    assert.ok(Number.parseInt(seen.pct, 10) >= 1 && Number.parseInt(seen.pct, 10) < 100, seen.pct);
    assert.match(seen.toast, /^Downloading tiny\.gguf · \d+ kB of \d+ kB\d+%$/);
    assert.equal(readFileSync(join(dataDir(app.home), 'models', REPO, FILE)).length, size);

    assert.deepEqual(await startInModelsPane(app), ['\u25C7', 'tiny', 'idle']);
    const running = await app.invoke('running');
    assert.deepEqual(running.value.map((r) => [r.id, r.backend]), [[MODEL_ID, 'native']]);
    writeFileSync('/tmp/kva-panels-models.png', await app.screenshot());
  });
});
