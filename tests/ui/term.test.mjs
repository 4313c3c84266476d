// The terminal dock in a jsdom page with a fake bridge: terminals and their
// numbering, running and mirroring commands, the scrollback's entries and
// caps, the native events, the input keys, closing and the resize grip.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadPage, waitFor, settle } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';

let page;
afterEach(() => page?.close());

async function dockPage({ project = 'p1', answers = {}, setup } = {}) {
  const bridge = fakeBridge({ term_spawn: null, term_kill: null, term_input: null, ...answers });
  page = await loadPage({ bridge, entry: 'term.js', setup });
  page.module.init();
  const core = await page.import('core.js');
  core.state.project = project;
  await settle();
  return { bridge, term: page.module, core };
}

const closed = () => page.$('#dock').classList.contains('closed');
const heads = () => page.$$('#dock-tabs [data-term]').map((b) => b.firstChild.textContent.trim());
const entries = (t) => t.out.map((e) => [e.cls, e.text]);
const frame = () => new Promise((r) => page.window.requestAnimationFrame(() => r()));
const data = (bridge, id, text) => bridge.fire('term://data', { id, text });
const exit = (bridge, id, code) => bridge.fire('term://exit', { id, code });
const digest = (text) => createHash('sha256').update(text).digest('hex');

test('terminal numbers, ids and titles are never reused, across closes and workspaces', async () => {
  const { term, bridge, core } = await dockPage();
  assert.ok(closed());
  term.toggle();
  assert.equal(closed(), false);
  assert.deepEqual(term.terms.map((t) => [t.id, t.title, t.cwd]), [['t1', 'shell 1', '']]);
  page.click(page.$('#dock-tabs [data-term] .x'));
  assert.ok(closed(), 'closing the last terminal hides the dock');
  assert.deepEqual(bridge.callsOf('term_kill').map((c) => c.args), [{ id: 't1' }], 'even an idle terminal is sent a kill');
  term.toggle(true);
  term.create('src');
  assert.deepEqual(term.terms.map((t) => [t.id, t.title, t.cwd]), [['t2', 'shell 2', ''], ['t3', 'shell 3', 'src']]);
  assert.deepEqual(heads(), ['\u25C7 shell 2', '\u25C7 shell 3']);

  await term.run('sleep 9');
  core.emit('project-changed');
  assert.deepEqual(bridge.callsOf('term_kill').slice(1).map((c) => c.args.id), ['t2', 't3']);
  assert.equal(term.terms.length, 0);
  assert.ok(closed());
  assert.equal(page.$('#dock-body').children.length, 0);
  exit(bridge, 't3', 0);
  data(bridge, 't3', 'late\n');
  term.open();
  assert.deepEqual(term.terms.map((t) => [t.id, t.title, t.out.length]), [['t4', 'shell 4', 0]]);
});

test('toggling shows, hides and flips the dock; opening only shows it', async () => {
  const { term } = await dockPage();
  term.open();
  term.open();
  assert.equal(term.terms.length, 1);
  term.toggle();
  assert.ok(closed());
  term.toggle(false);
  assert.ok(closed());
  term.toggle();
  assert.equal(closed(), false);
  assert.equal(term.terms.length, 1, 'the dock reshown keeps its terminal');
  await waitFor(() => page.document.activeElement === page.$('#term-in'), { what: 'the input to take the focus' });
  page.click(page.$('#dock-tabs .hide'));
  assert.ok(closed());
});

test('a command gives its line, one entry of all its output and its exit line', async () => {
  const { term, bridge } = await dockPage();
  await term.run('make', 'src');
  const t = term.terms[0];
  assert.deepEqual(bridge.callsOf('term_spawn').map((c) => c.args), [{ id: 't1', project: 'p1', cwd: 'src', cmd: 'make' }]);
  assert.equal(t.running, true);
  assert.deepEqual(heads(), ['\u25C6 shell 1']);
  data(bridge, 't1', 'one\n');
  data(bridge, 't1', 'two\r\n');
  data(bridge, 't1', 'partial');
  exit(bridge, 't1', 0);
  data(bridge, 't1', 'late\n');
  assert.deepEqual(entries(t), [['cmd', 'make'], ['', 'one\ntwo\r\npartial'], ['exit', 'exit 0\n'], ['', 'late\n']]);
  assert.equal(t.running, false);
  assert.deepEqual(heads(), ['\u25C7 shell 1']);
  await frame();
  const shown = page.$$('#term-out > div').map((d) => [d.className, d.textContent]);
  assert.deepEqual(shown, [['cmd', 'make\n'], ['', 'one\ntwo\r\npartial'], ['exit', 'exit 0\n'], ['', 'late\n']]);
  assert.equal(page.$('.term-input .prompt').textContent, 'src >');

  await term.run('ls');
  assert.equal(bridge.callsOf('term_spawn')[1].args.cwd, 'src', 'a run without a folder keeps the terminal\'s');
});

