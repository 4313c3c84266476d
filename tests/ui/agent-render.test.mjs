// The agent's thread: message markup, tool cards, and every untrusted text
// (model output, tool results, file contents, names, error texts) reaching the
// page as text and never as markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './agent-page.mjs';
import { answer } from '../support/scripted-model-server.mjs';

const call = (name, args, id = 'c1') => ({
  id, type: 'function', function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args) },
});

test('md: escaped text, then code blocks, inline code and bold, nothing else', { timeout: 20000 }, () => withPage({}, async ({ agent }) => {
  const rows = [
    ['a < b & c > d', 'a &lt; b &amp; c &gt; d'],
    [`"double" 'single'`, `"double" 'single'`],
    ['use `npm i` and **go**', 'use <code>npm i</code> and <b>go</b>'],
    ['```js\nlet a = `x`;\n```\nafter', '<pre><code>let a = <code>x</code>;\n</code></pre>\nafter'],
    ['```\n**b** <i>\n```', '<pre><code><b>b</b> &lt;i&gt;\n</code></pre>'],
    ['```\none\n```two```\nthree```', '<pre><code>one\n</code></pre>two<pre><code>three</code></pre>'],
    ['**not\nbold** `not\ncode`', '**not\nbold** `not\ncode`'],
    ['```unclosed\ncode', '```unclosed\ncode'],
    ['# heading\n- item [link](http://x)', '# heading\n- item [link](http://x)'],
  ];
  for (const [text, html] of rows) assert.equal(agent.md(text), html, text);
}));

// The live bubble draws the settled part of an answer once and redraws only
// the rest: that is right only if the markup of the whole is the markup of the
// settled part followed by that of the rest, wherever the text stops.
test('the settled part of a streaming answer keeps its markup as text arrives', { timeout: 20000 }, () => withPage({}, async ({ agent }) => {
  const pieces = ['```', '```js\n', '```\n', '\n', '`', '**', 'a', ' b', '<', '&', 'x\ny', '````\n', '```c++\n'];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const samples = [
    'done\n```js\nlet a = 1;\n```\nafter `x`\n**bold**',
    'open ```js\nstill open\nmore',
    '````\nfour\n```\n`tick`',
    '```c++\nnot a block\n```\nthen\n',
  ];
  for (let i = 0; i < 400; i++) samples.push(Array.from({ length: 12 }, () => pieces[next() % pieces.length]).join(''));
  for (const text of samples) {
    const whole = agent.md(text);
    // As the bubble does: each frame starts from where the last settled.
    let settled = 0;
    let drawn = '';
    for (let upTo = 1; upTo <= text.length; upTo++) {
      const now = text.slice(0, upTo);
      const end = agent.settledEnd(now, settled);
      assert.ok(end >= settled && end <= upTo);
      drawn += agent.md(now.slice(settled, end));
      settled = end;
      assert.equal(drawn + agent.md(now.slice(settled)), agent.md(now), JSON.stringify(now));
    }
    assert.equal(drawn + agent.md(text.slice(settled)), whole);
  }
}));

const PAYLOADS = [
  '<img src=x onerror="globalThis.__pwned=1">',
  '</script><script>globalThis.__pwned=1</script>',
  `"'><svg onload=globalThis.__pwned=1>`,
];
const BAD = 'img, script, svg, iframe, [onerror], [onload]';

test('every untrusted text reaches the thread as text', { timeout: 20000 }, async (t) => {
  for (const bad of PAYLOADS) {
    await t.test(bad, () => withPage({}, async (env) => {
      const { agent, state, page } = env;
      const places = {
        'a user message': () => { state.messages = [{ role: 'user', content: bad }]; },
        'model output': () => { state.messages = [{ role: 'assistant', content: `**${bad}** \`${bad}\`\n\`\`\`\n${bad}\n\`\`\`` }]; },
        'a tool name and arguments': () => { state.messages = [{ role: 'assistant', content: '', tool_calls: [call(bad, { path: bad, command: bad })] }]; },
        'a tool result': () => {
          state.messages = [
            { role: 'assistant', content: '', tool_calls: [call('read_file', { path: 'a' })] },
            { role: 'tool', tool_call_id: 'c1', name: 'read_file', content: bad },
          ];
        },
        'written and edited text': () => {
          state.messages = [{
            role: 'assistant', content: '',
            tool_calls: [call('write_file', { path: 'a', content: bad }, 'w'), call('edit_file', { path: 'a', old_text: bad, new_text: bad }, 'e')],
          }];
        },
        'a workspace name': () => { state.projects = [{ id: 'p1', name: bad, path: '/w' }]; state.messages = []; },
        'a session title': () => agent.openSession({ id: 's', title: bad, updated: 1, messages: [] }),
      };
      for (const [place, put] of Object.entries(places)) {
        put();
        agent.render();
        const shown = page.$('.agent');
        assert.equal(shown.querySelectorAll(BAD).length, 0, place);
        // Text put through md keeps its quotes and brackets, whatever else it carries.
        assert.ok(shown.textContent.includes(bad), place);
      }
      // Cards keep the text as text inside their bodies too.
      state.messages = [{ role: 'assistant', content: '', tool_calls: [call('write_file', { path: 'a', content: bad })] }];
      agent.render();
      assert.equal(page.$('#thread .call-body').textContent, `${bad}\n\n\u2014 \u2026`);
      assert.equal(globalThis.__pwned, undefined);
    }));
  }
});

