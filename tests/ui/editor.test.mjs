// The editor module in a jsdom page with a fake bridge: the highlighter's
// token rules per language, tabs (open, select, close, diff tabs), saving,
// reloading after a tool, the status fields and the welcome page.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, waitFor, settle } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';

let page;
afterEach(() => page?.close());

// A page with only the editor loaded, workspace "p1" open, files served from `files`.
async function editorPage(files = {}, answers = {}) {
  const bridge = fakeBridge({
    fs_read: ({ path }) => {
      if (!(path in files)) throw 'not a text file';
      return files[path];
    },
    fs_write: ({ path, content }) => { files[path] = content; return null; },
    fs_tree: ({ path }) => Object.keys(files)
      .filter((f) => f.slice(0, Math.max(0, f.lastIndexOf('/'))) === path)
      .map((f) => ({ name: f.split('/').pop(), path: f, dir: false, size: files[f].length })),
    ...answers,
  });
  page = await loadPage({ bridge, entry: 'editor.js' });
  page.module.init();
  const core = await page.import('core.js');
  core.state.project = 'p1';
  const saved = [];
  core.on('saved', (p) => saved.push(p));
  return { bridge, ed: page.module, core, saved, files };
}

const span = (cls, text) => `<span class="${cls}">${text}</span>`;
const [com, str, num, key, fn, typ, pun] = ['t-com', 't-str', 't-num', 't-key', 't-fn', 't-typ', 't-pun']
  .map((cls) => (text) => span(cls, text));

test('highlighting follows the token rules of each language', async () => {
  const { ed } = await editorPage();
  const cases = [
    // [language, text, markup]
    ['js', 'const x = 1;', `${key('const')} x ${pun('=')} ${num('1')}${pun(';')}`],
    ['js', '# not <b>a</b> "comment" foo(1)', '# not &lt;b&gt;a&lt;/b&gt; "comment" foo(1)'],
    ['js', 'a # b\nc', `a # b\nc`],
    ['js', 'foo(x) if(y) Bar Baz(z)', `${fn('foo')}${pun('(')}x${pun(')')} ${key('if')}${pun('(')}y${pun(')')} ${typ('Bar')} ${fn('Baz')}${pun('(')}z${pun(')')}`],
    ['js', 'foo (x)', `foo ${pun('(')}x${pun(')')}`],
    ['js', '// c <x>\n/* a\n b */ x', `${com('// c &lt;x&gt;')}\n${com('/* a\n b */')} x`],
    ['js', '"a\\"b" \'c\n\' `d\n${e}`', `${str('"a\\"b"')} ${str("'c\n'")} ${str('`d\n${e}`')}`],
    ['js', '"open', '"open'],
    ['js', '3.14 0x1f a1 _b $c', `${num('3.14')} ${num('0x1f')} a1 _b $c`],
    ['js', 'a && b => c', `a ${pun('&amp;&amp;')} b ${pun('=&gt;')} c`],
    ['js', 'Foo$ X_1', `Foo$ ${typ('X_1')}`],
    ['py', 'def f(): # done <3\n  return None', `${key('def')} ${fn('f')}${pun('():')} ${com('# done &lt;3')}\n  ${key('return')} ${key('None')}`],
    ['py', '// slash\n/* block */', `${com('// slash')}\n${com('/* block */')}`],
    ['py', 'print(x)', `${key('print')}${pun('(')}x${pun(')')}`],
    ['rs', 'fn main() -> Self { Vec::new() }', `${key('fn')} ${fn('main')}${pun('()')} ${pun('-&gt;')} ${key('Self')} ${pun('{')} ${typ('Vec')}${pun('::')}${fn('new')}${pun('()')} ${pun('}')}`],
    ['rs', '# x', '# x'],
    ['ml', '<!-- a\nb --><div class="x">', `${com('&lt;!-- a\nb --&gt;')}${pun('&lt;')}div class${pun('=')}${str('"x"')}${pun('&gt;')}`],
    ['css', 'a { color: #fff; }', `a ${pun('{')} color${pun(':')} #fff; }`],
    ['md', '# Title and `code`', `# Title and \`code\``],
    ['md', 'if (x)', `if ${pun('(')}x${pun(')')}`],
  ];
  for (const [lang, text, markup] of cases) assert.equal(ed.highlight(text, lang), markup, `${lang}: ${JSON.stringify(text)}`);
});

