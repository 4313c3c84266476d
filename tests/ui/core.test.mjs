// The shared core of the page: helpers, toasts, task, page events, dialogs
// and the bridge, in a jsdom page with a fake bridge.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { loadPage, settle, waitFor, distDir } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';

let page;
let core;
beforeEach(async () => {
  page = await loadPage({ entry: 'core.js' });
  core = page.module;
});
afterEach(() => page.close());

describe('helpers', () => {
  test('bytes: decimal units, one decimal only for GB', () => {
    const cases = [
      [0, '0 kB'],
      [1499, '1 kB'],
      [999_999, '1000 kB'],
      [1e6, '1000 kB'],
      [1_000_001, '1 MB'],
      [734_003_200, '734 MB'],
      [1e9, '1000 MB'],
      [1.5e9, '1.5 GB'],
      [4_368_439_296, '4.4 GB'],
    ];
    for (const [n, text] of cases) assert.equal(core.bytes(n), text, `bytes(${n})`);
  });

  test('escapeHtml writes &, < and > as entities and leaves the rest', () => {
    const cases = [
      ['<b title="x">Tom & \'Jerry\'</b>', '&lt;b title="x"&gt;Tom &amp; \'Jerry\'&lt;/b&gt;'],
      ['&amp;', '&amp;amp;'],
      ['plain text', 'plain text'],
      ['', ''],
    ];
    for (const [text, markup] of cases) assert.equal(core.escapeHtml(text), markup, text);
  });

  test('el sets class and text (0 included) and never parses markup', () => {
    const cases = [
      [['b'], '<b></b>'],
      [['b', 'x'], '<b class="x"></b>'],
      [['b', 'x', 0], '<b class="x">0</b>'],
      [['b', null, 'hi'], '<b>hi</b>'],
      [['i', 'a b', '<img src=x onerror=alert(1)>'], '<i class="a b">&lt;img src=x onerror=alert(1)&gt;</i>'],
    ];
    for (const [args, html] of cases) assert.equal(core.el(...args).outerHTML, html, JSON.stringify(args));
  });

  test('$ finds the first match, $$ answers a real list', () => {
    assert.equal(core.$('.pane').dataset.pane, 'files');
    const panes = core.$$('.pane');
    assert.ok(Array.isArray(panes));
    assert.deepEqual(panes.map((p) => p.dataset.pane), ['files', 'search', 'git', 'sessions', 'models']);
  });

  test('baseName takes the text after the last slash of either kind', () => {
    const cases = [['acme/tiny/model.gguf', 'model.gguf'], ['C:\\models\\a.gguf', 'a.gguf'], ['mixed\\a/b', 'b'], ['plain', 'plain'], ['dir/', '']];
    for (const [path, name] of cases) assert.equal(core.baseName(path), name, path);
  });

  // Each character that would hide, stand in for a space or turn text around
  // in a command or path is written as its code point; everything a reader
  // sees as it is stays. The tag characters are astral: one mark per
  // character, never per half of its pair.
  const TAG = (text) => [...text].map((c) => String.fromCodePoint(0xE0000 + c.codePointAt(0))).join('');
  const HIDDEN = [
    // what, the character(s), how it is written
    ['a tag character (astral)', '\u{E0020}', 'U+E0020'],
    ['the last tag character', '\u{E007F}', 'U+E007F'],
    ['the language tag', '\u{E0001}', 'U+E0001'],
    ['a no-break space', '\u00A0', 'U+00A0'],
    ['a combining grapheme joiner', '\u034F', 'U+034F'],
    ['a hangul filler', '\u3164', 'U+3164'],
    ['a variation selector', '\uFE0F', 'U+FE0F'],
    ['a zero-width space', '\u200B', 'U+200B'],
    ['a zero-width joiner', '\u200D', 'U+200D'],
    ['a right-to-left override', '\u202E', 'U+202E'],
    ['a first-strong isolate', '\u2068', 'U+2068'],
    ['a soft hyphen', '\u00AD', 'U+00AD'],
    ['an ideographic space', '\u3000', 'U+3000'],
    ['an en quad', '\u2000', 'U+2000'],
    ['a narrow no-break space', '\u202F', 'U+202F'],
    ['a line separator', '\u2028', 'U+2028'],
    ['a byte order mark', '\uFEFF', 'U+FEFF'],
    ['a Mongolian vowel separator', '\u180E', 'U+180E'],
    ['an escape', '\u001B', 'U+001B'],
    ['a C1 control', '\u0085', 'U+0085'],
    ['a lone high surrogate', '\uD800', 'U+D800'],
    ['a carriage return alone', '\r', 'U+000D'],
  ];
  const SEEN = ['plain ascii text', 'tab\there', 'line\nfeed', 'crlf\r\nend', '\u00E9\u4E2D\u{1F642}', 'a\u0301 combining accent'];

  test('hidden characters are written as their code points: marked on the page, in angle brackets in a tooltip', () => {
    for (const [what, c, mark] of HIDDEN) {
      const text = `a${c}b`;
      const node = core.showText(document.createElement('span'), text);
      assert.equal(node.textContent, `a${mark}b`, what);
      assert.deepEqual([...node.querySelectorAll('.cc')].map((m) => m.textContent), [mark], what);
      assert.equal(core.visibleText(text), `a<${mark}>b`, what);
    }
    for (const text of SEEN) {
      const node = core.showText(document.createElement('span'), text);
      assert.equal(node.textContent, text, JSON.stringify(text));
      assert.equal(node.querySelectorAll('.cc').length, 0, JSON.stringify(text));
      assert.equal(core.visibleText(text), text, JSON.stringify(text));
    }
    // `echo hi` with "; touch TAGGED" written in tag characters: every one is shown.
    const hidden = TAG('; touch TAGGED');
    const command = `echo hi${hidden}`;
    const shown = core.showText(document.createElement('span'), command);
    assert.equal(shown.querySelectorAll('.cc').length, 14);
    assert.equal(shown.textContent, `echo hi${[...hidden].map((c) => `U+${c.codePointAt(0).toString(16).toUpperCase()}`).join('')}`);
    assert.ok(!/[\u{E0000}-\u{E007F}]/u.test(shown.textContent));
    assert.ok(!/[\u{E0000}-\u{E007F}]/u.test(core.visibleText(command)));
  });

  test('proj answers the current workspace or none', () => {
    assert.equal(core.proj(), null);
    core.state.projects = [{ id: 'a', name: 'A', path: '/a' }, { id: 'b', name: 'B', path: '/b' }];
    core.state.project = 'b';
    assert.equal(core.proj().name, 'B');
    core.state.project = 'gone';
    assert.equal(core.proj(), null);
  });
});

