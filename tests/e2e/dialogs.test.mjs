// End to end: a question holds the keys while it is up, with real key input
// (WebDriver actions); a real close request from the window manager asks
// before unsaved tabs are dropped; a settings save on a full disk says so.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, dataDir, mountSmallDisk, until, timeLimit } from './driver.mjs';
import { keys } from './actions.mjs';

const js = JSON.stringify;
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const CONTROL = '\uE009';
const TAB = '\uE004';

const FILES = ['notes.txt', 'a.txt', 'b.txt', 'c.txt'];

let root;
let dir;
before(() => {
  root = mkdtempSync(join(tmpdir(), 'kva-dialogs-'));
  dir = join(root, 'demo');
  mkdirSync(dir);
  for (const name of FILES) writeFileSync(join(dir, name), `${name}\n`);
});
after(() => rmSync(root, { recursive: true, force: true }));

async function started() {
  const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir] }) });
  assert.equal(await app.ready(), '1');
  return app;
}

// Opens the file and types into it, leaving its tab dirty.
async function edit(app, name) {
  await app.execAsync(`const done = arguments[arguments.length - 1];
    import('/editor.js').then((editor) => editor.open(${js(name)})).then(() => {
      const ta = document.querySelector('#editor-host textarea'); ta.focus(); ta.setSelectionRange(0, 0); done(null);
    }, (e) => done(String(e)));`);
  await app.actions(keys('x'));
  await app.until(`return document.querySelector('#tabs .tab.on')?.classList.contains('dirty')`, `${name} to be dirty`);
}

const question = `const t = document.querySelector('.scrim .dlg-title');
  return t && { title: t.textContent, detail: document.querySelector('.scrim .dlg-detail')?.textContent ?? '',
    focused: document.activeElement.textContent, dialogs: document.querySelectorAll('.scrim .dialog').length };`;

describe('a question holds the keys', () => {
  let app;
  before(async () => { app = await started(); });
  after(async () => app?.stop());

  test('Tab goes round the question, typing and shortcuts reach nothing behind it', async () => {
    await edit(app, 'notes.txt');
    const editor = 'document.querySelector(\'#editor-host textarea\').value';
    const before = await app.exec(`return ${editor}`);
    const ask = () => app.actions(keys([CONTROL, 'w']));
    await ask();
    assert.deepEqual(await app.until(question, 'the question'),
      { title: 'Discard unsaved changes to notes.txt?', detail: 'notes.txt', focused: 'Cancel', dialogs: 1 });

    // Tab Tab Enter: round the two buttons and back to Cancel.
    await app.actions(keys(TAB, TAB, ENTER));
    await app.until(`return !document.querySelector('.scrim')`, 'the question to close');
    assert.equal(await app.exec(`return document.querySelector('.palette') === null && document.querySelector('#tabs .tab.on .nm')?.textContent`),
      'notes.txt', 'Cancel kept the tab and nothing else opened');

    await ask();
    await app.until(question, 'the question again');
    await app.actions(keys(...Array(15).fill(TAB), ...'TYPEDBEHIND', [CONTROL, 'p'], [CONTROL, 'k'], [CONTROL, 's']));
    const held = await app.exec(`return { inside: document.querySelector('.scrim').contains(document.activeElement),
      text: ${editor}, overlays: document.querySelectorAll('.scrim').length, dirty: document.querySelector('#tabs .tab.on').classList.contains('dirty') }`);
    assert.deepEqual(held, { inside: true, text: before, overlays: 1, dirty: true });
    await app.actions(keys(ESCAPE));
    await app.until(`return !document.querySelector('.scrim')`, 'Escape to answer');
    assert.equal(await app.exec(`return document.activeElement === document.querySelector('#editor-host textarea')`), true,
      'the focus is back in the editor');
  });

  test('the settings sheet holds the focus too and closes on Escape', async () => {
    await app.click('#rail button[title="Settings"]');
    await app.until(`return document.querySelector('.sheet')`, 'the sheet');
    await app.actions(keys(...Array(9).fill(TAB), ...'zz', [CONTROL, 'k']));
    assert.equal(await app.exec(`return document.querySelector('.sheet').contains(document.activeElement) && !document.querySelector('.palette')`), true);
    await app.actions(keys(ESCAPE));
    await app.until(`return !document.querySelector('.scrim')`, 'Escape to close the sheet');
  });
});

