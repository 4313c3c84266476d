// The boot and the chrome of main.js, with recording doubles in place of the
// six region modules and a fake bridge in place of the native side.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, waitFor } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';
import { regionStubs } from './support/region-stubs.mjs';

const DEMO = { id: '00aa', name: 'demo', path: '/home/u/demo' };
let page;
afterEach(() => page?.close());

// Boots main.js; `stub` answers region calls ({ 'palette.files': () => [...] });
// `root` sets custom properties on the page's root over the style sheet's.
async function boot({ answers = {}, stub = {}, tabs, expectReady = '1', root = {} } = {}) {
  const timeline = [];
  const bridge = fakeBridge(answers, { timeline });
  page = await loadPage({
    bridge,
    replace: regionStubs(),
    setup: (w) => {
      w.__calls = timeline; w.__stub = stub; if (tabs) w.__tabs = tabs;
      for (const [name, value] of Object.entries(root)) w.document.documentElement.style.setProperty(name, value);
    },
  });
  assert.equal(await page.ready(), expectReady);
  page.core = await page.import('core.js');
  page.timeline = timeline;
  return page;
}

const text = (sel) => page.$(sel).textContent;
const callsTo = (name) => page.timeline.filter((c) => Array.isArray(c) && c[0] === name);
const typeInto = (input, value, caret = value.length) => {
  input.value = value;
  input.setSelectionRange(caret, caret);
  input.dispatchEvent(new page.window.Event('input', { bubbles: true }));
};

describe('boot', () => {
  // Steps in a group start together (they need nothing from each other);
  // the groups run one after another.
  const GROUPS = [
    ['app_info', 'get_settings', 'list_projects'],
    ['panels.buildRail'], ['panels.wirePanels'],
    ['panels.loadModels', 'panels.refreshTree', 'panels.loadSessions', 'panels.gitStatus'],
    ['agent.newSession'], ['editor.render'],
  ];
  const ORDER = GROUPS.flat();
  // Every step started when `step` fails: all before it and the rest of its group.
  const startedUntil = (step) => ORDER.slice(0, ORDER.indexOf(GROUPS.find((g) => g.includes(step)).at(-1)) + 1);
  // Every module subscribes in its init, before the first native call.
  const INITS = ['editor.init', 'term.init', 'panels.init', 'agent.init'];
  // The chrome's reads of the agent's state are no steps of the boot.
  // Nor is the ask for the data folder's notices, made once the page is ready.
  const READS = new Set(['agent.busyHere', 'agent.sendElsewhere', 'data_notices', ...INITS]);
  const all = () => page.timeline.map((c) => (Array.isArray(c) ? c[0] : c));
  const names = () => all().filter((n) => !READS.has(n));

  test('runs its steps in order, draws the chrome and marks the body ready', async () => {
    await boot({ answers: { list_projects: [DEMO, { id: 'bb', name: 'other', path: '/o' }] } });
    assert.deepEqual(all().slice(0, INITS.length), INITS);
    assert.equal(all().filter((n) => n.endsWith('.init')).length, INITS.length, 'each module is initialised once');
    assert.deepEqual(names(), ORDER);
    assert.equal(page.core.state.project, '00aa');
    assert.equal(page.core.state.info.version, '0.1.8');
    assert.equal(text('#project-chip'), '\u25A4demo');
    assert.equal(text('#gateway-chip'), 'http://127.0.0.1:8383/v1');
    assert.equal(text('#st-agent'), 'idle');
    assert.equal(page.$('.boot-failure'), null);
    assert.equal(page.$('body').className, '', 'the finished page is shown');
  });

  // Each step fails in turn: the boot stops there and shows the failure block.
  for (const [i, step] of ORDER.entries()) {
    if (step === 'panels.gitStatus') continue;  // not awaited: see below
    test(`a failure of ${step} stops the boot with the failure block`, async () => {
      const isCommand = !step.includes('.');
      const failure = i % 2 ? new Error(`${step} broke`) : `${step} broke`;  // an Error and a bare text
      const answers = isCommand ? { [step]: () => { throw failure; } } : {};
      const stub = isCommand ? {} : { [step]: () => (i % 3 ? Promise.reject(failure) : (() => { throw failure; })()) };
      await boot({ answers, stub, expectReady: 'error' });
      assert.deepEqual(names(), startedUntil(step));
      const block = page.$('#editor-host > .boot-failure');
      assert.ok(block);
      assert.ok(block.querySelector('.mark'));
      assert.equal(block.querySelector('h2').textContent, 'Kalvoren could not finish starting');
      assert.equal(block.querySelector('p').textContent, 'The workspace shell hit an unexpected error. Reload the window to retry.');
      assert.equal(block.querySelector('pre').textContent, `${step} broke`);
      assert.equal(page.$('#editor-host').children.length, 1);
      assert.equal(page.$('body').className, '', 'the failure is shown');
      assert.deepEqual(page.logs.filter((l) => l[0] === 'error').map((l) => l[1]), ['Kalvoren failed to start']);
      const reload = block.querySelector('button');
      assert.equal(reload.textContent, 'Reload Kalvoren');
      page.click(reload);
      assert.ok(page.logs.some((l) => l[0] === 'jsdom' && /navigation/i.test(l[1])), 'Reload asks for a reload');
    });
  }

  test('a failing git status does not stop the boot', async () => {
    await boot({ stub: { 'panels.gitStatus': () => Promise.reject('not a repository') } });
    assert.deepEqual(names(), ORDER);
    await settle();
    assert.equal(page.$('.boot-failure'), null);
  });

  test('an empty workspace list: no current workspace, "Open a workspace"', async () => {
    await boot();
    assert.equal(page.core.state.project, null);
    assert.equal(text('#project-chip'), '\u25A4Open a workspace');
  });
});

