// End to end: a command that detaches a process from its own group and
// session (`setsid … &`) and ends. The app is the subreaper of what it
// starts, so the detached process comes back to it and ends with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, descendants, processes, until } from './driver.mjs';

// processes() leaves zombies out: an ended process is gone from it.
const alive = (pid) => processes().some((p) => p.pid === pid);

test('a process an agent command detached with setsid ends when the window closes', { timeout: 90000 }, async () => {
  const app = await startApp();
  let detached = 0;
  try {
    assert.equal(await app.ready(), '1');
    const project = (await app.invoke('add_project', { path: app.home })).value.id;
    const ran = await app.invoke('tool',
      { project, name: 'run_command', args: { cwd: '', command: 'setsid sleep 1000 >/dev/null 2>&1 & echo $!' } });
    assert.equal(ran.ok, true, ran.error);
    detached = Number(ran.value.split('\n')[1]);
    assert.ok(detached > 0, ran.value);
    // The shell has ended; the sleep runs on in a session of its own, a child of the app now.
    assert.ok(await until(() => descendants(app.pid()).some((p) => p.pid === detached)), 'the sleep came back to the app');

    await app.closeWindow().catch(() => {});
    assert.equal(await app.exitStatus(), 0);
    assert.ok(await until(() => !alive(detached)), 'the detached sleep ended with the app');
  } finally {
    if (detached && alive(detached)) process.kill(detached, 'SIGKILL');
    await app.stop();
  }
});