describe('page events', () => {
  test('subscribers run in subscription order with the payload; a failing one does not stop the rest', () => {
    const { EV } = core;
    const seen = [];
    const first = (p) => seen.push(['a', p]);
    assert.equal(core.on(EV.saved, first), first);
    core.on(EV.saved, () => { throw new Error('broken subscriber'); });
    core.on(EV.saved, (p) => seen.push(['c', p]));
    core.on(EV.status, () => seen.push(['status']));
    core.emit(EV.saved, 42);
    core.emit(EV.ask);
    assert.deepEqual(seen, [['a', 42], ['c', 42]]);
    assert.equal(page.logs.length, 1);
  });

  test('a name outside the table fails where it is written and reaches no subscriber', () => {
    const seen = [];
    core.on(core.EV.saved, () => seen.push('saved'));
    // A wire name of the native side, a near miss, a misspelt table key.
    for (const name of ['term://data', 'save', core.EV.savedd, '']) {
      assert.throws(() => core.emit(name), /unknown page event/, String(name));
      assert.throws(() => core.on(name, () => seen.push(name)), /unknown page event/, String(name));
    }
    core.emit(core.EV.saved);
    assert.deepEqual(seen, ['saved']);
  });

  test('the running servers and the approval mode: a change is announced once, the same value not at all', () => {
    const seen = [];
    core.on(core.EV.modelsChanged, () => seen.push(['models', core.state.running.map((r) => r.id)]));
    core.on(core.EV.gateChanged, () => seen.push(['gate', core.state.gate]));
    const steps = [
      [() => core.setRunning([{ id: 'a.gguf', port: 5001 }]), ['models', ['a.gguf']]],
      [() => core.setRunning([{ id: 'a.gguf', port: 5001 }]), null],
      [() => core.setRunning([{ id: 'a.gguf', port: 5002 }]), ['models', ['a.gguf']]],
      [() => core.setRunning([]), ['models', []]],
      [() => core.setGate('ask'), ['gate', 'ask']],
      [() => core.setGate('ask'), null],
      [() => core.setGate('auto'), ['gate', 'auto']],
    ];
    for (const [i, [step, announced]] of steps.entries()) {
      seen.length = 0;
      step();
      assert.deepEqual(seen, announced ? [announced] : [], `step ${i}`);
    }
  });

  test('the model, the running servers and the approval mode are written only by their setters', () => {
    for (const file of readdirSync(distDir).filter((f) => f.endsWith('.js') && f !== 'core.js')) {
      const source = readFileSync(join(distDir, file), 'utf8');
      assert.doesNotMatch(source, /state\.(model|running|gate)\s*=(?!=)/, file);
    }
  });

  test('the page listens under the native side\'s own event names', () => {
    const header = readFileSync(new URL('../../src/core/events.hpp', import.meta.url), 'utf8');
    const block = /namespace event_name \{([\s\S]*?)\}/.exec(header)[1];
    const native = [...block.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    assert.ok(native.length > 0);
    assert.deepEqual(Object.values(core.NATIVE).sort(), native.sort());
  });

  test('page modules name events through the tables only', () => {
    const literal = /\b(emit|on|listen)\(\s*['"`]/;
    for (const file of readdirSync(distDir).filter((f) => f.endsWith('.js'))) {
      const lines = readFileSync(join(distDir, file), 'utf8').split('\n');
      lines.forEach((line, i) => assert.doesNotMatch(line, literal, `${file}:${i + 1}`));
    }
  });
});

describe('toasts', () => {
  const toasts = () => page.$$('#toasts .toast');
  const line = (t) => t.querySelector('.toast-text').textContent;

  test('one toast per key: a later notify replaces the text, with or without a percentage', () => {
    const t = core.notify('dl:a', 'Downloading a');
    assert.ok(t.querySelector('.bar').classList.contains('indet'));
    assert.equal(core.notify('dl:a', 'Downloading a', 40), t);
    assert.equal(toasts().length, 1);
    assert.equal(line(t), 'Downloading a40%');
    assert.equal(t.querySelector('.pct').textContent, '40%');
    assert.equal(t.querySelector('.bar > div').style.width, '40%');
    assert.ok(!t.querySelector('.bar').classList.contains('indet'));
    core.notify('other', 'Other');
    assert.equal(toasts().length, 2);
    assert.ok(core.hasToast('dl:a') && core.hasToast('other') && !core.hasToast('none'));
  });

  test('untrusted text stays text', () => {
    const t = core.notify('k', '<b>bold</b>');
    assert.equal(t.querySelector('b'), null);
    assert.equal(line(t), '<b>bold</b>');
  });

  test('ending: no toast is a no-op, no text removes at once, a text stays 2500 ms or 8000 ms for an error', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    core.notifyDone('missing', 'x');
    assert.equal(toasts().length, 0);

    core.notify('gone', 'working');
    core.notifyDone('gone');
    assert.equal(toasts().length, 0);
    assert.equal(core.hasToast('gone'), false);

    const ok = core.notify('ok', 'working');
    const bad = core.notify('bad', 'working');
    core.notifyDone('ok', 'Done');
    core.notifyDone('bad', 'It broke', true);
    assert.equal(ok.className, 'toast done');
    assert.equal(bad.className, 'toast done err');
    assert.equal(line(bad), 'It broke');
    assert.equal(core.hasToast('ok'), false, 'the key is free at once');
    t.mock.timers.tick(2499);
    assert.equal(toasts().length, 2);
    t.mock.timers.tick(1);
    assert.deepEqual(toasts(), [bad]);
    t.mock.timers.tick(5499);
    assert.deepEqual(toasts(), [bad]);
    t.mock.timers.tick(1);
    assert.equal(toasts().length, 0);
  });

  test('a removal timer removes its own toast, never a newer one under the same key', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const old = core.notify('m:x', 'Starting x');
    core.notifyDone('m:x', 'x failed', true);
    const fresh = core.notify('m:x', 'Starting x again');
    assert.notEqual(fresh, old);
    t.mock.timers.tick(8000);
    assert.deepEqual(toasts(), [fresh]);
    assert.ok(core.hasToast('m:x'));
  });

  test('notifyOnce takes over a toast of its key, frees the key and goes after the usual time', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const progress = core.notify('chat', 'Waiting for tiny…');
    core.notifyOnce('chat', 'Not sent', true);
    core.notifyOnce('cp', 'Copied');
    assert.deepEqual(toasts().map((n) => [n === progress, n.className, line(n)]), [
      [true, 'toast done err', 'Not sent'],
      [false, 'toast done', 'Copied'],
    ]);
    assert.ok(!core.hasToast('chat') && !core.hasToast('cp'));
    t.mock.timers.tick(2500);
    assert.deepEqual(toasts(), [progress]);
    t.mock.timers.tick(5500);
    assert.equal(toasts().length, 0);
  });

  test('task: the result and the closing text, or the failure text and the same failure', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    assert.equal(await core.task('a', 'Saving…', async () => 7, 'Saved'), 7);
    assert.equal(line(toasts()[0]), 'Saved');

    assert.equal(await core.task('b', 'Quiet…', () => 'r'), 'r');
    assert.equal(core.hasToast('b'), false);
    assert.equal(toasts().length, 1, 'no closing text: removed at once');

    const failures = [['Starting tiny…', 'no port', 'Starting tiny failed: no port'], ['Deleting', new Error('busy'), 'Deleting failed: busy']];
    for (const [text, failure, shown] of failures) {
      const pending = core.task('c', text, async () => { throw failure; }, 'never');
      assert.equal(line(toasts().at(-1)), text, 'shown while it runs');
      await assert.rejects(pending, (e) => e === failure);
      const last = toasts().at(-1);
      assert.equal(line(last), shown);
      assert.equal(last.className, 'toast done err');
    }
  });
});