test('a text over 300000 characters is only escaped; one of exactly that length is highlighted', async () => {
  const { ed } = await editorPage();
  const unit = 'let a = b < c && d;\n';
  const exact = unit.repeat(15000);
  assert.equal(exact.length, 300000);
  assert.match(ed.highlight(exact, 'js'), /^<span class="t-key">let<\/span>/);
  const over = `${exact}x`;
  assert.equal(ed.highlight(over, 'js'), over.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;'));
});

test('the highlighter does not carry a position left in the shared expression', async () => {
  const { ed } = await editorPage();
  const hl = await page.import('editor_highlight.js');
  const text = 'const a = 1; // note';
  const fresh = ed.highlight(text, 'js');
  hl.TOKEN.lastIndex = 9;
  assert.equal(ed.highlight(text, 'js'), fresh);
  hl.TOKEN.exec(text);
  assert.equal(ed.highlight(text, 'js'), fresh);
  // the markup parses back to exactly the text
  const div = page.document.createElement('div');
  div.innerHTML = fresh;
  assert.equal(div.textContent, text);
});

test('languages, glyphs and the language field come from the path ending', async () => {
  const { ed } = await editorPage();
  const view = await page.import('editor_view.js');
  const cases = [
    // [path, langOf, icon, language field]
    ['src/main.TS', 'js', 'TS', 'TS'],
    ['a/b.json', 'js', '{}', 'json'],
    ['lib.rs', 'rs', 'RS', 'rs'],
    ['x.hpp', 'rs', '\u25CB', 'hpp'],
    ['run.sh', 'py', '$', 'sh'],
    ['conf.yaml', 'py', 'YM', 'yaml'],
    ['page.html', 'ml', '<>', 'html'],
    ['s.scss', 'css', '\u25CB', 'scss'],
    ['README.md', 'md', 'MD', 'md'],
    ['Cargo.lock', 'js', '\u{1F512}', 'lock'],
    ['tools/Makefile', 'js', '\u25CB', 'tools/Makefile'],
    ['notes.', 'js', '\u25CB', 'text'],
    ['x.constructor', 'js', '\u25CB', 'constructor'],
  ];
  for (const [path, lang, glyph, field] of cases) {
    assert.equal(ed.langOf(path), lang, path);
    assert.equal(ed.icon(path), glyph, path);
    assert.equal(view.langLabel({ path, kind: 'file' }), field, path);
  }
});

// A small seeded generator, so a failing sequence of edits can be replayed.
function random(seed) {
  let x = seed >>> 0 || 1;
  return (n) => {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x % n;
  };
}

const SAMPLE = [
  'const a = "x\\"y"; // c\n', "let b = 'it''s' + `t${1}`;\n", '/* block\n * more */ f(1..2, 3.14.);\n',
  '# hash line "q\n', 'def g(x): return None  # py\n', '<!-- note --> <div id="x">\n', 'Foo.bar$(x1) if(y) {}\n',
  'n = 0x1f + 2e10 - 7.e;\n', 'say "unterminated\n', 'é1 _2 $3\n',
].join('');
const PIECES = ['"', "'", '`', '/*', '*/', '//', '#', '\n', '(', '1', '.', 'a', 'Foo', '<!--', '-->', '\\', ' ', 'if', 'x1', '$', 'é', '..', '9.'];

test('rescanning only around an edit gives exactly the pieces of a whole scan', async () => {
  await editorPage();
  const hl = await page.import('editor_highlight.js');
  const view = await page.import('editor_view.js');
  for (const lang of ['js', 'py', 'ml', 'rs']) {
    const next = random(lang.charCodeAt(0) * 7919 + lang.length);
    let text = SAMPLE;
    const h = hl.tokenize(text, lang);
    for (let step = 0; step < 1500; step++) {
      const at = next(text.length + 1);
      const cut = next(4);
      let insert = '';
      for (let k = next(3); k > 0; k--) insert += PIECES[next(PIECES.length)];
      const before = text;
      text = text.slice(0, at) + insert + text.slice(at + cut);
      const { from, oldTo, newTo } = hl.retokenize(h, text);
      const whole = hl.tokenize(text, lang);
      // Starts from h.split on are kept counted back from the end of the text.
      const pos = h.pos.map((x, i) => (i < h.split ? x : x + text.length));
      const same = ['cls', 'match', 'fails'].every((k) => JSON.stringify(h[k]) === JSON.stringify(whole[k])) &&
        JSON.stringify(pos) === JSON.stringify(whole.pos);
      if (!same) {
        assert.fail(`${lang} step ${step}: ${JSON.stringify(before)} -> ${JSON.stringify(text)}`);
      }
      // The changed stretch is exact, and the line starts moved by it are a whole scan's.
      assert.equal(before.slice(0, from) + text.slice(from, newTo) + before.slice(oldTo), text);
      assert.equal(before.slice(0, from), text.slice(0, from));
      assert.equal(before.slice(oldTo), text.slice(newTo));
      assert.deepEqual(view.restarted(view.lineStarts(before), text, from, oldTo, newTo), view.lineStarts(text), `${lang} step ${step}`);
    }
  }
});

// Texts long enough that their common ends are found by comparing slices,
// with the edit at the start, the middle, the end, and the texts equal.
test('the common start and end of two long texts are those a character walk finds', async () => {
  await editorPage();
  const hl = await page.import('editor_highlight.js');
  const walk = (old, text) => {
    const n = Math.min(old.length, text.length);
    let a = 0;
    while (a < n && old[a] === text[a]) a++;
    let s = 0;
    while (s < n - a && old[old.length - 1 - s] === text[text.length - 1 - s]) s++;
    return { a, s };
  };
  const base = Array.from({ length: 3000 }, (_, i) => `line ${i % 7} é🙂\n`).join('');
  const edits = [[0, 0, 'x'], [0, 5, ''], [base.length, 0, 'end'], [base.length - 3, 3, ''], [1500, 0, 'x'],
    [1500, 1, 'y'], [20000, 7, 'line 1 é'], [20000, 0, 'line 3 é🙂\n'], [12345, 0, ''], [7, 20000, 'z']];
  for (const [at, cut, insert] of edits) {
    const text = base.slice(0, at) + insert + base.slice(at + cut);
    assert.deepEqual(hl.commonEnds(base, text), walk(base, text), `${at} ${cut} ${JSON.stringify(insert)}`);
    assert.deepEqual(hl.commonEnds(text, base), walk(text, base), `back: ${at} ${cut} ${JSON.stringify(insert)}`);
  }
});

test('the layer after many edits shows every character in the class of the whole text\'s markup', async () => {
  const { ed } = await editorPage({ 'a.js': SAMPLE });
  await ed.open('a.js');
  const next = random(42);
  let text = SAMPLE;
  for (let step = 0; step < 300; step++) {
    const at = next(text.length + 1);
    text = text.slice(0, at) + PIECES[next(PIECES.length)] + text.slice(at + next(3));
    type(text, at);
    assert.deepEqual(layerChars(), markupChars(ed.highlight(text, 'js')), `step ${step}`);
    assert.equal(layerRows(), text.split('\n').length, `rows at step ${step}`);
    assert.equal(page.$('#editor-host .gutter').textContent, Array.from({ length: text.split('\n').length }, (_, i) => i + 1).join('\n'));
  }
});

// Pastes and cuts of many lines across a long file, as [first line, lines
// cut, lines pasted]: the layer keeps every character's class and every line,
// the gutter numbers them, and the dirty mark goes when the text is back.
test('many-line pastes and cuts in a long file keep the layer, the gutter and the dirty mark right', async () => {
  const long = Array.from({ length: 400 }, (_, i) => `const v${i} = "s${i}"; // c${i}`).join('\n');
  const { ed } = await editorPage({ 'long.js': long });
  await ed.open('long.js');
  const pasted = (n) => Array.from({ length: n }, (_, i) => `/* p${i} */ f(${i});\n`).join('');
  const edits = [[200, 0, 250], [60, 150, 0], [0, 0, 3], [390, 200, 1], [10, 0, 120], [7, 600, 0], [0, 300, 1], [400, 0, 2], [90, 300, 0]];
  let text = long;
  for (const [line, cut, paste] of edits) {
    const lines = text.split('\n');
    const head = lines.slice(0, line).join('\n') + (line ? '\n' : '');
    text = head + pasted(paste) + lines.slice(line + cut).join('\n');
    type(text, head.length);
    const what = `${line} ${cut} ${paste}`;
    assert.deepEqual(layerChars(), markupChars(ed.highlight(text, 'js')), what);
    assert.equal(page.$('#editor-host .gutter').textContent, Array.from({ length: text.split('\n').length }, (_, i) => i + 1).join('\n'), what);
    const blocks = [...page.$('#editor-host .code-layer').shadowRoot.lastChild.childNodes];
    assert.ok(blocks.every((block) => block.firstChild), `no empty block after ${what}`);
    assert.equal(layerRows(), text.split('\n').length, `one row per line after ${what}`);
    assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'), what);
  }
  type(long, 0);
  assert.deepEqual(layerChars(), markupChars(ed.highlight(long, 'js')));
  assert.equal(page.$('#tabs .tab.on').classList.contains('dirty'), false);
});

// Texts the editor does not highlight show in the text area itself, with an
// empty layer; a long one a part at a time, whose edits and moves keep the
// whole text, the gutter and the caret field right.
test('a text over 300000 characters or with a line over 20000 is shown plain, 50000 or 10000 at a time; a line of 20000 is highlighted', async () => {
  const line = (n) => 'let a = 1; '.repeat(Math.ceil(n / 11)).slice(0, n);
  const files = {
    'big.js': 'let a = 1;\n'.repeat(60000),
    'wide.js': line(50000),
    'edge.js': `x\n${line(20000)}\nlast`,
  };
  const { ed, bridge } = await editorPage(files);
  const plain = () => page.$('#editor-host .code-scroll').classList.contains('plain');
  const layerText = () => page.$('#editor-host .code-layer').shadowRoot.lastChild.textContent;
  const gutter = () => page.$('#editor-host .gutter').textContent.split('\n').map(Number);
  const bar = () => page.$('#editor-host .part-bar span')?.textContent ?? null;
  const shows = (text) => {
    const [, from, to, of] = /^Characters ([\d,]+)\u2013([\d,]+) of ([\d,]+):/.exec(bar()).map((n) => Number(String(n).replace(/,/g, '')));
    assert.equal(of, text.length);
    assert.equal(area().value, text.slice(from - 1, to), 'the text area holds the part the bar names');
    const firstLine = text.slice(0, from - 1).split('\n').length;
    assert.deepEqual(gutter(), Array.from({ length: area().value.split('\n').length }, (_, i) => firstLine + i));
    return { from: from - 1, to };
  };

  await ed.open('edge.js');
  assert.deepEqual([plain(), layerText() === '', bar()], [false, false, null], 'a line of 20000 is highlighted whole');

  await ed.open('big.js');
  assert.ok(plain());
  assert.equal(layerText(), '');
  let text = files['big.js'];
  let part = shows(text);
  assert.deepEqual(part.from, 0);
  assert.ok(part.to <= 50000 && area().value.endsWith('\n'), 'cut after a line feed');
  // An edit in the part changes the whole text there.
  type(`q\n${area().value}`, 2);
  text = `q\n${text}`;
  assert.equal(ed.current().text, text);
  await placed('Ln 2, Col 1');
  assert.equal(gutter().length, area().value.split('\n').length);
  // Later: the part that starts where this one ended, the caret there.
  page.click([...page.$$('.part-bar button')].find((b) => b.textContent.startsWith('Later')));
  const later = shows(text);
  assert.ok(later.from > 0 && later.from <= part.to + 2 && later.to > part.to + 2);
  const caret = part.to + 2;
  const before = text.slice(0, caret).split('\n');
  await placed(`Ln ${before.length}, Col ${before.at(-1).length + 1}`);
  type(`${area().value}tail`, area().value.length + 4);
  text = text.slice(0, later.to) + 'tail' + text.slice(later.to);
  assert.equal(ed.current().text, text);
  page.click([...page.$$('.part-bar button')].find((b) => b.textContent.startsWith('\u25C0')));
  shows(text);
  // Saving writes the whole text.
  await ed.save();
  assert.equal(bridge.callsOf('fs_write').at(-1).args.content, text);

  // One line: a part of it, cut anywhere; an edit keeps the rest.
  await ed.open('wide.js');
  assert.deepEqual(shows(files['wide.js']), { from: 0, to: 10000 });
  page.click([...page.$$('.part-bar button')].find((b) => b.textContent.startsWith('Later')));
  const wide = shows(files['wide.js']);
  assert.ok(wide.to - wide.from <= 10000 && wide.from > 0 && wide.from < 10000, JSON.stringify(wide));
  type(`>${area().value}`, 1);
  assert.equal(ed.current().text, `${files['wide.js'].slice(0, wide.from)}>${files['wide.js'].slice(wide.from)}`);
  await placed(`Ln 1, Col ${wide.from + 2}`);

  // A paste that makes a highlighted line too long shows the text plain from then on.
  await ed.open('edge.js');
  type(files['edge.js'].replace('x\n', `x${line(20000)}\n`), 5);
  assert.deepEqual([plain(), layerText(), gutter()], [true, '', [1, 2, 3]]);
});

const stripNames = () => page.$$('#tabs .tab').map((t) => t.querySelector('.nm').textContent);
const showingName = () => page.$('#tabs .tab.on .nm')?.textContent ?? null;
const area = () => page.$('#editor-host textarea');
// Each character under a node with the class it shows in ('' when plain).
function classed(root) {
  const out = [];
  const walk = (node, cls) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) for (const ch of child.data) out.push(`${cls}:${ch}`);
      else walk(child, child.className || cls);
    }
  };
  walk(root, '');
  return out;
}
// The showing file tab's layer (in its shadow tree) as classed characters,
// less the line feed that ends its last line.
function layerChars() {
  const code = page.$('#editor-host .code-layer').shadowRoot.lastChild;
  const lines = [...code.childNodes].flatMap((block) => [...block.childNodes]);
  assert.ok(lines.every((line) => line.tagName === 'DIV' && line.textContent.endsWith('\n')), 'one block per line');
  return classed(code).slice(0, -1);
}
// How many line rows the showing file tab's layer holds.
const layerRows = () => [...page.$('#editor-host .code-layer').shadowRoot.lastChild.childNodes]
  .reduce((n, block) => n + block.childNodes.length, 0);