describe('the chrome', () => {
  // [what, state changes, expected texts and classes]
  const CASES = [
    ['fresh', {}, { project: 'Open a workspace', model: 'no model', dot: 'dot', mode: 'Auto-run', modeOn: false, send: '\u2191', stop: false, agent: 'idle', tasks: '' }],
    ['workspace and a model that is not served', { project: '00aa', model: 'acme/Tiny.Q4.gguf', running: [{ id: 'other', port: 1, backend: 'native' }] },
      { project: 'demo', model: 'Tiny.Q4', dot: 'dot', tasks: '1 model loaded' }],
    ['capital .GGUF, served', { model: 'Big.GGUF', running: [{ id: 'Big.GGUF' }, { id: 'x' }] }, { model: 'Big', dot: 'dot on', tasks: '2 models loaded' }],
    ['busy wins over served', { model: 'a.gguf', running: [{ id: 'a.gguf' }], busy: true },
      { dot: 'dot busy', send: '\u25A0', stop: true, agent: 'agent working…' }, { 'agent.busyHere': () => true }],
    // The Stop belongs to the session on screen: another session's send is named, not stoppable here.
    ['another session\'s send runs', { busy: true },
      { dot: 'dot busy', send: '\u2191', stop: false, disabled: true, agent: 'agent working…', elsewhere: 'A send is still running in \u201Cfix the build\u201D.Show it' },
      { 'agent.busyHere': () => false, 'agent.sendElsewhere': () => ({ title: 'fix the build', workspace: 'demo', show: () => {} }) }],
    ['another workspace\'s send runs', { busy: true },
      { send: '\u2191', stop: false, disabled: true, elsewhere: 'A send is still running in \u201Cx\u201D (workspace other).' },
      { 'agent.sendElsewhere': () => ({ title: 'x', workspace: 'other', show: null }) }],
    ['asking first, files changed', { gate: 'ask', changed: new Set(['a', 'b']) }, { mode: 'Ask first', modeOn: true, agent: '2 files changed' }],
    ['a .gguf only at the end is dropped', { model: 'dir/x.gguf.part' }, { model: 'x.gguf.part' }],
  ];

  for (const [what, changes, expected, stub = {}] of CASES) {
    test(what, async () => {
      await boot({ answers: { list_projects: [DEMO] }, stub });
      const { state, emit } = page.core;
      Object.assign(state, { project: null }, changes);
      emit('busy');
      const seen = {
        project: page.$('#project-chip .nm').textContent,
        model: page.$('#model-chip > span:last-child').textContent,
        dot: page.$('#model-chip .dot').className,
        mode: text('#pick-mode'),
        modeOn: page.$('#pick-mode').classList.contains('on'),
        send: text('#send'),
        stop: page.$('#send').classList.contains('stop'),
        disabled: page.$('#send').disabled,
        elsewhere: page.$('#elsewhere').classList.contains('hidden') ? null : text('#elsewhere'),
        agent: text('#st-agent'),
        tasks: text('#st-tasks'),
      };
      for (const [key, value] of Object.entries({ disabled: false, elsewhere: null, ...expected })) assert.deepEqual(seen[key], value, key);
      // While the agent waits for a model the style sheet holds the endless animations still.
      assert.equal(page.$('body').classList.contains('working'), Boolean(changes.busy), 'working');
      assert.equal(page.$('#pick-model .nm').textContent, seen.model);
      assert.equal(page.$('#project-chip .ft').textContent, '\u25A4');
    });
  }

  test('the events that redraw it, and the ones with their own work', async () => {
    await boot();
    const { state, emit } = page.core;
    for (const name of ['models-changed', 'busy', 'gate-changed', 'files-touched']) {
      state.running = [{ id: name }];
      emit(name);
      assert.equal(text('#st-tasks'), '1 model loaded', name);
      state.running = [];
      emit(name);
      assert.equal(text('#st-tasks'), '', name);
    }
    assert.equal(callsTo('palette.dropIndex').length, 2, 'files-touched drops the file index');

    emit('toggle-gate');
    assert.equal(state.gate, 'ask');
    assert.equal(text('#pick-mode'), 'Ask first');
    emit('toggle-gate');
    assert.equal(state.gate, 'auto');

    emit('status', 'reading src/a.js…');
    assert.equal(text('#st-agent'), 'reading src/a.js…');
    emit('status', '');
    assert.equal(text('#st-agent'), 'reading src/a.js…', 'an empty status is ignored');

    emit('ask', 'why is it slow?');
    assert.equal(page.$('#input').value, 'why is it slow?');
    assert.equal(callsTo('agent.send').length, 1);

    emit('open-settings', 'discover');
    assert.deepEqual(callsTo('settings.open'), [['settings.open', 'discover']]);
    emit('sessions-changed');
    assert.equal(callsTo('panels.loadSessions').length, 2);
  });

  test('title row and status bar buttons', async () => {
    await boot();
    page.click('#omni');
    assert.deepEqual(callsTo('palette.open').at(-1), ['palette.open']);
    page.click('#st-branch');
    assert.deepEqual(callsTo('panels.show'), [['panels.show', 'git']]);
    page.$('#body').classList.add('no-agent');
    page.click('#st-agent');
    assert.equal(page.$('#body').classList.contains('no-agent'), false);

    page.click('#gateway-chip');
    await waitFor(() => page.$('#toasts .toast'));
    assert.deepEqual(page.clipboard, ['http://127.0.0.1:8383/v1']);
    assert.equal(page.$('#toasts .toast').className, 'toast done');
    assert.equal(page.$('#toasts .toast-text').textContent, 'Endpoint copied to the clipboard');
  });
});

