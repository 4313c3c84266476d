// End to end: one data folder as the window meets it. Stored files that
// cannot be read are told once at start, in a toast naming the file and the
// copy kept of it; a second instance on the same folder says that the
// gateway port is held by the first, and takes it once the first has ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appBinary, startApp, seedHome, dataDir, projectId, until } from './driver.mjs';

const js = JSON.stringify;
const errorToasts = '[...document.querySelectorAll("#toasts .toast.err .toast-text")].map((t) => t.textContent)';

test('unreadable stored files are told once at start, naming each file and its copy', { timeout: 90000 }, async () => {
  const ws = mkdtempSync(join(tmpdir(), 'kva-e2e-ws-'));
  let app;
  try {
    app = await startApp({
      prepare: async (home) => {
        await seedHome(home, { workspaces: [ws] });
        const data = dataDir(home);
        // An earlier incident's copy stays as it is.
        writeFileSync(join(data, 'settings.json.bad'), 'earlier');
        writeFileSync(join(data, 'settings.json'), '{"system_prompt": "be br');
        const sessions = join(data, 'sessions', projectId(ws));
        mkdirSync(sessions, { recursive: true });
        writeFileSync(join(sessions, 'good.json'), js({ id: 'good', title: 'Kept chat', updated: 5, messages: [] }));
        writeFileSync(join(sessions, 'broken.json'), '');
      },
    });
    assert.equal(await app.ready(), '1');
    const data = dataDir(app.home);
    const told = await app.until(`const t = ${errorToasts}; return t.length === 2 && t;`, 'two notices');
    const settingsNotice = told.find((t) => t.startsWith(join(data, 'settings.json')));
    assert.ok(settingsNotice, told.join('\n'));
    assert.ok(settingsNotice.includes(`moved to ${join(data, 'settings.json.bad.1')}`), settingsNotice);
    const sessionFile = join(data, 'sessions', projectId(ws), 'broken.json');
    assert.ok(told.some((t) => t.startsWith(`${sessionFile} could not be read: it was moved to ${sessionFile}.bad`)), told.join('\n'));
    assert.equal(readFileSync(join(data, 'settings.json.bad'), 'utf8'), 'earlier');
    assert.equal(readFileSync(join(data, 'settings.json.bad.1'), 'utf8'), '{"system_prompt": "be br');
    assert.equal(readFileSync(`${sessionFile}.bad`, 'utf8'), '');
    // The good data is kept: the workspace and its readable session.
    assert.equal(await app.exec('return document.querySelector("#project-chip").textContent.slice(1)'), ws.split('/').pop());
    const listed = (await app.invoke('list_sessions', { project: projectId(ws) })).value;
    assert.deepEqual(listed.map((s) => s.title), ['Kept chat']);
    // Told once: nothing is left to tell.
    assert.deepEqual((await app.invoke('data_notices')).value, []);
  } finally {
    await app?.stop();
    rmSync(ws, { recursive: true, force: true });
  }
});

test('a second instance on the data folder says the first holds the gateway port, and takes it when the first ends', { timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'kva-e2e-two-'));
  await seedHome(home);
  const port = JSON.parse(readFileSync(join(dataDir(home), 'settings.json'), 'utf8')).gateway_port;
  // The first instance as a user starts it.
  const first = spawn(appBinary, [], {
    env: {
      ...process.env, HOME: home, USERPROFILE: undefined, KVA_AUTOMATION: undefined,
      KVA_MANIFEST_URL: '', HF_ENDPOINT: 'http://127.0.0.1:9', KVA_RELEASES_URL: 'http://127.0.0.1:9/releases',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const firstEnded = new Promise((ok) => first.once('exit', ok));
  let second;
  try {
    const claim = join(dataDir(home), 'instance.lock');
    assert.ok(await until(() => existsSync(claim) && readFileSync(claim, 'utf8') === String(port), 30000),
      'the first instance notes its gateway port');
    second = await startApp({ home });
    assert.equal(await second.ready(), '1');
    assert.equal(await second.exec('return document.querySelector("#gateway-chip").textContent'), 'gateway not running');
    const info = (await second.invoke('app_info')).value;
    assert.equal(info.gateway_running, false);
    assert.equal(info.gateway_other_instance, true);
    const refusal = await second.execAsync(`const done = arguments[arguments.length - 1];
      import('./core.js').then((core) => done(core.gatewayRefusal()));`);
    assert.equal(refusal, `Not sent: the gateway is not running (port ${port} is held by another instance of Kalvoren on this data folder). `
      + 'Close that instance and this one takes the port.');

    first.kill('SIGTERM');
    await firstEnded;
    const url = `http://127.0.0.1:${port}/v1`;
    assert.equal(await second.until(`return document.querySelector("#gateway-chip").textContent === ${js(url)} && 'bound'`,
      'the second instance to take the port', 30000), 'bound');
    assert.equal((await second.invoke('app_info')).value.gateway_other_instance, false);
  } finally {
    if (first.exitCode === null && first.signalCode === null) first.kill('SIGKILL');
    await second?.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
});