test('exit codes other than 0 show in the failure colour', async () => {
  const { term, bridge } = await dockPage();
  for (const [code, cls] of [[0, 'exit'], [1, 'exit bad'], [-1, 'exit bad'], [137, 'exit bad']]) {
    await term.run('x');
    exit(bridge, 't1', code);
    assert.deepEqual(term.terms[0].out.at(-1), { text: `exit ${code}\n`, cls, cut: 0 }, `code ${code}`);
  }
  assert.equal(page.$$('#term-out > .exit.bad').length, 3);
});

// The agent's commands are echoed here after they ran: a character that
// hides part of one is shown as its code point, as on the approval card.
test('an echoed command shows hidden characters as marks; its output stays as it came', async () => {
  const { term } = await dockPage();
  term.echo('echo hi\u{E003B}\u{E0020}\u00A0\u200B', 'hi\u00A0there\n');
  await frame();
  const [cmd, out] = page.$$('#term-out > div');
  assert.equal(cmd.textContent, 'echo hiU+E003BU+E0020U+00A0U+200B\n');
  assert.deepEqual([...cmd.querySelectorAll('.cc')].map((m) => m.textContent), ['U+E003B', 'U+E0020', 'U+00A0', 'U+200B']);
  assert.equal(out.textContent, 'hi\u00A0there\n');
});

test('a command while one runs is refused and nothing is sent', async () => {
  const { term, bridge } = await dockPage();
  await term.run('sleep 100');
  await term.run('ls');
  assert.equal(bridge.callsOf('term_spawn').length, 1);
  assert.deepEqual(term.terms[0].out.at(-1), {
    text: '\nstill running \u2014 stop it first (Ctrl+C in the box)\n', cls: 'exit bad', cut: 0,
  });
});

test('a failed start shows its text as a failure line and leaves the terminal idle', async () => {
  const { term, bridge } = await dockPage();
  bridge.fail('term_spawn', 'path escapes the project folder');
  await term.run('ls', '../x');
  const t = term.terms[0];
  assert.equal(t.running, false);
  assert.deepEqual(entries(t), [['cmd', 'ls'], ['exit bad', 'path escapes the project folder\n']]);
  assert.equal(page.$('#term-stop').classList.contains('hidden'), true);
});

test('without a workspace nothing runs and the input says so', async () => {
  const { term, bridge } = await dockPage({ project: null });
  await term.run('ls');
  assert.equal(bridge.calls.length, 0);
  assert.equal(term.terms.length, 0);
  term.toggle(true);
  const input = page.$('#term-in');
  assert.equal(input.disabled, true);
  assert.equal(input.placeholder, 'open a workspace first');
  term.echo('git status', 'clean\n\n\n');
  assert.deepEqual(entries(term.terms[0]), [['cmd', 'git status'], ['', 'clean\n']], 'mirroring needs no workspace');
});

test('a mirrored command shows with its output cut to one line feed, even while one runs', async () => {
  const { term, bridge } = await dockPage();
  await term.run('npm test');
  data(bridge, 't1', 'running\n');
  term.echo('cat a', 'x\ny\n\n\n');
  term.echo('true', '');
  const t = term.terms[0];
  assert.deepEqual(entries(t).slice(2), [['cmd', 'cat a'], ['', 'x\ny\n'], ['cmd', 'true'], ['', '\n']]);
  assert.equal(t.running, true);
  assert.equal(bridge.callsOf('term_spawn').length, 1);
  assert.equal(page.$('#term-in').placeholder, 'command\u2026');
});