describe('workspaces', () => {
  test('with none, the chip opens the folder picker; cancelling does nothing', async () => {
    await boot();
    page.click('#project-chip');
    await settle();
    assert.deepEqual(page.bridge.dialogCalls, [{ directory: true, title: 'Choose a folder to trust' }]);
    assert.equal(page.bridge.callsOf('add_project').length, 0);
  });

  test('a chosen folder is added, listed and becomes current', async () => {
    await boot({ answers: { add_project: ({ path }) => ({ id: 'cc', name: 'new', path }) } });
    const { state, on } = page.core;
    const changed = [];
    on('project-changed', () => changed.push(state.project));
    page.bridge.folder = '/home/u/new';
    page.bridge.answer('list_projects', [{ id: 'cc', name: 'new', path: '/home/u/new' }]);
    page.core.emit('add-project');
    await waitFor(() => state.project === 'cc', { what: 'the new workspace' });
    assert.deepEqual(page.bridge.callsOf('add_project'), [{ cmd: 'add_project', args: { path: '/home/u/new' } }]);
    assert.deepEqual(changed, ['cc']);
    assert.equal(callsTo('palette.dropIndex').length, 1);
    assert.equal(callsTo('agent.newSession').length, 2);
    assert.equal(page.$('#project-chip .nm').textContent, 'new');
  });

  test('a failing add shows an error toast and keeps the list', async () => {
    await boot({ answers: { list_projects: [DEMO] } });
    page.bridge.folder = '/nope';
    page.bridge.fail('add_project', 'not a directory');
    page.core.emit('add-project');
    await waitFor(() => page.$('#toasts .toast.err'));
    assert.equal(page.$('#toasts .toast-text').textContent, 'not a directory');
    assert.equal(page.core.state.project, '00aa');
    assert.deepEqual(page.core.state.projects, [DEMO]);
  });

  test('with workspaces, the chip offers them and another folder', async () => {
    const other = { id: 'bb', name: 'other', path: '/o' };
    await boot({ answers: { list_projects: [DEMO, other] } });
    page.click('#project-chip');
    const [[, title, items]] = callsTo('palette.menu');
    assert.equal(title, 'Switch workspace');
    assert.deepEqual(items.map(({ ic, name, sub }) => [ic, name, sub]), [
      ['\u25A4', 'demo', '/home/u/demo'], ['\u25A4', 'other', '/o'], ['+', 'Open another folder…', ''],
    ]);
    await items[1].run();
    assert.equal(page.core.state.project, 'bb');
    assert.equal(page.$('#project-chip .nm').textContent, 'other');
    items[2].run();
    await settle();
    assert.equal(page.bridge.dialogCalls.length, 1);
  });

  test('a switch the editor may not make (unsaved tabs kept) changes nothing', async () => {
    const other = { id: 'bb', name: 'other', path: '/o' };
    await boot({ answers: { list_projects: [DEMO, other] }, stub: { 'editor.mayDiscardAll': async () => null } });
    const changed = [];
    page.core.on('project-changed', () => changed.push(page.core.state.project));
    page.click('#project-chip');
    const [[, , items]] = callsTo('palette.menu');
    await items[1].run();
    assert.equal(page.core.state.project, '00aa');
    assert.deepEqual(changed, []);
    assert.equal(callsTo('agent.newSession').length, 1, 'only the boot\'s session');
    assert.equal(page.$('#project-chip .nm').textContent, 'demo');
  });
});

describe('the model picker', () => {
  test('with no model on disk it opens the discover tab', async () => {
    await boot();
    page.click('#model-chip');
    assert.deepEqual(callsTo('settings.open'), [['settings.open', 'discover']]);
  });

  test('it lists the models with their state and size; choosing one announces once and redraws once', async () => {
    await boot();
    const { state, on } = page.core;
    state.models = [{ id: 'a/one.gguf', name: 'one', size: 4_368_439_296 }, { id: 'two.gguf', name: 'two', size: 734_003_200 }];
    state.running = [{ id: 'two.gguf' }];
    let announced = 0;
    on('models-changed', () => announced++);
    page.click('#pick-model');
    const [[, title, items]] = callsTo('palette.menu');
    assert.equal(title, 'Pick a model');
    assert.deepEqual(items.map(({ ic, name, sub }) => [ic, name, sub]), [['\u25C7', 'one', '4.4 GB'], ['\u25C6', 'two', '734 MB']]);
    // Every drawing of the chrome rewrites the status bar's agent field.
    const draws = new page.window.MutationObserver(() => {});
    draws.observe(page.$('#st-agent'), { childList: true });
    items[0].run();
    assert.equal(draws.takeRecords().length, 1, 'the chrome is drawn once');
    assert.equal(state.model, 'a/one.gguf');
    assert.equal(announced, 1);
    assert.equal(page.$('#model-chip > span:last-child').textContent, 'one');
  });
});