test('error texts and model names reach the toasts and the note as text', { timeout: 20000 }, async () => {
  const bad = PAYLOADS[0];
  await withPage({ replies: [{ status: 400, body: bad, contentType: 'text/plain' }], model: bad }, async (env) => {
    const sending = env.start('hi');
    const toast = env.page.$('#toasts').innerHTML;
    await sending;
    assert.ok(!toast.includes('<img'), toast);
    assert.ok(env.page.$('#toasts').textContent.includes(`Request failed: ${bad}`));
    for (const where of ['#toasts', '#thread']) assert.equal(env.page.$(where).querySelectorAll(BAD).length, 0, where);
    assert.equal(env.state.messages.at(-1).content, `\u26A0 ${bad}`);
    assert.ok(env.page.$('#thread').textContent.includes(`\u26A0 ${bad}`));
  });
});

test('tool cards: marking by result, any non-zero exit failed', { timeout: 20000 }, () => withPage({}, async ({ agent }) => {
  const rows = [
    ['run_command', 'exit 0\n', 'call ok'],
    ['run_command', 'exit 0\nexit 1 in the output', 'call ok'],
    ['run_command', 'exit 2\nboom', 'call err'],
    ['run_command', 'exit 10\n', 'call err'],
    ['run_command', 'exit -1\n', 'call err'],
    ['run_command', 'exit 137\nkilled', 'call err'],
    ['read_file', 'error: not a text file', 'call err'],
    ['read_file', 'exit 3\nthe text of a file that starts like a command result', 'call ok'],
    ['list_dir', 'src/', 'call ok'],
    ['list_dir', undefined, 'call'],
  ];
  for (const [name, result, cls] of rows) {
    assert.equal(agent.callCard(call(name, { command: 'x', path: 'p' }), result).className, cls, `${name} ${JSON.stringify(result)}`);
  }
}));

test('tool cards: glyph, summary, body and the open link', { timeout: 20000 }, () => withPage({}, async ({ agent }) => {
  const rows = [
    // name, args, result, glyph, summary, body
    ['list_dir', { path: '' }, 'a/', '\u25A4', '/', 'a/'],
    ['read_file', { path: 'src/a.c' }, 'int x;', '\u25A4', 'src/a.c', 'int x;'],
    ['find_files', { pattern: 'read' }, 'no matches', '\u2315', 'read', 'no matches'],
    ['search', { query: 'TODO' }, undefined, '\u2315', 'TODO', '\u2026'],
    ['write_file', { path: 'w', content: `${'w'.repeat(3999)}\u{1F642}tail` }, 'wrote 9 bytes', '\u270E', 'w', `\u2026 the first 3999 of 4005 characters are shown; the whole file is 4007 bytes\n\n${'w'.repeat(3999)}\n\n\u2014 wrote 9 bytes`],
    ['edit_file', { path: 'e', old_text: 'a\nb', new_text: 'c' }, 'edited e', '\u270E', 'e', '- a\n- b\n+ c\n\n\u2014 edited e'],
    ['run_command', { command: 'make', path: 'ignored' }, 'exit 0\n', '\u25B6', 'make', 'exit 0\n'],
    ['run_command', {}, undefined, '\u25B6', '', '\u2026'],
    ['constructor', { query: 'q' }, 'x', '\u25C7', 'q', 'x'],
    ['__proto__', '{not json', 'x', '\u25C7', '', 'x'],
  ];
  for (const [name, args, result, glyph, summary, body] of rows) {
    const card = agent.callCard(call(name, args), result);
    const where = `${name} ${JSON.stringify(args)}`;
    assert.equal(card.querySelector('.ic').textContent, glyph, where);
    assert.equal(card.querySelector('.nm').textContent, name, where);
    assert.equal(card.querySelector('.arg').textContent, summary, where);
    assert.equal(card.querySelector('.call-body').textContent, body, where);
    const link = card.querySelector('.st a');
    const linked = result !== undefined && typeof args === 'object' && !!args.path;
    assert.equal(link?.textContent ?? null, linked ? 'open \u2197' : null, where);
    assert.equal(card.querySelector('.st').firstChild?.nodeType === 3 ? card.querySelector('.st').firstChild.data : '', result === undefined ? 'running' : '', where);
  }
}));