function markupChars(markup) {
  const div = page.document.createElement('div');
  div.innerHTML = markup;
  return classed(div);
}
// The caret field follows an edit or a key once the next frame is drawn.
const placed = (text) => waitFor(() => page.$('#st-pos').textContent === text, { what: `the caret field to read "${text}"` });
function type(text, caret = text.length) {
  const ta = area();
  ta.value = text;
  ta.setSelectionRange(caret, caret);
  ta.dispatchEvent(new page.window.Event('input', { bubbles: true }));
}
async function answerDialog(button) {
  const scrim = await waitFor(() => page.$('.scrim'), { what: 'the dialog' });
  const asked = {
    title: scrim.querySelector('.dlg-title').textContent,
    detail: scrim.querySelector('.dlg-detail')?.textContent,
    button: scrim.querySelector('.btn.danger').textContent,
  };
  page.click(button === 'cancel' ? scrim.querySelector('.btn.ghost') : scrim.querySelector('.btn.danger'));
  await settle();
  return asked;
}

test('opening reads once, adds the tab at the end and selects it; reopening only selects', async () => {
  const { ed, bridge } = await editorPage({ 'a.js': 'A', 'src/b.py': 'B' });
  await ed.open('a.js');
  await ed.open('src/b.py');
  assert.deepEqual(stripNames(), ['a.js', 'b.py']);
  assert.equal(showingName(), 'b.py');
  assert.deepEqual(ed.current(), { path: 'src/b.py', name: 'b.py', text: 'B', saved: 'B', kind: 'file', top: 0, sel: 0 });
  await ed.open('a.js');
  assert.equal(showingName(), 'a.js');
  assert.deepEqual(bridge.callsOf('fs_read').map((c) => c.args), [{ project: 'p1', path: 'a.js' }, { project: 'p1', path: 'src/b.py' }]);
  const tab = page.$('#tabs .tab.on');
  assert.equal(tab.title, 'a.js');
  assert.equal(tab.querySelector('.ft').textContent, 'JS');
  assert.equal(tab.querySelector('.x').textContent, '\u2715');
});