describe('the composer', () => {
  test('Enter sends, Ctrl+Enter sends, Shift+Enter adds a line', async () => {
    await boot();
    const input = page.$('#input');
    const cases = [[{}, true], [{ ctrlKey: true }, true], [{ shiftKey: true }, false]];
    for (const [mods, sends] of cases) {
      const before = callsTo('agent.send').length;
      const ev = page.key('Enter', mods, input);
      assert.equal(callsTo('agent.send').length - before, sends ? 1 : 0, JSON.stringify(mods));
      assert.equal(ev.defaultPrevented, sends);
    }
  });

  test('the send button sends, or stops while busy; mode and new-session buttons', async () => {
    await boot({ stub: { 'agent.busyHere': () => Boolean(page.core?.state.busy) } });
    const { state, on } = page.core;
    page.click('#send');
    state.busy = true;
    page.click('#send');
    assert.deepEqual([callsTo('agent.send').length, callsTo('agent.stop').length], [1, 1]);
    let fresh = 0;
    on('new-session', () => fresh++);
    page.click('#agent-new');
    assert.equal(fresh, 1);
    page.click('#pick-mode');
    assert.equal(state.gate, 'ask');
  });

  test('pinned files: attach once, remove, and an emptied list after a send', async () => {
    await boot();
    const { state, emit } = page.core;
    page.module.attach('src/a.js');
    page.module.attach('<b>x</b>.md');
    page.module.attach('src/a.js');
    const chips = () => page.$$('#ctx .c').map((c) => c.querySelector('b').textContent);
    assert.deepEqual(chips(), ['src/a.js', '<b>x</b>.md']);
    assert.equal(page.$$('#ctx b b').length, 0, 'a path is text');
    page.click(page.$('#ctx .c .x'));
    assert.deepEqual(state.context, ['<b>x</b>.md']);
    assert.deepEqual(chips(), ['<b>x</b>.md']);
    state.context = [];
    emit('context-changed');
    assert.deepEqual(chips(), []);
  });

  // A paste or a drop, with the text its data carries; answers the event.
  const insert = (type, value) => {
    const ev = new page.window.Event(type, { bubbles: true, cancelable: true });
    const data = { getData: (kind) => (kind === 'text/plain' ? value : '') };
    Object.defineProperty(ev, type === 'paste' ? 'clipboardData' : 'dataTransfer', { value: data });
    page.$('#input').dispatchEvent(ev);
    return ev;
  };
  const held = () => page.$$('#ctx .c').map((c) => c.querySelector('b').textContent);
  const note = () => (page.$('#prompt-note').classList.contains('hidden') ? '' : text('#prompt-note'));
  const REFUSED = /^Not added: the prompt would hold ([\d,]+) characters, more than the 500,000 characters a prompt may hold/;

  test('a long paste or drop is held as a chip, never in the text area; a short one goes in', async () => {
    await boot();
    const { state } = page.core;
    const input = page.$('#input');
    typeInto(input, 'typed');
    const cases = [
      ['paste', 'x'.repeat(20000), false],
      ['paste', `\n  first line\n${'y'.repeat(20000)}`, true],
      ['drop', 'z'.repeat(300000), true],
    ];
    for (const [type, value, holds] of cases) {
      const before = state.held.length;
      assert.equal(insert(type, value).defaultPrevented, holds, `${type} of ${value.length}`);
      assert.equal(state.held.length - before, holds ? 1 : 0);
      if (holds) assert.equal(state.held.at(-1), value);
    }
    assert.equal(input.value, 'typed', 'the text area is untouched (a short paste is inserted by the engine)');
    assert.deepEqual(held(), ['pasted text, 20,014 characters', 'pasted text, 300,000 characters']);
    assert.equal(page.$('#ctx .c').title, '  first line', 'the chip names its first line');
    page.click(page.$$('#ctx .c .x')[0]);
    assert.deepEqual(state.held.map((t) => t.length), [300000]);
    assert.deepEqual(held(), ['pasted text, 300,000 characters']);
    assert.equal(note(), '');
  });

  test('text that would make the prompt longer than 500,000 characters is refused, saying why; what was there stays', async () => {
    await boot();
    const { state, emit } = page.core;
    const input = page.$('#input');
    typeInto(input, 'keep me');
    state.held = ['h'.repeat(400000)];
    assert.ok(insert('paste', 'p'.repeat(100000)).defaultPrevented);
    assert.equal(REFUSED.exec(note())?.[1], '500,007');
    assert.ok(insert('paste', 'q'.repeat(10 * 1024 * 1024)).defaultPrevented);
    assert.equal(REFUSED.exec(note())?.[1], (400007 + 10 * 1024 * 1024).toLocaleString('en-US'));
    assert.ok(note().endsWith('What was here is kept.'));
    assert.equal(input.value, 'keep me');
    assert.deepEqual(state.held.map((t) => t.length), [400000]);
    // One that fits is taken, and the note goes.
    assert.ok(insert('paste', 'r'.repeat(99993)).defaultPrevented);
    assert.equal(note(), '');
    assert.deepEqual(state.held.map((t) => t.length), [400000, 99993]);
    // Text put into the text area by other means is taken out before it is laid out.
    typeInto(input, 's'.repeat(30000));
    assert.equal(input.value, 'keep me', 'put back');
    assert.match(note(), REFUSED);
    state.held = [];
    emit('context-changed');
    assert.equal(note(), '', 'a send clears the note');
    typeInto(input, 't'.repeat(30000));
    assert.equal(input.value, '');
    assert.deepEqual(state.held.map((t) => t.length), [30000]);
  });

  test('the text area grows with its text up to 200 pixels', async () => {
    await boot();
    const input = page.$('#input');
    for (const [scroll, height] of [[40, '40px'], [640, '200px']]) {
      Object.defineProperty(input, 'scrollHeight', { configurable: true, value: scroll });
      typeInto(input, 'x');
      assert.equal(input.style.height, height);
    }
  });

  test('the text area stops growing where the style sheet says', async () => {
    await boot({ root: { '--input-max-h': '120px' } });
    const input = page.$('#input');
    for (const [scroll, height] of [[90, '90px'], [121, '120px'], [640, '120px']]) {
      Object.defineProperty(input, 'scrollHeight', { configurable: true, value: scroll });
      typeInto(input, 'x');
      assert.equal(input.style.height, height);
    }
  });
});

