// The settings sheet in the real page: tabs, the Runtime form and its save
// rules, the Models tab, Discover with downloads, and About.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { panelsPage, answerDialog, dialogTitle, waitFor, settle } from './panels-page.mjs';
import { defaultAnswers } from './support/fake-bridge.mjs';

let ctx;
afterEach(() => ctx?.page.close());

const $ = (sel) => ctx.page.$(sel);
const $$ = (sel) => ctx.page.$$(sel);
// A field's label is its own text, before or after its control.
const labelOf = (f) => [...f.childNodes].find((n) => n.nodeType === 3)?.textContent;
const fieldNamed = (label) => $$('.sheet-body label.field').find((f) => labelOf(f) === label);
const control = (label) => fieldNamed(label).querySelector('input, select, textarea');
const set = (label, value) => {
  const c = control(label);
  if (c.type === 'checkbox') c.checked = value;
  else c.value = value;
  c.dispatchEvent(new ctx.page.window.Event('change', { bubbles: true }));
};
const buttonNamed = (text, root = ctx.page.document) => [...root.querySelectorAll('button')].find((b) => b.textContent === text);

async function runtime(settings, answers = {}) {
  ctx = await panelsPage({ answers: { get_settings: settings, set_settings: null, ...answers } });
  await ctx.settings.open();
  await waitFor(() => buttonNamed('Save'));
  return ctx;
}

async function save() {
  const before = ctx.bridge.callsOf('set_settings').length;
  ctx.page.click(buttonNamed('Save'));
  await waitFor(() => ctx.bridge.callsOf('set_settings').length > before);
  await settle();
  return ctx.bridge.callsOf('set_settings').at(-1).args.s;
}

describe('sheet', () => {
  test('four tabs, Close, and the backdrop; reopening rebuilds', async () => {
    ctx = await panelsPage();
    await ctx.settings.open('about');
    assert.deepEqual($$('.sheet-head .t').map((t) => [t.textContent, t.classList.contains('on')]),
      [['Runtime', false], ['Models', false], ['Discover', false], ['About', true]]);
    ctx.page.click(buttonNamed('Models', $('.sheet-head')));
    await settle();
    assert.ok($$('.sheet-head .t')[1].classList.contains('on'));
    assert.equal($('.sheet-body').textContent, 'Nothing downloaded yet \u2014 see Discover.');
    await ctx.settings.open();
    assert.equal($$('.scrim').length, 1);
    ctx.page.click(buttonNamed('Close'));
    assert.equal($('.sheet'), null);
    await ctx.settings.open();
    $('.scrim').dispatchEvent(new ctx.page.window.MouseEvent('mousedown', { bubbles: true }));
    assert.equal($('.sheet'), null);
  });

  test('it holds the focus: Tab goes round its controls, the page behind is inert, Escape closes and gives the focus back', async () => {
    ctx = await panelsPage();
    const composer = $('#input');
    composer.focus();
    await ctx.settings.open('about');
    assert.equal(ctx.page.document.activeElement, buttonNamed('About'), 'the tab shown has the focus');
    assert.ok($('.shell').hasAttribute('inert'));
    const controls = [...$('.sheet').querySelectorAll('button')];
    for (let i = 0; i < controls.length + 1; i++) {
      ctx.page.key('Tab');
      assert.ok($('.sheet').contains(ctx.page.document.activeElement));
    }
    assert.equal(ctx.page.document.activeElement, buttonNamed('Close'), 'round once and on to the last');
    ctx.page.key('Escape');
    assert.equal($('.sheet'), null);
    assert.equal($('.shell').hasAttribute('inert'), false);
    assert.equal(ctx.page.document.activeElement, composer);
  });

  test('"open-settings" opens it on the named tab', async () => {
    ctx = await panelsPage();
    ctx.core.emit('open-settings', 'discover');
    await settle();
    assert.equal($('.sheet-head .t.on').textContent, 'Discover');
    assert.equal(ctx.page.document.activeElement, $('.search-row input'));
  });
});