test('two quick opens of one path give one tab and one read', async () => {
  const { ed, bridge } = await editorPage();
  const read = bridge.hold('fs_read');
  const first = ed.open('a.js');
  const second = ed.open('a.js');
  await settle();
  assert.equal(read.pending, 1);
  read.release('text');
  await Promise.all([first, second]);
  assert.deepEqual(stripNames(), ['a.js']);
  assert.equal(bridge.callsOf('fs_read').length, 1);
});

test('a failed read opens nothing and shows its text in an error toast', async () => {
  const { ed } = await editorPage({});
  await ed.open('big.bin');
  assert.equal(ed.tabs.length, 0);
  const toast = page.$('#toasts .toast.err');
  assert.equal(toast.textContent, 'not a text file');
});

test('a read that ends after a change of workspace opens nothing', async () => {
  const { ed, bridge, core } = await editorPage();
  const read = bridge.hold('fs_read');
  const opening = ed.open('a.js');
  core.state.project = 'p2';
  core.emit('project-changed');
  read.release('old workspace text');
  await opening;
  assert.equal(ed.tabs.length, 0);
});

test('closing moves the showing index as the strip shrinks', async () => {
  const cases = [
    // [showing, closed, showing after] in a strip a b c d
    ['b', 'b', 'c'],
    ['d', 'd', 'c'],
    ['c', 'a', 'c'],
    ['b', 'd', 'b'],
    ['a', 'c', 'a'],
  ];
  for (const [showing, closed, after] of cases) {
    const { ed } = await editorPage({ 'a.js': '', 'b.js': '', 'c.js': '', 'd.js': '' });
    for (const n of 'abcd') await ed.open(`${n}.js`);
    await ed.open(`${showing}.js`);
    await ed.close('abcd'.indexOf(closed));
    assert.equal(showingName(), `${after}.js`, `showing ${showing}, closing ${closed}`);
    assert.equal(ed.current().name, `${after}.js`);
  }
  const { ed } = await editorPage({ 'a.js': '' });
  await ed.open('a.js');
  await ed.close(0);
  assert.equal(ed.current(), null);
  assert.ok(page.$('#editor-host .welcome'));
});