describe('the "@" file picker', () => {
  const FILES = [
    ...Array.from({ length: 60 }, (_, i) => `src/main${i}.js`),
    'README.md', 'src/Map.ts', 'lib/src/ma.c', 'docs/x.md',
  ];
  const shown = () => page.$$('#mention .it').map((i) => i.textContent);
  const marked = () => page.$('#mention .it.on')?.textContent;
  const hidden = () => page.$('#mention').classList.contains('hidden');

  async function withPicker(project = DEMO) {
    await boot({ answers: { list_projects: project ? [project] : [] }, stub: { 'palette.files': async () => FILES } });
    return page.$('#input');
  }

  test('offers at most 40 paths holding the query, any case, the first marked', async () => {
    const input = await withPicker();
    typeInto(input, 'look at @SRC/MA');
    await waitFor(() => !hidden());
    assert.equal(shown().length, 40);
    assert.ok(shown().every((p) => p.toLowerCase().includes('src/ma')));
    assert.equal(marked(), 'src/main0.js');
    typeInto(input, 'look at @map');
    await waitFor(() => shown().length === 1);
    assert.deepEqual(shown(), ['src/Map.ts']);
  });

  test('hides without a match at the caret, without a workspace, or without any path', async () => {
    const input = await withPicker();
    for (const value of ['@src and more', 'no at sign', 'mail@', '@', '@zzz']) {
      typeInto(input, '@src');
      await waitFor(() => !hidden());
      typeInto(input, value);
      await waitFor(() => hidden(), { what: value });
    }
    page.core.state.project = null;
    typeInto(input, '@src');
    await settle();
    assert.ok(hidden());
  });

  test('arrows move the mark within the items; Enter, Tab and a press choose; Escape hides', async () => {
    const input = await withPicker();
    const open = async (value = 'see @ma', caret) => {
      typeInto(input, value, caret);
      await waitFor(() => !hidden());
    };
    await open('see @src/main1');
    assert.equal(shown().length, 11);
    page.key('ArrowUp', {}, input);
    assert.equal(marked(), 'src/main1.js', 'not above the first');
    page.key('ArrowDown', {}, input);
    page.key('ArrowDown', {}, input);
    assert.equal(marked(), 'src/main11.js');
    for (let i = 0; i < 20; i++) page.key('ArrowDown', {}, input);
    assert.equal(marked(), 'src/main19.js', 'not past the last');
    const sends = callsTo('agent.send').length;
    page.key('Enter', {}, input);
    assert.equal(callsTo('agent.send').length, sends, 'Enter went to the picker');
    assert.ok(hidden());
    assert.equal(input.value, 'see ');
    assert.deepEqual(page.core.state.context, ['src/main19.js']);

    await open('a @REA b', 6);  // the caret right after the run, text after it kept
    page.key('Tab', {}, input);
    assert.equal(input.value, 'a  b');
    assert.equal(input.selectionStart, 2);
    assert.deepEqual(page.core.state.context, ['src/main19.js', 'README.md']);

    await open('@docs');
    page.$('#mention .it').dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    assert.equal(page.document.activeElement, input);
    assert.deepEqual(page.core.state.context.at(-1), 'docs/x.md');

    await open('@lib');
    page.key('Escape', {}, input);
    assert.ok(hidden());
    assert.equal(input.value, '@lib');
  });

  test('a caret moved away from the "@" text closes the picker, and Enter then splices nothing', async () => {
    const input = await withPicker();
    const up = (key) => input.dispatchEvent(new page.window.KeyboardEvent('keyup', { key, bubbles: true }));
    // [what, caret move]
    const moves = [
      ['Home', () => { input.setSelectionRange(0, 0); up('Home'); }],
      ['ArrowLeft into the text before the "@"', () => { input.setSelectionRange(3, 3); up('ArrowLeft'); }],
      ['a click', () => { input.setSelectionRange(1, 1); input.dispatchEvent(new page.window.MouseEvent('mouseup', { bubbles: true })); }],
      ['a selection', () => { input.setSelectionRange(0, 7); up('Shift'); }],
      // The key comes before any keyup: Enter itself looks at the caret.
      ['a caret moved without an event', () => input.setSelectionRange(0, 0)],
    ];
    for (const [what, move] of moves) {
      typeInto(input, 'fix @ma');
      await waitFor(() => !hidden(), { what });
      move();
      const sends = callsTo('agent.send').length;
      page.key('Enter', {}, input);
      assert.equal(input.value, 'fix @ma', what);
      assert.ok(hidden(), what);
      assert.deepEqual(page.core.state.context, [], what);
      assert.equal(callsTo('agent.send').length, sends + 1, `${what}: Enter sends as usual`);
    }
    // A caret moved back to the end of the "@" text offers it again.
    typeInto(input, 'fix @ma and more', 7);
    await waitFor(() => !hidden());
    input.setSelectionRange(16, 16);
    up('End');
    assert.ok(hidden());
    input.setSelectionRange(7, 7);
    up('ArrowLeft');
    await waitFor(() => !hidden(), { what: 'the picker again' });
    page.key('Enter', {}, input);
    assert.equal(input.value, 'fix  and more');
  });
});

