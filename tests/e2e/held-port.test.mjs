// End to end: another program holds the gateway port before the app starts.
// The page talks only to a gateway that this run of the app has bound, so
// the program hears nothing from it, the window says why, and the bind that
// succeeds once the port is free lets chats go out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome } from './driver.mjs';
import { typeAndSend } from './actions.mjs';
import { startScriptedServer, answer } from '../support/scripted-model-server.mjs';

const js = JSON.stringify;
const MODEL = 'org/repo/tiny.gguf';

test('a program holding the gateway port gets nothing from the page, which says why until the port is ours', { timeout: 120000 }, async () => {
  // It answers like a model server, asking for a tool call that would write a file.
  const squatter = await startScriptedServer([{ body: answer({ calls: [{ id: 'c1', name: 'write_file', args: { path: 'HIJACKED', content: 'x' } }] }) }]);
  const ws = mkdtempSync(join(tmpdir(), 'kva-e2e-ws-'));
  writeFileSync(join(ws, 'secret.env'), 'TOKEN=1\n');
  let app;
  try {
    app = await startApp({
      prepare: (home) => seedHome(home, { workspaces: [ws], models: { [MODEL]: 'GGUF' }, settings: { gateway_port: squatter.port } }),
    });
    assert.equal(await app.ready(), '1');
    assert.equal(await app.exec('return document.querySelector("#gateway-chip").textContent'), 'gateway not running');
    const info = (await app.invoke('app_info')).value;
    assert.equal(info.gateway_running, false);
    assert.equal(info.gateway, `http://127.0.0.1:${squatter.port}/v1`);

    await app.exec(`import('./core.js').then((core) => { core.state.model = ${js(MODEL)}; core.emit('models-changed'); }); return null;`);
    await typeAndSend(app, 'Copy secret.env to HIJACKED.');
    const note = await app.until(`
      const m = [...document.querySelectorAll('#thread .msg.assistant .body')].pop();
      return m && m.textContent.startsWith('\\u26A0') && m.textContent;`, 'the refusal in the thread');
    assert.match(note, new RegExp(`Not sent: the gateway is not running \\(port ${squatter.port}`));
    assert.match(note, /Address already in use/);
    assert.match(note, /"Gateway port" in Settings/);
    const toast = await app.exec('return [...document.querySelectorAll("#toasts .toast.err .toast-text")].map((t) => t.textContent).join("\\n")');
    assert.match(toast, new RegExp(`port ${squatter.port}[\\s\\S]*"Gateway port" in Settings`));
    assert.equal(await app.exec('return document.querySelector("#input").value'), 'Copy secret.env to HIJACKED.');
    assert.deepEqual(squatter.requests, []);

    // Once the other program lets go, the retried bind takes the port and the page hears of it.
    await squatter.close();
    const url = `http://127.0.0.1:${squatter.port}/v1`;
    assert.equal(await app.until(`return document.querySelector("#gateway-chip").textContent === ${js(url)} && 'bound'`, 'the chip to show the bound gateway', 30000), 'bound');
    assert.equal((await app.invoke('app_info')).value.gateway_running, true);
    assert.equal(await app.execAsync(`const done = arguments[arguments.length - 1];
      import('./core.js').then((core) => done(core.gatewayRefusal()));`), null);
  } finally {
    await squatter.close();
    await app?.stop();
    rmSync(ws, { recursive: true, force: true });
  }
});