test('closing a dirty tab asks first; cancelling keeps the tab and its edits', async () => {
  const { ed } = await editorPage({ 'src/a.js': 'one', 'b.js': 'two' });
  await ed.open('b.js');
  await ed.open('src/a.js');
  type('one more');
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
  assert.equal(page.$('#tabs .tab.on .x').textContent, '\u25CF');

  let closing = ed.close(1);
  assert.deepEqual(await answerDialog('cancel'), { title: 'Discard unsaved changes to a.js?', detail: 'src/a.js', button: 'Discard' });
  await closing;
  assert.deepEqual(stripNames(), ['b.js', 'a.js']);
  assert.equal(ed.tabs[1].text, 'one more');

  closing = ed.close(1);
  await answerDialog('discard');
  await closing;
  assert.deepEqual(stripNames(), ['b.js']);
});

test('the close mark closes a tab without selecting it; a click on the tab selects', async () => {
  const { ed } = await editorPage({ 'a.js': '', 'b.js': '', 'c.js': '' });
  for (const n of 'abc') await ed.open(`${n}.js`);
  page.click(page.$$('#tabs .tab')[0].querySelector('.x'));
  await settle();
  assert.deepEqual(stripNames(), ['b.js', 'c.js']);
  assert.equal(showingName(), 'c.js');
  page.click(page.$$('#tabs .tab')[0]);
  assert.equal(showingName(), 'b.js');
});

test('a dirty mark shows the close glyph while the pointer is over its tab', async () => {
  const { ed } = await editorPage({ 'a.js': 'x' });
  await ed.open('a.js');
  type('xy');
  const tab = page.$('#tabs .tab');
  tab.dispatchEvent(new page.window.MouseEvent('mouseenter'));
  assert.equal(tab.querySelector('.x').textContent, '\u2715');
  tab.dispatchEvent(new page.window.MouseEvent('mouseleave'));
  assert.equal(tab.querySelector('.x').textContent, '\u25CF');
});

test('selecting remembers where the caret and scroll were and restores them', async () => {
  const { ed } = await editorPage({ 'a.js': 'line1\nline2\nline3', 'b.js': 'b' });
  await ed.open('a.js');
  area().setSelectionRange(8, 8);
  await ed.open('b.js');
  assert.equal(ed.tabs[0].sel, 8);
  await ed.open('a.js');
  assert.equal(area().selectionStart, 8);
  assert.equal(page.$('#st-pos').textContent, 'Ln 2, Col 3');
});

test('a redraw that keeps the same tab showing keeps its caret', async () => {
  const { ed } = await editorPage({ 'a.js': 'line1\nline2\nline3', 'b.js': 'b' });
  await ed.open('b.js');
  await ed.open('a.js');
  area().setSelectionRange(14, 14);
  await ed.close(0);
  assert.equal(ed.current().path, 'a.js');
  assert.equal(area().selectionStart, 14);
  assert.equal(page.$('#st-pos').textContent, 'Ln 3, Col 3');
});

test('a diff reopened for the same path replaces its tab at the end; the showing tab keeps its place', async () => {
  const { ed } = await editorPage({ 'a.js': 'abc\ndef' });
  ed.openVirtual('x.js', '@@ -1 +1 @@\n-old\n+new <b>\n same', 'diff');
  await ed.open('a.js');
  area().setSelectionRange(5, 5);
  ed.openVirtual('x.js', '+again', 'diff');
  assert.deepEqual(ed.tabs.map((t) => t.path), ['a.js', 'x.js']);
  assert.equal(ed.tabs[0].sel, 5);
  assert.equal(page.$('#tabs .tab.on .ft').textContent, '\u00B1');
  assert.equal(page.$('#st-lang').textContent, 'diff');
  assert.equal(page.$('#st-pos').textContent, '');
  assert.equal(ed.isDirty(ed.current()), false);

  ed.openVirtual('y.js', '@@ -1 +1 @@\n-old\n+new <b>\n same', 'diff');
  const layer = page.$('#editor-host .code-layer');
  assert.equal(layer.innerHTML,
    '<span class="d-hunk">@@ -1 +1 @@</span>\n<span class="d-del">-old</span>\n<span class="d-add">+new &lt;b&gt;</span>\n same');
  assert.equal(page.$('#editor-host .gutter').textContent, '1\n2\n3\n4');
  assert.equal(area(), null);
});

// A file name that hides or turns characters must not read as another file
// on its tab: they show as marks there and in the tooltip.
test('a tab label and its tooltip show hidden characters as marks', async () => {
  const name = 'notes\u202Etxt.sh\u{E0020}\u00A0';
  const { ed } = await editorPage({ [`src/${name}`]: 'x' });
  await ed.open(`src/${name}`);
  const tab = page.$('#tabs .tab.on');
  assert.equal(tab.querySelector('.nm').textContent, 'notesU+202Etxt.shU+E0020U+00A0');
  assert.deepEqual([...tab.querySelectorAll('.nm .cc')].map((m) => m.textContent), ['U+202E', 'U+E0020', 'U+00A0']);
  assert.equal(tab.title, 'src/notes<U+202E>txt.sh<U+E0020><U+00A0>');
  assert.equal(ed.current().name, name, 'the tab keeps the real name');
});

test('a change of workspace drops every tab without asking', async () => {
  const { ed, core } = await editorPage({ 'a.js': 'a', 'b.js': 'b' });
  await ed.open('a.js');
  await ed.open('b.js');
  type('edited');
  core.emit('project-changed');
  assert.equal(ed.tabs.length, 0);
  assert.equal(page.$('.scrim'), null);
  assert.equal(page.$$('#tabs .tab').length, 0);
  assert.ok(page.$('#editor-host .welcome'));
});