test('the input sends typed text to a running command and runs it otherwise', async () => {
  const { term, bridge } = await dockPage();
  term.create('lib');
  const input = page.$('#term-in');
  input.value = '   ';
  page.key('Enter', {}, input);
  assert.equal(bridge.callsOf('term_spawn').length, 0, 'blank input runs nothing');
  input.value = 'cat';
  page.key('Enter', {}, input);
  await settle();
  assert.equal(input.value, '');
  assert.deepEqual(bridge.callsOf('term_spawn').map((c) => c.args), [{ id: 't1', project: 'p1', cwd: 'lib', cmd: 'cat' }]);
  input.value = 'hello';
  bridge.fail('term_input', 'no such terminal');
  page.key('Enter', {}, input);
  await settle();
  assert.deepEqual(bridge.callsOf('term_input').map((c) => c.args), [{ id: 't1', text: 'hello\n' }]);
  assert.deepEqual(term.terms[0].out.at(-1), { text: 'hello\n', cls: '', cut: 0 });

  assert.equal(page.$('#term-stop').classList.contains('hidden'), false);
  const ev = page.key('c', { ctrlKey: true }, input);
  assert.equal(ev.defaultPrevented, true);
  // A press on Stop leaves the keyboard in the dock's input, also after the
  // command's end rebuilds the head.
  page.$('#term-stop').focus();
  const press = new page.window.MouseEvent('mousedown', { bubbles: true, cancelable: true });
  page.$('#term-stop').dispatchEvent(press);
  assert.equal(press.defaultPrevented, true, 'the button does not take the focus');
  page.$('#term-stop').click();
  assert.deepEqual(bridge.callsOf('term_kill').map((c) => c.args), [{ id: 't1' }, { id: 't1' }]);
  exit(bridge, 't1', 130);
  assert.equal(page.$('#term-stop').classList.contains('hidden'), true);
  assert.equal(page.document.activeElement, page.$('#term-in'));
  assert.equal(page.key('c', { ctrlKey: true }, page.$('#term-in')).defaultPrevented, false, 'Ctrl+C copies when idle');
  assert.equal(bridge.callsOf('term_kill').length, 2);
});

test('events for ids not in the list are ignored', async () => {
  const { term, bridge } = await dockPage();
  term.toggle(true);
  await term.run('x');
  data(bridge, 't9', 'stray\n');
  exit(bridge, 't9', 1);
  bridge.fire('term://data', null);
  assert.deepEqual(entries(term.terms[0]), [['cmd', 'x']]);
  assert.equal(term.terms[0].running, true);
});

test('closing keeps the visible position, or takes the last terminal past the end', async () => {
  const cases = [
    // [visible, closed, visible after] among shells 1 2 3
    [2, 2, 3], [3, 3, 2], [1, 3, 1], [3, 1, 3],
  ];
  for (const [vis, gone, after] of cases) {
    const { term } = await dockPage();
    term.create();
    term.create();
    term.create();
    page.click(page.$$('#dock-tabs [data-term]')[vis - 1]);
    page.click(page.$$('#dock-tabs [data-term]')[gone - 1].querySelector('.x'));
    assert.equal(page.$('#dock-tabs .t.on').firstChild.textContent.trim(), `\u25C7 shell ${after}`, `visible ${vis}, closing ${gone}`);
  }
});

test('a terminal that is not visible collects its output; showing it paints it', async () => {
  const { term, bridge } = await dockPage();
  await term.run('a');
  term.create();
  data(bridge, 't1', 'for one\n');
  await frame();
  assert.doesNotMatch(page.$('#term-out').textContent, /for one/);
  page.click(page.$$('#dock-tabs [data-term]')[0]);
  assert.match(page.$('#term-out').textContent, /for one/);
});

test('the scrollback keeps the last 800 entries, on screen too', async () => {
  const { term } = await dockPage();
  for (let i = 0; i < 450; i++) term.echo(`c${i}`, `o${i}`);
  const t = term.terms[0];
  assert.equal(t.out.length, 800);
  assert.deepEqual(t.out[0], { text: 'c50', cls: 'cmd', cut: 0 });
  await frame();
  const nodes = page.$$('#term-out > div');
  assert.equal(nodes.length, 800);
  assert.equal(nodes[0].textContent, 'c50\n');
  assert.equal(nodes.at(-1).textContent, 'o449\n');
});

test('output is repainted once per frame, not once per line', async () => {
  const { term, bridge } = await dockPage();
  await term.run('seq 2000');
  await frame();
  const out = page.$('#term-out');
  let changes = 0;
  new page.window.MutationObserver((records) => { changes += records.length; })
    .observe(out, { childList: true, subtree: true, characterData: true });
  for (let i = 1; i <= 2000; i++) data(bridge, 't1', `${i}\n`);
  await settle(1);
  assert.equal(changes, 0, 'nothing is drawn while the lines arrive');
  await frame();
  await settle(1);
  assert.ok(changes > 0 && changes < 20, `a handful of changes in one frame, got ${changes}`);
  assert.equal(out.children[1].textContent.length, term.terms[0].out[1].text.length);
});

