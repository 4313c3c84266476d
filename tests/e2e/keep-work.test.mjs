// End to end: what a user wrote survives the window's own menu, a question
// answered by a key pressed twice, a file's line ends, another program's
// change or delete, a workspace switch and a full disk, with real pointer
// and key input (WebDriver actions, xdotool for the engine's menu).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, mountSmallDisk } from './driver.mjs';
import { keys } from './actions.mjs';

const js = JSON.stringify;
const ENTER = '\uE007';
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const F5 = '\uE035';
const TAB = '\uE004';

const pointer = (actions) => [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }];

// Real pointer clicks on the X display (WebDriver's own right click does not
// open the engine's menu); the reason there are none here, or null.
const noXdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return null;
  } catch {
    return 'xdotool is not installed (scripts/setup installs it)';
  }
})();

describe('nothing the user wrote is lost in the real window', () => {
  let app;
  let root;
  let dir;
  let full;
  let noDisk;

  // Where on the page (or, with `screen`, on the display) a click on the element lands.
  const spot = (selector, screen) => app.exec(`const r = document.querySelector(${js(selector)}).getBoundingClientRect();
    const [dx, dy] = ${screen} ? [window.screenX, window.screenY] : [0, 0];
    return [Math.round(dx + r.left + Math.min(20, r.width / 2)), Math.round(dy + r.top + Math.min(10, r.height / 2))];`);
  const realRightClick = async (selector) => {
    const [x, y] = await spot(selector, true);
    execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '3']);
  };
  const rightClick = async (selector) => {
    const [x, y] = await spot(selector, false);
    await app.actions(pointer([
      { type: 'pointerMove', origin: 'viewport', x, y },
      { type: 'pointerDown', button: 2 },
      { type: 'pointerUp', button: 2 },
    ]));
  };
  const openFile = (path) => app.execAsync(`const done = arguments[arguments.length - 1];
    import('/editor.js').then((editor) => editor.open(${js(path)})).then(() => done(null), (e) => done(String(e)));`);
  const isDirty = () => app.exec(`return document.querySelector('#tabs .tab.on').classList.contains('dirty')`);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-keep-'));
    dir = join(root, 'demo');
    full = join(root, 'full');
    mkdirSync(join(dir, 'src'), { recursive: true });
    mkdirSync(full);
    writeFileSync(join(dir, 'src', 'doomed.txt'), 'still here\n');
    writeFileSync(join(dir, 'crlf.txt'), 'one\r\ntwo\r\nthree\r\n');
    writeFileSync(join(dir, 'shared.txt'), 'mine\n');
    writeFileSync(join(dir, 'undo.txt'), 'abc\n');
    noDisk = mountSmallDisk(full);
    if (!noDisk) writeFileSync(join(full, 'big.txt'), 'x'.repeat(600000));
    app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir, full] }) });
    assert.equal(await app.ready(), '1');
    await app.exec(`window.__menus = []; window.__kept = 'this page'; window.__keys = [];
      document.addEventListener('keyup', (e) => window.__keys.push(e.key));
      window.__KVA__.event.listen('shell://context-menu', (e) => window.__menus.push(e.payload)); return null;`);
  });
  after(async () => {
    await app?.stop();
    if (!noDisk) execFileSync('umount', ['-l', full]);
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('the engine\'s menu keeps only editing entries: no reload of the page', async (t) => {
    if (noXdotool) return t.skip(noXdotool);
    await realRightClick('#editor-host .welcome h2');
    const plain = await app.until('return window.__menus.shift()', 'the menu offered on the page');
    assert.ok(plain.offered.includes('reload'), `WebKit offers its navigation entries: ${js(plain.offered)}`);
    assert.deepEqual(plain.kept, [], 'nothing to edit there: no menu at all');

    await openFile('src/doomed.txt');
    await realRightClick('#editor-host textarea');
    const editing = await app.until('return window.__menus.shift()', 'the menu offered in the text area');
    assert.ok(editing.kept.includes('paste') && editing.kept.includes('select-all'), js(editing));
    assert.ok(editing.kept.every((name) => ['cut', 'copy', 'paste', 'select-all'].includes(name)), js(editing));
    execFileSync('xdotool', ['key', 'Escape']);  // the menu holds the keyboard
    // Nor do the keys a browser reloads with.
    await app.actions(keys(F5, [CONTROL, 'r'], [CONTROL, SHIFT, 'R']));
    await app.until(`return window.__keys?.filter((k) => k === 'F5' || k.toLowerCase() === 'r').length === 3`, 'the keys');
    assert.equal(await app.exec('return window.__kept'), 'this page', 'the page was not reloaded');
  });

  test('"delete" then Enter twice asks and does not delete: the question starts on Cancel', async () => {
    await app.exec(`document.querySelector('#tree .row').click(); return null;`);  // opens src
    await app.until(`return [...document.querySelectorAll('#tree .row .nm')].some((n) => n.textContent === 'doomed.txt')`, 'the file row');
    const row = `[...document.querySelectorAll('#tree .row')].find((r) => r.querySelector('.nm').textContent === 'doomed.txt')`;
    await app.exec(`${row}.id = 'doomed-row'; return null;`);
    await rightClick('#doomed-row');
    await app.until(`return document.activeElement?.classList.contains('dlg-input')`, 'the entry menu');
    await app.exec(`document.activeElement.select(); return null;`);
    await app.actions(keys(...'delete', ENTER));
    const asked = await app.until(`const t = document.querySelector('.scrim .dlg-title'); return t && t.textContent.startsWith('Delete') &&
      { title: t.textContent, focused: document.activeElement.textContent };`, 'the delete question');
    assert.deepEqual(asked, { title: 'Delete doomed.txt?', focused: 'Cancel' });
    await app.actions(keys(ENTER));
    await app.until(`return !document.querySelector('.scrim')`, 'the question to close');
    assert.equal(readFileSync(join(dir, 'src', 'doomed.txt'), 'utf8'), 'still here\n');
  });

  test('a CRLF file typed into and saved with Ctrl+S changes by the typed character only', async () => {
    await openFile('crlf.txt');
    await app.exec(`const ta = document.querySelector('#editor-host textarea'); ta.focus(); ta.setSelectionRange(3, 3); return null;`);
    await app.actions(keys('x', [CONTROL, 's']));
    await app.until(`return !document.querySelector('#tabs .tab.on').classList.contains('dirty')`, 'the save');
    assert.equal(readFileSync(join(dir, 'crlf.txt'), 'utf8'), 'onex\r\ntwo\r\nthree\r\n');
  });

  // The engine binds no key to its undo history; the window does, for the
  // keys the page leaves alone. Real key events, since those bindings live
  // in the window, where WebDriver's keys do not pass.
  test('Ctrl+Z undoes typing and the Tab key, Ctrl+Shift+Z or Ctrl+Y redoes; the tab and view follow', async (t) => {
    if (noXdotool) return t.skip(noXdotool);
    await openFile('undo.txt');
    await app.exec(`const ta = document.querySelector('#editor-host textarea'); ta.focus(); ta.setSelectionRange(3, 3); return null;`);
    const win = execFileSync('xdotool', ['search', '--name', '^Kalvoren Agent$'], { encoding: 'utf8' }).trim().split('\n')[0];
    const press = (...combos) => {
      execFileSync('xdotool', ['windowfocus', '--sync', win]);
      execFileSync('xdotool', ['key', '--clearmodifiers', ...combos]);
    };
    const reaches = (text, dirty, what) => app.until(`const ta = document.querySelector('#editor-host textarea');
      const dirty = document.querySelector('#tabs .tab.on').classList.contains('dirty');
      return ta.value === ${js(text)} && dirty === ${dirty};`, what);
    // keys, then the text and dirty mark they leave
    const steps = [
      [['x', 'y'], 'abcxy\n', true],
      [['ctrl+z'], 'abc\n', false],  // back to the saved text: clean again
      [['ctrl+shift+z'], 'abcxy\n', true],
      [['ctrl+z'], 'abc\n', false],
      [['ctrl+y'], 'abcxy\n', true],
      [['Tab'], 'abcxy  \n', true],
      [['ctrl+z'], 'abcxy\n', true],  // the Tab key is undone alone
    ];
    for (const [combos, text, dirty] of steps) {
      press(...combos);
      await reaches(text, dirty, `${combos.join(' ')} to leave ${js(text)}`);
    }
    const layer = await app.exec(`return document.querySelector('#editor-host .code-layer').shadowRoot.lastChild.textContent`);
    assert.ok(layer.startsWith('abcxy'), `the highlighted view shows the redone text: ${js(layer)}`);
  });

  test('a save over another program\'s change, or over a deleted file, asks first', async () => {
    const question = `const t = document.querySelector('.scrim .dlg-title');
      return t && { title: t.textContent, focused: document.activeElement.textContent };`;
    await openFile('shared.txt');
    await app.exec(`const ta = document.querySelector('#editor-host textarea'); ta.focus(); ta.setSelectionRange(4, 4); return null;`);
    await app.actions(keys('x'));
    await app.until(`return document.querySelector('#tabs .tab.on').classList.contains('dirty')`, 'the edit');
    writeFileSync(join(dir, 'shared.txt'), 'theirs\n');
    await app.actions(keys([CONTROL, 's']));
    assert.deepEqual(await app.until(question, 'the question'), { title: 'shared.txt changed on disk', focused: 'Cancel' });
    await app.actions(keys(ENTER));
    await app.until(`return !document.querySelector('.scrim')`, 'the question to close');
    assert.equal(readFileSync(join(dir, 'shared.txt'), 'utf8'), 'theirs\n');

    rmSync(join(dir, 'shared.txt'));
    await app.actions(keys([CONTROL, 's']));
    assert.deepEqual(await app.until(question, 'the question'), { title: 'shared.txt was deleted', focused: 'Cancel' });
    assert.equal(await app.exec(`return document.querySelector('#tabs .tab.on .gone-note')?.textContent`), 'deleted');
    await app.actions(keys(ENTER));
    await app.until(`return !document.querySelector('.scrim')`, 'the question to close');
    assert.equal(existsSync(join(dir, 'shared.txt')), false);
    assert.equal(await isDirty(), true);
  });

  test('a save on a full disk says why, keeps the tab dirty and the file whole', async (t) => {
    if (noDisk) return t.skip(noDisk);
    await app.exec(`document.querySelector('#project-chip').click(); return null;`);
    await app.until(`return document.activeElement?.closest('.palette')`, 'the workspace menu');
    await app.actions(keys(...'full', ENTER));
    // The earlier test left an edited tab: the switch asks first.
    const asked = await app.until(`return document.querySelector('.scrim .dlg-title')?.textContent`, 'the question');
    assert.equal(asked, 'Discard unsaved changes?');
    await app.actions(keys(TAB, ENTER));
    await app.until(`return document.querySelector('#project-chip .nm').textContent === 'full'`, 'the full workspace');
    await openFile('big.txt');
    await app.exec(`const ta = document.querySelector('#editor-host textarea'); ta.focus(); ta.setSelectionRange(0, 0); return null;`);
    await app.actions(keys('y', [CONTROL, 's']));
    const toast = await app.until(`return document.querySelector('#toasts .toast.err')?.textContent`, 'the error toast');
    assert.equal(toast, 'Saving big.txt failed: No space left on device (os error 28)');
    assert.equal(await isDirty(), true);
    assert.equal(readFileSync(join(full, 'big.txt'), 'utf8'), 'x'.repeat(600000));
  });
});