// A redraw that waits for an answer, as the panes, the palette and the
// settings sheet do: it draws its answer only while it is the latest.
function redrawer(begin, drawn) {
  const answers = [];
  const redraw = async () => {
    const current = begin();
    const text = await new Promise((resolve) => answers.push(resolve));
    if (current()) drawn.push(text);
  };
  return { redraw, answer: (i, text) => answers[i](text) };
}

describe('the latest answer wins', () => {
  test('of redraws begun together only the latest draws, whichever answer comes first', async () => {
    for (const order of [[0, 1], [1, 0]]) {
      const drawn = [];
      const { redraw, answer } = redrawer(core.latestWins(), drawn);
      const both = [redraw(), redraw()];
      for (const i of order) {
        answer(i, i ? 'newer' : 'older');
        await both[i];
      }
      assert.deepEqual(drawn, ['newer'], `answers in the order ${order}`);
    }
  });

  test('a redraw that ended before the next began drew; each counter is its own', async () => {
    const drawn = [];
    const tree = redrawer(core.latestWins(), drawn);
    const search = redrawer(core.latestWins(), drawn);
    const first = tree.redraw();
    tree.answer(0, 'tree 1');
    await first;
    const second = tree.redraw();
    const other = search.redraw();
    search.answer(0, 'search 1');
    tree.answer(1, 'tree 2');
    await Promise.all([second, other]);
    assert.deepEqual(drawn, ['tree 1', 'search 1', 'tree 2']);
  });
});