test('card texts: a question shows the whole command, a long write says what it leaves out, hidden characters are marked', { timeout: 20000 }, () => withPage({}, async ({ agent }) => {
  const long = `npm run build -- --mode production && ${'x'.repeat(300)} && echo done`;
  const rows = [
    // what, tool, args, asking, summary as shown, the card's marks, body as shown
    ['a long command in a question: whole, and the card wraps it', 'run_command', { command: long }, true, long, [], '\u2026'],
    ['a right-to-left override in a path', 'write_file', { path: 'notes\u202Etxt.sh', content: 'x' }, true, 'notesU+202Etxt.sh', ['U+202E'], 'x\n\n\u2014 \u2026'],
    ['zero-width characters in a command', 'run_command', { command: 'rm\u200B -rf\u2060 b\uFEFF' }, false, 'rmU+200B -rfU+2060 bU+FEFF', ['U+200B', 'U+2060', 'U+FEFF'], '\u2026'],
    ['a carriage return that hides the start of a command', 'run_command', { command: 'echo ok\rrm -rf x' }, true, 'echo okU+000Drm -rf x', ['U+000D'], '\u2026'],
    ['tag characters that hide the rest of a command', 'run_command', { command: 'echo hi\u{E003B}\u{E0020}\u{E0074}' }, true,
      'echo hiU+E003BU+E0020U+E0074', ['U+E003B', 'U+E0020', 'U+E0074'], '\u2026'],
    ['spaces and fillers that read as nothing or a space', 'write_file', { path: 'a\u00A0b\u034F\u3164c\uFE0F', content: 'x' }, true,
      'aU+00A0bU+034FU+3164cU+FE0F', ['U+00A0', 'U+034F', 'U+3164', 'U+FE0F'], 'x\n\n\u2014 \u2026'],
    ['isolates and marks in the text a write holds', 'write_file', { path: 'a', content: 'x\u2067y\u200Fz\r\nw' }, true, 'a', ['U+2067', 'U+200F'], 'xU+2067yU+200Fz\r\nw\n\n\u2014 \u2026'],
    ['a long write: what is shown, how much is left out, the size of the whole', 'write_file', { path: 'big', content: '\u00E9'.repeat(5000) }, true, 'big', [],
      `\u2026 the first 4000 of 5000 characters are shown; the whole file is 10000 bytes\n\n${'\u00E9'.repeat(4000)}\n\n\u2014 \u2026`],
    ['a write that fits: no note', 'write_file', { path: 'fits', content: 'y'.repeat(4000) }, true, 'fits', [], `${'y'.repeat(4000)}\n\n\u2014 \u2026`],
  ];
  // The combining grapheme joiner (U+034F) and the variation selector stand
  // alone in this class on purpose: they are among the characters to find.
  // eslint-disable-next-line no-misleading-character-class
  const unseen = /[\u00A0\u034F\u200B-\u200F\u202A-\u202E\u2060\u2066-\u2069\u3164\uFE0F\uFEFF\u{E0000}-\u{E007F}]|\r(?!\n)/u;
  for (const [what, name, args, asking, shown, marks, body] of rows) {
    const card = agent.callCard(call(name, args), undefined, asking);
    assert.equal(card.classList.contains('asking'), asking, what);
    const arg = card.querySelector('.arg');
    assert.equal(arg.textContent, shown, what);
    assert.deepEqual([...card.querySelectorAll('.cc')].map((m) => m.textContent), marks, what);
    assert.equal(card.querySelector('.call-body').textContent, body, what);
    assert.ok(!unseen.test(card.textContent), `${what}: no hidden character reaches the page`);
    assert.ok(!unseen.test(arg.title), `${what}: nor its tooltip`);
  }
}));