test('an endless output keeps a bounded tail of its entry and marks the cut', async () => {
  const { term, bridge } = await dockPage();
  await term.run('yes');
  await frame();
  const line = `${'y'.repeat(99)}\n`;
  let all = '';
  const feed = (lines) => {
    for (let i = 0; i < lines; i++) data(bridge, 't1', line);
    all += line.repeat(lines);
  };
  const check = (when) => {
    const entry = term.terms[0].out[1];
    assert.ok(entry.text.length <= term.TAIL + (1 << 17), `${when}: kept ${entry.text.length}`);
    assert.ok(entry.text.length >= term.TAIL - 4096, `${when}: kept ${entry.text.length}`);
    assert.equal(entry.cut + entry.text.length, all.length, when);
    assert.equal(digest(entry.text), digest(all.slice(entry.cut)), when);
    assert.ok(entry.text.startsWith('y'), `${when}: the tail starts at a line`);
    const node = page.$('#term-out').children[1];
    const mark = node.querySelector('.cut');
    assert.ok(mark, `${when}: the cut is marked`);
    assert.match(mark.textContent, /earlier output cut/);
    const shown = node.textContent.slice(mark.textContent.length);
    assert.equal(shown.length, entry.text.length, when);
    assert.equal(digest(shown), digest(entry.text), when);
  };
  // Painting between lines while the entry is being cut …
  for (let round = 0; round < 6; round++) {
    feed(5000);
    await frame();
  }
  check('painted as it grew');
  // … and more than a whole tail arriving within one frame.
  for (const lines of [12000, 25000]) {
    feed(lines);
    await frame();
    check(`a burst of ${lines} lines within one frame`);
  }
});

test('the view follows new output only when it was at the end', async () => {
  const { term, bridge } = await dockPage();
  await term.run('x');
  await frame();
  const out = page.$('#term-out');
  let top = 0;
  Object.defineProperty(out, 'scrollHeight', { get: () => 1000 + out.children.length });
  Object.defineProperty(out, 'clientHeight', { get: () => 100 });
  Object.defineProperty(out, 'scrollTop', { get: () => top, set: (v) => { top = v; } });
  top = 870;
  data(bridge, 't1', 'a\n');
  await frame();
  assert.equal(top, out.scrollHeight, 'within 40 pixels of the end: follows');
  top = 500;
  data(bridge, 't1', 'b\n');
  await frame();
  assert.equal(top, 500, 'scrolled up: stays');
});

// Output blocks are laid out only once they come into view, and may then
// grow past the height they were given: the view stays at the end it was
// put at, but not where the user scrolled to.
test('a view left at the end follows the output as it is laid out', async () => {
  const resized = [];
  // (The page's globals are taken from the window before this runs.)
  const setup = (window) => {
    globalThis.ResizeObserver = window.ResizeObserver = class {
      constructor(callback) { resized.push(callback); }
      observe() {}
      unobserve() {}
    };
  };
  const { term, bridge } = await dockPage({ setup });
  await term.run('x');
  await frame();
  const out = page.$('#term-out');
  let top = 0;
  let height = 1000;
  Object.defineProperty(out, 'scrollHeight', { get: () => height });
  Object.defineProperty(out, 'clientHeight', { get: () => 100 });
  Object.defineProperty(out, 'scrollTop', { get: () => top, set: (v) => { top = Math.min(v, height - 100); } });
  data(bridge, 't1', 'a\n');
  await frame();
  assert.equal(top, 900, 'at the end');
  const laidOut = () => resized.forEach((callback) => callback([]));
  height = 3000;
  laidOut();
  assert.equal(top, 2900, 'taken along to the end as the blocks grew');
  height = 5000;
  data(bridge, 't1', 'b\n');
  await frame();
  assert.equal(top, 4900, 'still following when new output comes, though the end had moved');
  top = 2000;
  height = 6000;
  laidOut();
  data(bridge, 't1', 'c\n');
  await frame();
  assert.equal(top, 2000, 'scrolled up: stays');
});

test('the grip sets the dock height within its limits', async () => {
  const { term } = await dockPage();
  term.toggle(true);
  const dock = page.$('#dock');
  dock.getBoundingClientRect = () => ({ height: 240 });
  const drag = (from, to) => {
    page.$('#dock-grip').dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true, clientY: from }));
    page.window.dispatchEvent(new page.window.MouseEvent('mousemove', { clientY: to }));
    page.window.dispatchEvent(new page.window.MouseEvent('mouseup', {}));
    return page.document.documentElement.style.getPropertyValue('--dock-h');
  };
  const height = page.window.innerHeight;
  assert.equal(drag(600, 500), '340px');
  assert.equal(drag(600, 0), `${height - 200}px`);
  assert.equal(drag(100, 900), '80px');
  page.window.innerHeight = 250;
  assert.equal(drag(600, 0), '80px', 'a window too low for both limits gets 80');
  page.window.dispatchEvent(new page.window.MouseEvent('mousemove', { clientY: 0 }));
  assert.equal(page.document.documentElement.style.getPropertyValue('--dock-h'), '80px', 'released: no more changes');
});