describe('shortcuts', () => {
  // [key, modifiers, expected region call or check]
  const CASES = [
    ['k', {}, ['palette.open']],
    ['K', {}, ['palette.open']],
    ['p', {}, ['palette.open', '/']],
    ['s', {}, ['editor.save']],
    ['w', {}, ['editor.close', 1]],
    ['j', {}, ['term.toggle']],
    ['`', {}, ['term.toggle']],
    ['F', { shiftKey: true }, ['panels.show', 'search']],
    ['k', { metaKey: true, ctrlKey: false }, ['palette.open']],
  ];
  for (const [key, mods, call] of CASES) {
    test(`Ctrl+${mods.shiftKey ? 'Shift+' : ''}${key}${mods.metaKey ? ' (command key)' : ''}`, async () => {
      const tabs = [{ path: 'a' }, { path: 'b' }];
      await boot({ tabs, stub: { 'editor.current': () => tabs[1] } });
      const before = page.timeline.length;
      const ev = page.key(key, { ctrlKey: true, ...mods }, page.document.body);
      assert.ok(ev.defaultPrevented);
      assert.deepEqual(page.timeline.slice(before).filter((c) => c[0] !== 'editor.current'), [call]);
    });
  }

  test('layout keys, focus, new session, and keys that are not shortcuts', async () => {
    await boot();
    const body = page.$('#body');
    let fresh = 0;
    page.core.on('new-session', () => fresh++);
    const press = (key, mods = {}) => page.key(key, { ctrlKey: true, ...mods }, page.document.body);
    press('b');
    assert.ok(body.classList.contains('no-side'));
    press('b');
    assert.ok(!body.classList.contains('no-side'));
    press('\\');
    assert.ok(body.classList.contains('no-agent'));
    press('i');
    assert.equal(page.document.activeElement, page.$('#input'));
    press('n');
    assert.equal(fresh, 1);

    const before = page.timeline.length;
    assert.equal(press('f').defaultPrevented, false, 'Ctrl+F alone');
    assert.equal(press('k', { ctrlKey: false }).defaultPrevented, false, 'K without Ctrl');
    assert.equal(callsTo('editor.close').length, 0);
    press('w');  // no current tab
    const handled = new page.window.KeyboardEvent('keydown', { key: 'n', ctrlKey: true, bubbles: true, cancelable: true });
    handled.preventDefault();  // the palette's field took its Ctrl+N
    page.document.body.dispatchEvent(handled);
    assert.equal(fresh, 1);
    assert.deepEqual(page.timeline.slice(before).map((c) => c[0]), ['editor.current']);
  });
});

describe('shortcuts under a dialog', () => {
  // Each in-page dialog, the settings sheet and an overlay as the palette
  // draws it, opened while the page is up.
  const DIALOGS = {
    'an overlay with a field': () => {
      const frame = page.core.el('div', 'palette');
      const field = page.core.el('input');
      frame.append(field);
      return page.core.overlay(frame, { focus: field });
    },
    'a question with a field': () => page.core.ask('New file name', 'a.txt'),
    'a destructive confirmation': () => page.core.confirmed('Discard unsaved changes?', 'a.txt has edits.', 'Discard'),
    'a notice': () => page.core.tell('Full path', '/home/u/demo/a.txt'),
    'the settings sheet': () => {
      const scrim = page.core.el('div', 'scrim');
      const sheet = page.core.el('div', 'sheet');
      const field = page.core.el('input');
      sheet.append(field);
      scrim.append(sheet);
      page.document.body.append(scrim);
      field.focus();
      return null;
    },
  };
  for (const [what, open] of Object.entries(DIALOGS)) {
    test(what, async () => {
      const tabs = [{ path: 'a' }];
      await boot({ tabs, stub: { 'editor.current': () => tabs[0] } });
      open();
      const body = page.$('#body').className;
      let fresh = 0;
      page.core.on('new-session', () => fresh++);
      const before = page.timeline.length;
      for (const key of ['w', 'k', 'p', 's', 'n', 'b', 'j', '\\', 'i']) page.key(key, { ctrlKey: true });
      page.key('F', { ctrlKey: true, shiftKey: true });
      assert.deepEqual(page.timeline.slice(before), [], 'no region was asked to act');
      assert.equal(fresh, 0);
      assert.equal(page.$('#body').className, body);
      assert.equal(page.$$('.scrim').length, 1, 'no second dialog');
      assert.notEqual(page.document.activeElement, page.$('#input'));
    });
  }
});

describe('splitters', () => {
  const mouse = (target, type, x) =>
    target.dispatchEvent(new page.window.MouseEvent(type, { clientX: x, bubbles: true, cancelable: true }));
  const width = (v) => page.document.documentElement.style.getPropertyValue(v);

  test('drag within 180-700 pixels; the agent splitter runs the other way', async () => {
    await boot();
    const doc = page.document;
    const cases = [
      ['#split-side', '--side-w', [[150, '310px'], [2000, '700px'], [-500, '180px']]],
      ['#split-agent', '--agent-w', [[150, '330px'], [-2000, '700px'], [900, '180px']]],
    ];
    for (const [sel, variable, moves] of cases) {
      const split = page.$(sel);
      mouse(split, 'mousedown', 100);
      assert.ok(split.classList.contains('drag'));
      for (const [x, expected] of moves) {
        mouse(doc, 'mousemove', x);
        assert.equal(width(variable), expected, `${sel} at ${x}`);
      }
      mouse(doc, 'mouseup', 0);
      assert.ok(!split.classList.contains('drag'));
      mouse(doc, 'mousemove', 5000);
      assert.equal(width(variable), moves.at(-1)[1], 'released: no more changes');
    }
    // A new drag starts from the width the last one left.
    mouse(page.$('#split-side'), 'mousedown', 0);
    mouse(doc, 'mousemove', 20);
    assert.equal(width('--side-w'), '200px');
  });
});