describe('Runtime', () => {
  test('the fields in order, filled from the stored settings', async () => {
    await runtime({ ...defaultAnswers.get_settings, backend: 'docker', gpu: false, hf_token: 'sekret' }, { env_has_hf_token: true });
    assert.deepEqual($$('.sheet-body label.field').map(labelOf), [
      'Sandbox', 'Use the GPU', 'GPU layers', 'Context size', 'Container image', 'llama-server path (optional)',
      'Hugging Face token', 'System prompt', 'Gateway port',
    ]);
    assert.equal(control('Sandbox').value, 'docker');
    assert.equal(fieldNamed('Sandbox').querySelector('.hint').textContent, 'Runs the model in a Docker container with only the models folder mounted, read-only.');
    assert.equal($('.field.check input').checked, false);
    assert.equal(control('Hugging Face token').type, 'password');
    assert.equal(control('Hugging Face token').value, 'sekret');
    assert.equal(fieldNamed('Hugging Face token').querySelector('.hint').textContent, 'HF_TOKEN is set in the environment and used whenever this is blank.');
    assert.equal(control('llama-server path (optional)').placeholder, 'installed automatically');
    assert.equal(control('System prompt').rows, 4);
    set('Sandbox', 'podman');
    assert.equal(fieldNamed('Sandbox').querySelector('.hint').textContent, 'Same isolation as Docker, rootless.');
  });

  test('backends the probe did not find are marked, the choice kept; a failed probe marks nothing', async () => {
    await runtime({ ...defaultAnswers.get_settings, backend: 'podman' }, { runtimes: ['native', 'docker'] });
    assert.deepEqual([...control('Sandbox').options].map((o) => o.textContent), ['Native', 'Docker', 'Podman (not installed)']);
    assert.equal(control('Sandbox').value, 'podman');
    ctx.page.close();
    await runtime(defaultAnswers.get_settings, { runtimes: () => { throw 'probe failed'; } });
    assert.deepEqual([...control('Sandbox').options].map((o) => o.textContent), ['Native', 'Docker', 'Podman']);
    assert.equal(fieldNamed('Hugging Face token').querySelector('.hint').textContent, 'Needed for gated repos. HF_TOKEN in the environment is used when this is blank.');
  });

  test('saving: fields taken as typed, an empty number is 0, unknown stored keys kept', async () => {
    await runtime({ ...defaultAnswers.get_settings, future_key: { nested: 1 } });
    set('GPU layers', '');
    set('Context size', '4096');
    set('Use the GPU', false);
    set('System prompt', '  keep my blanks  ');
    set('Hugging Face token', '');
    const s = await save();
    assert.deepEqual(s, {
      ...defaultAnswers.get_settings, future_key: { nested: 1 }, gpu: false, gpu_layers: 0, ctx_size: 4096,
      system_prompt: '  keep my blanks  ', hf_token: '',
    });
    assert.equal($('.sheet-body .dim').textContent, 'Saved. Port changes and running models apply on restart.');
    assert.deepEqual(ctx.state.settings, s);
  });

  test('a stored backend that is none of the three shows no choice and saves empty', async () => {
    await runtime({ ...defaultAnswers.get_settings, backend: 'lxc' });
    assert.equal(control('Sandbox').selectedIndex, -1);
    assert.equal(fieldNamed('Sandbox').querySelector('.hint').textContent, '');
    assert.equal((await save()).backend, '');
  });

  test('a refused save shows no "Saved" line and keeps the stored settings', async () => {
    await runtime(defaultAnswers.get_settings, { set_settings: () => { throw 'invalid args `s` for command `set_settings`'; } });
    const stored = structuredClone(ctx.state.settings);
    set('Gateway port', '70000');
    await save();
    assert.equal($('.sheet-body .dim').textContent, '');
    assert.deepEqual(ctx.state.settings, stored);
  });
});

