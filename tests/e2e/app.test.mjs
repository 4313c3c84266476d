// End to end: the real app window, driven through WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, descendants, until, timeLimit } from './driver.mjs';


let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test('the page loads from the embedded files and reaches the bridge', async () => {
  assert.equal(await app.ready(), '1');
  assert.equal(await app.url(), 'kva://app/index.html');
  assert.equal(await app.exec('return document.title'), 'Kalvoren Agent');
});

test('settings: defaults, then a save round-trips', async () => {
  const defaults = await app.invoke('get_settings');
  assert.deepEqual(defaults, {
    ok: true,
    value: {
      backend: 'native', gpu: true, gpu_layers: 999, ctx_size: 8192, gateway_port: 8383,
      hf_token: '', image: 'ghcr.io/ggml-org/llama.cpp:server', llama_server: '', system_prompt: '',
    },
  });
  const changed = { ...defaults.value, backend: 'podman', gpu: false, system_prompt: 'be brief \u2028 </script>' };
  assert.deepEqual(await app.invoke('set_settings', { s: changed }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('get_settings'), { ok: true, value: changed });
});

test('command errors reach the page as their texts', async () => {
  assert.deepEqual(await app.invoke('Get_Settings'), { ok: false, error: 'Command Get_Settings not found' });
  assert.deepEqual(await app.invoke('set_settings', {}), {
    ok: false,
    error: 'invalid args `s` for command `set_settings`: command set_settings missing required key s',
  });
});

test('the shell grants only its listed built-in commands', async () => {
  const refused = await app.invoke('plugin:window|set_title', { title: 'x' });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /plugin:window\|set_title not allowed/);
});

test('events reach every listener with their payload intact', async () => {
  const got = await app.execAsync(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    const payload = { text: 'a\\u2028b </script> "q" \\\\ é', n: 3 };
    // Events arrive in the order they were sent: once the closing one is
    // here, every delivery of the first has been made.
    Promise.all([
      window.__KVA__.event.listen('test://ping', (e) => seen.push(['a', e.payload])),
      window.__KVA__.event.listen('test://ping', (e) => seen.push(['b', e.payload])),
      window.__KVA__.event.listen('test://end', () => done({ seen, payload })),
    ]).then(() => window.__KVA__.event.emit('test://ping', payload))
      .then(() => window.__KVA__.event.emit('test://end', null));`);
  assert.deepEqual(got.seen, [['a', got.payload], ['b', got.payload]]);
});

test('navigation away from the app is refused', async () => {
  await app.exec("window.location.href = 'about:blank'; return null;");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await app.url(), 'kva://app/index.html');
});

test('an agent command that runs on holds neither the window nor other commands', async () => {
  const project = (await app.invoke('add_project', { path: app.home })).value.id;
  await app.exec(`
    window.__slowTool = window.__KVA__.core.invoke('tool',
      { project: arguments[0], name: 'run_command', args: { cwd: '', command: 'sleep 30' } })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    return null;`, project);
  const sleeper = await until(() => descendants(app.pid()).find((p) => p.argv[0] === 'sleep' && p.argv[1] === '30'));
  assert.ok(sleeper, 'the command runs');
  try {
    const asked = Date.now();
    assert.equal((await app.invoke('get_settings')).ok, true);
    assert.equal(await app.exec('return document.title'), 'Kalvoren Agent');
    assert.deepEqual(await app.invoke('tool', { project, name: 'run_command', args: { cwd: '', command: 'printf hi' } }),
      { ok: true, value: 'exit 0\nhi' });
    const took = Date.now() - asked;
    assert.ok(took < timeLimit(5000), `the other calls took ${took} ms`);
  } finally {
    process.kill(-sleeper.pgid, 'SIGKILL');
  }
  // The running call answers when its command ends, as it would have on its own.
  assert.deepEqual(await app.execAsync('arguments[arguments.length - 1](window.__slowTool)'),
    { ok: true, value: 'exit 137\n' });
});
