// End to end: the user keeps sight and control of the agent in the real
// window, through real pointer clicks (WebDriver's element click, which
// refuses an element that something covers): a long thread keeps its cards
// and approval buttons, a toast never covers the composer, Stop ends a
// command that never ends, and a command that leaves a child in the
// background is answered when its shell is done.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, seedHome, processes, until, killHard } from './driver.mjs';
import { typeAndSend, chooseModel } from './actions.mjs';
import { callDelta, textDelta } from '../support/scripted-model-server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = resolve(here, '../support/scripted-model-server.mjs');
const js = JSON.stringify;
const run = (id, command) => callDelta(0, { id, name: 'run_command', args: js({ command }) });
const sendEnded = 'return !document.querySelector("#send").classList.contains("stop") && document.querySelector("#st-agent").textContent !== "agent working…"';

describe('the agent stays visible, steerable and stoppable', () => {
  let app;
  let root;
  let ws;
  const model = 'acme/scripted/agent.gguf';
  const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of a long answer that fills the thread.`).join('\n');
  // A marker that names this run's commands, so the process checks find only them.
  const mark = `kva${process.pid}`;
  const groups = [];  // process groups this run leaves, ended at its end
  const inGroup = (pgid) => processes().filter((p) => p.pgid === pgid);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-agent-control-'));
    ws = join(root, 'demo');
    mkdirSync(ws);
    const script = join(root, 'script.json');
    writeFileSync(script, js([
      // 1: the first turn, held long enough to click the composer under its toast.
      { events: [textDelta('slow '), textDelta('first '), textDelta('turn')], pause_ms: 4000 },
      // 2, 3: a 60-line answer and a command to approve, then the answer after it.
      { events: [textDelta(lines), run('call-ok', `echo approved ${mark}`)] },
      { events: [textDelta('Approved and ran.')] },
      // 4: a command that never ends, stopped by the user.
      { events: [run('call-sleep', `sleep 60; : ${mark}-never`)] },
      // 5, 6: a command that leaves a child in the background ($$ is its group).
      { events: [run('call-bg', `sleep 30 & echo started $$`)] },
      { events: [textDelta('The server runs.')] },
    ]));
    app = await startApp({
      env: { KVA_SCRIPT: script },
      prepare: (home) => seedHome(home, { workspaces: [ws], models: { [model]: 'GGUF' }, settings: { llama_server: standIn } }),
    });
    assert.equal(await app.ready(), '1');
    await chooseModel(app, model);
  });
  after(async () => {
    try {
      await app?.stop();
    } finally {
      for (const pgid of groups) killHard(-pgid);
      if (root) rmSync(root, { recursive: true, force: true });
    }
  });

  test('the composer\'s buttons take real clicks while the first turn\'s toast shows', { timeout: 90000 }, async () => {
    await typeAndSend(app, 'Start slowly.');
    await app.until('return document.querySelector("#toasts .toast")?.textContent.startsWith("Waiting for")', 'the waiting toast', 30000);
    await app.until('return document.querySelector("#send").classList.contains("stop")', 'the Stop button');
    writeFileSync(join(process.env.KVA_E2E_SHOTS ?? root, 'agent-first-turn.png'), await app.screenshot());
    await app.click('#pick-mode');  // refused with "element click intercepted" when covered
    assert.equal(await app.exec('return document.querySelector("#pick-mode").textContent'), 'Ask first');
    await app.click('#send');
    await app.until(sendEnded, 'the stopped send to end', 20000);
  });

  test('after a 60-line answer the approval card keeps its height and Run takes a real click', { timeout: 90000 }, async () => {
    await typeAndSend(app, 'Answer at length, then run something.');
    await app.until('return document.querySelector("#thread .gate .yes")', 'the approval row', 30000);
    const boxes = await app.exec(`
      const thread = document.querySelector('#thread');
      const card = document.querySelector('#thread .gate').closest('.call');
      const cards = [...document.querySelectorAll('#thread .call, #thread .msg')].map((n) => n.getBoundingClientRect().height);
      return { overflow: thread.scrollHeight > thread.clientHeight, card: card.getBoundingClientRect().height,
               row: card.querySelector('.gate').getBoundingClientRect().height, smallest: Math.min(...cards) };`);
    assert.ok(boxes.overflow, 'the thread is taller than its column');
    assert.ok(boxes.row >= 20, `the question row keeps its height: ${js(boxes)}`);
    assert.ok(boxes.card >= boxes.row + 20, `the card keeps its head and body: ${js(boxes)}`);
    assert.ok(boxes.smallest >= 20, `no card or message is squeezed: ${js(boxes)}`);
    writeFileSync(join(process.env.KVA_E2E_SHOTS ?? root, 'agent-long-thread.png'), await app.screenshot());
    await app.click('#thread .gate .yes');
    await app.until('return document.querySelector("#thread").textContent.includes("Approved and ran.")', 'the answer after Run', 30000);
    await app.until(sendEnded, 'the send to end');
    const result = await app.exec('return [...document.querySelectorAll("#thread .call-body")].pop().textContent');
    assert.equal(result, `exit 0\napproved ${mark}`);
    await app.click('#pick-mode');
    assert.equal(await app.exec('return document.querySelector("#pick-mode").textContent'), 'Auto-run');
  });

  test('Stop during `sleep 60` ends the send and leaves no sleep running', { timeout: 90000 }, async () => {
    await typeAndSend(app, 'Run forever.');
    const shell = await until(() => processes().find((p) => p.argv.join(' ').includes(`${mark}-never`)), 30000);
    assert.ok(shell, 'the command runs');
    groups.push(shell.pgid);
    const sleeping = () => inGroup(shell.pgid);
    assert.ok(await until(() => sleeping().some((p) => p.argv[0] === 'sleep')), 'its sleep runs');
    await app.until('return [...document.querySelectorAll("#thread .call")].pop()?.querySelector(".st").textContent === "running"', 'the running card');
    await app.click('#send');
    await app.until(sendEnded, 'the stopped send to end', 20000);
    const card = await app.exec('const c = [...document.querySelectorAll("#thread .call")].pop(); return { cls: c.className, body: c.querySelector(".call-body").textContent };');
    assert.deepEqual(card, { cls: 'call err', body: 'error: stopped by the user' });
    assert.ok(await until(() => sleeping().length === 0, 20000), `no sleep is left: ${js(sleeping())}`);
  });

  test('`sleep 30 & echo started` is answered when its shell is done; the child runs on', { timeout: 90000 }, async () => {
    const sent = Date.now();
    await typeAndSend(app, 'Start a server.');
    await app.until('return document.querySelector("#thread").textContent.includes("The server runs.")', 'the answer after the command', 20000);
    assert.ok(Date.now() - sent < 20000);
    const result = await app.exec('return [...document.querySelectorAll("#thread .call-body")].pop().textContent');
    const [, pgid] = /^exit 0\nstarted (\d+)$/.exec(result) ?? [];
    assert.ok(pgid, result);
    groups.push(Number(pgid));
    assert.ok(inGroup(Number(pgid)).some((p) => p.argv[0] === 'sleep' && p.argv[1] === '30'), 'the background child runs on in its group');
    await app.until(sendEnded, 'the send to end');
  });
});
