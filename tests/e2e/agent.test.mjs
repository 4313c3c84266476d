// End to end: the agent in the real window, talking through the app's own
// gateway to (a) the real llama-server on the tiny test model and (b, c) a
// scripted stand-in model server that the `llama_server` setting points at.
//
//   eval "$(tests/tools/prepare_model_tools.sh)"    # for (a); skipped without it
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome, dataDir, projectId, llamaServer, tinyModel, noLlama, timeLimit } from './driver.mjs';
import { typeAndSend } from './actions.mjs';
import { callDelta, textDelta } from '../support/scripted-model-server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = resolve(here, '../support/scripted-model-server.mjs');

const js = JSON.stringify;

// The window's helper processes may still write into HOME for a moment after
// the app is gone, which can make the driver's removal of HOME fail once.
async function stopApp(app) {
  try {
    await app?.stop();
  } catch {
    rmSync(app.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// Chooses the model as the model picker does (the Models pane may already have).
async function useModel(app, id) {
  await app.execAsync(`
    const done = arguments[arguments.length - 1];
    import('./core.js').then((core) => {
      if (core.state.model !== ${js(id)}) { core.state.model = ${js(id)}; core.emit('models-changed'); }
      done(core.state.model);
    }, (e) => done(String(e)));`);
  assert.equal(await app.exec('return document.querySelector("#pick-model .nm").textContent'), id.split('/').pop().replace(/\.gguf$/i, ''));
}

const threadText = 'return document.querySelector("#thread").textContent';

describe('(a) the real llama-server on the tiny model', { skip: noLlama }, () => {
  let app;
  const model = 'org/tiny-repo/tiny.gguf';
  before(async () => {
    app = await startApp({
      // The tiny model talks until its context is full; a short answer is
      // enough here (llama-server reads its default answer length from here).
      env: { LLAMA_ARG_THREADS: '1', LLAMA_ARG_N_PREDICT: '24' },
      prepare: async (home) => {
        await seedHome(home, { settings: { llama_server: llamaServer, gpu: false, ctx_size: 1024 } });
        mkdirSync(join(dataDir(home), 'models/org/tiny-repo'), { recursive: true });
        symlinkSync(tinyModel, join(dataDir(home), 'models', model));
      },
    });
    assert.equal(await app.ready(), '1');
    await useModel(app, model);
  });
  after(() => stopApp(app));

  test('a typed message is answered and the streamed text appears in the thread', { timeout: timeLimit(120000) }, async () => {
    await typeAndSend(app, 'Say something.');
    // The live bubble shows text while the answer streams, or the finished
    // answer does; either way an Agent message with text appears.
    const said = await app.until(`
      const m = [...document.querySelectorAll('#thread .msg.assistant .body')].pop();
      return m && m.textContent.replace(/\\s/g, '').length > 0 && m.textContent;`, 'the model\'s text', 90000);
    assert.ok(said.length > 0);
    await app.until('return !document.querySelector("#send").classList.contains("stop")', 'the send to end', 90000);
    assert.equal(await app.exec('return document.querySelector("#thread .msg.user .body").textContent'), 'Say something.');
    // No failure note; an answer that ran into the 24-token limit says so
    // with the one note that is not a failure.
    const shown = await app.exec(threadText);
    assert.ok(!shown.replace('\u26A0 cut at the model\'s length limit', '').includes('\u26A0'), shown);
  });
});

describe('(b, c) a scripted model server behind the gateway', () => {
  let app;
  let root;
  let ws;
  let log;
  const model = 'acme/scripted/agent.gguf';
  const requests = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-agent-e2e-'));
    ws = join(root, 'demo');
    mkdirSync(ws);
    writeFileSync(join(ws, 'notes.txt'), 'hello from notes\n');
    log = join(root, 'requests.jsonl');
    const script = join(root, 'script.json');
    writeFileSync(script, js([
      // (b): read a file, then answer; split inside the arguments and the text.
      { events: [textDelta('Let me read it.'), callDelta(0, { id: 'call-r', name: 'read_file', args: '{"path":' }), callDelta(0, { args: '"notes.txt"}' })], splits: [30, 31, 97] },
      { events: [textDelta('The file says hello. \u{1F642}')], splits: [20, 21, 22] },
      // (c): write a file, then answer.
      { events: [callDelta(0, { id: 'call-w', name: 'write_file', args: js({ path: 'out.txt', content: 'written by the agent\n' }) })] },
      { events: [textDelta('Written.')] },
    ]));
    app = await startApp({
      env: { KVA_SCRIPT: script, KVA_SCRIPT_LOG: log },
      prepare: (home) => seedHome(home, { workspaces: [ws], models: { [model]: 'GGUF' }, settings: { llama_server: standIn } }),
    });
    assert.equal(await app.ready(), '1');
    await useModel(app, model);
  });
  after(async () => {
    await stopApp(app);
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('(b) the agent calls read_file, shows its card, sends the result back and saves the session', { timeout: timeLimit(60000) }, async () => {
    await typeAndSend(app, 'What is in notes.txt?');
    await app.until('return document.querySelector("#thread").textContent.includes("The file says hello.")', 'the final answer', 30000);
    await app.until('return !document.querySelector("#send").classList.contains("stop")', 'the send to end');

    const card = await app.exec(`
      const c = document.querySelector('#thread .call');
      return c && { cls: c.className, name: c.querySelector('.nm').textContent, arg: c.querySelector('.arg').textContent,
                    body: c.querySelector('.call-body').textContent, link: c.querySelector('.st a')?.textContent };`);
    assert.deepEqual(card, { cls: 'call ok', name: 'read_file', arg: 'notes.txt', body: 'hello from notes\n', link: 'open \u2197' });

    const sent = requests();
    assert.equal(sent.length, 2);
    assert.deepEqual(Object.keys(sent[0]), ['model', 'stream', 'messages', 'tools']);
    assert.equal(sent[0].model, model);
    assert.deepEqual(sent[1].messages.at(-1), { role: 'tool', tool_call_id: 'call-r', name: 'read_file', content: 'hello from notes\n' });
    assert.deepEqual(sent[1].messages.at(-2).tool_calls, [{ id: 'call-r', type: 'function', function: { name: 'read_file', arguments: '{"path":"notes.txt"}' } }]);

    const listed = await app.invoke('list_sessions', { project: projectId(ws) });
    assert.equal(listed.ok, true);
    assert.equal(listed.value.length, 1);
    const [session] = listed.value;
    assert.equal(session.title, 'What is in notes.txt?');
    assert.deepEqual(session.messages.map((m) => m.role), ['system', 'user', 'assistant', 'tool', 'assistant']);
    assert.equal(session.messages.at(-1).content, 'The file says hello. \u{1F642}');
    assert.equal(await app.exec('return document.querySelector("#thread-title").textContent'), 'What is in notes.txt?');
  });

  test('(c) in Ask first mode a write_file waits for Run, and the file changes only after it', { timeout: timeLimit(60000) }, async () => {
    await app.exec('document.querySelector("#pick-mode").click(); return null;');
    assert.equal(await app.exec('return document.querySelector("#pick-mode").textContent'), 'Ask first');
    await typeAndSend(app, 'Write out.txt');
    await app.until('return document.querySelector("#thread .gate .yes")', 'the approval row', 30000);
    const target = join(ws, 'out.txt');
    assert.equal(existsSync(target), false);
    assert.equal(requests().length, 3, 'no request while the approval waits');
    assert.equal(await app.exec('return document.querySelector("#thread .gate").textContent'), 'Approve this?SkipAlwaysRun');

    const shot = await app.screenshot();
    writeFileSync(join(process.env.KVA_E2E_SHOTS ?? root, 'agent-approval.png'), shot);

    await app.exec('document.querySelector("#thread .gate .yes").click(); return null;');
    await app.until('return document.querySelector("#thread").textContent.includes("Written.")', 'the answer after the write', 30000);
    assert.equal(readFileSync(target, 'utf8'), 'written by the agent\n');
    assert.equal(await app.exec('return document.querySelector("#pick-mode").textContent'), 'Ask first');
    assert.equal(requests()[3].messages.at(-1).content, 'wrote 21 bytes');
    await app.until('return document.querySelector("#st-agent").textContent === "1 files changed"', 'the changed-files count');
  });
});
