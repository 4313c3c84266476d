// End to end: the editor and the terminal dock in the real window, against
// the real file and terminal commands of the native side.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome, timeLimit, killHard } from './driver.mjs';

// Screenshots of the window, to look at after a run.
const shots = process.env.KVA_SHOTS ?? tmpdir();

// Resident memory of a process and its children (the web process), in bytes.
function memoryOf(pid) {
  let total = 0;
  const visit = (p) => {
    try {
      total += Number(readFileSync(`/proc/${p}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) * 1024;
      for (const child of readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) visit(child);
    } catch { /* gone */ }
  };
  visit(pid);
  return total;
}

// Kills the app when its memory passes the limit; race() waits for a promise
// while watching.
function memoryWatch(pid, limit = 1536 * 2 ** 20) {
  const watch = {
    limit,
    over: false,
    timer: setInterval(() => {
      if (memoryOf(pid) <= limit) return;
      watch.over = true;
      killHard(pid);
    }, 50),
    stop() { clearInterval(watch.timer); },
    async race(promise, ms) {
      let timer;
      const gaveUp = new Promise((r) => { timer = setTimeout(() => r('no answer'), ms); });
      const overrun = new Promise((r) => { const t = setInterval(() => { if (watch.over) { clearInterval(t); r('memory'); } }, 50); promise.finally(() => clearInterval(t)).catch(() => {}); });
      try { return await Promise.race([promise.catch((e) => String(e)), gaveUp, overrun]); } finally { clearTimeout(timer); }
    },
  };
  return watch;
}

// The page's own module instances, reached from a WebDriver script.
const MODULES = `const editor = await import('/editor.js'); const term = await import('/term.js');`;

describe('the editor and the dock in the real window', () => {
  let app;
  let root;
  let dir;
  // Runs an async body in the page with `editor` and `term` in scope; its value is the answer.
  const inPage = (body, ...args) => app.execAsync(`
    const done = arguments[arguments.length - 1];
    (async () => { ${MODULES} ${body} })().then(done, (e) => done({ failed: String(e && e.stack || e) }));`, ...args);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'kva-ws-'));
    dir = join(root, 'demo');
    mkdirSync(join(dir, 'src'), { recursive: true });
    writeFileSync(join(dir, 'src', 'app.js'), 'export function greet(name) {\n  return `hi ${name}`;\n}\n');
    app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [dir] }) });
    assert.equal(await app.ready(), '1');
  });
  after(async () => {
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('a file opened from the workspace, typed into and saved with Ctrl+S changes on disk', async () => {
    const opened = await inPage(`
      await editor.open('src/app.js');
      const ta = document.querySelector('#editor-host textarea');
      return { value: ta.value, focused: document.activeElement === ta, lang: document.querySelector('#st-lang').textContent };`);
    assert.deepEqual(opened, { value: readFileSync(join(dir, 'src', 'app.js'), 'utf8'), focused: true, lang: 'js' });

    // Typing goes through the text area's own editing, as a key press does.
    const typed = await inPage(`
      const ta = document.querySelector('#editor-host textarea');
      ta.setSelectionRange(0, 0);
      document.execCommand('insertText', false, '// edited\\n');
      return { dirty: document.querySelector('#tabs .tab.on').classList.contains('dirty'),
               line: document.querySelector('#editor-host .code-layer').shadowRoot.lastChild.firstChild.firstChild.innerHTML };`);
    assert.deepEqual(typed, { dirty: true, line: '<span class="t-com">// edited</span>\n' });
    // The caret field follows once the next frame is drawn.
    await app.until(`return document.querySelector('#st-pos').textContent === 'Ln 2, Col 1'`, 'the caret field to read "Ln 2, Col 1"');

    await app.exec(`document.querySelector('#editor-host textarea').dispatchEvent(
      new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));`);
    await app.until(`return !document.querySelector('#tabs .tab.on').classList.contains('dirty')`, 'the save');
    assert.equal(readFileSync(join(dir, 'src', 'app.js'), 'utf8').split('\n')[0], '// edited');
    writeFileSync(join(shots, 'editor.png'), await app.screenshot());
  });

  test('echo hi in the dock shows its output and exit 0', async () => {
    await inPage(`term.toggle(true); await term.run('echo hi');`);
    await app.until(`return document.querySelector('#term-out .exit')`, 'the exit line');
    const shown = await app.exec(`return [...document.querySelectorAll('#term-out > div')].map((d) => [d.className, d.textContent]).slice(-3)`);
    assert.deepEqual(shown, [['cmd', 'echo hi\n'], ['', 'hi\n'], ['exit', 'exit 0\n']]);
    writeFileSync(join(shots, 'dock.png'), await app.screenshot());
  });

  // The native side hands events over as a JSON text per batch; many lines
  // (several batches) of text that is special to a script or to JSON show
  // exactly as printed.
  test('output full of quotes, escapes and line separators shows exactly as printed', async () => {
    const lines = [];
    for (let i = 0; i < 4000; i++) lines.push(`${i} "q" 'a' \\n \\u0041 </script> \u2028 \u2029 \u00e9 \u{1F642} \${x} \``);
    const printed = `${lines.join('\n')}\n`;
    writeFileSync(join(dir, 'special.txt'), printed);
    await inPage(`await term.run('cat special.txt');`);
    await app.until(`return document.querySelector('#term-out > .exit:last-child')`, 'the exit line', 20000);
    const shown = await app.exec(`const out = [...document.querySelectorAll('#term-out > div')].slice(-3);
      return out.map((d) => [d.className, d.textContent]);`);
    assert.deepEqual(shown.map(([cls]) => cls), ['cmd', '', 'exit']);
    assert.equal(shown[1][1].length, printed.length);
    assert.ok(shown[1][1] === printed, 'the output differs from the file');
  });

  // Output out of view is laid out only when it comes into view, with a
  // height guessed until then: the view still ends at the last line, and
  // scrolling back through lines that wrap does not move what is shown.
  test('a long output of wrapped lines ends in view and scrolls back steadily', async () => {
    const exits = await app.exec(`return document.querySelectorAll('#term-out > .exit').length`);
    await inPage(`await term.run('head -c 600000 /dev/zero | tr -c x x | fold -w 300; echo last');`);
    await app.until(`return document.querySelectorAll('#term-out > .exit').length > ${exits}`, 'the exit line', 20000);
    const seen = await inPage(`
      const area = document.querySelector('#term-out');
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await frames();
      const bottom = area.scrollHeight - area.scrollTop - area.clientHeight;
      const moved = [];
      for (let i = 0; i < 10; i++) {
        area.scrollTop -= 2 * area.clientHeight;
        const [top, height] = [area.scrollTop, area.scrollHeight];
        await frames();
        moved.push(area.scrollTop - top + area.scrollHeight - height);
      }
      return { bottom, moved, rows: area.scrollHeight / parseFloat(getComputedStyle(area).lineHeight) };`);
    assert.ok(seen.bottom < 1, `the view ends ${seen.bottom} pixels above the end`);
    assert.ok(seen.rows > 6000, `${seen.rows} rows: the lines wrap`);
    assert.deepEqual(seen.moved, Array(10).fill(0), 'the view moved as it was scrolled back');
  });

  test('the Stop button ends a sleep', async () => {
    await inPage(`await term.run('sleep 100');`);
    await app.until(`return !document.querySelector('#term-stop').classList.contains('hidden')`, 'the Stop button');
    const started = Date.now();
    await app.exec(`document.querySelector('#term-stop').click()`);
    const line = await app.until(`return document.querySelector('#term-out > .exit:last-child')?.textContent`, 'the exit line');
    assert.match(line, /^exit \d+\n$/);
    assert.notEqual(line, 'exit 0\n');
    assert.ok(Date.now() - started < timeLimit(5000));
    assert.equal(await app.exec(`return document.querySelector('#term-stop').classList.contains('hidden')`), true);
  });

  // The page paints at most once per frame and keeps a bounded tail; the
  // native side hands events over in bounded batches and holds a command's
  // output back while the page is behind.
  const exitLines = () => app.exec(`return document.querySelectorAll('#term-out > .exit').length`);
  // Stops the running command. The exit may overtake the last lines of
  // output (they come from different threads), so the exit line is counted,
  // not looked for last.
  const stop = async (what) => {
    const exits = await exitLines();
    await app.exec(`document.querySelector('#term-stop').click()`);
    await app.until(`return document.querySelectorAll('#term-out > .exit').length > ${exits}`, `the end of ${what}`);
  };

  test('an endless output leaves the page answering and shows the cut', async () => {
    await inPage(`await term.run('yes');`);
    // The app's memory is watched throughout: a native side that queues one
    // event per line without bound would otherwise take the whole machine.
    const watch = memoryWatch(app.pid());
    const started = Date.now();
    // A page that stops answering never answers; a busy machine only answers
    // late. How soon a click is answered is measured by
    // bench/page/dock-flood-bench.mjs.
    const limit = timeLimit(2000);
    const slow = [];
    try {
      for (const until = Date.now() + 2000; Date.now() < until && !watch.over;) {
        const sent = Date.now();
        // A click on an editor tab, answered when its handler has run.
        const click = app.exec(`const tab = document.querySelector('#tabs .tab'); tab.click(); return tab.classList.contains('on');`);
        const answer = await watch.race(click, limit);
        const took = Date.now() - sent;
        if (answer !== true || took >= limit) slow.push(answer === true ? took : String(answer));
        if (answer !== true) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      const after = `after ${Date.now() - started} ms; clicks over ${limit} ms: ${JSON.stringify(slow)}`;
      assert.equal(watch.over, false, `the app grew past ${watch.limit >> 20} MiB while a command printed without end (killed ${after})`);
      assert.deepEqual(slow, [], `every click answered within ${limit} ms (${after})`);
      await stop('yes');
      // The tail's cut: more than the tail in long lines reaches it in
      // seconds (the page's cost is mostly per line, and short lines take
      // minutes on a busy machine).
      const exits = await exitLines();
      await inPage(`await term.run('head -c 1300000 /dev/zero | tr -c x x | fold -w 4000');`);
      const kept = await app.until(`const cut = document.querySelector('#term-out .cut'); return cut && cut.parentNode.textContent.length`, 'the cut mark', 60000);
      assert.ok(kept < 1.2 * 2 ** 20, `the entry kept ${kept} characters`);
      await app.until(`return document.querySelectorAll('#term-out > .exit').length > ${exits}`, 'the end of the long lines', 60000);
      assert.equal(watch.over, false, `the app grew past ${watch.limit >> 20} MiB while a command printed without end`);
    } finally {
      watch.stop();
    }
    writeFileSync(join(shots, 'yes.png'), await app.screenshot());
  });
});
