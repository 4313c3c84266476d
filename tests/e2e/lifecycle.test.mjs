// End to end: how the app starts and ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, appBinary, descendants, processes, until, timeLimit, killHard } from './driver.mjs';

function listen(server) {
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server.address().port)));
}


// A hub whose file downloads send their head and a first piece, then a few
// bytes now and then, for as long as the client stays.
// A hub that lists one 1 GiB file and then sends it a few bytes at a time;
// `requests` counts the file's requests, not the listings before them.
async function slowHub() {
  const hub = { requests: 0 };
  hub.server = createHttpServer((req, res) => {
    if (req.url.startsWith('/api/models/')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify([{ type: 'file', path: 'big.gguf', size: 1 << 30 }]));
      return;
    }
    hub.requests++;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(1 << 30) });
    res.write(Buffer.alloc(65536));
    const drip = setInterval(() => res.write(Buffer.alloc(16)), 100);
    res.on('close', () => clearInterval(drip));
  });
  hub.port = await listen(hub.server);
  return hub;
}

test('closing the window ends the app with exit code 0', async () => {
  const app = await startApp();
  try {
    assert.equal(await app.ready(), '1');
    await app.closeWindow().catch(() => {});
    assert.equal(await app.exitStatus(), 0);
  } finally {
    await app.stop();
  }
});

test('without KVA_AUTOMATION the app refuses to be driven', async () => {
  await assert.rejects(startApp({ env: { KVA_AUTOMATION: '' }, sessionTimeoutMs: 6000 }));
});

test('a start-up failure writes its message and exits with 101', () => {
  const home = mkdtempSync(join(tmpdir(), 'kva-e2e-'));
  try {
    const env = { ...process.env, HOME: home, DISPLAY: '', WAYLAND_DISPLAY: '' };
    const run = spawnSync(appBinary, [], { env, encoding: 'utf8', timeout: timeLimit(20000) });
    assert.equal(run.status, 101);
    assert.match(run.stderr, /running the application failed/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('closing the window mid-work ends the app at once and leaves no process behind', async () => {
  const hub = await slowHub();
  let app;
  const groups = new Set();
  try {
    app = await startApp({
      env: { HF_ENDPOINT: `http://127.0.0.1:${hub.port}` },
      prepare(home) {
        // A model file, a llama-server that never answers and a git command that never ends.
        mkdirSync(join(home, '.kalvoren-agent/models/o/m'), { recursive: true });
        writeFileSync(join(home, '.kalvoren-agent/models/o/m/tiny.gguf'), 'GGUF');
        writeFileSync(join(home, 'never-healthy'), '#!/bin/sh\nexec sleep 103\n');
        chmodSync(join(home, 'never-healthy'), 0o755);
        writeFileSync(join(home, '.gitconfig'), '[alias]\n\thang = !sleep 102\n');
        mkdirSync(join(home, 'ws'));
      },
    });
    assert.equal(await app.ready(), '1');
    const settings = (await app.invoke('get_settings')).value;
    await app.invoke('set_settings', { s: { ...settings, llama_server: join(app.home, 'never-healthy') } });
    const project = (await app.invoke('add_project', { path: join(app.home, 'ws') })).value.id;

    // Calls left pending: two downloads of one file, a model start, a git task.
    await app.exec(`
      const invoke = window.__KVA__.core.invoke;
      const calls = [
        invoke('download_model', { repo: 'o/r', file: 'big.gguf' }),
        invoke('download_model', { repo: 'o/r', file: 'big.gguf' }),
        invoke('start_model', { id: 'o/m/tiny.gguf' }),
        invoke('git', { project: arguments[0], args: 'hang' }),
      ];
      calls.forEach((call) => call.catch(() => {}));
      return null;`, project);
    assert.deepEqual(await app.invoke('term_spawn', { id: 't', project, cwd: '', cmd: 'sleep 101' }), { ok: true, value: null });

    const pid = app.pid();
    const running = (argv1) => descendants(pid).some((p) => p.argv[0] === 'sleep' && p.argv[1] === argv1);
    for (const sleeper of ['101', '102', '103']) assert.ok(await until(() => running(sleeper)), `sleep ${sleeper} started`);
    assert.ok(await until(() => hub.requests >= 1), 'the first download reached the hub');
    const inHealthWait = async () => (await app.invoke('running')).value.some((m) => m.id === 'o/m/tiny.gguf');
    assert.ok(await until(inHealthWait), 'the model start is in its health wait');
    assert.equal(hub.requests, 1, 'the second download of the file waits for the first');

    const own = processes().find((p) => p.pid === pid);
    const left = descendants(pid);
    for (const p of left) if (p.pgid !== own.pgid) groups.add(p.pgid);
    assert.ok(groups.size >= 3, 'the terminal, the git task and the model server run in groups of their own');

    const closed = Date.now();
    await app.closeWindow().catch(() => {});
    assert.equal(await app.exitStatus(5000), 0);
    const took = Date.now() - closed;
    assert.ok(took < timeLimit(2000), `the app took ${took} ms to end`);

    // Killed children are gone at once; the web engine's own ones end as
    // their connection to the app closes.
    const pids = new Set(left.map((p) => p.pid));
    const stray = () => processes().filter((p) => pids.has(p.pid) || groups.has(p.pgid));
    const gone = await until(() => stray().length === 0, 10000);
    assert.ok(gone, `left running: ${JSON.stringify(stray().map((p) => p.argv.join(' ')))}`);
  } finally {
    for (const group of groups) killHard(-group);
    await app?.stop();
    hub.server.closeAllConnections();
    hub.server.close();
  }
});

test('a gateway port still held does not hold the window; the gateway binds once it is free', async () => {
  const holder = createNetServer((socket) => socket.destroy());
  const port = await listen(holder);
  let app;
  const launched = Date.now();
  try {
    app = await startApp({
      prepare(home) {
        mkdirSync(join(home, '.kalvoren-agent'), { recursive: true });
        writeFileSync(join(home, '.kalvoren-agent/settings.json'), JSON.stringify({ gateway_port: port }));
      },
    });
    // The page is ready while the port is still held, and the bind, retried
    // for 10 s from the start, then takes the freed port.
    assert.equal(await app.ready(), '1');
    await new Promise((ok) => holder.close(ok));
    const health = async () => {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) });
        return res.ok && (await res.json()).status === 'ok';
      } catch {
        return false;
      }
    };
    const readyAfter = Date.now() - launched;
    assert.ok(await until(health, 5000), `the gateway answers once the port is free (ready after ${readyAfter} ms)`);
  } finally {
    holder.close();
    await app?.stop();
  }
});
