// End to end: long native jobs that fail end clearly in the real window.
// A runtime install whose release listing refuses ends its progress toast
// with the reason; a hub download that stops sending fails with the stall
// text and keeps its partial file. Every host is a stand-in on 127.0.0.1.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, dataDir } from './driver.mjs';
import { showPane } from './actions.mjs';
import { startHub } from '../support/stand-in-hub.mjs';

const js = JSON.stringify;

// The toasts as [class, text], newest last.
const toasts = (app) => app.exec('return [...document.querySelectorAll("#toasts .toast")].map((t) => [t.className, t.textContent]);');

// A release listing that holds its answer until release(), then refuses as a
// rate-limited code host does.
function startRefusingListing() {
  let release;
  const released = new Promise((r) => { release = r; });
  const server = createServer(async (req, res) => {
    await released;
    res.writeHead(403, { 'content-type': 'application/json' });
    res.end(js({ message: 'API rate limit exceeded' }));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${server.address().port}/releases`,
    release,
    close: () => { release(); server.closeAllConnections(); server.close(); },
  })));
}

describe('long jobs that fail end clearly', () => {
  let root;
  before(() => { root = mkdtempSync(join(tmpdir(), 'kva-long-jobs-')); });
  after(() => rmSync(root, { recursive: true, force: true }));

  test('a runtime install refused by the listing host ends its toast with the reason', { timeout: 60000 }, async () => {
    const listing = await startRefusingListing();
    const app = await startApp({
      env: { KVA_RELEASES_URL: listing.url },
      prepare: (home) => seedHome(home, { models: { 'm.gguf': 'GGUF' }, settings: { llama_server: '', gpu: false } }),
    });
    try {
      assert.equal(await app.ready(), '1');
      await showPane(app, 'Models');
      await app.until('return document.querySelector("#model-side .row .tag")', 'the model in the Models pane');
      await app.exec('document.querySelector("#model-side .row .tag").click(); return null;');
      // The install's toast shows its moving bar while the listing is awaited.
      await app.until(`return [...document.querySelectorAll("#toasts .toast:not(.done)")]
        .some((t) => t.textContent === "Fetching the latest llama.cpp release" && t.querySelector(".bar.indet"));`, 'the install toast');
      listing.release();
      const expected = 'llama.cpp runtime install failed: the llama.cpp release listing host refused (rate limit: try later): '
        + `${listing.url}: status code 403`;
      const shown = await app.until(`
        const all = [...document.querySelectorAll("#toasts .toast")];
        const ended = all.find((t) => t.textContent === ${js(expected)});
        return ended && !all.some((t) => !t.classList.contains("done")) && all.map((t) => [t.className, t.textContent]);`,
      'the install toast to end with its reason');
      assert.deepEqual(shown.find(([, text]) => text === expected), ['toast done err', expected]);
      // The start's own toast ends with the same reason.
      assert.ok(shown.some(([cls, text]) => cls === 'toast done err' && text.startsWith('Loading m') && text.endsWith(`failed: ${expected.slice('llama.cpp runtime install failed: '.length)}`)), js(shown));
      const dir = process.env.KVA_E2E_SHOTS;
      if (dir) writeFileSync(join(dir, 'long-jobs-install-failed.png'), await app.screenshot());
    } finally {
      await app.stop();
      listing.close();
    }
  });

  test('a hub download that stops sending fails with the stall text and keeps its partial file', { timeout: 60000 }, async () => {
    const body = join(root, 'model.gguf');
    writeFileSync(body, randomBytes(300 * 1024));
    const repo = 'kva-test/stalling';
    const file = 'half.gguf';
    // The stand-in sends half the file and then nothing, never releasing.
    const hub = await startHub(body, { repo, file });
    const app = await startApp({
      env: { HF_ENDPOINT: hub.url, KVA_AUTOMATION_STALL_SECONDS: '2' },
      prepare: (home) => seedHome(home),
    });
    try {
      assert.equal(await app.ready(), '1');
      await app.exec('document.querySelector("#model-chip").click(); return null;');
      await app.until('return document.querySelector(".sheet-head .t.on")?.textContent === "Discover"', 'the Discover tab');
      await app.exec(`
        const q = document.querySelector('.search-row input');
        q.value = 'half';
        q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        return null;`);
      await app.until('return document.querySelector(".sheet-body .item button")', 'the search results');
      await app.exec('document.querySelector(".sheet-body .item button").click(); return null;');
      const id = `${repo}/${file}`;
      const button = `[...document.querySelectorAll('button[data-id]')].find((b) => b.dataset.id === ${js(id)})`;
      await app.until(`return ${button}`, 'the file list');
      // The half that arrives may show as a percentage only briefly before
      // the stall ends it, so the kept partial file is what proves it came.
      await app.exec(`${button}.click(); return null;`);

      const expected = `Download failed: the download stalled: no data for 2 s (${hub.url}/${repo}/resolve/main/${file})`;
      const ended = await app.until(`
        const t = [...document.querySelectorAll("#toasts .toast")].find((x) => x.textContent === ${js(expected)});
        return t && t.className;`, 'the stalled download to fail', 30000);
      assert.equal(ended, 'toast done err');
      assert.deepEqual(await app.until(`const b = ${button}; return b.textContent === 'Download' && [b.textContent, b.disabled];`,
        'the button offered again'), ['Download', false]);
      assert.equal((await toasts(app)).filter(([cls]) => !cls.includes('done')).length, 0, 'no toast left moving');
      const part = join(dataDir(app.home), 'models', repo, 'half.part');
      assert.ok(existsSync(part), 'the partial file is kept');
      assert.equal(statSync(part).size, Math.floor(statSync(body).size / 2));
      assert.ok(!existsSync(join(dataDir(app.home), 'models', repo, file)));
      const dir = process.env.KVA_E2E_SHOTS;
      if (dir) writeFileSync(join(dir, 'long-jobs-stalled.png'), await app.screenshot());
    } finally {
      await app.stop();
      hub.close();
    }
  });
});