describe('painting', () => {
  const frame = () => new Promise((r) => requestAnimationFrame(r));

  test('requests before a paint make one paint; the next waits the interval after it', async () => {
    const times = [];
    const painting = core.painter(() => times.push(performance.now()), 100);
    for (let i = 0; i < 5; i++) painting.request();
    await waitFor(() => times.length === 1, { what: 'the first paint' });
    await frame();
    await frame();
    assert.equal(times.length, 1, 'five requests, one paint');
    painting.request();
    await waitFor(() => times.length === 2, { what: 'the second paint' });
    assert.ok(times[1] - times[0] >= 99, `painted again after ${times[1] - times[0]} ms`);
  });

  test('a paint comes when frames do not (a hidden window)', async (t) => {
    t.mock.method(globalThis, 'requestAnimationFrame', () => 0);
    let painted = 0;
    core.painter(() => painted++).request();
    await waitFor(() => painted === 1, { what: 'a paint without frames' });
  });
});

describe('dialogs', () => {
  const scrim = () => page.$('.scrim');
  const button = (label) => [...scrim().querySelectorAll('button')].find((b) => b.textContent === label);

  test('ask: value, placeholder, focus, and its answers', async () => {
    const cases = [
      ['Enter with a padded text', (input) => { input.value = '  src/new.js  '; page.key('Enter', {}, input); }, 'src/new.js'],
      ['Enter with only spaces', (input) => { input.value = '   '; page.key('Enter', {}, input); }, null],
      ['Escape', () => page.key('Escape'), null],
      ['Cancel', () => page.click(button('Cancel')), null],
      ['OK', (input) => { input.value = 'x'; page.click(button('OK')); }, 'x'],
      ['a press on the scrim', () => page.click(scrim()), null],
    ];
    for (const [what, act, expected] of cases) {
      const answer = core.ask('New file', 'a.txt', 'path relative to the workspace root');
      const input = scrim().querySelector('input');
      assert.equal(input.value, 'a.txt');
      assert.equal(input.placeholder, 'path relative to the workspace root');
      assert.equal(page.document.activeElement, input);
      act(input);
      assert.equal(await answer, expected, what);
      assert.equal(scrim(), null, `${what}: the scrim is gone`);
    }
  });

  test('a press inside the box does not answer', async () => {
    const answer = core.tell('Note', 'detail');
    page.click(scrim().querySelector('.dlg-title'));
    assert.ok(scrim());
    page.click(button('Close'));
    assert.equal(await answer, true);
  });

  test('confirmed and tell: labels, danger, focus and answers', async () => {
    // A destructive question starts on Cancel; a plain one on its button.
    const cases = [
      [() => core.confirmed('Delete model?', 'a.gguf'), 'Delete', 'btn danger', 'Cancel'],
      [() => core.confirmed('Discard?', 'unsaved', 'Discard'), 'Discard', 'btn danger', 'Cancel'],
      [() => core.tell('Failed', 'why'), 'Close', 'btn', 'Close'],
    ];
    for (const [open, label, cls, focused] of cases) {
      const answer = open();
      const confirm = button(label);
      assert.equal(confirm.className, cls);
      assert.equal(button('Cancel').className, 'btn ghost');
      assert.equal(page.document.activeElement, button(focused));
      assert.equal(scrim().querySelector('input'), null);
      page.click(confirm);
      assert.equal(await answer, true);
    }
    const escaped = core.confirmed('Delete?', 'x');
    page.key('Escape');
    assert.equal(await escaped, null);
  });

  test('the focus stays inside: Tab and Shift+Tab go round its own controls, from wherever the focus was', async () => {
    const answer = core.ask('New file', 'a.txt');
    const [input, cancel, ok] = [scrim().querySelector('input'), button('Cancel'), button('OK')];
    const cases = [
      [{}, [cancel, ok, input, cancel, ok, input]],
      [{ shiftKey: true }, [ok, cancel, input, ok, cancel, input]],
    ];
    for (const [opts, expected] of cases) {
      input.focus();
      const seen = [];
      for (let i = 0; i < expected.length; i++) {
        const press = page.key('Tab', opts);
        assert.ok(press.defaultPrevented, 'the window\'s own focus move is not made');
        seen.push(page.document.activeElement);
      }
      assert.deepEqual(seen, expected);
    }
    // Focus that left the dialog (a click on its text) comes back at the first control.
    page.document.activeElement.blur();
    page.key('Tab', {}, page.document.body);
    assert.equal(page.document.activeElement, input);
    page.key('Escape');
    assert.equal(await answer, null);
  });

  test('the page behind is inert and takes no key while one is up; focus and input come back after', async () => {
    const editor = page.$('#input');
    editor.focus();
    const reached = [];
    const listen = (e) => reached.push(e.key);
    page.document.addEventListener('keydown', listen);
    editor.addEventListener('keydown', listen);
    const answer = core.confirmed('Discard unsaved changes?', 'notes.txt', 'Discard');
    const behind = [...page.document.body.children].filter((n) => n !== scrim());
    assert.ok(behind.length > 1);
    assert.deepEqual(behind.filter((n) => !n.hasAttribute('inert')), [], 'everything behind is inert');
    assert.equal(scrim().hasAttribute('inert'), false);
    // Keys sent at the page behind (where the focus was), and the window's
    // shortcuts pressed in the dialog, reach no one behind it.
    const typed = page.key('T', {}, editor);
    assert.ok(typed.defaultPrevented);
    assert.equal(page.document.activeElement, button('Cancel'), 'a key behind brings the focus back in');
    for (const key of ['s', 'k', 'p']) page.key(key, { ctrlKey: true });
    page.key('x');
    assert.deepEqual(reached, []);
    page.click(button('Cancel'));
    assert.equal(await answer, null);
    assert.deepEqual([...page.document.body.children].filter((n) => n.hasAttribute('inert')), []);
    assert.equal(page.document.activeElement, editor, 'the focus is back where it was');
    page.key('y');
    assert.deepEqual(reached, ['y', 'y']);
  });

  test('one over another: only the top one is live; closing it hands the one below its focus back', async () => {
    const sheet = page.document.createElement('div');
    const field = page.document.createElement('input');
    const other = page.document.createElement('button');
    sheet.append(field, other);
    let dismissed = 0;
    const lower = core.overlay(sheet, { dismiss: () => dismissed++ });
    assert.equal(page.document.activeElement, field, 'its first control by default');
    other.focus();
    const answer = core.tell('Saved', 'detail');
    const [below, top] = page.$$('.scrim');
    assert.ok(below.hasAttribute('inert'));
    assert.ok(!top.hasAttribute('inert'));
    page.key('Tab');
    page.key('Tab');
    assert.ok(top.contains(page.document.activeElement));
    page.key('Escape');
    assert.equal(await answer, null, 'Escape answers the top one only');
    assert.equal(dismissed, 0);
    assert.ok(!below.hasAttribute('inert'));
    assert.equal(page.document.activeElement, other);
    page.key('Escape');
    assert.equal(dismissed, 1, 'the owner decides on Escape');
    assert.ok(below.isConnected);
    lower.close();
    lower.close();
    assert.equal(page.$('.scrim'), null);
    assert.equal(core.overlayOpen(), false);
  });

  test('a title and detail with markup stay text', async () => {
    const answer = core.tell('<img src=x>', '<script>bad()</script>');
    assert.equal(scrim().querySelector('img, script'), null);
    assert.equal(scrim().querySelector('.dlg-detail').textContent, '<script>bad()</script>');
    page.key('Escape');
    await answer;
  });
});

describe('the bridge', () => {
  test('commands and events go through the injected global', async () => {
    const bridge = fakeBridge({ echo: (args) => args.v });
    page.close();
    page = await loadPage({ entry: 'core.js', bridge });
    core = page.module;
    assert.equal(await core.invoke('echo', { v: 3 }), 3);
    await assert.rejects(core.invoke('nope'), (e) => e === 'Command nope not found');
    const got = [];
    await core.listen('x://y', (e) => got.push(e.payload));
    bridge.fire('x://y', { a: 1 });
    assert.deepEqual(got, [{ a: 1 }]);
    bridge.folder = '/picked';
    assert.equal(await core.dialog.open({ directory: true }), '/picked');
  });

  test('without the injected global a call fails with a text instead of the page not loading', async () => {
    page.close();
    page = await loadPage({ entry: 'core.js', noBridge: true });
    await assert.rejects(page.module.invoke('app_info'), /native bridge is not available/);
    await settle();
  });
});