// A window manager on the test's display, which turns `wmctrl -c` into the
// close request a title bar's close button sends; or why there is none.
async function windowManager() {
  try {
    execFileSync('wmctrl', ['--help'], { stdio: 'ignore' });
    execFileSync('openbox', ['--version'], { stdio: 'ignore' });
  } catch {
    return { why: 'openbox and wmctrl are not installed (scripts/setup installs them)' };
  }
  if (!process.env.DISPLAY) return { why: 'no display' };
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  const up = await until(() => {
    try {
      execFileSync('wmctrl', ['-m'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }, timeLimit(10000));
  if (!up) {
    wm.kill();
    return { why: 'the window manager did not start' };
  }
  return { wm };
}

describe('a close request from the window manager', () => {
  let manager;
  before(async () => { manager = await windowManager(); });
  after(() => manager?.wm?.kill());

  const requestClose = () => execFileSync('wmctrl', ['-c', 'Kalvoren Agent']);
  // Runs `body` with an app of its own, which it may end.
  const withApp = async (t, body) => {
    if (manager.why) return t.skip(manager.why);
    const app = await started();
    try {
      await body(app);
    } finally {
      await app.stop();
    }
  };

  test('with unsaved tabs it asks: Cancel keeps the app and the edits, Discard ends it with 0', (t) => withApp(t, async (app) => {
    for (const name of FILES) await edit(app, name);
    requestClose();
    const asked = await app.until(question, 'the question');
    assert.deepEqual(asked, { title: 'Discard unsaved changes?', detail: FILES.join(', '), focused: 'Cancel', dialogs: 1 });
    // A second request while it is up asks nothing more; and once the page
    // has taken the request, the limit on a page that never answers (5 s)
    // does not close the window behind the user's back. A non-event, so
    // this waits past that limit.
    requestClose();
    await new Promise((ok) => setTimeout(ok, 6000));
    assert.deepEqual(await app.exec(question), asked);
    await app.actions(keys(ENTER));
    await app.until(`return !document.querySelector('.scrim')`, 'Cancel to answer');
    assert.equal(await app.exec(`return document.querySelectorAll('#tabs .tab.dirty').length`), FILES.length);

    requestClose();
    await app.until(question, 'the question again');
    // Discard: the window goes while the driver still answers the keys.
    await app.actions(keys(TAB, ENTER)).catch(() => {});
    assert.equal(await app.exitStatus(timeLimit(10000)), 0);
  }));

  test('a page that does not answer cannot keep the window open', (t) => withApp(t, async (app) => {
    await edit(app, 'notes.txt');
    // The page stops answering a moment after the driver has had its answer.
    await app.exec(`setTimeout(() => { for (;;); }, 200); return null;`);
    await new Promise((ok) => setTimeout(ok, 1000));
    requestClose();
    assert.equal(await app.exitStatus(timeLimit(30000)), 0);
  }));

  test('with nothing unsaved it closes at once', (t) => withApp(t, async (app) => {
    requestClose();
    assert.equal(await app.exitStatus(timeLimit(10000)), 0);
  }));
});

test('a signal ends the app without asking, unsaved tabs or not', async () => {
  const app = await started();
  try {
    await edit(app, 'notes.txt');
    process.kill(app.pid(), 'SIGTERM');
    assert.equal(await app.exitStatus(timeLimit(20000)), 143);
  } finally {
    await app.stop();
  }
});

// Writes to `path` until the disk is full.
function fill(path) {
  const fd = openSync(path, 'w');
  try {
    for (const block = Buffer.alloc(64 << 10, 120); ;) writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
}

test('a settings save on a full data disk says why and keeps what was typed', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'kva-full-'));
  const data = dataDir(home);
  mkdirSync(data);
  const noDisk = mountSmallDisk(data);
  if (noDisk) {
    rmSync(home, { recursive: true, force: true });
    return t.skip(noDisk);
  }
  let app;
  try {
    app = await startApp({ home, prepare: (h) => seedHome(h, { workspaces: [dir] }) });
    assert.equal(await app.ready(), '1');
    const stored = readFileSync(join(data, 'settings.json'), 'utf8');
    await app.click('#rail button[title="Settings"]');
    const prompt = `[...document.querySelectorAll('.sheet-body label.field')]
      .find((f) => f.firstChild.textContent === 'System prompt')?.querySelector('textarea')`;
    await app.until(`return Boolean(${prompt})`, 'the Runtime tab');
    await app.exec(`${prompt}.focus(); return null;`);
    await app.actions(keys(...'typed by hand'));
    fill(join(data, 'filler'));
    await app.click('.save-row .btn');
    const failed = await app.until(`return document.querySelector('#toasts .toast.err')?.textContent`, 'the error toast');
    assert.match(failed, /^Saving the settings failed: .*No space left on device \(os error 28\)/);
    const kept = await app.exec(`return { open: Boolean(document.querySelector('.sheet')), saved: document.querySelector('.save-row .dim').textContent,
      prompt: ${prompt}.value }`);
    assert.deepEqual(kept, { open: true, saved: '', prompt: 'typed by hand' });
    assert.equal(readFileSync(join(data, 'settings.json'), 'utf8'), stored, 'the stored file is whole');

    rmSync(join(data, 'filler'));
    await app.click('.save-row .btn');
    await app.until(`return document.querySelector('.save-row .dim').textContent.startsWith('Saved.')`, 'the save');
    assert.equal(JSON.parse(readFileSync(join(data, 'settings.json'), 'utf8')).system_prompt, 'typed by hand');
  } finally {
    await app?.stop();
    execFileSync('umount', ['-l', data]);
    rmSync(home, { recursive: true, force: true });
  }
});
