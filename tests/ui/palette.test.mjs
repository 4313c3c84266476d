// The command palette in the real page: its four modes, the subsequence
// match and its order, the 200-row limit, the keys, the file index and the
// one-off picker.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { panelsPage, waitFor, settle } from './panels-page.mjs';

let ctx;
afterEach(() => ctx?.page.close());

const NAMES = [
  'Go to file…', 'Run a command…', 'Ask the agent…', 'Toggle terminal', 'New terminal', 'Save file', 'Close tab',
  'Explorer', 'Search in project', 'Source control', 'Sessions', 'Models', 'New agent session',
  'Approve changes: ask first', 'Open workspace folder…', 'Switch workspace…', 'Git: status', 'Git: diff',
  'Settings', 'Find models on Hugging Face', 'Copy API endpoint',
];

const items = () => ctx.page.$$('.palette .it').map((it) => it.querySelector('.nm').textContent);
const field = () => ctx.page.$('.palette input');

async function typed(text) {
  field().value = text;
  field().dispatchEvent(new ctx.page.window.Event('input', { bubbles: true }));
  await settle();
}

const key = (k, opts) => ctx.page.key(k, opts, field());

describe('fuzzy', () => {
  test('subsequence, in order', async () => {
    ctx = await panelsPage();
    const CASES = [
      ['', 'anything', true], ['gs', 'git: status', true], ['sg', 'git: status', false],
      ['aa', 'a', false], ['aa', 'banana', true], ['src/ma', 'src/main.js', true], ['x', '', false],
      ['\u{1F600}', 'a\u{1F600}', true],
    ];
    for (const [q, text, want] of CASES) assert.equal(ctx.palette.fuzzy(q, text), want, `${q} in ${text}`);
  });
});

describe('commands', () => {
  test('an empty field lists the 21 commands in order with their glyph and hints', async () => {
    ctx = await panelsPage();
    await ctx.palette.open();
    assert.equal(field().placeholder, 'Type a command, / for files, ! to run, ? to ask the agent');
    assert.deepEqual(items(), NAMES);
    const hints = ctx.page.$$('.palette .it').map((it) => it.querySelector('.sub')?.textContent ?? '');
    assert.deepEqual(hints.slice(0, 8), ['/', '!', '?', 'Ctrl+`', '', 'Ctrl+S', 'Ctrl+W', 'Ctrl+B']);
    assert.equal(hints[12], 'Ctrl+N');
    assert.ok(ctx.page.$$('.palette .it .ic').every((g) => g.textContent === '\u203A'));
    assert.ok(ctx.page.$('.palette .it').classList.contains('on'));
  });

  test('queries keep the table order', async () => {
    ctx = await panelsPage();
    await ctx.palette.open();
    const want = (q) => NAMES.filter((n) => ctx.palette.fuzzy(q, n.toLowerCase()));
    await typed('gs');
    assert.deepEqual(items(), want('gs'));
    assert.ok(items().includes('Git: status') && items().includes('Settings'));
    assert.ok(items().indexOf('Git: status') < items().indexOf('Settings'));
    await typed('>term');
    assert.deepEqual(items(), ['Toggle terminal', 'New terminal']);
    await typed('>  TERM  ');
    assert.deepEqual(items(), ['Toggle terminal', 'New terminal']);
    await typed('zzzz');
    assert.deepEqual(items(), []);
    key('Enter');
    assert.equal(ctx.page.$('.scrim'), null, 'Enter on nothing closes and does nothing');
  });

  test('the approval label follows the mode', async () => {
    ctx = await panelsPage();
    ctx.state.gate = 'ask';
    await ctx.palette.open('approve');
    assert.deepEqual(items(), ['Approve changes: switch to auto-run']);
  });

  const ACTIONS = [
    ['New agent session', ['new-session', undefined]],
    ['Settings', ['open-settings', 'runtime']],
    ['Find models on Hugging Face', ['open-settings', 'discover']],
    ['Open workspace folder…', ['add-project', undefined]],
    ['Switch workspace…', ['switch-project', undefined]],
    ['Approve changes: ask first', ['toggle-gate', undefined]],
  ];
  for (const [name, event] of ACTIONS) {
    test(`"${name}" emits ${event[0]}`, async () => {
      ctx = await panelsPage();
      ctx.track(event[0]);
      await ctx.palette.open();
      ctx.page.$$('.palette .it').find((it) => it.querySelector('.nm').textContent === name)
        .dispatchEvent(new ctx.page.window.MouseEvent('mousedown', { bubbles: true, cancelable: true }));
      await waitFor(() => ctx.events.length);
      assert.deepEqual(ctx.events[0], event);
      // The workspace picker is the one thing these may open in its place.
      assert.ok(!ctx.page.$('.palette') || field().placeholder === 'Switch workspace');
    });
  }

  test('pane commands show panes; the git commands and the endpoint copy', async () => {
    ctx = await panelsPage();
    ctx.state.info.gateway = 'http://127.0.0.1:1/v1';
    const run = async (name) => {
      await ctx.palette.open(name);
      key('Enter');
      await settle();
    };
    await run('>Source control');
    assert.ok(ctx.page.$('.pane[data-pane="git"]').classList.contains('on'));
    await run('>Git: status');
    await waitFor(() => ctx.bridge.callsOf('term_spawn').length === 1);
    assert.equal(ctx.bridge.callsOf('term_spawn')[0].args.cmd, 'git status');
    await run('>Copy API endpoint');
    assert.deepEqual(ctx.page.clipboard, ['http://127.0.0.1:1/v1']);
  });
});

