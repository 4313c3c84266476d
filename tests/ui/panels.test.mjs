// The side panels in the real page: the rail, the Explorer with its cache and
// entry menu, Search, Source control, Sessions and Models.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { panelsPage, file, folder, rowsOf, answerDialog, dialogTitle, waitFor, settle } from './panels-page.mjs';

let ctx;
afterEach(() => ctx?.page.close());

describe('parsing', () => {
  test('the NUL-separated short status: tag, path as git wrote it, and where a rename came from', async () => {
    ctx = await panelsPage();
    const { parseStatus } = ctx.panels;
    const CASES = [
      [' M src/a.js\0', [{ tag: 'M', path: 'src/a.js' }]],
      ['M  src/a.js\0?? new.txt\0', [{ tag: 'M', path: 'src/a.js' }, { tag: '?', path: 'new.txt' }]],
      [' D gone.c\0A  added.md\0AM both.js\0', [{ tag: 'D', path: 'gone.c' }, { tag: 'A', path: 'added.md' }, { tag: 'A', path: 'both.js' }]],
      ['   odd\0', [{ tag: 'M', path: 'odd' }]],  // both columns blank
      ['?? with space.txt\0', [{ tag: '?', path: 'with space.txt' }]],
      ['?? caf\u00e9.txt\0', [{ tag: '?', path: 'caf\u00e9.txt' }]],
      ['?? say "hi".txt\0', [{ tag: '?', path: 'say "hi".txt' }]],
      ['?? line\nbreak\0', [{ tag: '?', path: 'line\nbreak' }]],
      ['?? a:1: b.txt\0', [{ tag: '?', path: 'a:1: b.txt' }]],
      ['?? trailing  \0', [{ tag: '?', path: 'trailing  ' }]],
      ['R  new.js\0old.js\0 M x\0', [{ tag: 'R', path: 'new.js', from: 'old.js' }, { tag: 'M', path: 'x' }]],
      ['C  copy.js\0orig -> x.js\0', [{ tag: 'C', path: 'copy.js', from: 'orig -> x.js' }]],
      ['', []],
    ];
    for (const [text, entries] of CASES) assert.deepEqual(parseStatus(text), entries, JSON.stringify(text));
  });

  test('search hit lines: path, line number and text, grouped by path in first-hit order', async () => {
    ctx = await panelsPage();
    const answer = [
      'src/a.js:12: const x = 1;',
      'b.txt:3: time: 10:30: late',      // the shortest path before ":<digits>: "
      'src/a.js:40: x = 2',
      'weird:name.txt:7: ok',
      'not a hit line',
      'c.md:x: no digits',
      'd.md:5:no blank',
      'e.md:9: ',                        // empty text is still a hit
      '"a:1: b.txt":3: quoted',          // a path that could be read as another comes quoted
      '"line\\nbreak.txt":1: x',
      '"say \\"hi\\".txt":2: y',
      '"broken:4: z',                    // a quote that never closes is no hit
    ].join('\n');
    const groups = [...ctx.panels.parseHits(answer)].map(([path, hits]) => [path, hits.map((h) => [h.line, h.text])]);
    assert.deepEqual(groups, [
      ['src/a.js', [[12, 'const x = 1;'], [40, 'x = 2']]],
      ['b.txt', [[3, 'time: 10:30: late']]],
      ['weird:name.txt', [[7, 'ok']]],
      ['e.md', [[9, '']]],
      ['a:1: b.txt', [[3, 'quoted']]],
      ['line\nbreak.txt', [[1, 'x']]],
      ['say "hi".txt', [[2, 'y']]],
    ]);
  });
});

describe('rail', () => {
  test('one button per pane with its tooltip, a spacer and the settings button', async () => {
    ctx = await panelsPage();
    ctx.track('open-settings');
    const buttons = ctx.page.$$('#rail button');
    assert.deepEqual(buttons.map((b) => [b.textContent, b.title]), [
      ['\u25A4', 'Explorer  Ctrl+B'], ['\u2315', 'Search  Ctrl+Shift+F'], ['\u2442', 'Source control'],
      ['\u25C7', 'Sessions'], ['\u25C8', 'Models'], ['\u2699', 'Settings'],
    ]);
    assert.ok(ctx.page.$('#rail .spacer'));
    assert.ok(buttons[0].classList.contains('on'), 'the Explorer shows after the build');
    ctx.page.click(buttons[5]);
    assert.deepEqual(ctx.events, [['open-settings', 'runtime']]);
  });

  test('clicking the showing pane hides the side column, clicking again shows it', async () => {
    ctx = await panelsPage();
    const body = ctx.page.$('#body');
    const [files, search] = ctx.page.$$('#rail button');
    ctx.page.click(search);
    assert.ok(ctx.page.$('.pane[data-pane="search"]').classList.contains('on'));
    assert.equal(ctx.page.$$('.pane.on').length, 1);
    assert.equal(ctx.page.document.activeElement, ctx.page.$('#grep-q'));
    ctx.page.click(search);
    assert.ok(body.classList.contains('no-side'));
    ctx.page.click(search);
    assert.ok(!body.classList.contains('no-side'));
    assert.ok(search.classList.contains('on') && !files.classList.contains('on'));
  });
});