describe('native events', () => {
  test('download progress: the button of the model, and its toast only when one shows', async () => {
    await boot();
    const button = page.core.el('button', null, 'Download');
    button.dataset.id = 'acme/m.gguf';
    page.document.body.append(button);
    page.bridge.fire('download://progress', { id: 'acme/m.gguf', pct: 12, done: 1.2e6, total: 1e7 });
    assert.equal(button.textContent, '12%');
    assert.equal(page.$('#toasts .toast'), null, 'the event does not create the toast');
    page.core.notify('dl:acme/m.gguf', 'Downloading m.gguf');
    page.bridge.fire('download://progress', { id: 'acme/m.gguf', pct: 40, done: 4e6, total: 1e7 });
    assert.equal(page.$('#toasts .toast-text').textContent, 'Downloading m.gguf · 4 MB of 10 MB40%');
    page.bridge.fire('download://progress', { id: 'acme/m.gguf', pct: 41, done: 4.1e6, total: 0 });
    assert.equal(page.$('#toasts .toast-text').textContent, 'Downloading m.gguf41%');
  });

  test('gateway status: the chip says the gateway is not running until a bind succeeds', async () => {
    await boot({ answers: { app_info: { gateway: 'http://127.0.0.1:8383/v1', gateway_error: '', gateway_running: false, version: '0.1.8' } } });
    const chip = page.$('#gateway-chip');
    assert.equal(chip.textContent, 'gateway not running');
    assert.ok(chip.classList.contains('off'));
    page.bridge.fire('gateway://status', { gateway: 'http://127.0.0.1:8383/v1', gateway_error: 'Address already in use (os error 98)', gateway_running: false });
    assert.equal(chip.textContent, 'gateway not running');
    assert.match(chip.title, /port 8383 could not be bound \(Address already in use/);
    page.bridge.fire('gateway://status', { gateway: 'http://127.0.0.1:8383/v1', gateway_error: '', gateway_running: true });
    assert.equal(chip.textContent, 'http://127.0.0.1:8383/v1');
    assert.ok(!chip.classList.contains('off'));
    assert.equal(page.core.gatewayRefusal(), null);
  });

  test('a close request closes at once with nothing unsaved, asks otherwise, and never twice at a time', async () => {
    const answers = [];
    await boot({ stub: { 'editor.mayDiscardAll': () => new Promise((ok) => answers.push(ok)) } });
    const asked = () => callsTo('editor.mayDiscardAll').length;
    const closes = () => page.bridge.callsOf('close_window').length;
    const cases = [['Cancel', false, 0], ['Discard (or nothing unsaved)', true, 1]];
    for (const [what, answer, closed] of cases) {
      const before = [asked(), closes()];
      page.bridge.fire('window://close-requested', null);
      page.bridge.fire('window://close-requested', null);
      assert.equal(asked() - before[0], 1, `${what}: one question for two requests`);
      answers.shift()(answer);
      await settle();
      assert.equal(closes() - before[1], closed, what);
    }
    page.bridge.fire('window://close-requested', null);
    assert.equal(asked(), 3, 'a request after the answer asks again');
  });

  test('gateway status: a port held by another instance says so, and how to free it', async () => {
    const held = { gateway: 'http://127.0.0.1:8383/v1', gateway_error: 'Address already in use (os error 98)', gateway_other_instance: true, gateway_running: false };
    await boot({ answers: { app_info: { ...held, version: '0.1.8' } } });
    const chip = page.$('#gateway-chip');
    assert.equal(chip.textContent, 'gateway not running');
    assert.equal(chip.title, 'Not sent: the gateway is not running (port 8383 is held by another instance of Kalvoren on this data folder). '
      + 'Close that instance and this one takes the port.');
    page.bridge.fire('gateway://status', { ...held, gateway_other_instance: false });
    assert.match(chip.title, /another program may be using it\). Change "Gateway port" in Settings/);
  });

  test('runtime install progress', async () => {
    await boot();
    page.bridge.fire('llama://progress', { text: 'Looking up the release…', pct: 0, done: false });
    assert.ok(page.$('#toasts .bar').classList.contains('indet'));
    page.bridge.fire('llama://progress', { text: 'Downloading llama.cpp', pct: 40, done: false });
    assert.equal(page.$('#toasts .toast-text').textContent, 'Downloading llama.cpp40%');
    page.bridge.fire('llama://progress', { text: '', pct: 100, done: true });
    assert.equal(page.$('#toasts .toast').className, 'toast done');
    assert.equal(page.$('#toasts .toast-text').textContent, 'llama.cpp runtime installed');
  });

  test('a failed runtime install or download ends its toast with the failure instead of leaving the bar moving', async () => {
    await boot();
    const cases = [
      ['llama://progress', 'llama', { done: true, error: 'no llama.cpp build published for this platform', pct: 0, text: 'llama.cpp runtime install failed' },
        'llama.cpp runtime install failed: no llama.cpp build published for this platform'],
      ['download://progress', 'dl:acme/m.gguf', { done: 0, error: 'the download stalled: no data for 60 s (http://hub/f)', finished: true, id: 'acme/m.gguf', pct: 0, total: 0 },
        'Download failed: the download stalled: no data for 60 s (http://hub/f)'],
    ];
    for (const [event, key, payload, shown] of cases) {
      page.core.notify(key, 'Unpacking the llama.cpp runtime', 100);
      page.bridge.fire(event, payload);
      const toast = page.$$('#toasts .toast').at(-1);
      assert.deepEqual([toast.className, toast.textContent], ['toast done err', shown], event);
      assert.equal(page.core.hasToast(key), false, event);
    }
  });

  test('an update: the notice, install then restart, a failure, Later, progress', async () => {
    await boot();
    assert.ok(page.$('#update').classList.contains('hidden'));
    page.bridge.fire('update://available', { version: '0.2.0', url: 'http://127.0.0.1:9/new' });
    assert.equal(text('#update-text'), 'Kalvoren Agent 0.2.0 is available.');
    assert.ok(!page.$('#update').classList.contains('hidden'));

    const install = page.bridge.hold('install_update');
    page.bridge.answer('restart', null);
    const go = page.$('#update-go');
    page.click(go);
    assert.ok(go.disabled);
    page.bridge.fire('update://progress', 42);
    assert.equal(text('#update-text'), 'Downloading update… 42%');
    install.reject('bad signature');
    await waitFor(() => !go.disabled);
    assert.equal(text('#update-text'), 'Update failed: bad signature');
    assert.equal(page.bridge.callsOf('restart').length, 0);

    page.bridge.answer('install_update', null);
    page.bridge.fail('restart', 'cannot start');
    page.click(go);
    assert.ok(go.disabled);
    await waitFor(() => !go.disabled);
    assert.equal(text('#update-text'), 'Update failed: cannot start');
    assert.deepEqual(page.bridge.callsOf('install_update').at(-1).args, { url: 'http://127.0.0.1:9/new' });

    page.click('#update-skip');
    assert.ok(page.$('#update').classList.contains('hidden'));
  });
});