describe('Runtime: saving beside another writer, and failing', () => {
  test('a Save applies only the fields changed in the sheet to the settings as stored at that moment', async () => {
    let stored = { ...defaultAnswers.get_settings, future_key: 1 };
    await runtime(() => stored, { set_settings: ({ s }) => { stored = s; return null; } });
    // Another window of the app saves after this sheet was drawn.
    stored = { ...stored, system_prompt: 'from the other window', ctx_size: 4096, image: 'theirs', future_key: 2 };
    set('Gateway port', '9000');
    set('Container image', 'mine');
    assert.deepEqual(await save(), {
      ...defaultAnswers.get_settings, future_key: 2, system_prompt: 'from the other window', ctx_size: 4096,
      image: 'mine', gateway_port: 9000,
    });
    assert.deepEqual(ctx.state.settings, stored);
    // What this sheet saved is its new starting point: saving again changes
    // nothing the other window writes in between.
    stored = { ...stored, gateway_port: 9100 };
    assert.equal((await save()).gateway_port, 9100);
  });

  test('a failed save says why in an error toast and keeps the sheet open with what was typed', async () => {
    const CASES = [
      ['the write', { set_settings: () => { throw 'No space left on device (os error 28)'; } }, 'No space left on device (os error 28)'],
      ['the fresh read', { get_settings: () => { throw 'Permission denied (os error 13)'; } }, 'Permission denied (os error 13)'],
    ];
    for (const [what, failing, text] of CASES) {
      await runtime(defaultAnswers.get_settings);
      const stored = structuredClone(ctx.state.settings);
      set('System prompt', 'typed by hand');
      set('Gateway port', '9001');
      for (const [cmd, fn] of Object.entries(failing)) ctx.bridge.answer(cmd, fn);
      const before = ctx.bridge.calls.length;
      ctx.page.click(buttonNamed('Save'));
      const toast = await waitFor(() => $('#toasts .toast.err'), { what: `${what}: an error toast` });
      assert.equal(toast.textContent, `Saving the settings failed: ${text}`, what);
      assert.ok(ctx.bridge.calls.length > before);
      assert.ok($('.sheet'), `${what}: the sheet stays`);
      assert.equal(control('System prompt').value, 'typed by hand');
      assert.equal(control('Gateway port').value, '9001');
      assert.equal($('.sheet-body .dim').textContent, '');
      assert.deepEqual(ctx.state.settings, stored);
      ctx.page.close();
    }
  });
});

describe('Models', () => {
  const MODELS = [{ id: 'a/r/one.gguf', name: 'one', size: 3e6 }, { id: 'b/r/two.gguf', name: 'two', size: 4e9 }];

  async function modelsTab(answers = {}) {
    ctx = await panelsPage({ answers: { local_models: MODELS, ...answers } });
    await ctx.settings.open('models');
    return ctx;
  }
  const rows = () => $$('.sheet-body .item').map((i) => [...i.children].map((c) => c.textContent));

  test('one row per model: name, size, Use/In use, Start/Stop, Delete', async () => {
    await modelsTab({ running: [{ id: 'b/r/two.gguf', port: 9, backend: 'native' }] });
    assert.deepEqual(rows(), [['one', '3 MB', 'In use', 'Start', 'Delete'], ['two', '4.0 GB', 'Use', 'Stop', 'Delete']]);
    assert.ok(buttonNamed('In use').disabled);
    ctx.track('models-changed');
    ctx.page.click(buttonNamed('Use'));
    await waitFor(() => rows()[1]?.[2] === 'In use');
    assert.equal(ctx.state.model, 'b/r/two.gguf');
    assert.equal(ctx.events[0][0], 'models-changed');
  });

  test('Start shows starting…, runs the task and rebuilds the tab', async () => {
    let running = [];
    const held = { release: null };
    await modelsTab({
      running: () => running,
      start_model: ({ id }) => new Promise((ok) => { held.release = () => { running = [{ id, port: 3, backend: 'native' }]; ok(3); }; }),
    });
    const start = buttonNamed('Start');
    ctx.page.click(start);
    assert.deepEqual([start.textContent, start.disabled], ['starting…', true]);
    await waitFor(() => held.release);
    assert.equal($('.toast').textContent, 'Loading one \u2014 first load can take a while…');
    held.release();
    await waitFor(() => buttonNamed('Stop'));
    assert.equal($('.toast').textContent, 'one ready');
  });

  test('Delete asks, then deletes as a task and rebuilds; declining deletes nothing', async () => {
    let models = [...MODELS];
    await modelsTab({ local_models: () => models, delete_model: ({ id }) => { models = models.filter((m) => m.id !== id); return null; } });
    ctx.page.click($$('.sheet-body .item')[1].querySelector('button:last-child'));
    await waitFor(() => dialogTitle(ctx.page) === 'Delete two?');
    assert.equal($('.dlg-detail').textContent, 'The .gguf file is removed from disk.');
    await answerDialog(ctx.page, null);
    await settle();
    assert.equal(ctx.bridge.callsOf('delete_model').length, 0);
    ctx.page.click($$('.sheet-body .item')[1].querySelector('button:last-child'));
    await waitFor(() => dialogTitle(ctx.page) === 'Delete two?');
    await answerDialog(ctx.page, true);
    await waitFor(() => rows().length === 1);
    assert.equal($('.toast').textContent, 'Deleted');
  });
});

