// End to end: a new user's first hour, driven through the real window as the
// user would (clicks and keys as DOM events; bridge calls only to look).
// Every outside host is a stand-in on 127.0.0.1: the model hub, the update
// host; models run on the real llama-server with the tiny test model, and on a
// scripted stand-in model server for the tool call.
//
//   1 boot with no model; the gateway answers /health on the configured port
//   2 open a folder through the picker, edit a file, save it with Ctrl+S
//   3 Discover: search, list, download (progress on the button and in the
//     toast), the model in Models, started, "live"
//   4 chat with the real model; then, on the scripted server, a tool call that
//     waits in Ask first, runs after Run and changes the open file; sessions
//     are listed and open after a restart
//   5 curl and the openai package through the gateway while the window is open
//   6 closing the window ends the app with 0 within 2 s, no llama-server left
//   7 an update signed with the test key is installed and the app restarts
//     into the new build (the test build of the program trusts that key)
//
//   eval "$(tests/tools/prepare_model_tools.sh)"    # skipped without it
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, createPrivateKey, sign } from 'node:crypto';
import { createServer } from 'node:http';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync,
  rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import OpenAI from 'openai';
import { startApp, seedHome, dataDir, appBinary, descendants, processes, until, llamaServer, tinyModel, noLlama, timeLimit, killHard } from './driver.mjs';
import { downloadInDiscover, showPane, startInModelsPane, typeAndSend } from './actions.mjs';
import { startHub } from '../support/stand-in-hub.mjs';
import { callDelta, textDelta } from '../support/scripted-model-server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = resolve(here, '../support/scripted-model-server.mjs');
const testKeyApp = resolve(process.env.KVA_TEST_KEY_APP ?? join(dirname(appBinary), 'kalvoren-agent-test-key'));
const testKey = resolve(here, '../tools/update_test_key.pem');
const missing = noLlama || (!existsSync(testKeyApp) ? `the test build of the program is missing: ${testKeyApp}` : false);

const js = JSON.stringify;
const REPO = 'kva-test/tiny-repo';
const FILE = 'tiny.gguf';
const MODEL_ID = `${REPO}/${FILE}`;
// One step of the journey; a hang fails the step instead of holding the run.
const STEP_MS = timeLimit(60000);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// ---- stand-ins ----

// The update host: the manifest announcing 9.9.9, the new build and its
// signature. The build's body stops halfway until release().
function startUpdateHost(build, signature) {
  let release;
  const released = new Promise((r) => { release = r; });
  const server = createServer(async (req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/agent/manifest.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(js({ version: '9.9.9', url: `${base}/agent/kalvoren-agent-9.9.9` }));
    } else if (req.url === '/agent/kalvoren-agent-9.9.9') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': build.length });
      const half = Math.floor(build.length / 2);
      res.write(build.subarray(0, half));
      await released;
      res.end(build.subarray(half));
    } else if (req.url === '/agent/kalvoren-agent-9.9.9.sig') {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(signature);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    manifest: `http://127.0.0.1:${server.address().port}/agent/manifest.json`,
    release,
    close: () => { release(); server.closeAllConnections(); server.close(); },
  })));
}

// ---- the page, as a user works it ----

const click = (app, selector) => app.exec(`document.querySelector(${js(selector)}).click(); return null;`);
const text = (app, selector) => app.exec(`return document.querySelector(${js(selector)})?.textContent ?? null;`);

// Records whether the live answer's bubble showed, and each text it showed.
const watchLiveAnswer = (app) => app.exec(`
  const seen = { shown: false, texts: [] };
  window.__liveAnswer = seen;
  new MutationObserver(() => {
    const live = [...document.querySelectorAll('#thread .msg.assistant .body')].find((b) => b.querySelector('.caret-blink'));
    if (!live) return;
    seen.shown = true;
    const t = live.textContent;
    if (t && t !== seen.texts.at(-1)) seen.texts.push(t);
  }).observe(document.querySelector('#thread'), { subtree: true, childList: true, characterData: true });
  return null;`);