describe('keys', () => {
  test('arrows and Ctrl+N/P move within the list; they are the palette\'s own', async () => {
    ctx = await panelsPage();
    ctx.track('new-session');
    await ctx.palette.open('>term');
    const marked = () => ctx.page.$$('.palette .it').findIndex((it) => it.classList.contains('on'));
    key('ArrowUp');
    assert.equal(marked(), 0, 'not above the first');
    const ev = key('n', { ctrlKey: true });
    assert.ok(ev.defaultPrevented);
    assert.equal(marked(), 1);
    key('ArrowDown');
    assert.equal(marked(), 1, 'not past the last');
    key('p', { ctrlKey: true });
    assert.equal(marked(), 0);
    assert.deepEqual(ctx.events, [], 'Ctrl+N did not start a session');
    key('Escape');
    assert.equal(ctx.page.$('.scrim'), null);
  });

  test('the window behind takes no key while it is up; Escape gives the focus back', async () => {
    ctx = await panelsPage();
    const composer = ctx.page.$('#input');
    composer.focus();
    await ctx.palette.open();
    const body = ctx.page.$('#body').className;
    for (const k of ['b', '\\', 'k', 's']) key(k, { ctrlKey: true });
    assert.equal(ctx.page.$('#body').className, body, 'Ctrl+B and Ctrl+\\ left the panels alone');
    assert.equal(ctx.page.$$('.scrim').length, 1);
    assert.ok(key('Tab').defaultPrevented);
    assert.equal(ctx.page.document.activeElement, field(), 'Tab stays in the field');
    assert.ok(ctx.page.$('.shell').hasAttribute('inert'));
    key('Escape');
    assert.equal(ctx.page.$('.scrim'), null);
    assert.equal(ctx.page.$('.shell').hasAttribute('inert'), false);
    assert.equal(ctx.page.document.activeElement, composer);
  });

  test('a press on the backdrop closes; opening again replaces the open palette', async () => {
    ctx = await panelsPage();
    await ctx.palette.open();
    await ctx.palette.open('?');
    assert.equal(ctx.page.$$('.scrim').length, 1);
    assert.equal(field().value, '?');
    assert.equal(field().selectionStart, 1);
    ctx.page.$('.scrim').dispatchEvent(new ctx.page.window.MouseEvent('mousedown', { bubbles: true }));
    assert.equal(ctx.page.$('.scrim'), null);
  });
});

describe('run and ask', () => {
  test('"!" with nothing runs nothing; with a command runs it as typed; the branch is the sub-text', async () => {
    ctx = await panelsPage();
    ctx.state.branch = 'main';
    await ctx.palette.open('!');
    assert.deepEqual(items(), ['Run a shell command']);
    assert.equal(ctx.page.$('.palette .it .ic').textContent, '\u25B6');
    assert.equal(ctx.page.$('.palette .it .sub').textContent, 'main');
    key('Enter');
    await settle();
    assert.equal(ctx.page.$('.scrim'), null);
    assert.equal(ctx.bridge.callsOf('term_spawn').length, 0);
    await ctx.palette.open('!  Make ALL ');
    assert.deepEqual(items(), ['Run: Make ALL']);
    key('Enter');
    await waitFor(() => ctx.bridge.callsOf('term_spawn').length === 1);
    assert.equal(ctx.bridge.callsOf('term_spawn')[0].args.cmd, 'Make ALL');
  });

  test('"?" asks the agent with the text', async () => {
    ctx = await panelsPage();
    const asked = [];
    ctx.core.on('ask', (t) => asked.push(t));
    await ctx.palette.open('?');
    assert.deepEqual(items(), ['Ask the agent']);
    await typed('? Why So ');
    assert.deepEqual(items(), ['Ask: Why So']);
    key('Enter');
    await waitFor(() => asked.length);
    assert.deepEqual(asked, ['Why So']);
  });

  test('without a workspace the run item runs nothing and file mode is empty', async () => {
    ctx = await panelsPage({ workspace: null });
    await ctx.palette.open('!ls');
    key('Enter');
    await settle();
    assert.equal(ctx.bridge.callsOf('term_spawn').length, 0);
    await ctx.palette.open('/');
    assert.deepEqual(items(), []);
    assert.equal(ctx.bridge.callsOf('tool').length, 0);
  });
});