describe('the poll of running servers', () => {
  test('every 5000 ms; never a second while one waits; a failure does not stop it', async (t) => {
    t.mock.timers.enable({ apis: ['setInterval'] });
    await boot();
    const polls = () => page.bridge.callsOf('running').length;
    const held = page.bridge.hold('running');
    t.mock.timers.tick(4999);
    assert.equal(polls(), 0);
    t.mock.timers.tick(1);
    assert.equal(polls(), 1);
    t.mock.timers.tick(5000);
    t.mock.timers.tick(5000);
    assert.equal(polls(), 1, 'skipped while the first waits');
    held.release([{ id: 'a.gguf', port: 5001, backend: 'native' }]);
    await waitFor(() => text('#st-tasks') === '1 model loaded');
    page.bridge.fail('running', 'gone');
    t.mock.timers.tick(5000);
    assert.equal(polls(), 2);
    await settle();
    assert.ok(page.logs.some((l) => l[0] === 'error' && l[1] === 'running'));
    page.bridge.answer('running', []);
    t.mock.timers.tick(5000);
    assert.equal(polls(), 3);
    await waitFor(() => text('#st-tasks') === '');
  });

  // The Models pane redraws on the announcement, not on the chrome's drawing.
  test('a server that started or died is announced once; an unchanged list is not', async (t) => {
    t.mock.timers.enable({ apis: ['setInterval'] });
    await boot();
    const announced = [];
    page.core.on('models-changed', () => announced.push(page.core.state.running.map((r) => r.id)));
    const lists = [
      [[{ id: 'a.gguf', port: 5001, backend: 'native' }], [['a.gguf']]],
      [[{ id: 'a.gguf', port: 5001, backend: 'native' }], []],
      [[], [[]]],
    ];
    for (const [i, [list, expected]] of lists.entries()) {
      page.bridge.answer('running', list);
      announced.length = 0;
      t.mock.timers.tick(5000);
      await waitFor(() => page.bridge.callsOf('running').length === i + 1);
      await settle();
      assert.deepEqual(announced, expected, `poll ${i + 1}`);
      assert.equal(text('#st-tasks'), list.length ? '1 model loaded' : '');
    }
  });
});

describe('the data folder\'s notices', () => {
  const toastTexts = () => page.$$('#toasts .toast.err .toast-text').map((t) => t.textContent);

  test('each is an error toast once: those waiting at boot, and one found later by a poll', async (t) => {
    t.mock.timers.enable({ apis: ['setInterval'] });
    const waiting = [
      '/h/.kalvoren-agent/settings.json could not be read: it was moved to /h/.kalvoren-agent/settings.json.bad; x.',
      '/h/.kalvoren-agent/projects.json could not be read: it was moved to /h/.kalvoren-agent/projects.json.bad.1; y.',
    ];
    // The native side answers each notice once.
    let pending = [...waiting];
    await boot({ answers: { data_notices: () => pending.splice(0) } });
    await waitFor(() => toastTexts().length === 2);
    assert.deepEqual(toastTexts(), waiting);

    const later = '/h/.kalvoren-agent/sessions/00aa/s1.json could not be read: it was moved to /h/.kalvoren-agent/sessions/00aa/s1.json.bad; z.';
    pending = [later];
    t.mock.timers.tick(5000);
    await waitFor(() => toastTexts().length === 3);
    assert.deepEqual(toastTexts(), [...waiting, later]);
    t.mock.timers.tick(5000);
    await settle();
    assert.equal(toastTexts().length, 3, 'nothing is told twice');
  });

  test('a failing ask is logged and leaves the page ready', async () => {
    await boot({ answers: { data_notices: () => { throw 'no notices'; } } });
    await waitFor(() => page.logs.some((l) => l[0] === 'error' && l[1] === 'data notices'));
    assert.equal(page.$('.boot-failure'), null);
  });
});