// The send has ended with a finished answer from the agent: its last message
// is drawn for good (no caret) and the send button is back.
const answered = (app, what, timeoutMs = 30000) => app.until(`
  const last = [...document.querySelectorAll('#thread .msg')].pop();
  return !document.querySelector('#send').classList.contains('stop') && last?.classList.contains('assistant') &&
    !last.querySelector('.caret-blink') && last.querySelector('.body').textContent;`, what, timeoutMs);

// Opens a file from the Explorer, unfolding the folders on its way.
async function openInEditor(app, path) {
  await showPane(app, 'Explorer');
  const parts = path.split('/');
  for (let i = 1; i <= parts.length; i++) {
    const at = parts.slice(0, i).join('/');
    const row = `[...document.querySelectorAll('#tree .row')].find((r) => r.title === ${js(at)})`;
    await app.until(`return Boolean(${row})`, `${at} in the Explorer`);
    const folded = i < parts.length && await app.exec(`return !${row}.querySelector('.caret').classList.contains('open')`);
    if (folded || i === parts.length) await app.exec(`${row}.click(); return null;`);
  }
  return app.until(`
    const tab = document.querySelector('#tabs .tab.on');
    return tab && tab.title === ${js(path)} && document.querySelector('#editor-host textarea')?.value;`, `${path} open in the editor`);
}

async function shoot(app, name) {
  const dir = process.env.KVA_E2E_SHOTS;
  if (dir) writeFileSync(join(dir, name), await app.screenshot());
}

