// End to end: the update notice and a real restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { startApp, appBinary } from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    } catch {}
  }
  return found;
}

test('an update announced before the page listens still reaches it: the notice shows', async () => {
  const server = await manifestServer({ version: '9.9.9', url: 'http://127.0.0.1:9/new' });
  const manifest = `http://127.0.0.1:${server.address().port}/agent/manifest.json`;
  const app = await startApp({ env: { KVA_MANIFEST_URL: manifest } });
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
    for (let i = 0; i < 50 && others.length === 0; i++) {
      others = appProcessesWithHome(app.home).filter((pid) => pid !== first);
      if (others.length === 0) await sleep(100);
    }
    assert.equal(others.length, 1, 'one new instance runs');
  } finally {
    for (const pid of others) { try { process.kill(pid, 'SIGKILL'); } catch {} }
    await app.stop();
  }
});