describe('Explorer', () => {
  const FOLDERS = {
    '': [folder('src'), file('README.md'), file('a.txt')],
    src: [folder('src/lib'), file('src/main.js')],
    'src/lib': [file('src/lib/x.rs')],
  };

  test('a name with hidden characters is marked in its row and its tooltip', async () => {
    ctx = await panelsPage({ folders: { '': [file('notes\u202Etxt.sh\u{E0020}\u00A0')] } });
    const row = ctx.page.$('#tree .row');
    assert.equal(row.querySelector('.nm').textContent, 'notesU+202Etxt.shU+E0020U+00A0');
    assert.equal(row.title, 'notes<U+202E>txt.sh<U+E0020><U+00A0>');
  });

  test('draws the root level, expands folders from the cache and lists each folder once', async () => {
    ctx = await panelsPage({ folders: FOLDERS });
    assert.equal(ctx.page.$('#files-title').textContent, 'demo');
    assert.deepEqual(rowsOf(ctx.page, '#tree'), [['\u25B6', '\u25B8', 'src'], ['', 'MD', 'README.md'], ['', '\u25CB', 'a.txt']]);
    const row = (name) => ctx.page.$$('#tree .row').find((r) => r.querySelector('.nm').textContent === name);
    ctx.page.click(row('src'));
    await waitFor(() => row('main.js'));
    ctx.page.click(row('lib'));
    await waitFor(() => row('x.rs'));
    assert.deepEqual(ctx.page.$$('#tree .row').map((r) => [r.style.paddingLeft, r.title]), [
      ['8px', 'src'], ['20px', 'src/lib'], ['32px', 'src/lib/x.rs'], ['20px', 'src/main.js'], ['8px', 'README.md'], ['8px', 'a.txt'],
    ]);
    assert.ok(row('src').querySelector('.caret').classList.contains('open'));
    ctx.page.click(row('src'));  // fold, then unfold: drawn from the cache
    await waitFor(() => !row('main.js'));
    ctx.page.click(row('src'));
    await waitFor(() => row('x.rs'));
    assert.deepEqual(ctx.bridge.callsOf('fs_tree').map((c) => c.args.path), ['', 'src', 'src/lib']);
    ctx.page.click(ctx.page.$('[data-act="refresh"]'));
    await waitFor(() => ctx.bridge.callsOf('fs_tree').length === 6);
  });

  test('a file opens in the editor and its row is marked; a failed listing shows its text', async () => {
    ctx = await panelsPage({ folders: { '': [folder('locked'), file('a.txt')] }, answers: { fs_read: 'hello' } });
    const row = (name) => ctx.page.$$('#tree .row').find((r) => r.querySelector('.nm').textContent === name);
    ctx.page.click(row('a.txt'));
    await waitFor(() => ctx.editor.current()?.path === 'a.txt');
    await ctx.panels.renderTree();
    assert.ok(row('a.txt').classList.contains('on'));
    ctx.page.click(row('locked'));
    await waitFor(() => ctx.page.$('#tree .note'));
    assert.equal(ctx.page.$('#tree .note').textContent, 'No such file or directory (os error 2)');
    assert.equal(ctx.page.$('#tree .note').style.paddingLeft, '20px');
  });

  test('without a workspace: the note and its button', async () => {
    ctx = await panelsPage({ workspace: null });
    ctx.track('add-project');
    assert.equal(ctx.page.$('#files-title').textContent, 'Explorer');
    const noteText = ctx.page.$('#tree .note').textContent;
    assert.equal(noteText, 'No workspace open.A workspace is a folder you trust the agent to read and change. Everything it does stays inside it.Open a folder');
    assert.equal(ctx.page.$('#tree .note b').textContent, 'workspace');
    ctx.page.click(ctx.page.$('#tree .note button'));
    assert.deepEqual(ctx.events, [['add-project', undefined]]);
  });

  test('a long tree places its rows by the style sheet\'s row height', async () => {
    const paths = Array.from({ length: 300 }, (_, i) => `f${String(i).padStart(3, '0')}.txt`);
    ctx = await panelsPage({ folders: { '': paths.map((p) => file(p)) }, root: { '--row-h': '30px' } });
    const tree = ctx.page.$('#tree');
    let top = 0;
    Object.defineProperty(tree, 'clientHeight', { get: () => 240 });
    Object.defineProperty(tree, 'scrollTop', { get: () => top, set: (v) => { top = v; } });
    for (const scrolled of [0, 3000, 300 * 30 - 240]) {
      top = scrolled;
      await ctx.panels.renderTree();
      const drawn = ctx.page.$$('#tree .row');
      const [above, below] = [tree.firstChild, tree.lastChild].map((n) => parseFloat(n.style.height));
      const first = paths.indexOf(drawn[0].title);
      assert.ok(drawn.length < paths.length, `only a window is drawn at ${scrolled}`);
      assert.ok(first * 30 <= scrolled && scrolled + 240 <= (first + drawn.length) * 30, `the view is covered at ${scrolled}`);
      assert.equal(above, first * 30, `the space above the first drawn row at ${scrolled}`);
      assert.equal(above + drawn.length * 30 + below, paths.length * 30, `the whole tree at ${scrolled}`);
    }
  });

  test('a later redraw supersedes an earlier one that is still listing', async () => {
    ctx = await panelsPage({ folders: { '': [file('old.txt')] } });
    const held = ctx.bridge.hold('fs_tree');
    const first = ctx.panels.refreshTree();
    const second = ctx.panels.refreshTree();
    assert.equal(held.pending, 2, 'a drop between them makes the second ask again');
    held.release([file('new.txt')]);   // answers the first
    held.release([file('newer.txt')]); // answers the second
    await Promise.all([first, second]);
    assert.deepEqual(rowsOf(ctx.page, '#tree').map((r) => r[2]), ['newer.txt']);
    // The reverse order: the earlier answer arriving last draws nothing.
    const third = ctx.panels.refreshTree();
    const fourth = ctx.panels.refreshTree();
    await settle();
    held.release([file('late.txt')]);
    held.release([file('latest.txt')]);
    await Promise.all([third, fourth]);
    assert.deepEqual(rowsOf(ctx.page, '#tree').map((r) => r[2]), ['latest.txt']);
  });
});