describe('Discover', () => {
  // A hub name that would break any selector built from it.
  const REPO = 'o"]\\/r';
  const HITS = [{ id: REPO, downloads: 1234567, likes: 1 }, { id: 'x/y', downloads: 0, likes: 0 }];
  const FILES = [{ path: 'small.gguf', size: 5e6, local: false }, { path: 'sub/have.gguf', size: 2e9, local: true }];

  async function discover(answers = {}) {
    ctx = await panelsPage({ answers: { hf_search: HITS, hf_files: FILES, ...answers } });
    await ctx.settings.open('discover');
    return ctx;
  }
  const search = async (text) => {
    $('.search-row input').value = text;
    ctx.page.key('Enter', {}, $('.search-row input'));
    await settle();
  };

  test('a search lists repositories with grouped download counts; Files lists and folds', async () => {
    await discover();
    assert.equal($('.search-row input').placeholder, 'Search Hugging Face for GGUF models \u2014 e.g. qwen coder, llama 3, mistral');
    await search(' llama 3 ');
    assert.deepEqual(ctx.bridge.callsOf('hf_search')[0].args, { q: ' llama 3 ' });
    const items = $$('.sheet-body > div > .item');
    assert.deepEqual(items.map((i) => [...i.children].map((c) => c.textContent)),
      [[REPO, `${(1234567).toLocaleString()} \u2193`, 'Files'], ['x/y', '0 \u2193', 'Files']]);
    ctx.page.click(buttonNamed('Files', items[0]));
    await waitFor(() => $$('.files .item').length === 2);
    assert.deepEqual($$('.files .item').map((i) => [...i.children].map((c) => c.textContent)),
      [['small.gguf', '5 MB', 'Download'], ['sub/have.gguf', '2.0 GB', 'Downloaded']]);
    assert.deepEqual($$('.files button').map((b) => [b.dataset.id, b.disabled]), [[`${REPO}/small.gguf`, false], [`${REPO}/sub/have.gguf`, true]]);
    ctx.page.click(buttonNamed('Files', items[0]));
    assert.equal($$('.files .item').length, 0);
    assert.equal(ctx.bridge.callsOf('hf_files').length, 1, 'folding asks nothing');
  });

  test('files whose names the app refuses are listed but not offered', async () => {
    const files = [
      { path: 'ok.gguf', size: 1, local: false, downloadable: true },
      ...['../up.gguf', '/abs.gguf', '..\\win.gguf'].map((path) => ({ path, size: 1, local: false, downloadable: false })),
    ];
    await discover({ hf_files: files });
    await search('o');
    ctx.page.click(buttonNamed('Files'));
    await waitFor(() => $$('.files .item').length === 4);
    assert.deepEqual($$('.files button').map((b) => [b.textContent, b.disabled, b.dataset.id ?? null]), [
      ['Download', false, `${REPO}/ok.gguf`],
      ['Not downloadable', true, null], ['Not downloadable', true, null], ['Not downloadable', true, null],
    ]);
  });

  test('an empty answer and a failure show hints', async () => {
    await discover({ hf_search: [] });
    await search('nothing');
    assert.equal($('.sheet-body .hint').textContent, 'No GGUF repos matched.');
    ctx.bridge.fail('hf_search', 'http://127.0.0.1:1/api/models: status code 500');
    await search('x');
    await waitFor(() => $('.sheet-body .hint'));
    assert.equal($('.sheet-body .hint').textContent, 'http://127.0.0.1:1/api/models: status code 500');
    assert.equal($('.toast.err').textContent, 'Searching Hugging Face for "x" failed: http://127.0.0.1:1/api/models: status code 500');
  });

  test('a download: the button takes the percentage by its data-id, then reads Downloaded; the models reload', async () => {
    const held = { ok: null };
    let models = [];
    await discover({
      download_model: () => new Promise((ok) => { held.ok = ok; }),
      local_models: () => models,
    });
    await search('o');
    ctx.page.click(buttonNamed('Files'));
    await waitFor(() => buttonNamed('Download'));
    const get = buttonNamed('Download');
    ctx.page.click(get);
    assert.ok(get.disabled);
    assert.deepEqual(ctx.bridge.callsOf('download_model')[0].args, { repo: REPO, file: 'small.gguf' });
    assert.equal($('.toast .toast-text').textContent, 'Downloading small.gguf0%');
    const id = `${REPO}/small.gguf`;
    ctx.bridge.fire('download://progress', { id, pct: 42, done: 2.1e6, total: 5e6 });
    assert.equal(get.textContent, '42%');
    assert.equal($('.toast .toast-text').textContent, 'Downloading small.gguf \u00B7 2 MB of 5 MB42%');
    // The list folded and unfolded meanwhile: the new button is not offered.
    ctx.page.click(buttonNamed('Files'));
    ctx.page.click(buttonNamed('Files'));
    await waitFor(() => $$('.files .item').length === 2);
    const redrawn = $$('.files button').find((b) => b.dataset.id === id);
    assert.ok(redrawn.disabled);
    models = [{ id, name: 'small', size: 5e6 }];
    held.ok(id);
    await waitFor(() => redrawn.textContent === 'Downloaded');
    assert.ok(redrawn.disabled);
    assert.equal($('.toast').textContent, 'Downloaded small.gguf');
    await waitFor(() => ctx.state.models.length === 1);
  });

  test('a failed download ends its toast as an error and offers the button again', async () => {
    await discover({ download_model: () => { throw 'http://hub/o/r/resolve/main/small.gguf: status code 401'; } });
    await search('o');
    ctx.page.click(buttonNamed('Files'));
    await waitFor(() => buttonNamed('Download'));
    const get = buttonNamed('Download');
    ctx.page.click(get);
    await waitFor(() => $('.toast.err'));
    assert.equal($('.toast.err').textContent, 'Download failed: http://hub/o/r/resolve/main/small.gguf: status code 401');
    assert.deepEqual([get.textContent, get.disabled], ['Download', false]);
  });
});

describe('About', () => {
  test('version, endpoint, folder, counts and the hint', async () => {
    ctx = await panelsPage({ answers: { running: [{ id: 'a', port: 1, backend: 'native' }] } });
    ctx.state.info.version = '0.1.8';
    delete ctx.state.info.models_dir;
    await ctx.settings.open('about');
    assert.deepEqual($$('.sheet-body .item').map((i) => [...i.children].map((c) => c.textContent)), [
      ['Version', '0.1.8'], ['API endpoint', 'http://127.0.0.1:8383/v1'], ['Models folder', ''], ['Models running', '1'], ['Workspaces', '1'],
    ]);
    assert.match($('.sheet-body .hint').textContent, /^Point any OpenAI client at the endpoint above/);
  });
});
