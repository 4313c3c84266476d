// End to end: the agent keeps its record through a restart when an answer
// goes wrong after a tool ran. A scripted model server behind the app's
// gateway writes a file through the agent, then cuts its next answer off;
// a second send is ended at the model's length limit. After a restart the
// session holds both prompts, the call with its result, the failure note and
// the marked answer, on disk and in the thread.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome, projectId, timeLimit } from './driver.mjs';
import { typeAndSend, showPane, chooseModel } from './actions.mjs';
import { callDelta, textDelta } from '../support/scripted-model-server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = resolve(here, '../support/scripted-model-server.mjs');
const js = JSON.stringify;
const LENGTH_NOTE = '\u26A0 cut at the model\'s length limit';
const sendEnded = 'return !document.querySelector("#send").classList.contains("stop") && !document.querySelector("#thread .caret-blink")';

describe('a send that fails after a tool ran keeps its record across a restart', () => {
  let app;
  let root;
  let home;
  let ws;
  const model = 'acme/scripted/agent.gguf';

  const launch = async () => {
    app = await startApp({ home, env: { KVA_SCRIPT: join(root, 'script.json') } });
    assert.equal(await app.ready(), '1');
  };

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-agent-record-'));
    home = join(root, 'home');
    ws = join(root, 'demo');
    mkdirSync(ws);
    mkdirSync(home);
    await seedHome(home, { workspaces: [ws], models: { [model]: 'GGUF' }, settings: { llama_server: standIn } });
    writeFileSync(join(root, 'script.json'), js([
      // 1: a write; 2: the answer after it, cut off with no end mark.
      { events: [callDelta(0, { id: 'call-w', name: 'write_file', args: js({ path: 'made.txt', content: 'made by the agent\n' }) })] },
      { events: [textDelta('Wrote it, and now I')], cut: true },
      // 3: an answer the model server ends at its length limit.
      { events: [textDelta('A very long answ'), { choices: [{ index: 0, delta: {}, finish_reason: 'length' }] }] },
    ]));
    await launch();
    await chooseModel(app, model);
  });
  after(async () => {
    try {
      await app?.stop();
    } finally {
      if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });

  const want = (note) => [
    ['msg user', 'Make a file.'],
    ['call', 'call ok', 'write_file'],
    ['msg assistant', note],
    ['msg user', 'Tell me everything.'],
    ['msg assistant', `A very long answ\n\n${LENGTH_NOTE}`],
  ];
  const thread = () => app.exec(`
    return [...document.querySelectorAll('#thread > *')].map((n) =>
      n.classList.contains('call') ? ['call', n.className, n.querySelector('.nm').textContent] : [n.className, n.querySelector('.body')?.textContent]);`);

  test('a write, a cut answer, then a length-cut answer: all shown, and all there after a restart', { timeout: timeLimit(120000) }, async () => {
    await typeAndSend(app, 'Make a file.');
    await app.until('return document.querySelector("#thread .msg.assistant .body")?.textContent.startsWith("\u26A0")', 'the failure note', 30000);
    await app.until(sendEnded, 'the send to end');
    assert.equal(readFileSync(join(ws, 'made.txt'), 'utf8'), 'made by the agent\n');
    const note = await app.exec('return document.querySelector("#thread .msg.assistant .body").textContent');
    assert.match(note, /^\u26A0 ./);

    await typeAndSend(app, 'Tell me everything.');
    await app.until(`return document.querySelector("#thread").textContent.includes(${js(LENGTH_NOTE)})`, 'the length note', 30000);
    await app.until(sendEnded, 'the send to end');
    assert.deepEqual(await thread(), want(note));
    writeFileSync(join(process.env.KVA_E2E_SHOTS ?? root, 'agent-record.png'), await app.screenshot());

    await app.stop();
    await launch();
    const listed = await app.invoke('list_sessions', { project: projectId(ws) });
    assert.equal(listed.ok, true, js(listed));
    assert.equal(listed.value.length, 1);
    const [session] = listed.value;
    assert.equal(session.title, 'Make a file.');
    assert.deepEqual(session.messages.map((m) => [m.role, m.content]), [
      ['system', session.messages[0].content],
      ['user', 'Make a file.'],
      ['assistant', ''],
      ['tool', 'wrote 18 bytes'],
      ['assistant', note],
      ['user', 'Tell me everything.'],
      ['assistant', `A very long answ\n\n${LENGTH_NOTE}`],
    ]);
    assert.equal(session.messages[2].tool_calls[0].function.name, 'write_file');

    await showPane(app, 'Sessions');
    await app.until(`return document.querySelector('#session-list .row')`, 'the saved session');
    await app.exec(`document.querySelector('#session-list .row').click(); return null;`);
    await app.until(`return document.querySelector('#thread-title').textContent === 'Make a file.'`, 'the session to open');
    assert.deepEqual(await thread(), want(note));
  });
});