test('saving writes the showing dirty tab, emits "saved" and clears its mark', async () => {
  const { ed, bridge, saved, files } = await editorPage({ 'src/a.js': 'old' });
  await ed.save();
  await ed.open('src/a.js');
  await ed.save();
  assert.equal(bridge.callsOf('fs_write').length, 0, 'nothing to save while clean');
  type('new');
  await ed.save();
  assert.deepEqual(bridge.callsOf('fs_write').map((c) => c.args), [{ project: 'p1', path: 'src/a.js', content: 'new' }]);
  assert.equal(files['src/a.js'], 'new');
  assert.deepEqual(saved, ['src/a.js']);
  assert.equal(page.$('#tabs .tab.on').classList.contains('dirty'), false);
});

test('a save writes the text of its start; typing during the write leaves the tab dirty', async () => {
  const { ed, bridge, saved } = await editorPage({ 'a.js': 'v1' });
  await ed.open('a.js');
  type('v2');
  const write = bridge.hold('fs_write');
  const saving = ed.save();
  type('v3');
  await waitFor(() => write.pending, { what: 'the write' });
  write.release(null);
  await saving;
  assert.equal(bridge.callsOf('fs_write')[0].args.content, 'v2');
  assert.equal(ed.current().saved, 'v2');
  assert.equal(ed.current().text, 'v3');
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
  assert.deepEqual(saved, ['a.js']);
});

test('a failed save keeps the tab dirty and says why in an error toast', async () => {
  const { ed, bridge, saved, files } = await editorPage({ 'a.js': 'v1' });
  bridge.fail('fs_write', 'No space left on device (os error 28)');
  await ed.open('a.js');
  type('v2');
  await ed.save();
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
  assert.deepEqual(page.$$('#toasts .toast.err').map((t) => t.textContent), ['Saving a.js failed: No space left on device (os error 28)']);
  assert.deepEqual(saved, []);
  assert.equal(files['a.js'], 'v1');
  assert.equal(ed.current().text, 'v2');
});

test('reloading after a tool takes the new text; over unsaved edits it asks first', async () => {
  const { ed, bridge, files } = await editorPage({ 'a.js': 'one', 'b.js': 'two' });
  await ed.reload('a.js');
  assert.equal(bridge.callsOf('fs_read').length, 0, 'a file that is not open is not read');

  await ed.open('a.js');
  await ed.open('b.js');
  files['a.js'] = 'one by the tool';
  await ed.reload('a.js');
  assert.equal(ed.tabs[0].text, 'one by the tool');
  assert.equal(ed.isDirty(ed.tabs[0]), false);

  type('two edited');
  files['b.js'] = 'two by the tool';
  let reloading = ed.reload('b.js');
  assert.deepEqual(await answerDialog('cancel'), { title: 'b.js changed on disk', detail: 'Reload it and lose your unsaved edits?', button: 'Reload' });
  await reloading;
  assert.equal(area().value, 'two edited');
  // declined: a later save asks before it writes over the tool's change
  const saving = ed.save();
  assert.deepEqual(await answerDialog('overwrite'), { title: 'b.js changed on disk', detail: 'Write your edits over the changes on disk?', button: 'Overwrite' });
  await saving;
  assert.equal(files['b.js'], 'two edited');

  type('two edited again');
  files['b.js'] = 'two by the tool again';
  reloading = ed.reload('b.js');
  await answerDialog('reload');
  await reloading;
  assert.equal(area().value, 'two by the tool again');
  assert.equal(ed.isDirty(ed.current()), false);

  bridge.fail('fs_read', 'not a text file');
  await ed.reload('b.js');
  assert.equal(ed.current().text, 'two by the tool again');
});

// A write of the agent that failed (a full disk, a read-only file) leaves
// the file as the tab last read or saved it: nothing to reload or ask.
test('a reload after a write that changed nothing asks nothing and keeps the tab as it is', async () => {
  const { ed, files } = await editorPage({ 'a.js': 'one\r\n', 'b.js': 'two' });
  await ed.open('a.js');
  await ed.open('b.js');
  // what the tab holds, and whether it was saved before the reload
  const rows = [
    ['a clean tab', 0, null, false],
    ['edited, never saved', 0, 'one edited', false],
    ['edited after a save', 1, 'two edited again', true],
  ];
  for (const [what, at, typed, saveFirst] of rows) {
    ed.select(at);
    if (saveFirst) {
      type('two saved');
      await ed.save();
    }
    if (typed !== null) type(typed);
    const before = { text: ed.tabs[at].text, saved: ed.tabs[at].saved };
    await ed.reload(ed.tabs[at].path);
    await settle();
    assert.equal(page.$('.scrim'), null, `${what}: no question`);
    assert.deepEqual({ text: ed.tabs[at].text, saved: ed.tabs[at].saved }, before, what);
    assert.equal(area().value, before.text, what);
  }
  assert.deepEqual(files, { 'a.js': 'one\r\n', 'b.js': 'two saved' });
});

test('typing rehighlights, rebuilds the gutter, flips the dirty mark and updates the status', async () => {
  const { ed } = await editorPage({ 'a.py': 'x = 1' });
  await ed.open('a.py');
  assert.equal(area().spellcheck, false);
  assert.equal(page.$('#st-lang').textContent, 'py');
  assert.equal(page.$('#st-pos').textContent, 'Ln 1, Col 1');
  type('x = 1\n# two\nprint(x)', 9);
  assert.deepEqual(layerChars(), markupChars(ed.highlight('x = 1\n# two\nprint(x)', 'py')));
  assert.equal(page.$('#editor-host .gutter').textContent, '1\n2\n3');
  await placed('Ln 2, Col 4');
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
  type('x = 1', 5);
  assert.equal(page.$('#tabs .tab.on').classList.contains('dirty'), false);
  assert.equal(page.$('#editor-host .gutter').textContent, '1');
});

