// End to end: the update notice and a real restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { startApp, appBinary, until, killHard } from './driver.mjs';

// Only a build with an update key offers updates: the notice is shown by the
// test build of the program, which trusts the test key.
const testKeyApp = resolve(process.env.KVA_TEST_KEY_APP ?? join(dirname(appBinary), 'kalvoren-agent-test-key'));

// Serves `body` as the manifest; `server.served` settles once an answer
// has been sent whole.
function manifestServer(body) {
  return new Promise((ok) => {
    let served;
    const server = createServer((req, res) => {
      res.on('finish', served);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    });
    server.served = new Promise((r) => { served = r; });
    server.listen(0, '127.0.0.1', () => ok(server));
  });
}

// Processes running the app binary with this HOME (a restarted instance is
// nobody's child we know of).
function appProcessesWithHome(home) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== appBinary) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${home}`)) found.push(Number(entry));
    } catch {
      // ended while being read
    }
  }
  return found;
}

test('an update announced before the page listens still reaches it: the notice shows', {
  skip: !existsSync(testKeyApp) && `the test build of the program is missing: ${testKeyApp}`,
}, async () => {
  const server = await manifestServer({ version: '9.9.9', url: 'http://127.0.0.1:9/new' });
  const manifest = `http://127.0.0.1:${server.address().port}/agent/manifest.json`;
  const app = await startApp({ env: { KVA_MANIFEST_URL: manifest, KVA_E2E_APP: testKeyApp } });
  try {
    await app.ready();
    await server.served;  // the start-up check has its answer before the page listens
    // The page subscribes at load; the shell keeps the start-up check's answer
    // until then, so the notice shows however the two raced.
    await app.until('return !document.querySelector("#update").classList.contains("hidden")', 'the update notice');
    assert.equal(await app.exec('return document.querySelector("#update-text").textContent'), 'Kalvoren Agent 9.9.9 is available.');
    assert.equal(await app.exec('return document.querySelector("#update-go").textContent'), 'Install & restart');
    await app.exec('document.querySelector("#update-skip").click(); return null');
    assert.equal(await app.exec('return document.querySelector("#update").classList.contains("hidden")'), true);
  } finally {
    await app.stop();
    server.close();
  }
});

test('restart starts a new instance and ends this one with 0', async () => {
  const app = await startApp();
  let others = [];
  try {
    await app.ready();
    const first = app.pid();
    const answer = await app.invoke('restart').catch(() => ({ ok: true, value: null }));
    assert.equal(answer.ok, true);
    assert.equal(await app.exitStatus(), 0);
    others = (await until(() => {
      const found = appProcessesWithHome(app.home).filter((pid) => pid !== first);
      return found.length && found;
    }, 5000)) ?? [];
    assert.equal(others.length, 1, 'one new instance runs');
  } finally {
    for (const pid of others) killHard(pid);
    await app.stop();
  }
});