test('render: system hidden, cards replaced by their results, stray tool messages dropped', { timeout: 20000 }, () => withPage({}, async ({ agent, state, page }) => {
  state.messages = [
    { role: 'system', content: 'hidden system' },
    { role: 'user', content: 'do it' },
    { role: 'assistant', content: 'On it.', tool_calls: [call('read_file', { path: 'a' }, 'c1'), call('search', { query: 'q' }, 'c2')] },
    { role: 'tool', tool_call_id: 'c1', name: 'read_file', content: 'A' },
    { role: 'tool', tool_call_id: 'nobody', name: 'read_file', content: 'stray' },
    { role: 'assistant', content: '' },
  ];
  agent.render();
  const shown = page.$$('#thread > *').map((n) => [n.className, n.querySelector('.who, .nm').textContent]);
  assert.deepEqual(shown, [['msg user', 'You'], ['msg assistant', 'Agent'], ['call ok', 'read_file'], ['call', 'search']]);
  assert.ok(!page.$('#thread').textContent.includes('hidden system'));
  assert.ok(!page.$('#thread').textContent.includes('stray'));

  state.messages = [{ role: 'system', content: 'only system' }];
  agent.render();
  assert.deepEqual(page.$$('#thread > *').map((n) => n.className), ['note']);
}));

test('a streamed answer with text and a call ends as a message and a card', { timeout: 20000 }, () => withPage({
  replies: [{ body: answer({ text: 'Let me look.', calls: [{ id: 'c1', name: 'list_dir', args: { path: '' } }] }) }, { body: answer({ text: 'Done.' }) }],
  answers: { tool: 'a.txt' },
}, async (env) => {
  await env.say('look');
  assert.deepEqual(env.page.$$('#thread > *').map((n) => n.className), ['msg user', 'msg assistant', 'call ok', 'msg assistant']);
  assert.equal(env.page.$$('#thread .caret-blink').length, 0);
}));

// Each answer and each tool result redraws the thread; what it already shows
// stays where it is, untouched, so only the new part is laid out and painted.
test('a redraw leaves what is drawn in place: no earlier node removed or rebuilt, an opened card stays open', { timeout: 20000 }, () => withPage({
  replies: [
    { body: answer({ text: 'Let me look.', calls: [{ id: 'c1', name: 'list_dir', args: { path: '' } }] }) },
    { body: answer({ text: 'Done.' }) },
    { body: answer({ text: 'More.' }) },
  ],
  answers: { tool: 'a.txt' },
}, async (env) => {
  await env.say('look');
  const before = env.page.$$('#thread > *');
  const body = env.page.$('#thread .call .call-body');
  env.page.click(env.page.$('#thread .call .call-head'));
  const removed = [];
  const watch = new env.page.window.MutationObserver((records) => {
    for (const r of records) removed.push(...r.removedNodes);
  });
  watch.observe(env.page.$('#thread'), { childList: true });
  await env.say('again');
  watch.disconnect();
  const after = env.page.$$('#thread > *');
  assert.deepEqual(removed, []);
  assert.ok(before.every((node, i) => after[i] === node), 'an earlier node was replaced');
  assert.deepEqual(after.slice(before.length).map((n) => n.textContent), ['Youagain', 'AgentMore.']);
  assert.ok(!body.classList.contains('hidden'), 'the opened card was folded by the redraw');
}));

// The bubble that streamed an answer is the answer's message from then on:
// the redraw at the end moves it instead of building the thread's markup again.
test('a streamed answer keeps the node it streamed into, with the markup of the whole text', { timeout: 20000 }, () => withPage({
  replies: [{ body: answer({ text: 'First **bold** line\n```js\nconst a = 1;\n```\nthen `code` and a <tag>.' }), splits: [9, 30, 44, 60] }],
}, async (env) => {
  const streamed = [];
  const watch = new env.page.window.MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('assistant')) streamed.push(n);
  });
  watch.observe(env.page.$('#thread'), { childList: true });
  await env.say('show');
  watch.disconnect();
  const shown = env.page.$$('#thread .msg.assistant');
  assert.equal(shown.length, 1);
  assert.equal(shown[0], streamed[0], 'the answer was drawn again instead of kept');
  const text = env.state.messages.at(-1).content;
  assert.equal(shown[0].querySelector('.body').innerHTML, env.agent.md(text));
  assert.equal(env.page.$$('#thread .caret-blink').length, 0);
}));
