// End to end: the palette's cursor row, moved with the keys past the list's
// end, stops exactly at the list's edge (its padding counted), in the real
// window where rows have their laid-out height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome } from './driver.mjs';

test('the cursor row moved with the keys stays within the list\'s edges', { timeout: 90000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'kva-palette-'));
  const ws = join(root, 'demo');
  mkdirSync(ws);
  for (let i = 0; i < 80; i++) writeFileSync(join(ws, `file${String(i).padStart(2, '0')}.txt`), 'x');
  const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [ws] }) });
  try {
    assert.equal(await app.ready(), '1');
    await app.exec('document.querySelector("#omni").click(); return null;');
    await app.exec('const i = document.querySelector(".palette input"); i.value = "/file"; i.dispatchEvent(new InputEvent("input", { bubbles: true })); return null;');
    await app.until('return document.querySelectorAll(".palette .it").length > 5', 'the listed files');
    // How far the cursor row's edges lie outside the list's box, after a key.
    const press = (key) => app.exec(`
      document.querySelector('.palette input').dispatchEvent(new KeyboardEvent('keydown', { key: ${JSON.stringify(key)}, bubbles: true, cancelable: true }));
      const list = document.querySelector('.palette .list').getBoundingClientRect();
      const row = document.querySelector('.palette .it.on').getBoundingClientRect();
      return { below: Math.round(row.bottom - list.bottom), above: Math.round(list.top - row.top) };`);
    for (let i = 0; i < 40; i++) {
      const out = await press('ArrowDown');
      assert.ok(out.below <= 0 && out.above <= 0, `down ${i + 1}: ${JSON.stringify(out)}`);
    }
    for (let i = 0; i < 40; i++) {
      const out = await press('ArrowUp');
      assert.ok(out.below <= 0 && out.above <= 0, `up ${i + 1}: ${JSON.stringify(out)}`);
    }
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
