// End to end: the ordinary ways of ending the app from outside. SIGINT,
// SIGTERM and SIGHUP take the path that closing the window takes (its model
// servers stopped, exit code 128 + the signal's number); a run killed outright
// leaves its server, which the next start on the same data folder ends.
//
//   eval "$(tests/tools/prepare_model_tools.sh)"    # the real llama-server; skipped without it
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir, constants } from 'node:os';
import { join } from 'node:path';
import { appBinary, seedHome, dataDir, descendants, processes, until, llamaServer, tinyModel, noLlama, killHard } from './driver.mjs';

const MODEL = 'org/tiny-repo/tiny.gguf';

async function prepareHome() {
  const home = mkdtempSync(join(tmpdir(), 'kva-e2e-signals-'));
  await seedHome(home, { settings: { llama_server: llamaServer, gpu: false, ctx_size: 512 } });
  mkdirSync(join(dataDir(home), 'models/org/tiny-repo'), { recursive: true });
  symlinkSync(tinyModel, join(dataDir(home), 'models', MODEL));
  return home;
}

const gatewayPort = (home) => JSON.parse(readFileSync(join(dataDir(home), 'settings.json'), 'utf8')).gateway_port;

// The app run as a user runs it (no automation), with its exit reported.
function launch(home) {
  const child = spawn(appBinary, [], {
    env: {
      ...process.env, HOME: home, USERPROFILE: undefined, KVA_AUTOMATION: undefined,
      KVA_MANIFEST_URL: '', HF_ENDPOINT: 'http://127.0.0.1:9', KVA_RELEASES_URL: 'http://127.0.0.1:9/releases',
      LLAMA_ARG_THREADS: '2', LLAMA_ARG_N_PREDICT: '1',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  child.ended = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  return child;
}

// Asks the app's gateway for a one-token answer, which starts the model's
// server; answers the llama-server processes the app runs then.
async function startServer(app, home) {
  const base = `http://127.0.0.1:${gatewayPort(home)}`;
  const healthy = async () => {
    try {
      return (await fetch(`${base}/health`, { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;
    }
  };
  assert.ok(await until(healthy, 30000), 'the gateway answers');
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, max_tokens: 1, messages: [{ role: 'user', content: 'hi' }] }),
    signal: AbortSignal.timeout(120000),
  });
  assert.equal(res.status, 200, await res.text());
  const servers = descendants(app.pid).filter((p) => p.argv[0] === llamaServer);
  assert.equal(servers.length, 1, 'one llama-server runs');
  return servers[0];
}

const runs = (pid) => processes().some((p) => p.pid === pid);

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  test(`${signal} ends the app as closing the window does: exit code 128 + ${constants.signals[signal]}, no model server left`, { skip: noLlama, timeout: 180000 }, async () => {
    const home = await prepareHome();
    const app = launch(home);
    let server;
    try {
      server = await startServer(app, home);
      app.kill(signal);
      const ended = await Promise.race([app.ended, new Promise((ok) => setTimeout(() => ok(null), 20000))]);
      assert.deepEqual(ended, { code: 128 + constants.signals[signal], signal: null });
      assert.ok(await until(() => !runs(server.pid), 5000), `llama-server ${server.pid} still runs`);
      assert.deepEqual(readdirSync(join(dataDir(home), 'servers')), [], 'its note went with it');
    } finally {
      app.kill('SIGKILL');
      if (server) killHard(-server.pid);
      rmSync(home, { recursive: true, force: true });
    }
  });
}

test('a run killed outright leaves its model server, and the next start on the same data folder ends it', { skip: noLlama, timeout: 240000 }, async () => {
  const home = await prepareHome();
  let first = launch(home);
  let second;
  let server;
  try {
    server = await startServer(first, home);
    first.kill('SIGKILL');
    await first.ended;
    // Nothing could clean up: the server runs on, noted in the data folder.
    assert.ok(runs(server.pid), 'the server outlives a killed run');
    assert.deepEqual(readdirSync(join(dataDir(home), 'servers')), [`${server.pid}.json`]);

    second = launch(home);
    assert.ok(await until(() => !runs(server.pid), 30000), `llama-server ${server.pid} still runs after the next start`);
    assert.ok(await until(() => readdirSync(join(dataDir(home), 'servers')).length === 0, 5000), 'the note is gone');
    assert.equal(second.exitCode, null, 'the new run goes on');
    second.kill('SIGTERM');
    assert.deepEqual(await second.ended, { code: 128 + constants.signals.SIGTERM, signal: null });
  } finally {
    first.kill('SIGKILL');
    second?.kill('SIGKILL');
    if (server) killHard(-server.pid);
    rmSync(home, { recursive: true, force: true });
  }
});
