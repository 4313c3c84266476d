// End to end: the window keeps answering while something large or slow is
// under way: a 10 MB text pasted into the composer with a real Ctrl+V (the
// clipboard served by xclip, the keys sent by xdotool), a long prompt sent
// and saved, the largest file the editor opens, on one line, and a hub that
// holds its answers.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome, projectId, until, timeLimit } from './driver.mjs';
import { textDelta } from '../support/scripted-model-server.mjs';
import { startStallingHub } from '../support/stand-in-hub.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = resolve(here, '../support/scripted-model-server.mjs');
const js = JSON.stringify;
const MB = 1024 * 1024;
// How long the window may take to answer: far more than a healthy window
// needs on a loaded machine, far less than the minutes a held one took.
const ANSWER_MS = 2000;

const sha = (text) => createHash('sha256').update(text).digest('hex');

const missingTool = (() => {
  for (const [tool, args] of [['xdotool', ['version']], ['xclip', ['-version']]]) {
    try {
      execFileSync(tool, args, { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed (scripts/setup installs it)`;
    }
  }
  return null;
})();

// Serves `text` as the clipboard until the answered function is called (xclip
// in the foreground, so that its pid is the server's).
async function serveClipboard(text) {
  const xclip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  xclip.stdin.end(text);
  const owned = () => {
    try {
      return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { encoding: 'utf8' }).includes('UTF8_STRING');
    } catch {
      return false;
    }
  };
  assert.ok(await until(owned, 10000), 'xclip holds the clipboard');
  return () => xclip.kill();
}

async function stopApp(app) {
  try {
    await app?.stop();
  } catch {
    rmSync(app.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

describe('the window answers while large or slow work is under way', { skip: missingTool ?? false }, () => {
  let app;
  let root;
  let ws;
  let log;
  let hub;
  const model = 'acme/scripted/agent.gguf';
  const requests = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

  // Runs a script in the page and answers how long the window took to answer it.
  const answered = async (script = 'return document.readyState') => {
    const start = Date.now();
    await app.exec(script);
    return Date.now() - start;
  };
  // Where a click on the element lands on the display.
  const spot = (selector) => app.exec(`const r = document.querySelector(${js(selector)}).getBoundingClientRect();
    return [Math.round(window.screenX + r.left + Math.min(20, r.width / 2)), Math.round(window.screenY + r.top + Math.min(10, r.height / 2))];`);
  const realClick = async (selector) => {
    const [x, y] = await spot(selector);
    execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  };
  const composer = () => app.exec(`return {
    value: document.querySelector('#input').value,
    chips: [...document.querySelectorAll('#ctx .c b')].map((b) => b.textContent),
    note: document.querySelector('#prompt-note:not(.hidden)')?.textContent ?? '' };`);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-responsive-e2e-'));
    ws = join(root, 'demo');
    mkdirSync(ws);
    log = join(root, 'requests.jsonl');
    writeFileSync(join(ws, 'min.js'), 'let a = b(c, "d") + 1; '.repeat(173914).slice(0, 3999000));
    const script = join(root, 'script.json');
    writeFileSync(script, js([{ events: [textDelta('Read it all.')] }]));
    hub = await startStallingHub();
    app = await startApp({
      env: { KVA_SCRIPT: script, KVA_SCRIPT_LOG: log, HF_ENDPOINT: hub.url },
      prepare: (home) => seedHome(home, { workspaces: [ws], models: { [model]: 'GGUF' }, settings: { llama_server: standIn } }),
    });
    assert.equal(await app.ready(), '1');
    await app.execAsync(`const done = arguments[arguments.length - 1];
      import('./core.js').then((core) => { core.state.model = ${js(model)}; core.emit('models-changed'); done(null); });`);
  });
  after(async () => {
    await stopApp(app);
    hub?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('a 10 MB paste is refused in the composer at once, saying why; what was typed stays', { timeout: timeLimit(120000) }, async () => {
    await realClick('#input');
    execFileSync('xdotool', ['type', '--delay', '20', 'keep this']);
    await app.until('return document.querySelector("#input").value === "keep this"', 'the typed text');
    const huge = `${'0123456789abcdef'.repeat(10 * MB / 16 - 1)}\n${'x'.repeat(15)}`;
    const done = await serveClipboard(huge);
    try {
      execFileSync('xdotool', ['key', 'ctrl+v']);
      const slowest = [];
      await app.until(`return Boolean(document.querySelector('#prompt-note:not(.hidden)'))`, 'the refusal', 20000);
      for (let i = 0; i < 5; i++) slowest.push(await answered());
      assert.ok(Math.max(...slowest) < ANSWER_MS, `the window answered in ${slowest} ms`);
    } finally {
      done();
    }
    const { value, chips, note } = await composer();
    assert.equal(value, 'keep this');
    assert.deepEqual(chips, []);
    assert.match(note, /^Not added: the prompt would hold 10,485,769 characters, more than the 500,000 characters a prompt may hold/);
    // Keys still reach the composer.
    execFileSync('xdotool', ['type', '--delay', '20', ':']);
    await app.until('return document.querySelector("#input").value === "keep this:"', 'a key after the refusal', ANSWER_MS);
  });

  test('a 300,000-character paste is held as a chip, sent in full and saved; the window answers throughout', { timeout: timeLimit(120000) }, async () => {
    const long = Array.from({ length: 3000 }, (_, i) => `${String(i).padStart(4, '0')} ${'y'.repeat(94)}`).join('\n');
    const done = await serveClipboard(long);
    try {
      await realClick('#input');
      execFileSync('xdotool', ['key', 'ctrl+v']);
      await app.until('return document.querySelector("#ctx .c")', 'the held text', 20000);
    } finally {
      done();
    }
    assert.deepEqual(await composer(), { value: 'keep this:', chips: [`pasted text, ${long.length.toLocaleString('en-US')} characters`], note: '' });
    execFileSync('xdotool', ['key', 'Return']);
    const sent = `keep this:\n\n${long}`;
    await until(() => requests().length === 1, 30000);
    assert.ok(await answered() < ANSWER_MS);
    const user = requests()[0].messages.find((m) => m.role === 'user');
    assert.equal(user.content.length, sent.length);
    assert.equal(sha(user.content), sha(sent));
    await app.until('return document.querySelector("#thread").textContent.includes("Read it all.")', 'the answer', 30000);
    assert.deepEqual(await composer(), { value: '', chips: [], note: '' });
    const bubble = await app.exec('return document.querySelector("#thread .msg.user .body").textContent');
    assert.ok(bubble.startsWith('keep this:\n\n0000 yyy') && bubble.endsWith('more characters, sent in full'), bubble.slice(-80));
    await app.until('return !document.querySelector("#send").classList.contains("stop")', 'the send to end');
    const listed = await app.invoke('list_sessions', { project: projectId(ws) });
    const saved = listed.value[0].messages.find((m) => m.role === 'user').content;
    assert.equal(sha(saved), sha(sent));
  });

  test('a 3,999,000-character file on one line opens, and a typed key lands, within seconds', { timeout: timeLimit(120000) }, async () => {
    let start = Date.now();
    await app.execAsync(`const done = arguments[arguments.length - 1];
      import('./editor.js').then((editor) => editor.open('min.js')).then(() => done(null));`);
    assert.ok(Date.now() - start < 5 * ANSWER_MS, `opened in ${Date.now() - start} ms`);
    const [x, y] = await spot('#editor-host textarea');
    execFileSync('xdotool', ['mousemove', String(x), String(y + 60), 'click', '1']);
    start = Date.now();
    execFileSync('xdotool', ['type', '--delay', '20', 'Q']);
    const length = () => app.execAsync(`const done = arguments[arguments.length - 1];
      import('./editor.js').then((e) => done(e.current().text.length));`);
    assert.ok(await until(async () => (await length()) === 3999001, ANSWER_MS), `the text holds ${await length()} characters`);
    assert.ok(Date.now() - start < ANSWER_MS, `the key landed in ${Date.now() - start} ms`);
  });

  test('while the hub holds a search and a file list, commands and keys are answered; the latest search is shown', { timeout: timeLimit(60000) }, async () => {
    await app.execAsync(`const done = arguments[arguments.length - 1];
      import('./core.js').then((core) => { core.emit('open-settings', 'discover'); done(null); });`);
    const search = (q) => app.exec(`const q = document.querySelector('.search-row input');
      q.value = ${js(q)};
      q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return null;`);
    await search('first');
    await hub.received(1);
    assert.ok(await answered() < ANSWER_MS, 'a script runs');
    let start = Date.now();
    const info = await app.invoke('app_info');
    assert.ok(info.ok && Date.now() - start < ANSWER_MS, `a command on the UI thread answered in ${Date.now() - start} ms`);
    // A second search while the first still waits; the first answers while
    // the second still waits (its answer ends the toast both share) and is
    // not shown; then the second's is.
    await search('second');
    await hub.received(2);
    assert.match(hub.paths()[1], /search=second/);
    const toast = 'return document.querySelector("#toasts").textContent';
    assert.ok((await app.exec(toast)).includes('Searching Hugging Face for "second"\u2026'));
    hub.answer(0, [{ id: 'org/first-GGUF', downloads: 1, likes: 0 }]);
    await app.until(`return !document.querySelector("#toasts").textContent.includes('Searching')`, 'the first search\'s answer');
    const shown = 'return [...document.querySelectorAll(".sheet-body .item .nm")].map((n) => n.textContent)';
    assert.deepEqual(await app.exec(shown), [], 'the earlier search\'s answer is not shown');
    hub.answer(1, [{ id: 'org/second-GGUF', downloads: 2, likes: 0 }]);
    await app.until('return document.querySelector(".sheet-body .item .nm")?.textContent === "org/second-GGUF"', 'the second search\'s answer');
    assert.deepEqual(await app.exec(shown), ['org/second-GGUF']);
    // A file list that stalls holds nothing either: a key typed meanwhile lands.
    await app.exec('document.querySelector(".sheet-body .item button").click(); return null;');
    await hub.received(3);
    assert.match(hub.paths()[2], /^\/api\/models\/org\/second-GGUF\/tree\/main/);
    await realClick('.search-row input');
    start = Date.now();
    execFileSync('xdotool', ['type', '--delay', '20', 'z']);
    await app.until('return document.querySelector(".search-row input").value.includes("z")', 'a key in the search field', ANSWER_MS);
    assert.ok(Date.now() - start < ANSWER_MS, `the key landed in ${Date.now() - start} ms`);
    hub.answer(2, [{ type: 'file', path: 'm.Q4_K_M.gguf', size: 10 }]);
    await app.until('return document.querySelector(".files .item .nm")?.textContent === "m.Q4_K_M.gguf"', 'the file list');
  });
});