test('the Tab key replaces the selection by two blanks', async () => {
  const { ed } = await editorPage({ 'a.js': 'abcdef' });
  await ed.open('a.js');
  area().setSelectionRange(2, 4);
  const ev = page.key('Tab', {}, area());
  assert.equal(ev.defaultPrevented, true);
  assert.equal(area().value, 'ab  ef');
  assert.equal(area().selectionStart, 4);
  assert.equal(ed.current().text, 'ab  ef');
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
});

test('a click or a key release updates the caret position field', async () => {
  const { ed } = await editorPage({ 'a.js': 'ab\ncdef\n' });
  await ed.open('a.js');
  area().setSelectionRange(7, 7);
  area().dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  assert.equal(page.$('#st-pos').textContent, 'Ln 2, Col 5');
  area().setSelectionRange(8, 8);
  area().dispatchEvent(new page.window.KeyboardEvent('keyup', { bubbles: true, key: 'ArrowDown' }));
  await placed('Ln 3, Col 1');
});

test('with no tab the welcome page shows and the status fields are empty', async () => {
  const { ed } = await editorPage({ 'Makefile': 'all:' });
  await ed.open('Makefile');
  assert.equal(page.$('#st-lang').textContent, 'Makefile');
  await ed.close(0);
  const welcome = page.$('#editor-host .welcome');
  assert.equal(welcome.querySelector('h2').textContent, 'Kalvoren Agent');
  assert.match(welcome.textContent, /One window for the whole loop: read, edit, run, ship\./);
  const keys = [...welcome.querySelectorAll('.kbd')].map((k) => [k.textContent, k.nextSibling.textContent]);
  assert.deepEqual(keys, [
    ['Ctrl K', 'Command palette'], ['Ctrl P', 'Go to file'], ['Ctrl `', 'Terminal'],
    ['Ctrl S', 'Save'], ['Ctrl I', 'Focus the agent'], ['@', 'Attach a file to the prompt'],
  ]);
  assert.equal(page.$('#st-lang').textContent, '');
  assert.equal(page.$('#st-pos').textContent, '');
});

test('a file keeps its own line ends: the text area sees "\n", the disk only the edited lines change', async () => {
  const cases = [
    // [what, on disk, the edit (of the text area's text), on disk after the save]
    ['CRLF', 'one\r\ntwo\r\nthree\r\n', (t) => t.replace('two', 'two!\nnew'), 'one\r\ntwo!\r\nnew\r\nthree\r\n'],
    ['CRLF, no final end', 'a\r\nb', (t) => `${t}\nc`, 'a\r\nb\r\nc'],
    ['lone CR', 'a\rb\r', (t) => t.replace('b', 'b\nB'), 'a\rb\rB\r'],
    ['LF', 'a\nb\n', (t) => t.replace('a', 'A'), 'A\nb\n'],
    // mixed: kept lines keep their own end; new and changed lines take the
    // most common one (here CRLF, three against two)
    ['mixed', 'a\r\nb\nc\r\nd\ne\r\n', (t) => t.replace('a\n', 'a\nx\n').replace('d', 'D'), 'a\r\nx\r\nb\nc\r\nD\r\ne\r\n'],
    ['mixed, a tie goes to the first end', 'a\nb\r\nc', (t) => `${t}\nd`, 'a\nb\r\nc\nd'],
  ];
  for (const [what, disk, edit, after] of cases) {
    const { ed, files } = await editorPage({ 'f.txt': disk });
    await ed.open('f.txt');
    assert.doesNotMatch(area().value, /\r/, what);
    assert.equal(ed.isDirty(ed.current()), false, what);
    type(edit(area().value));
    await ed.save();
    assert.equal(files['f.txt'], after, what);
    assert.equal(page.$('.scrim'), null, `${what}: the file did not change under the tab`);
    // a second edit and save start from what the first one wrote
    type(`${area().value}!`);
    await ed.save();
    assert.equal(files['f.txt'], `${after}!`, `${what}, second save`);
  }
});

test('the kept lines of an edit are a longest common run of lines', async () => {
  await editorPage();
  const lineEnds = await page.import('editor_line_ends.js');
  const lcs = (a, b) => {
    const t = Array.from({ length: a.length + 1 }, () => new Array(b.length + 1).fill(0));
    for (let i = a.length - 1; i >= 0; i--) for (let j = b.length - 1; j >= 0; j--) t[i][j] = a[i] === b[j] ? t[i + 1][j + 1] + 1 : Math.max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
  };
  const next = random(7);
  for (let step = 0; step < 500; step++) {
    const a = Array.from({ length: next(12) }, () => 'xyz'[next(3)]);
    const b = Array.from({ length: next(12) }, () => 'xyz'[next(3)]);
    const kept = lineEnds.keptLines(a, b);
    const pairs = kept.map((i, j) => [i, j]).filter(([i]) => i >= 0);
    assert.ok(pairs.every(([i, j], n) => a[i] === b[j] && (n === 0 || i > pairs[n - 1][0])), `${a} / ${b}: in order and equal`);
    assert.equal(pairs.length, lcs(a, b), `${a} / ${b}`);
  }
});

test('a file that another program changed since it was read is written over only when the user agrees', async () => {
  const { ed, files, saved } = await editorPage({ 'a.js': 'mine' });
  await ed.open('a.js');
  type('mine, edited');
  files['a.js'] = 'theirs';
  let saving = ed.save();
  assert.deepEqual(await answerDialog('cancel'), { title: 'a.js changed on disk', detail: 'Write your edits over the changes on disk?', button: 'Overwrite' });
  await saving;
  assert.equal(files['a.js'], 'theirs');
  assert.ok(page.$('#tabs .tab.on').classList.contains('dirty'));
  assert.deepEqual(saved, []);

  saving = ed.save();
  await answerDialog('overwrite');
  await saving;
  assert.equal(files['a.js'], 'mine, edited');
  // what it wrote is what it now knows: the next save asks nothing
  type('mine, again');
  await ed.save();
  assert.equal(page.$('.scrim'), null);
  assert.equal(files['a.js'], 'mine, again');
});

