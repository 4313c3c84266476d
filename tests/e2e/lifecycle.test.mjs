// End to end: how the app starts and ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, appBinary } from './driver.mjs';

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
    const run = spawnSync(appBinary, [], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 101);
    assert.match(run.stderr, /running the application failed/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