describe("a new user's journey", { skip: missing }, () => {
  let root;
  let ws;
  let home;
  let hub;
  let app;
  let port;
  let log;
  const env = {};

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-journey-'));
    ws = join(root, 'greeter');
    mkdirSync(join(ws, 'src'), { recursive: true });
    writeFileSync(join(ws, 'src/hello.py'), 'print("hello")\n');
    writeFileSync(join(ws, 'README.md'), '# greeter\n');
    home = join(root, 'home');
    mkdirSync(home);
    // A fresh data folder but for the settings that keep the run local: a
    // free gateway port, the tiny runtime, no GPU.
    await seedHome(home, { settings: { llama_server: llamaServer, gpu: false, ctx_size: 1024 } });
    rmSync(join(dataDir(home), 'models'), { recursive: true });
    rmSync(join(dataDir(home), 'projects.json'));
    port = JSON.parse(readFileSync(join(dataDir(home), 'settings.json'), 'utf8')).gateway_port;

    hub = await startHub(tinyModel, { repo: REPO, file: FILE });
    log = join(root, 'requests.jsonl');
    const script = join(root, 'script.json');
    writeFileSync(script, js([
      // The text comes in three pieces with pauses, so the page shows it growing.
      {
        events: [textDelta('I will '), textDelta('change '), textDelta('the greeting.'),
          callDelta(0, { id: 'call-e', name: 'edit_file', args: js({ path: 'src/hello.py', old_text: '"hello, world"', new_text: '"hello from the agent"' }) })],
        pause_ms: 300,
      },
      { events: [textDelta('Changed.')] },
    ]));
    Object.assign(env, {
      HF_ENDPOINT: hub.url, KVA_AUTOMATION_PICK: ws, LANG: 'en_US.UTF-8',
      // The tiny model talks until its context is full: short answers are
      // enough (llama-server reads its default answer length from here).
      LLAMA_ARG_THREADS: '1', LLAMA_ARG_N_PREDICT: '24',
      KVA_SCRIPT: script, KVA_SCRIPT_LOG: log,
    });
    await launch();
  });

  // Starts the app (again) in the same HOME; a run still open is ended first,
  // so a step that failed halfway leaves nothing behind for the next.
  async function launch(extra = {}) {
    await stop();
    app = await startApp({ home, env: { ...env, ...extra } });
    assert.equal(await app.ready(), '1');
  }
  async function stop() {
    const open = app;
    app = null;
    await open?.stop();
  }

  after(async () => {
    try { await stop(); } catch { /* a test that failed may have stopped it */ }
    hub?.close();
    if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  test('the window boots with no model; the gateway answers /health on the configured port', { timeout: STEP_MS }, async () => {
    assert.equal(await text(app, '#model-chip > span:last-child'), 'no model');
    assert.equal(await text(app, '#project-chip .nm'), 'Open a workspace');
    assert.equal(await text(app, '#gateway-chip'), `http://127.0.0.1:${port}/v1`);
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(timeLimit(5000)) });
    assert.deepEqual([res.status, await res.json()], [200, { status: 'ok' }]);
  });

  test('Discover finds the model, downloads it with progress, and it goes live in Models', { timeout: STEP_MS }, async () => {
    // With no model yet, the model chip leads to Discover.
    await click(app, '#model-chip');
    await app.until('return document.querySelector(".sheet-head .t.on")?.textContent === "Discover"', 'the Discover tab');
    // The body stops halfway, so the progress shows before it ends.
    const seen = await downloadInDiscover(app, hub, { query: 'tiny', id: MODEL_ID });
    assert.deepEqual(seen.repo, [REPO, '1,234,567 \u2193', 'Files']);
    const size = statSync(tinyModel).size;
    assert.deepEqual(seen.files, [[FILE, `${Math.round(size / 1e3)} kB`, 'Download']]);
    assert.ok(Number.parseInt(seen.pct, 10) >= 1 && Number.parseInt(seen.pct, 10) < 100, seen.pct);
    assert.match(seen.toast, /^Downloading tiny\.gguf · \d+ kB of \d+ kB\d+%$/);
    assert.equal(sha256(readFileSync(join(dataDir(home), 'models', REPO, FILE))), sha256(readFileSync(tinyModel)));

    assert.deepEqual(await startInModelsPane(app), ['\u25C7', 'tiny', 'idle']);
    assert.equal(await text(app, '#model-chip > span:last-child'), 'tiny');
  });

  test('a typed message gets an answer from the real model, streamed into the thread', { timeout: STEP_MS }, async () => {
    // No workspace is open yet, so the agent sends no tools: llama-server
    // takes tools on the tiny test model only with the tool choice "required"
    // (its vocabulary makes the call's opening tag a token of its own).
    await watchLiveAnswer(app);
    await typeAndSend(app, 'Say hello.');
    const answer = await answered(app, 'the answer');
    // No failure note; an answer that ran into the 24-token limit says so
    // with the one note that is not a failure.
    assert.ok(!answer.replace('\u26A0 cut at the model\'s length limit', '').includes('\u26A0'), answer);
    assert.equal(await text(app, '#thread .msg.user .body'), 'Say hello.');
    // The answer came through the live bubble that shows the stream as it
    // arrives (the tiny model may finish within one frame, so its text in
    // the bubble is not waited for here; the scripted server's is, below).
    assert.equal(await app.exec('return window.__liveAnswer.shown'), true);
    await shoot(app, 'journey-chat.png');
  });

  test('curl and the openai package get an answer from the same model through the gateway', { timeout: STEP_MS }, async () => {
    const base = `http://127.0.0.1:${port}/v1`;
    const body = js({ model: MODEL_ID, messages: [{ role: 'user', content: 'Hi' }], max_tokens: 8 });
    const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '30', `${base}/chat/completions`,
      '-H', 'content-type: application/json', '-d', body]);
    const viaCurl = JSON.parse(stdout);
    assert.equal(viaCurl.object, 'chat.completion');
    assert.equal(typeof viaCurl.choices[0].message.content, 'string');

    const client = new OpenAI({ baseURL: base, apiKey: 'not-needed', maxRetries: 0, timeout: timeLimit(30000) });
    const models = [];
    for await (const m of client.models.list()) models.push(m.id);
    assert.ok(models.includes(MODEL_ID), models.join(', '));
    let streamed = '';
    const stream = await client.chat.completions.create({ model: MODEL_ID, messages: [{ role: 'user', content: 'Hi' }], max_tokens: 8, stream: true });
    for await (const chunk of stream) streamed += chunk.choices[0]?.delta?.content ?? '';
    assert.ok(streamed.length > 0);
    // Still the one server the Models pane started.
    const running = await app.invoke('running');
    assert.deepEqual(running.value.map((r) => r.id), [MODEL_ID]);
  });

  test('a folder opened through the picker is listed; a file is opened, edited and saved with Ctrl+S', { timeout: STEP_MS }, async () => {
    await click(app, '#project-chip');
    await app.until(`return document.querySelector('#project-chip .nm').textContent === 'greeter'`, 'the workspace chip');
    await showPane(app, 'Explorer');
    const rows = await app.until(`
      const rows = [...document.querySelectorAll('#tree .row')].map((r) => r.title);
      return rows.length === 2 && rows;`, 'the Explorer listing');
    assert.deepEqual(rows, ['src', 'README.md']);

    assert.equal(await openInEditor(app, 'src/hello.py'), 'print("hello")\n');
    // Two lines (the text ends with a line break), numbered one under the other.
    const gutter = await app.exec(`
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('#editor-host .gutter'));
      return [range.toString(), new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];`);
    assert.deepEqual(gutter, ['1\n2', 2]);
    await app.exec(`
      const ta = document.querySelector('#editor-host textarea');
      ta.focus();
      ta.setSelectionRange(7, 12);
      ta.setRangeText('hello, world');
      ta.dispatchEvent(new InputEvent('input', { bubbles: true }));
      ta.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
      return null;`);
    assert.ok(await until(() => readFileSync(join(ws, 'src/hello.py'), 'utf8') === 'print("hello, world")\n'), 'the file is saved');
  });

  test('closing the window ends the app with 0 within 2 s and leaves no llama-server', { timeout: STEP_MS }, async () => {
    const servers = descendants(app.pid()).filter((p) => p.argv[0] === llamaServer);
    assert.equal(servers.length, 1, 'the model server runs under the app');
    const closed = Date.now();
    await app.closeWindow().catch(() => {});
    assert.equal(await app.exitStatus(5000), 0);
    const took = Date.now() - closed;
    assert.ok(took < timeLimit(2000), `the app took ${took} ms to end`);
    const left = () => processes().filter((p) => servers.some((s) => s.pid === p.pid));
    assert.ok(await until(() => left().length === 0, 10000), `left running: ${js(left())}`);
  });

  test('on the scripted model server a tool call shows its card, waits in Ask first, and after Run changes the open file', { timeout: STEP_MS }, async () => {
    await launch();
    assert.equal(await text(app, '#project-chip .nm'), 'greeter');

    // The runtime becomes the scripted stand-in, from the settings sheet.
    await app.exec(`[...document.querySelectorAll('#rail button')].find((b) => b.title === 'Settings').click(); return null;`);
    const field = `[...document.querySelectorAll('.sheet-body label.field')].find((l) => l.firstChild.textContent === 'llama-server path (optional)')`;
    await app.until(`return ${field} && [...document.querySelectorAll('.sheet-body .btn')].some((b) => b.textContent === 'Save')`, 'the Runtime form');
    await app.exec(`
      const input = ${field}.querySelector('input');
      input.value = ${js(standIn)};
      input.dispatchEvent(new Event('input', { bubbles: true }));
      [...document.querySelectorAll('.sheet-body .btn')].find((b) => b.textContent === 'Save').click();
      return null;`);
    await app.until(`return document.querySelector('.sheet-body .dim')?.textContent.startsWith('Saved.')`, 'the settings to save');
    await click(app, '.sheet-head .btn.ghost');

    assert.equal(await openInEditor(app, 'src/hello.py'), 'print("hello, world")\n');
    await click(app, '#pick-mode');
    assert.equal(await text(app, '#pick-mode'), 'Ask first');
    await watchLiveAnswer(app);
    await typeAndSend(app, 'Make the greeting friendlier.');
    await app.until('return document.querySelector("#thread .gate .yes")', 'the approval row');
    // The stand-in paused between the pieces of its text: the bubble grew.
    const { texts } = await app.exec('return window.__liveAnswer');
    assert.ok(texts.length >= 2 && texts.at(-1).startsWith(texts[0]), js(texts));
    const cards = await app.exec(`
      return [...document.querySelectorAll('#thread .call')].map((c) => [c.className, c.querySelector('.nm').textContent, Boolean(c.querySelector('.gate'))]);`);
    assert.deepEqual(cards, [['call asking', 'edit_file', true]], 'one card, with the question');
    assert.equal(readFileSync(join(ws, 'src/hello.py'), 'utf8'), 'print("hello, world")\n', 'nothing changes before Run');
    await shoot(app, 'journey-approval.png');

    await click(app, '#thread .gate .yes');
    assert.equal(await answered(app, 'the answer after the edit'), 'Changed.');
    assert.equal(readFileSync(join(ws, 'src/hello.py'), 'utf8'), 'print("hello from the agent")\n');
    await app.until(`return document.querySelector('#editor-host textarea')?.value === 'print("hello from the agent")\\n'`, 'the editor to show the change');
    assert.equal(await app.exec('return document.querySelector("#thread .call").className'), 'call ok');
    await shoot(app, 'journey-done.png');
    const sent = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(sent.map((r) => r.model), [MODEL_ID, MODEL_ID]);
    const result = sent[1].messages.at(-1);
    assert.deepEqual([result.role, result.tool_call_id, result.name], ['tool', 'call-e', 'edit_file']);
  });

  test('after a restart the session is listed and opens with its messages', { timeout: STEP_MS }, async () => {
    await launch();
    await showPane(app, 'Sessions');
    const titles = await app.until(`
      const rows = [...document.querySelectorAll('#session-list .row .nm')];
      return rows.length && rows.map((r) => r.textContent);`, 'the saved session');
    assert.deepEqual(titles, ['Make the greeting friendlier.']);
    await click(app, '#session-list .row');
    await app.until(`return document.querySelector('#thread-title').textContent === 'Make the greeting friendlier.'`, 'the session to open');
    const thread = await app.exec(`
      return [...document.querySelectorAll('#thread > *')].map((n) =>
        n.classList.contains('call') ? ['call', n.className, n.querySelector('.nm').textContent] : [n.className, n.querySelector('.body')?.textContent]);`);
    assert.deepEqual(thread, [
      ['msg user', 'Make the greeting friendlier.'],
      ['msg assistant', 'I will change the greeting.'],
      ['call', 'call ok', 'edit_file'],
      ['msg assistant', 'Changed.'],
    ]);
  });

  test('a signed update is downloaded, checked, installed, and the app restarts into the new build', { timeout: STEP_MS }, async () => {
    // The test build, copied where it may be replaced; the new build is the
    // same program with a marker after its end, signed with the test key.
    const installed = join(root, 'opt', 'kalvoren-agent');
    mkdirSync(dirname(installed));
    copyFileSync(testKeyApp, installed);
    chmodSync(installed, 0o755);
    const build = Buffer.concat([readFileSync(testKeyApp), Buffer.from(`\nkva-journey-build ${Date.now()}\n`)]);
    const signature = sign(null, build, createPrivateKey(readFileSync(testKey)));
    const host = await startUpdateHost(build, signature);
    let restarted = [];
    try {
      await launch({ KVA_E2E_APP: installed, KVA_MANIFEST_URL: host.manifest });
      await app.until('return !document.querySelector("#update").classList.contains("hidden")', 'the update notice');
      assert.equal(await text(app, '#update-text'), 'Kalvoren Agent 9.9.9 is available.');
      const first = app.pid();
      await click(app, '#update-go');
      const progress = await app.until(`const t = document.querySelector('#update-text').textContent; return /^Downloading update… \\d+%$/.test(t) && t;`, 'the download progress');
      assert.ok(!progress.endsWith(' 100%'), progress);
      host.release();
      assert.equal(await app.exitStatus(20000), 0, 'the old instance ends after starting the new one');

      // The new instance runs the file now at the installed path, which holds
      // the new build; its start-up removed the old build kept beside it.
      restarted = await until(() => {
        const found = processes().filter((p) => p.argv[0] === installed && p.pid !== first);
        return found.length && found;
      }) ?? [];
      assert.equal(restarted.length, 1, 'one new instance runs');
      assert.equal(sha256(readFileSync(installed)), sha256(build));
      assert.equal(sha256(readFileSync(`/proc/${restarted[0].pid}/exe`)), sha256(build));
      assert.ok(await until(() => !existsSync(join(dirname(installed), 'kva_old.exe'))), 'the new instance removed the old build');
      assert.deepEqual(readdirSync(dirname(installed)), ['kalvoren-agent']);
    } finally {
      for (const p of restarted) killHard(p.pid);
      host.close();
    }
  });
});