describe('entry menu', () => {
  const FOLDERS = { '': [folder('src'), file('top.txt')], src: [file('src/a.txt'), file('src/b c.txt')] };

  async function menuOn(name, words, { folders = FOLDERS, answers = {} } = {}) {
    ctx = await panelsPage({ folders, answers: { fs_rename: null, fs_delete: null, ...answers } });
    const row = (n) => ctx.page.$$('#tree .row').find((r) => r.querySelector('.nm').textContent === n);
    if (name.includes('/')) {
      ctx.page.click(row('src'));
      await waitFor(() => row(name.split('/').pop()));
    }
    row(name.split('/').pop()).dispatchEvent(new ctx.page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await waitFor(() => dialogTitle(ctx.page) === name);
    const input = ctx.page.$('.scrim .dialog input');
    const shown = { value: input.value, placeholder: input.placeholder };
    await answerDialog(ctx.page, words);
    await settle(10);
    return shown;
  }

  test('asks with the entry path, "rename <name>" and the placeholder', async () => {
    const shown = await menuOn('src/a.txt', null);
    assert.deepEqual(shown, { value: 'rename a.txt', placeholder: 'rename <new name> | delete | path' });
  });

  const WORDS = [
    ['rename', []],
    ['rename   ', []],
    ['frobnicate a', []],
    ['Rename x', []],
    ['rename  x.txt', [['fs_rename', { project: 'p1', from: 'src/a.txt', to: 'src/x.txt' }]]],
    ['rename my   new\tname', [['fs_rename', { project: 'p1', from: 'src/a.txt', to: 'src/my new name' }]]],
  ];
  for (const [words, calls] of WORDS) {
    test(`"${words}" in the entry menu`, async () => {
      await menuOn('src/a.txt', words);
      const changes = ctx.bridge.calls.filter((c) => c.cmd === 'fs_rename' || c.cmd === 'fs_delete');
      assert.deepEqual(changes.map((c) => [c.cmd, c.args]), calls);
    });
  }

  test('rename at the root has no folder part, and the parent is listed again', async () => {
    await menuOn('top.txt', 'rename renamed.txt');
    assert.deepEqual(ctx.bridge.callsOf('fs_rename').map((c) => c.args.to), ['renamed.txt']);
    const rootListings = ctx.bridge.callsOf('fs_tree').filter((c) => c.args.path === '');
    assert.ok(rootListings.length >= 3, 'the sibling check and the redraw list the root again');
  });

  test('renaming onto an existing name asks first; declining renames nothing', async () => {
    await menuOn('src/a.txt', 'rename b c.txt');
    await waitFor(() => dialogTitle(ctx.page) === 'Replace b c.txt?');
    assert.equal(ctx.page.$('.dlg-detail').textContent, 'src/b c.txt already exists. Renaming a.txt replaces it.');
    await answerDialog(ctx.page, null);
    await settle(10);
    assert.equal(ctx.bridge.callsOf('fs_rename').length, 0);
  });

  test('renaming onto an existing name goes ahead once agreed', async () => {
    await menuOn('src/a.txt', 'rename b c.txt');
    await waitFor(() => dialogTitle(ctx.page) === 'Replace b c.txt?');
    await answerDialog(ctx.page, true);
    await waitFor(() => ctx.bridge.callsOf('fs_rename').length === 1);
    assert.equal(ctx.bridge.callsOf('fs_rename')[0].args.to, 'src/b c.txt');
  });

  // A name the listing never shows (build, dist, node_modules…) is looked up
  // on its own: asked about only when something of that name is there.
  const HIDDEN_NAMES = [
    ['a hidden folder that exists', 'build', { build: [] }, true],
    ['a hidden name that is a file', 'dist', { dist: () => { throw 'Not a directory (os error 20)'; } }, true],
    ['a hidden name with nothing there', 'node_modules', {}, false],
  ];
  for (const [what, name, there, asks] of HIDDEN_NAMES) {
    test(`rename onto ${what}`, async () => {
      await menuOn('top.txt', `rename ${name}`, { folders: { ...FOLDERS, ...there } });
      if (asks) {
        await waitFor(() => dialogTitle(ctx.page) === `Replace ${name}?`);
        assert.deepEqual(ctx.bridge.callsOf('fs_rename'), []);
      } else {
        await waitFor(() => ctx.bridge.callsOf('fs_rename').length === 1);
        assert.equal(ctx.page.$('.scrim'), null, 'nothing asked');
        assert.equal(ctx.bridge.callsOf('fs_rename')[0].args.to, name);
      }
    });
  }

  test('delete asks with the name and path, then deletes', async () => {
    await menuOn('src/a.txt', 'delete');
    await waitFor(() => dialogTitle(ctx.page) === 'Delete a.txt?');
    assert.equal(ctx.page.$('.dlg-detail').textContent, 'src/a.txt');
    assert.equal(ctx.page.$('.dialog .btn.danger').textContent, 'Delete');
    await answerDialog(ctx.page, true);
    await waitFor(() => ctx.bridge.callsOf('fs_delete').length === 1);
    assert.deepEqual(ctx.bridge.callsOf('fs_delete')[0].args, { project: 'p1', path: 'src/a.txt' });
  });

  test('path shows the full path and changes nothing', async () => {
    await menuOn('src/a.txt', 'path');
    await waitFor(() => dialogTitle(ctx.page) === 'Full path');
    assert.equal(ctx.page.$('.dlg-detail').textContent, '/work/demo/src/a.txt');
  });

  test('a failed rename shows the fsop error toast and the tree stays', async () => {
    await menuOn('src/a.txt', 'rename z.txt', { answers: { fs_rename: () => { throw 'Permission denied (os error 13)'; } } });
    await waitFor(() => ctx.page.$('.toast.err'));
    assert.equal(ctx.page.$('.toast.err').textContent, 'Permission denied (os error 13)');
  });

  test('an open tab follows a rename of its file or folder; a delete marks it as deleted', async () => {
    const disk = { 'src/a.txt': 'a', 'src/b c.txt': 'b', 'top.txt': 't' };
    const listing = (path) => {
      const names = new Map();
      for (const f of Object.keys(disk)) {
        if (!f.startsWith(path ? `${path}/` : '')) continue;
        const rest = f.slice(path ? path.length + 1 : 0).split('/');
        names.set(rest[0], rest.length > 1);
      }
      return [...names].map(([name, dir]) => (dir ? folder : file)(path ? `${path}/${name}` : name));
    };
    const move = ({ from, to }) => {
      for (const f of Object.keys(disk)) {
        if (f === from || f.startsWith(`${from}/`)) { disk[to + f.slice(from.length)] = disk[f]; delete disk[f]; }
      }
      return null;
    };
    ctx = await panelsPage({
      folders: { '': () => listing(''), src: () => listing('src'), lib: () => listing('lib') },
      answers: {
        fs_read: ({ path }) => { if (!(path in disk)) throw 'not a text file'; return disk[path]; },
        fs_write: ({ path, content }) => { disk[path] = content; return null; },
        fs_rename: move,
        fs_delete: ({ path }) => { delete disk[path]; return null; },
      },
    });
    await ctx.editor.open('src/a.txt');
    await ctx.editor.open('top.txt');
    const row = (n) => ctx.page.$$('#tree .row').find((r) => r.querySelector('.nm').textContent === n);
    const menu = async (name, words) => {
      row(name).dispatchEvent(new ctx.page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      await waitFor(() => dialogTitle(ctx.page));
      await answerDialog(ctx.page, words);
    };
    await menu('src', 'rename lib');
    await waitFor(() => ctx.editor.tabs[0].path === 'lib/a.txt', { what: 'the tab to follow its folder' });
    await menu('top.txt', 'rename renamed.txt');
    await waitFor(() => ctx.editor.current().path === 'renamed.txt', { what: 'the tab to follow its file' });
    assert.deepEqual(ctx.page.$$('#tabs .tab .nm').map((n) => n.textContent), ['a.txt', 'renamed.txt']);

    await menu('renamed.txt', 'delete');
    await waitFor(() => dialogTitle(ctx.page) === 'Delete renamed.txt?');
    await answerDialog(ctx.page, true);
    await waitFor(() => ctx.page.$('#tabs .tab.on.gone'), { what: 'the tab to say its file is deleted' });
    // Ctrl+S on the deleted file's edits asks before the old name comes back
    ctx.editor.current().text = 'edited';
    const saving = ctx.editor.save();
    await waitFor(() => dialogTitle(ctx.page) === 'renamed.txt was deleted');
    await answerDialog(ctx.page, null);
    await saving;
    assert.deepEqual(Object.keys(disk).sort(), ['lib/a.txt', 'lib/b c.txt']);
  });

  // Renaming onto a name with an open tab leaves one tab of that path, the
  // renamed file's; unsaved edits in the replaced tab are asked about first.
  test('a rename onto a name with an open tab: edits named in the question, one tab per path after it', async (t) => {
    const rows = [
      // what, b.txt on disk, b.txt's tab edited, the answer, the detail asked (null: nothing asked)
      ['a clean tab, replaced', true, false, true, 'src/b.txt already exists. Renaming a.txt replaces it.'],
      ['an edited tab, replaced', true, true, true, 'src/b.txt already exists. Renaming a.txt replaces it and discards the unsaved edits to src/b.txt.'],
      ['an edited tab, declined', true, true, null, 'src/b.txt already exists. Renaming a.txt replaces it and discards the unsaved edits to src/b.txt.'],
      ['an edited tab of a deleted file', false, true, true, 'Renaming a.txt discards the unsaved edits to src/b.txt.'],
      ['a clean tab of a deleted file', false, false, undefined, null],
    ];
    for (const [what, there, edited, answer, detail] of rows) {
      await t.test(what, async () => {
        const disk = { 'src/a.txt': 'a\n', 'src/b.txt': 'b\n' };
        ctx = await panelsPage({
          folders: { '': [folder('src')], src: () => Object.keys(disk).map((f) => file(f)) },
          answers: {
            fs_read: ({ path }) => { if (!(path in disk)) throw 'not a text file'; return disk[path]; },
            fs_rename: ({ from, to }) => { disk[to] = disk[from]; delete disk[from]; return null; },
          },
        });
        await ctx.editor.open('src/b.txt');
        if (edited) ctx.editor.current().text = 'b edited\n';
        await ctx.editor.open('src/a.txt');
        if (!there) delete disk['src/b.txt'];
        const row = (n) => ctx.page.$$('#tree .row').find((r) => r.querySelector('.nm').textContent === n);
        ctx.page.click(row('src'));
        await waitFor(() => row('a.txt'));
        row('a.txt').dispatchEvent(new ctx.page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
        await waitFor(() => dialogTitle(ctx.page) === 'src/a.txt');
        await answerDialog(ctx.page, 'rename b.txt');
        if (detail !== null) {
          await waitFor(() => dialogTitle(ctx.page) === 'Replace b.txt?');
          assert.equal(ctx.page.$('.dlg-detail').textContent, detail);
          await answerDialog(ctx.page, answer);
        }
        const tabs = () => ctx.editor.tabs.map((tab) => [tab.path, tab.text]);
        if (answer === null) {
          await settle(10);
          assert.equal(ctx.bridge.callsOf('fs_rename').length, 0);
          assert.deepEqual(tabs(), [['src/b.txt', 'b edited\n'], ['src/a.txt', 'a\n']]);
          return;
        }
        await waitFor(() => ctx.editor.tabs.length === 1, { what: 'one tab left' });
        assert.deepEqual(tabs(), [['src/b.txt', 'a\n']]);
        assert.equal(ctx.editor.current().path, 'src/b.txt');
        assert.deepEqual(ctx.page.$$('#tabs .tab .nm').map((n) => n.textContent), ['b.txt']);
        assert.equal(ctx.page.$('#editor-host textarea').value, 'a\n');
      });
    }
  });

  test('new file: asks, creates, redraws and opens it', async () => {
    ctx = await panelsPage({ folders: { '': [] }, answers: { fs_create: null } });
    ctx.page.click(ctx.page.$('[data-act="new-file"]'));
    await waitFor(() => dialogTitle(ctx.page) === 'New file');
    assert.equal(ctx.page.$('.dialog input').placeholder, 'path relative to the workspace root');
    await answerDialog(ctx.page, 'src/new.js');
    await waitFor(() => ctx.editor.current()?.path === 'src/new.js');
    assert.deepEqual(ctx.bridge.callsOf('fs_create')[0].args, { project: 'p1', path: 'src/new.js', dir: false });
  });
});

describe('Search', () => {
  const hitLines = (path, n) => Array.from({ length: n }, (_, i) => `${path}:${i + 1}: line ${i + 1}`);

  test('groups hits by file, at most 30 rows a file with the full count, lines cut at 140', async () => {
    ctx = await panelsPage({ answers: { tool: [...hitLines('big.js', 35), `small.md:2: ${'x'.repeat(150)}`].join('\n') } });
    await ctx.panels.grep('line');
    const rows = ctx.page.$$('#grep-out .row');
    assert.equal(rows.length, 1 + 30 + 1 + 1);
    assert.deepEqual([...rows[0].children].map((c) => [c.className, c.textContent]), [['ft', 'JS'], ['nm', 'big.js'], ['tag U', '35']]);
    assert.deepEqual([rows[0].style.paddingLeft, rows[1].style.paddingLeft], ['10px', '30px']);
    assert.equal(rows[30].textContent, '30line 30');
    assert.equal(rows[32].querySelector('.nm').textContent.length, 140);
    ctx.page.click(rows[32]);
    await waitFor(() => ctx.editor.current()?.path === 'small.md');
    assert.deepEqual(ctx.bridge.callsOf('tool')[0].args, { project: 'p1', name: 'search', args: { query: 'line' } });
  });

  test('"no matches" shows a note; a failed search and an empty text leave the list empty', async () => {
    ctx = await panelsPage({ answers: { tool: 'no matches' } });
    await ctx.panels.grep('zzz');
    assert.equal(ctx.page.$('#grep-out').textContent, 'No matches.');
    ctx.bridge.fail('tool', 'boom');
    await ctx.panels.grep('zzz');
    assert.equal(ctx.page.$('#grep-out').children.length, 0);
    await ctx.panels.grep('');
    assert.equal(ctx.bridge.callsOf('tool').length, 2, 'an empty text asks nothing');
  });

  test('typing waits 260 ms after the last change and searches the untrimmed text', async () => {
    ctx = await panelsPage({ answers: { tool: 'no matches' } });
    const field = ctx.page.$('#grep-q');
    const type = (v) => { field.value = v; field.dispatchEvent(new ctx.page.window.Event('input', { bubbles: true })); };
    type('a');
    type('ab ');
    const typed = Date.now();
    await waitFor(() => ctx.bridge.callsOf('tool').length === 1);
    assert.ok(Date.now() - typed >= 250, 'not before the delay');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(ctx.bridge.callsOf('tool').map((c) => c.args.args.query), ['ab ']);
  });

  test('an earlier search that answers last draws nothing', async () => {
    ctx = await panelsPage();
    const held = ctx.bridge.hold('tool');
    const first = ctx.panels.grep('one');
    const second = ctx.panels.grep('two');
    await settle();
    held.release('first.txt:1: one');
    held.release('second.txt:1: two');
    await Promise.all([first, second]);
    assert.deepEqual(rowsOf(ctx.page, '#grep-out').map((r) => r[1]), ['second.txt', 'two']);
  });
});

describe('Source control', () => {
  const GIT = {
    'rev-parse --abbrev-ref HEAD': 'main\n',
    'status --porcelain -z': ' M src/a.js\0?? new.txt\0D  gone.c\0R  new.js\0old.js\0',
  };

  test('branch in the status bar and one row per change with its tag', async () => {
    ctx = await panelsPage({ git: GIT });
    await ctx.panels.gitStatus();
    assert.equal(ctx.state.branch, 'main');
    assert.equal(ctx.page.$('#st-branch').textContent, '\u2442 main');
    assert.deepEqual(rowsOf(ctx.page, '#git-out'), [
      ['JS', 'src/a.js', 'M'], ['\u25CB', 'new.txt', 'U'], ['\u25CB', 'gone.c', 'D'], ['JS', 'new.js', 'R'],
    ]);
    assert.deepEqual(ctx.page.$$('#git-out .tag').map((t) => t.className), ['tag M', 'tag U', 'tag D', 'tag R']);
  });

  test('a refresh while the status is read supersedes it, even when the older answer comes last', async () => {
    const pending = [];
    ctx = await panelsPage({ git: GIT });
    ctx.bridge.answer('git', ({ args }) => new Promise((ok) => pending.push({ args, ok })));
    const answer = (i, text) => pending[i].ok(text);
    const first = ctx.panels.gitStatus();
    const second = ctx.panels.gitStatus();
    answer(0, 'old-branch\n');
    answer(1, 'new-branch\n');
    await waitFor(() => pending.length === 4);
    answer(3, ' M from-second.txt\0');
    await second;
    answer(2, '?? from-first.txt\0');
    await first;
    assert.equal(ctx.state.branch, 'new-branch');
    assert.equal(ctx.page.$('#st-branch').textContent, '\u2442 new-branch');
    assert.deepEqual(rowsOf(ctx.page, '#git-out').map((r) => r[1]), ['from-second.txt']);
  });

  test('a clean tree and a folder that is not a repository', async () => {
    ctx = await panelsPage({ git: { ...GIT, 'status --porcelain -z': '' } });
    await ctx.panels.gitStatus();
    assert.equal(ctx.page.$('#git-out').textContent, 'Working tree clean.');
    ctx.bridge.fail('git', 'fatal: ambiguous argument HEAD');
    await ctx.panels.gitStatus();
    assert.equal(ctx.page.$('#git-out').textContent, 'Not a git repository.');
    assert.equal(ctx.state.branch, '');
    assert.equal(ctx.page.$('#st-branch').textContent, '');
  });

  test('a diff falls back to the staged changes, then to the new-file note', async () => {
    const diffs = {
      ...GIT,
      "diff --no-ext-diff --no-textconv -- 'src/a.js'": '  \n',
      "diff --no-ext-diff --no-textconv --cached -- 'src/a.js'": 'diff --git a/src/a.js b/src/a.js\n+x\n',
      "diff --no-ext-diff --no-textconv -- 'old.js -> new.js'": '',
    };
    ctx = await panelsPage({ git: diffs });
    await ctx.panels.showDiff('src/a.js');
    assert.deepEqual([ctx.editor.current().path, ctx.editor.current().text, ctx.editor.current().kind],
      ['src/a.js \u27F7 HEAD', 'diff --git a/src/a.js b/src/a.js\n+x', 'diff']);
    await ctx.panels.showDiff('old.js -> new.js');  // the cached diff fails: counts as empty
    assert.equal(ctx.editor.current().text, 'No tracked changes (new file?)');
  });

  test('commit: an empty message focuses the field; a message runs one quoted line in the terminal', async () => {
    ctx = await panelsPage({ git: GIT });
    const field = ctx.page.$('#commit-msg');
    field.value = '   ';
    ctx.page.click('#commit-go');
    assert.equal(ctx.page.document.activeElement, field);
    assert.equal(ctx.bridge.callsOf('term_spawn').length, 0);
    field.value = '  fix: it\'s "done" & 100% $(touch x)  ';
    ctx.page.click('#commit-go');
    await waitFor(() => ctx.bridge.callsOf('term_spawn').length === 1);
    assert.equal(ctx.bridge.callsOf('term_spawn')[0].args.cmd,
      `git add -A && git commit -m 'fix: it'\\''s "done" & 100% $(touch x)'`);
    assert.equal(field.value, '');
    assert.ok(!ctx.page.$('#dock').classList.contains('closed'));
  });

  test('a commit while the terminal still runs a command is refused there, and the field is emptied all the same', async () => {
    ctx = await panelsPage({ git: GIT });
    const field = ctx.page.$('#commit-msg');
    field.value = 'first';
    ctx.page.click('#commit-go');
    await waitFor(() => ctx.bridge.callsOf('term_spawn').length === 1);  // no exit event: it keeps running
    field.value = 'second';
    ctx.page.click('#commit-go');
    assert.equal(field.value, '');
    await waitFor(() => ctx.page.$('#dock-body').textContent.includes('still running'));
    assert.equal(ctx.bridge.callsOf('term_spawn').length, 1, 'the second commit line never reaches a shell');
  });
});

describe('Sessions', () => {
  const SESSIONS = [{ id: 's2', title: 'Newer', updated: 2, messages: [] }, { id: 's1', title: 'Older', updated: 1, messages: [] }];

  test('rows with the current one marked; a click opens, the mark deletes without asking', async () => {
    ctx = await panelsPage({ answers: { list_sessions: SESSIONS, delete_session: null } });
    ctx.track('open-session', 'new-session');
    ctx.state.session = 's1';
    ctx.panels.renderSessions();
    assert.deepEqual(rowsOf(ctx.page, '#session-list'), [['\u25C7', 'Newer', '\u2715'], ['\u25C7', 'Older', '\u2715']]);
    assert.deepEqual(ctx.page.$$('#session-list .row').map((r) => r.classList.contains('on')), [false, true]);
    ctx.page.click(ctx.page.$$('#session-list .row')[0]);
    assert.equal(ctx.events[0][0], 'open-session');
    assert.equal(ctx.events[0][1].id, 's2');
    ctx.events.length = 0;
    const lists = ctx.bridge.callsOf('list_sessions').length;
    assert.equal(ctx.state.session, 's2', 'the agent opened it');
    ctx.page.click(ctx.page.$$('#session-list .tag.D')[0]);
    await waitFor(() => ctx.bridge.callsOf('list_sessions').length === lists + 1);
    assert.deepEqual(ctx.bridge.callsOf('delete_session')[0].args, { project: 'p1', id: 's2' });
    assert.deepEqual(ctx.events.map((e) => e[0]), ['new-session'], 'deleting the current session starts a new one');
  });

  test('a failed delete says why in an error toast and keeps the row and the session', async () => {
    ctx = await panelsPage({ answers: { list_sessions: SESSIONS } });
    ctx.bridge.fail('delete_session', 'No space left on device (os error 28)');
    ctx.track('new-session');
    ctx.state.session = 's2';
    ctx.panels.renderSessions();
    ctx.page.click(ctx.page.$$('#session-list .tag.D')[0]);
    const toast = await waitFor(() => ctx.page.$('#toasts .toast.err'), { what: 'an error toast' });
    assert.equal(toast.textContent, 'Deleting the session failed: No space left on device (os error 28)');
    assert.deepEqual(ctx.events, []);
    assert.equal(ctx.state.session, 's2');
    assert.equal(ctx.page.$$('#session-list .row').length, 2);
  });

  test('an empty list shows the note', async () => {
    ctx = await panelsPage();
    assert.equal(ctx.page.$('#session-list').textContent, 'No saved sessions yet. Every conversation in a workspace is saved automatically.');
  });
});

describe('Models', () => {
  const MODELS = [{ id: 'a/r/one.gguf', name: 'one', size: 2e9 }, { id: 'b/r/two.gguf', name: 'two', size: 5e8 }];

  test('rows with live and idle tags; the chosen model is kept valid on reload', async () => {
    ctx = await panelsPage({ answers: { local_models: MODELS, running: [{ id: 'b/r/two.gguf', port: 1, backend: 'native' }] } });
    assert.equal(ctx.state.model, 'a/r/one.gguf', 'the first listed model when none was chosen');
    assert.deepEqual(rowsOf(ctx.page, '#model-side'), [['\u25C7', 'one', 'idle'], ['\u25C6', 'two', 'live']]);
    assert.equal(ctx.page.$('#model-side .row').title, 'a/r/one.gguf  \u00B7  2.0 GB');
    ctx.page.click(ctx.page.$$('#model-side .row')[1]);
    assert.equal(ctx.state.model, 'b/r/two.gguf');
    assert.ok(ctx.page.$$('#model-side .row')[1].classList.contains('on'));
    ctx.core.setModel('a/r/one.gguf');
    assert.deepEqual(ctx.page.$$('#model-side .row').map((r) => r.classList.contains('on')), [true, false],
      'a model chosen elsewhere (the title row, the settings sheet) is marked in the list');
    ctx.core.setModel('b/r/two.gguf');
    ctx.bridge.answer('local_models', [MODELS[0]]);
    await ctx.panels.loadModels();
    assert.equal(ctx.state.model, 'a/r/one.gguf', 'a model gone from disk is replaced by the first listed');
    assert.deepEqual(rowsOf(ctx.page, '#model-side'), [['\u25C7', 'one', 'idle']]);
    assert.ok(ctx.page.$('#model-side .row').classList.contains('on'));
  });

  test('the tag starts or stops the server as a task, then the list is loaded again', async () => {
    let running = [];
    ctx = await panelsPage({
      answers: {
        local_models: MODELS,
        running: () => running,
        start_model: ({ id }) => { running = [{ id, port: 5, backend: 'native' }]; return 5; },
        stop_model: () => { throw 'no such server'; },
      },
    });
    ctx.page.click(ctx.page.$('#model-side .tag'));
    await waitFor(() => ctx.page.$('#model-side .tag.A'));
    assert.equal(ctx.page.$('.toast').textContent, 'one ready');
    ctx.page.click(ctx.page.$('#model-side .tag.A'));
    await waitFor(() => ctx.page.$('.toast.err'));
    assert.equal(ctx.page.$('.toast.err').textContent, 'Stopping one failed: no such server');
    assert.deepEqual(ctx.bridge.calls.filter((c) => /_model$/.test(c.cmd)).map((c) => [c.cmd, c.args.id]),
      [['start_model', 'a/r/one.gguf'], ['stop_model', 'a/r/one.gguf']]);
  });

  test('no model: the note and its button open Discover', async () => {
    ctx = await panelsPage();
    ctx.track('open-settings');
    assert.match(ctx.page.$('#model-side .note').textContent, /^No models on disk\.Pull any GGUF from Hugging Face — it runs locally/);
    ctx.page.click(ctx.page.$('#model-side .note button'));
    assert.deepEqual(ctx.events, [['open-settings', 'discover']]);
  });
});

describe('page events', () => {
  test('a workspace change empties the expanded set, drops the cache and reads sessions and git again', async () => {
    ctx = await panelsPage({ folders: { '': [folder('src')], src: [] }, git: { 'rev-parse --abbrev-ref HEAD': 'main', 'status --porcelain -z': '' } });
    ctx.panels.expanded.add('src');
    const before = (cmd) => ctx.bridge.callsOf(cmd).length;
    const counts = ['fs_tree', 'list_sessions', 'git'].map(before);
    ctx.core.emit('project-changed');
    await settle(10);
    assert.equal(ctx.panels.expanded.size, 0);
    assert.deepEqual(['fs_tree', 'list_sessions', 'git'].map(before).map((n, i) => n - counts[i]), [1, 1, 2]);
    ctx.core.emit('saved', 'a.txt');
    await settle(10);
    assert.equal(before('git') - counts[2], 4);
  });
});