test('after the agent ran a command, clean tabs show what their files hold and edited tabs keep their edits', async () => {
  const { ed, core, files } = await editorPage({ 'a.js': 'a1', 'src/b.js': 'b1', 'c.js': 'c1' });
  for (const path of ['a.js', 'src/b.js', 'c.js']) await ed.open(path);
  type('c1 edited');
  files['a.js'] = 'a2\r\n';
  delete files['src/b.js'];
  files['c.js'] = 'c2';
  core.emit('files-touched');
  await waitFor(() => ed.tabs[0].text === 'a2\n', { what: 'the clean tab to reload' });
  await waitFor(() => page.$$('#tabs .tab')[1].classList.contains('gone'), { what: 'the deleted file\'s tab' });
  assert.equal(ed.isDirty(ed.tabs[0]), false);
  assert.equal(page.$$('#tabs .tab')[1].querySelector('.gone-note').textContent, 'deleted');
  assert.equal(page.$$('#tabs .tab')[1].title, 'src/b.js (deleted)');
  assert.equal(area().value, 'c1 edited');
  assert.equal(page.$('.scrim'), null);
  // the edited tab's save asks, since its file changed
  const saving = ed.save();
  assert.equal((await answerDialog('cancel')).title, 'c.js changed on disk');
  await saving;
  assert.equal(files['c.js'], 'c2');
});

test('a deleted file\'s tab says so, and its save asks before creating the file again', async () => {
  const { ed, core, files } = await editorPage({ 'src/a.js': 'a', 'src/b.js': 'b' });
  await ed.open('src/a.js');
  type('a edited');
  delete files['src/a.js'];
  core.emit('entry-deleted', 'src');
  assert.ok(page.$('#tabs .tab.on').classList.contains('gone'));
  let saving = ed.save();
  assert.deepEqual(await answerDialog('cancel'), { title: 'a.js was deleted', detail: 'Saving creates src/a.js again.', button: 'Recreate' });
  await saving;
  assert.equal('src/a.js' in files, false);
  saving = ed.save();
  await answerDialog('recreate');
  await saving;
  assert.equal(files['src/a.js'], 'a edited');
  assert.equal(page.$('#tabs .tab.on').classList.contains('gone'), false);
});

// A tab whose folder went with its file: Recreate makes the folders again,
// one level at a time through the native side (whose path guard makes each
// only inside the workspace), then writes the file.
test('Recreate of a file whose folders were removed says so and makes them first', async () => {
  const folders = new Set(['', 'src', 'src/deep']);
  const files = { 'src/deep/a.js': 'a', 'top.js': 't' };
  const parentOf = (path) => path.slice(0, Math.max(0, path.lastIndexOf('/')));
  const { ed, bridge } = await editorPage(files, {
    fs_tree: ({ path }) => {
      if (!folders.has(path)) throw 'No such file or directory (os error 2)';
      return Object.keys(files).filter((f) => parentOf(f) === path).map((f) => ({ name: f.split('/').pop(), path: f, dir: false, size: 1 }));
    },
    fs_create: ({ path, dir }) => {
      if (folders.has(path) || path in files) throw 'already exists';
      if (!folders.has(parentOf(path))) throw 'No such file or directory (os error 2)';
      if (dir) folders.add(path);
      return null;
    },
    fs_write: ({ path, content }) => {
      if (!folders.has(parentOf(path))) throw 'No such file or directory (os error 2)';
      files[path] = content;
      return null;
    },
  });
  await ed.open('src/deep/a.js');
  type('a edited');
  delete files['src/deep/a.js'];
  folders.delete('src/deep');
  folders.delete('src');
  let saving = ed.save();
  assert.deepEqual(await answerDialog('cancel'), {
    title: 'a.js was deleted',
    detail: 'Its folder src/deep is gone too. Saving creates src/deep and src/deep/a.js again.',
    button: 'Recreate',
  });
  await saving;
  assert.deepEqual([...folders].sort(), ['']);
  assert.equal(bridge.callsOf('fs_create').length, 0, 'nothing made before the answer');
  saving = ed.save();
  await answerDialog('recreate');
  await saving;
  assert.equal(files['src/deep/a.js'], 'a edited');
  assert.deepEqual(bridge.callsOf('fs_create').map((c) => [c.args.path, c.args.dir]), [['src', true], ['src/deep', true]]);
  assert.equal(ed.isDirty(ed.current()), false);
  assert.equal(page.$('#tabs .tab.on').classList.contains('gone'), false);
  assert.equal(page.$('#toasts .toast.err'), null);

  // A folder that cannot be made: the save says why and the tab keeps its edits.
  await ed.open('top.js');
  type('t edited');
  delete files['top.js'];
  folders.delete('');
  saving = ed.save();
  await answerDialog('recreate');
  await saving;
  assert.equal(ed.isDirty(ed.current()), true);
  assert.match(page.$('#toasts .toast.err').textContent, /^Saving top\.js failed: No such file or directory/);
});

test('a workspace change is asked about while a tab holds unsaved edits', async () => {
  const { ed } = await editorPage({ 'a.js': 'a', 'src/b.js': 'b' });
  await ed.open('a.js');
  await ed.open('src/b.js');
  assert.equal(await ed.mayDiscardAll(), true, 'nothing unsaved: no question');
  assert.equal(page.$('.scrim'), null);
  type('b edited');
  let asking = ed.mayDiscardAll();
  assert.deepEqual(await answerDialog('cancel'), { title: 'Discard unsaved changes?', detail: 'src/b.js', button: 'Discard' });
  assert.equal(await asking, false);
  asking = ed.mayDiscardAll();
  await answerDialog('discard');
  assert.equal(await asking, true);
});