describe('files', () => {
  const PATHS = Array.from({ length: 450 }, (_, i) => `src/dir${i % 7}/file${i}.${i % 2 ? 'js' : 'md'}`);

  test('"/" lists the first 200 of the index; a query filters by subsequence in index order', async () => {
    ctx = await panelsPage({ answers: { tool: PATHS.join('\n') } });
    await ctx.palette.open('/');
    assert.equal(items().length, 200);
    assert.deepEqual(items().slice(0, 2), ['file0.md', 'file1.js']);
    assert.deepEqual(ctx.page.$$('.palette .it .sub').slice(0, 2).map((s) => s.textContent), ['src/dir0/file0.md', 'src/dir1/file1.js']);
    assert.deepEqual(ctx.page.$$('.palette .it .ic').slice(0, 2).map((s) => s.textContent), ['MD', 'JS']);
    await typed('/ DIR3/F4 ');
    const want = PATHS.filter((p) => ctx.palette.fuzzy('dir3/f4', p)).slice(0, 200);
    assert.deepEqual(ctx.page.$$('.palette .it .sub').map((s) => s.textContent), want);
    key('Enter');
    await waitFor(() => ctx.editor.current()?.path === want[0]);
    assert.deepEqual(ctx.bridge.callsOf('tool').map((c) => c.args), [{ project: 'p1', name: 'find_files', args: { pattern: '' } }]);
  });

  test('typing, erasing and retyping match as the plain subsequence filter does', async () => {
    const paths = Array.from({ length: 3000 }, (_, i) => `Src/${['ui', 'core', 'net'][i % 3]}/${['Button', 'main', 'x\u{1F600}y'][i % 7 % 3]}${i}.${i % 2 ? 'ts' : 'md'}`);
    ctx = await panelsPage({ answers: { tool: paths.join('\n') } });
    const index = await ctx.palette.files();
    const plain = (q) => paths.filter((p) => ctx.palette.fuzzy(q, p.toLowerCase())).slice(0, 200);
    const TYPED = ['s', 'sr', 'src', 'src/u', 'src/ub', 'src/u', 'src/', 'src/c', 'x', 'x\u{1F600}', 'x\u{1F600}y1', 'b', 'bz', 'b', '', 'ui1', 'ui12', 'u'];
    for (const q of TYPED) assert.deepEqual(ctx.palette.filterPaths(index, q), plain(q), q);
  });

  test('the index is listed once, shared, and listed again after a drop', async () => {
    ctx = await panelsPage({ answers: { tool: 'a.txt\nb/c.txt' } });
    const held = ctx.bridge.hold('tool');
    const both = Promise.all([ctx.palette.files(), ctx.palette.files()]);
    held.release('a.txt\nb/c.txt');
    assert.deepEqual(await both, [['a.txt', 'b/c.txt'], ['a.txt', 'b/c.txt']]);
    assert.equal(ctx.bridge.callsOf('tool').length, 1);
    ctx.core.emit('files-touched');
    const again = ctx.palette.files();
    held.release('no matches');
    assert.deepEqual(await again, []);
    assert.equal(ctx.bridge.callsOf('tool').length, 2);
  });

  test('a listing dropped while on its way is not kept; a failed one leaves the list empty', async () => {
    ctx = await panelsPage();
    const held = ctx.bridge.hold('tool');
    const stale = ctx.palette.files();
    ctx.palette.dropIndex();
    held.release('old.txt');
    await stale;
    const fresh = ctx.palette.files();
    held.release('new.txt');
    assert.deepEqual(await fresh, ['new.txt']);
    ctx.palette.dropIndex();
    ctx.bridge.fail('tool', 'boom');
    await ctx.palette.open('/');
    assert.deepEqual(items(), []);
  });

  test('a keystroke made while the index loads wins over the earlier one', async () => {
    ctx = await panelsPage();
    const held = ctx.bridge.hold('tool');
    ctx.palette.open('/a');
    await typed('/b');
    held.release('a.txt\nb.txt');
    await waitFor(() => items().length);
    assert.deepEqual(items(), ['b.txt']);
  });
});

describe('menu', () => {
  test('filters on name and sub-text, keeps the given order, runs the chosen item', async () => {
    ctx = await panelsPage();
    const ran = [];
    const list = [
      { ic: 'A', name: 'alpha', sub: '/srv/one', run: () => ran.push('alpha') },
      { ic: 'B', name: 'beta', sub: '/home/alpha', run: () => ran.push('beta') },
      { ic: 'C', name: 'gamma', sub: '', run: () => ran.push('gamma') },
    ];
    await ctx.palette.menu('Pick one', list);
    assert.equal(field().placeholder, 'Pick one');
    assert.equal(field().value, '');
    assert.deepEqual(items(), ['alpha', 'beta', 'gamma']);
    await typed(' ALPHA ');
    assert.deepEqual(items(), ['alpha', 'beta']);
    ctx.track('new-session');
    key('n', { ctrlKey: true });
    assert.deepEqual(ctx.events, [], 'the window behind the picker takes no shortcut');
    assert.ok(ctx.page.$$('.palette .it')[0].classList.contains('on'));
    key('ArrowDown');
    key('Enter');
    await waitFor(() => ran.length);
    assert.deepEqual(ran, ['beta']);
  });
});
