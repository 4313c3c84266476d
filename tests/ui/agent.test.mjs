// The agent loop against a stand-in gateway on 127.0.0.1: the request it
// sends, the turns it makes, the tools it runs, the approval gate, stopping,
// saving, and a send that keeps to its own workspace, session and model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, waitFor, MODEL, WORKSPACE } from './agent-page.mjs';
import { sse, textDelta, callDelta, answer, splitAt } from '../support/scripted-model-server.mjs';

const INSTRUCTIONS =
  'You are a coding agent working in the workspace "demo" at /work/demo. Use the tools to inspect and change it; ' +
  'every path is workspace-relative. Prefer edit_file over write_file. Verify your work by running the project\'s own ' +
  'commands with run_command. Be concise.';
const REJECTED = 'error: rejected by the user';
const json = (v) => JSON.stringify(v);

const calls = (...list) => ({ body: answer({ calls: list }) });
const says = (text) => ({ body: answer({ text }) });

// ---- the request ----

test('the request: one POST, content-type only, body keys model, stream, messages, tools in this order', { timeout: 20000 }, async () => {
  await withPage({ replies: [says('hi')], systemPrompt: 'Be brief.' }, async (env) => {
    await env.say('  hello\n ');
    assert.equal(env.server.requests.length, 1);
    const [req] = env.server.requests;
    assert.equal(req.method, 'POST');
    assert.equal(req.path, '/v1/chat/completions');
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.authorization, undefined);
    assert.deepEqual(Object.keys(req.json), ['model', 'stream', 'messages', 'tools']);
    assert.equal(req.json.model, MODEL);
    assert.equal(req.json.stream, true);
    assert.equal(json(req.json.messages), json([
      { role: 'system', content: `Be brief.\n\n${INSTRUCTIONS}` },
      { role: 'user', content: 'hello' },
    ]));
  });
});

// What the model is told of the tools is the only guide it has: each one
// offered is a whole function schema, and a call by that name with the
// arguments it describes reaches the native side as such.
test('the request offers seven tools as function schemas, and each is run by its name', { timeout: 20000 }, async (t) => {
  let offered;
  await withPage({ replies: [says('hi')] }, async (env) => {
    await env.say('hello');
    offered = env.server.requests[0].json.tools;
  });
  assert.equal(offered.length, 7);
  assert.equal(new Set(offered.map((tool) => tool.function.name)).size, 7, 'one name per tool');
  for (const tool of offered) {
    const { name, description, parameters } = tool.function;
    assert.deepEqual(Object.keys(tool), ['type', 'function'], name);
    assert.equal(tool.type, 'function', name);
    assert.ok(typeof description === 'string' && description.length > 20, `${name} is described`);
    assert.equal(parameters.type, 'object', name);
    assert.ok(parameters.required.length > 0, `${name} requires its arguments`);
    for (const arg of parameters.required) assert.ok(arg in parameters.properties, `${name}: ${arg} is described`);
    for (const [arg, schema] of Object.entries(parameters.properties)) assert.equal(schema.type, 'string', `${name}: ${arg}`);
  }
  for (const tool of offered) {
    const { name, parameters } = tool.function;
    const args = Object.fromEntries(Object.keys(parameters.properties).map((arg) => [arg, `${arg} of ${name}`]));
    await t.test(name, () => withPage({ replies: [calls({ id: 'c1', name, args }), says('done')], answers: { tool: 'ran' } }, async (env) => {
      await env.say('go');
      // A run_command also carries the key its Stop ends it by.
      const sent = env.toolCalls().map((c) => ({ project: c.project, name: c.name, args: c.args }));
      assert.deepEqual(sent, [{ project: 'p1', name, args }]);
      assert.equal(json(env.server.requests[1].json.messages.at(-1)), json({ role: 'tool', tool_call_id: 'c1', name, content: 'ran' }));
    }));
  }
});

test('without a workspace: no tools, a system message only for a set prompt, nothing saved', { timeout: 20000 }, async (t) => {
  for (const [prompt, first] of [['', { role: 'user', content: 'q' }], ['Be brief.', { role: 'system', content: 'Be brief.' }]]) {
    await t.test(prompt || 'no prompt', () => withPage({ replies: [says('a')], workspace: null, systemPrompt: prompt }, async (env) => {
      await env.say('q');
      const [req] = env.server.requests;
      assert.deepEqual(Object.keys(req.json), ['model', 'stream', 'messages']);
      assert.equal(json(req.json.messages[0]), json(first));
      assert.deepEqual(env.saves(), []);
      assert.equal(env.page.$('#thread-title').textContent, 'New session');
    }));
  }
});

test('an opened session keeps its own system message and id', { timeout: 20000 }, async () => {
  await withPage({ replies: [says('again')], systemPrompt: 'New prompt.' }, async (env) => {
    const old = [{ role: 'system', content: 'old system' }, { role: 'user', content: 'first' }, { role: 'assistant', content: 'reply' }];
    env.agent.openSession({ id: 'old1', title: 'first', updated: 1, messages: old });
    assert.equal(env.page.$('#thread-title').textContent, 'first');
    await env.say('second');
    const sent = env.server.requests[0].json.messages;
    assert.deepEqual(sent.map((m) => m.content), ['old system', 'first', 'reply', 'second']);
    const [save] = env.saves();
    assert.equal(save.session.id, 'old1');
    assert.equal(save.session.title, 'first');
  });
});

test('pinned files go before the text, each cut at 40,000 units without splitting a pair', { timeout: 20000 }, async () => {
  const big = `${'a'.repeat(39999)}\u{1F642}tail`;
  const files = { 'a.txt': 'A\nB', 'big.txt': big };
  const answers = {
    fs_read: ({ path }) => {
      if (!(path in files)) throw 'not a text file';
      return files[path];
    },
  };
  await withPage({ replies: [says('ok')], answers }, async (env) => {
    env.state.context = ['a.txt', 'gone.txt', 'big.txt'];
    await env.say('What now?');
    const user = env.server.requests[0].json.messages[1];
    assert.equal(user.content, `--- a.txt ---\nA\nB\n\n--- gone.txt ---\nnot a text file\n\n--- big.txt ---\n${'a'.repeat(39999)}\n\nWhat now?`);
    assert.deepEqual(env.state.context, []);
    assert.equal(env.eventsOf('context-changed').length, 1);
    assert.equal(env.saves()[0].session.title, '--- a.txt ---');
  });
});

test('a send does nothing for empty text or while busy, and opens Discover without a model', { timeout: 20000 }, async () => {
  await withPage({ replies: [says('a')], model: null }, async (env) => {
    await env.say('   ');
    assert.deepEqual(env.events, []);
    await env.say('keep me');
    assert.deepEqual(env.events, [['open-settings', 'discover']]);
    assert.equal(env.page.$('#input').value, 'keep me');
    assert.equal(env.server.requests.length, 0);
    env.state.model = MODEL;
    env.state.busy = true;
    await env.agent.send();
    assert.equal(env.server.requests.length, 0);
  });
});

test('texts held beside the composer go after the typed text, in full; the bubble shows 20,000 units of a longer one', { timeout: 20000 }, async () => {
  const long = `${'b'.repeat(30000)}\n${'c'.repeat(200000)}`;
  await withPage({ replies: [says('ok'), says('again')] }, async (env) => {
    env.state.held = [long, '<i>short</i>'];
    await env.say('Explain:');
    const sent = `Explain:\n\n${long}\n\n<i>short</i>`;
    assert.equal(env.server.requests[0].json.messages[1].content, sent);
    assert.equal(env.saves()[0].session.messages[1].content, sent);
    assert.deepEqual(env.state.held, []);
    assert.equal(env.eventsOf('context-changed').length, 1, 'the chips are drawn again');
    const body = env.page.$('#thread .msg.user .body');
    assert.equal(body.firstChild.textContent.length, 20000);
    assert.equal(body.firstChild.textContent, `Explain:\n\n${'b'.repeat(20000 - 10)}`);
    assert.equal(body.querySelector('.more').textContent, `\u2026 and ${(sent.length - 20000).toLocaleString('en-US')} more characters, sent in full`);
    // Held texts alone are a prompt; a short one is shown whole, as markup of escaped text.
    env.state.held = ['**just** this <b>'];
    await env.say('');
    assert.equal(env.server.requests[1].json.messages[3].content, '**just** this <b>');
    const last = env.page.$$('#thread .msg.user .body').at(-1);
    assert.equal(last.innerHTML, '<b>just</b> this &lt;b&gt;');
  });
});

// ---- the loop ----

test('a text-only answer: one request, the send saved under its first line as title', { timeout: 20000 }, async () => {
  let toastAtRequest = null;
  const reply = (req) => {
    toastAtRequest = globalThis.document.querySelector('#toasts').textContent;
    return says('Hello **there**');
  };
  await withPage({ replies: [reply] }, async (env) => {
    const before = Math.floor(Date.now() / 1000);
    const typed = `${'x'.repeat(59)}\u{1F642} more\nsecond line`;
    env.page.$('#input').style.height = '120px';
    await env.say(typed);
    assert.equal(toastAtRequest, 'Waiting for tiny-q4.gguf\u2026');
    assert.equal(env.page.$('#input').value, '');
    assert.equal(env.page.$('#input').style.height, '');
    assert.equal(env.server.requests.length, 1);
    const saves = env.saves();
    assert.equal(saves.length, 1);
    const { project, session } = saves[0];
    assert.equal(project, 'p1');
    assert.deepEqual(Object.keys(session), ['id', 'title', 'updated', 'messages']);
    assert.match(session.id, /^[0-9a-z]{1,10}$/);
    assert.equal(session.id, env.state.session);
    assert.equal(session.title, 'x'.repeat(59));
    assert.ok(session.updated >= before && session.updated <= Date.now() / 1000);
    assert.equal(json(session.messages), json([
      { role: 'system', content: INSTRUCTIONS },
      { role: 'user', content: typed },
      { role: 'assistant', content: 'Hello **there**' },
    ]));
    assert.equal(env.page.$('#thread-title').textContent, 'x'.repeat(59));
    assert.deepEqual(env.eventsOf('sessions-changed'), [undefined]);
    assert.equal(env.eventsOf('busy').length, 2);
    assert.deepEqual(env.eventsOf('status'), ['thinking\u2026', '']);
    assert.equal(env.state.busy, false);
    assert.equal(env.state.abort, null);
    assert.deepEqual(env.toasts(), []);
    const shown = env.page.$$('#thread .msg');
    assert.deepEqual(shown.map((m) => m.className), ['msg user', 'msg assistant']);
    assert.equal(shown[1].querySelector('.body').innerHTML, 'Hello <b>there</b>');
  });
});

test('a tool round trip: the call runs through the bridge and its result goes into the next request', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'read_file', args: { path: 'src/a.txt' } }), says('It says hi.')];
  await withPage({ replies, answers: { tool: 'hi from file' } }, async (env) => {
    await env.say('read it');
    assert.deepEqual(env.toolCalls(), [{ project: 'p1', name: 'read_file', args: { path: 'src/a.txt' } }]);
    assert.equal(env.server.requests.length, 2);
    const sent = env.server.requests[1].json.messages.slice(-2);
    assert.equal(json(sent), json([
      { role: 'assistant', content: '', tool_calls: [{ id: 'c1', type: 'function', function: { name: 'read_file', arguments: '{"path":"src/a.txt"}' } }] },
      { role: 'tool', tool_call_id: 'c1', name: 'read_file', content: 'hi from file' },
    ]));
    assert.deepEqual(env.eventsOf('status'), ['thinking\u2026', 'read_file\u2026', 'thinking\u2026', '']);
    assert.equal(env.saves()[0].session.messages.length, 5);

    const card = env.page.$('#thread .call');
    assert.equal(card.className, 'call ok');
    assert.equal(card.querySelector('.ic').textContent, '\u25A4');
    assert.equal(card.querySelector('.arg').textContent, 'src/a.txt');
    const body = card.querySelector('.call-body');
    assert.equal(body.textContent, 'hi from file');
    assert.ok(body.classList.contains('hidden'));
    env.page.click(card.querySelector('.call-head'));
    assert.ok(!body.classList.contains('hidden'));
    env.page.click(card.querySelector('.st a'));
    assert.ok(!body.classList.contains('hidden'), 'the open link does not fold the body');
    assert.deepEqual(env.regions, [['open', 'src/a.txt']]);
    assert.equal(env.page.$$('#thread .msg').at(-1).textContent, 'AgentIt says hi.');
  });
});

test('a failing tool does not end the loop: the model gets "error: " and the text', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'read_file', args: { path: '../x' } }), says('Sorry.')];
  await withPage({ replies }, async (env) => {
    env.bridge.fail('tool', 'path escapes the project folder');
    await env.say('read it');
    assert.equal(env.server.requests.length, 2);
    assert.equal(env.server.requests[1].json.messages.at(-1).content, 'error: path escapes the project folder');
    assert.equal(env.page.$('#thread .call').className, 'call err');
    assert.equal(env.saves().length, 1);
  });
});

test('arguments that do not parse to an object reach the tool as {}', { timeout: 20000 }, async (t) => {
  for (const args of ['{"path": "a', '[1,2]', 'null', '']) {
    await t.test(json(args), () => withPage({
      replies: [{ body: sse(callDelta(0, { id: 'c1', name: 'read_file', args }), '[DONE]') }, says('ok')],
    }, async (env) => {
      await env.say('go');
      assert.deepEqual(env.toolCalls()[0].args, {});
      assert.equal(env.page.$('#thread .call .arg').textContent, '');
    }));
  }
});

test('the turn limit: exactly 24 requests, the 24th answer\'s tools still run, then the send is saved', { timeout: 20000 }, async () => {
  const always = (req, n) => calls({ id: `c${n}`, name: 'list_dir', args: { path: '' } });
  await withPage({ replies: [always], answers: { tool: 'src/' } }, async (env) => {
    await env.say('loop forever');
    assert.equal(env.server.requests.length, 24);
    assert.equal(env.toolCalls().length, 24);
    const [save] = env.saves();
    assert.equal(save.session.messages.length, 2 + 24 * 2);
    assert.equal(json(save.session.messages.at(-1)), json({ role: 'tool', tool_call_id: 'c23', name: 'list_dir', content: 'src/' }));
    assert.equal(env.page.$('#thread .call .arg').textContent, '/');
    assert.equal(env.state.busy, false);
  });
});

test('a refused request ends the send with a note, the first 400 units of the body, and no save', { timeout: 20000 }, async () => {
  const body = `${'E'.repeat(399)}\u{1F642}${'more'.repeat(300)}`;
  await withPage({ replies: [{ status: 503, body, contentType: 'application/json' }, says('fine now')] }, async (env) => {
    await env.say('first');
    const note = `\u26A0 ${'E'.repeat(399)}`;
    assert.equal(json(env.state.messages.at(-1)), json({ role: 'assistant', content: note }));
    assert.deepEqual(env.saves(), []);
    assert.deepEqual(env.toasts(), [{ text: `Request failed: ${'E'.repeat(399)}`, cls: 'toast done err' }]);
    assert.equal(env.page.$$('#thread .msg').at(-1).querySelector('.body').textContent, note);
    // The note is kept and saved with the next completed exchange.
    await env.say('second');
    assert.deepEqual(env.saves()[0].session.messages.map((m) => m.content).slice(1), ['first', note, 'second', 'fine now']);
  });
});

test('until this run has bound its gateway, a send reaches nothing and says why', async () => {
  await withPage({ replies: [says('hi')] }, async (env) => {
    const states = [
      { gateway_running: false, gateway_error: 'Address already in use (os error 98)' },
      { gateway_running: false, gateway_error: '' },
      {},
    ];
    for (const status of states) {
      env.state.info = { gateway: env.server.url, ...status };
      await env.say('hello');
      assert.equal(env.server.requests.length, 0, JSON.stringify(status));
      assert.equal(env.page.$('#input').value, 'hello', 'the composer keeps the text');
      assert.equal(env.state.busy, false);
      const note = env.page.$$('#thread .msg').at(-1).querySelector('.body').textContent;
      assert.match(note, /^\u26A0 Not sent: the gateway is not running/);
      assert.match(note, /port \d+/);
      assert.match(note, /"Gateway port" in Settings/);
      const toast = env.toasts().at(-1);
      assert.equal(toast.cls, 'toast done err');
      assert.match(toast.text, /"Gateway port" in Settings/);
      if (status.gateway_error) assert.match(note, /Address already in use/);
    }
    // The bind went through: the same send goes out.
    env.state.info = { gateway: env.server.url, gateway_running: true, gateway_error: '' };
    await env.say('hello');
    assert.equal(env.server.requests.length, 1);
    assert.equal(env.state.messages.at(-1).content, 'hi');
  });
});

test('an unreachable gateway and a failed save end the send with a note', { timeout: 20000 }, async (t) => {
  await t.test('gateway', () => withPage({}, async (env) => {
    env.state.info.gateway = 'http://127.0.0.1:9/v1';
    await env.say('hello');
    assert.match(env.state.messages.at(-1).content, /^\u26A0 ./);
    assert.equal(env.toasts()[0].cls, 'toast done err');
    assert.equal(env.state.busy, false);
  }));
  await t.test('save', () => withPage({ replies: [says('hi')] }, async (env) => {
    env.bridge.fail('save_session', 'No space left on device (os error 28)');
    await env.say('hello');
    assert.equal(env.state.messages.at(-1).content, '\u26A0 No space left on device (os error 28)');
    assert.deepEqual(env.eventsOf('sessions-changed'), []);
  }));
});

// A send that fails once a tool has run keeps its record, as a stop does:
// the prompt, every call that ran with its result, and the failure as the
// last note; the text of a cut answer is not kept.
test('a request that fails after a tool ran: the session keeps the prompt, the call, its result and the failure note', { timeout: 20000 }, async (t) => {
  const write = calls({ id: 'c1', name: 'write_file', args: { path: 'w.txt', content: 'new' } });
  const rows = [
    // what, the reply after the write, the failure it ends with (null: the stream was cut)
    ['a stream cut mid-answer', { body: sse(textDelta('half an ans')) }, null],
    ['a stream cut inside a second call', { body: sse(callDelta(0, { id: 'c2', name: 'run_command', args: '{"comm' })) }, null],
    ['a refused request', { status: 500, body: 'model server gone', contentType: 'text/plain' }, 'model server gone'],
  ];
  for (const [what, reply, failure] of rows) {
    await t.test(what, () => withPage({ replies: [write, reply], answers: { tool: 'wrote 3 bytes' } }, async (env) => {
      await env.say('write it');
      const note = `\u26A0 ${failure ?? env.agent.CUT_OFF}`;
      const saves = env.saves();
      assert.equal(saves.length, 1, 'saved once');
      const { project, session } = saves[0];
      assert.equal(project, 'p1');
      assert.equal(session.id, env.state.session);
      assert.equal(session.title, 'write it');
      assert.equal(json(session.messages), json([
        { role: 'system', content: INSTRUCTIONS },
        { role: 'user', content: 'write it' },
        { role: 'assistant', content: '', tool_calls: [{ id: 'c1', type: 'function', function: { name: 'write_file', arguments: '{"path":"w.txt","content":"new"}' } }] },
        { role: 'tool', tool_call_id: 'c1', name: 'write_file', content: 'wrote 3 bytes' },
        { role: 'assistant', content: note },
      ]));
      assert.deepEqual(env.eventsOf('sessions-changed'), [undefined]);
      assert.equal(env.toasts().at(-1).cls, 'toast done err');
      assert.deepEqual(env.page.$$('#thread > *').map((n) => n.className), ['msg user', 'call ok', 'msg assistant']);
      assert.equal(env.page.$$('#thread .msg').at(-1).querySelector('.body').textContent, note);
      assert.ok(!env.page.$('#thread').textContent.includes('half an ans'), 'the cut text is not kept');
      assert.equal(env.state.busy, false);
    }));
  }
  await t.test('the save fails too: one try, one toast for it', () => withPage({ replies: [write, rows[0][1]], answers: { tool: 'wrote 3 bytes' } }, async (env) => {
    env.bridge.fail('save_session', 'No space left on device (os error 28)');
    await env.say('write it');
    assert.equal(env.bridge.callsOf('save_session').length, 1);
    const cut = env.agent.CUT_OFF;
    assert.deepEqual(env.toasts().map((x) => x.text), [`Request failed: ${cut}`, 'Saving the session failed: No space left on device (os error 28)']);
    assert.equal(env.state.messages.at(-1).content, `\u26A0 ${cut}`);
  }));
});

// An answer the model server ended at its token limit is marked as such, on
// screen and in the saved session, whether it is text or a call.
test('an answer cut at the length limit is marked in the thread and in the saved session', { timeout: 20000 }, async () => {
  const limit = { choices: [{ index: 0, delta: {}, finish_reason: 'length' }] };
  const replies = [
    { body: sse(callDelta(0, { id: 'c1', name: 'list_dir', args: '{"path":""}' }), limit, '[DONE]') },
    { body: sse(textDelta('The list goes on and o'), limit, '[DONE]') },
  ];
  await withPage({ replies, answers: { tool: 'a.txt' } }, async (env) => {
    await env.say('list it');
    const [save] = env.saves();
    const answers = save.session.messages.filter((m) => m.role === 'assistant').map((m) => m.content);
    assert.deepEqual(answers, ['\u26A0 cut at the model\'s length limit', 'The list goes on and o\n\n\u26A0 cut at the model\'s length limit']);
    assert.equal(env.toolCalls().length, 1, 'a whole call of a cut answer still runs');
    const shown = env.page.$$('#thread .msg.assistant .body').map((b) => b.textContent);
    assert.deepEqual(shown, answers);
    assert.equal(env.page.$$('#thread .caret-blink').length, 0);
  });
});

// ---- the approval gate ----

const GATE_ARGS = {
  list_dir: { path: 'src' },
  read_file: { path: 'a.txt' },
  find_files: { pattern: 'a' },
  search: { query: 'x' },
  write_file: { path: 'w.txt', content: 'new' },
  edit_file: { path: 'e.txt', old_text: 'a', new_text: 'b' },
  run_command: { command: 'make test' },
};
const RESULT = { write_file: 'wrote 3 bytes', edit_file: 'edited e.txt', run_command: 'exit 0\nall good' };
const CHANGING = new Set(['write_file', 'edit_file', 'run_command']);
// What the page's other regions hear after a tool ran.
const aftermath = (name) => {
  if (name === 'run_command') return [['echo', 'make test', RESULT.run_command]];
  if (name === 'write_file' || name === 'edit_file') return [['reload', GATE_ARGS[name].path]];
  return [];
};

test('the gate in ask mode: Skip, Run and Always for each tool', { timeout: 20000 }, async (t) => {
  const rows = [];
  for (const name of Object.keys(GATE_ARGS)) {
    if (CHANGING.has(name)) for (const choice of ['Skip', 'Run', 'Always']) rows.push([name, choice]);
    else rows.push([name, null]);
  }
  for (const [name, choice] of rows) {
    await t.test(`${name} ${choice ?? 'never asks'}`, () => withPage({
      replies: [calls({ id: 'c1', name, args: GATE_ARGS[name] }), says('ok')],
      answers: { tool: RESULT[name] ?? 'listing' },
    }, async (env) => {
      env.state.gate = 'ask';
      const sending = env.start('go');
      if (choice) {
        const row = await waitFor(() => env.page.$('#thread .gate'), { what: 'the approval row' });
        const card = row.closest('.call');
        assert.equal(card.parentNode, env.page.$('#thread'));
        assert.equal(env.page.$('#thread').lastElementChild, card);
        assert.ok(!card.querySelector('.call-body').classList.contains('hidden'));
        assert.equal(card.querySelector('.st').textContent, 'running');
        assert.deepEqual([...row.children].map((c) => c.textContent), ['Approve this?', '', 'Skip', 'Always', 'Run']);
        assert.equal(row.querySelector('.yes').textContent, 'Run');
        assert.deepEqual(env.toolCalls(), [], 'nothing runs before the click');
        env.page.click([...row.querySelectorAll('button')].find((b) => b.textContent === choice));
        assert.equal(card.querySelector('.gate'), null, 'the click removes the row');
      }
      await sending;
      const ran = choice !== 'Skip';
      assert.equal(env.toolCalls().length, ran ? 1 : 0);
      assert.equal(env.state.messages.find((m) => m.role === 'tool').content, ran ? RESULT[name] ?? 'listing' : REJECTED);
      assert.deepEqual(env.regions, ran ? aftermath(name) : []);
      const touched = ran && CHANGING.has(name);
      assert.equal(env.eventsOf('files-touched').length, touched ? 1 : 0);
      assert.deepEqual([...env.state.changed], touched && name !== 'run_command' ? [GATE_ARGS[name].path] : []);
      assert.equal(env.state.gate, choice === 'Always' ? 'auto' : 'ask');
      assert.equal(env.eventsOf('gate-changed').length, choice === 'Always' ? 1 : 0);
      assert.equal(env.page.$('#thread .gate'), null);
    }));
  }
});

test('Always lets the later changing calls of the send run without asking', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }, { id: 'c2', name: 'run_command', args: GATE_ARGS.run_command }), says('ok')];
  await withPage({ replies, answers: { tool: 'done' } }, async (env) => {
    env.state.gate = 'ask';
    const sending = env.start('go');
    const row = await waitFor(() => env.page.$('#thread .gate'));
    env.page.click([...row.querySelectorAll('button')].find((b) => b.textContent === 'Always'));
    await sending;
    assert.deepEqual(env.toolCalls().map((c) => c.name), ['write_file', 'run_command']);
  });
});

test('a redraw while an approval waits keeps it answerable', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }), says('ok')];
  await withPage({ replies, answers: { tool: 'wrote 3 bytes' } }, async (env) => {
    env.state.gate = 'ask';
    const sending = env.start('go');
    await waitFor(() => env.page.$('#thread .gate'));
    env.agent.render();
    env.agent.render();
    const rows = env.page.$$('#thread .gate');
    assert.equal(rows.length, 1);
    env.page.click(rows[0].querySelector('.yes'));
    await sending;
    assert.equal(env.toolCalls().length, 1);
  });
});

test('a call that waits for approval is one card, in its place among the calls of its answer', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }, { id: 'c2', name: 'run_command', args: GATE_ARGS.run_command }), says('ok')];
  await withPage({ replies, answers: { tool: 'done' } }, async (env) => {
    env.state.gate = 'ask';
    const sending = env.start('go');
    const cards = () => env.page.$$('#thread .call').map((c) => [c.querySelector('.nm').textContent, Boolean(c.querySelector('.gate'))]);
    await waitFor(() => env.page.$('#thread .gate'));
    assert.deepEqual(cards(), [['write_file', true], ['run_command', false]]);
    env.agent.render();
    assert.deepEqual(cards(), [['write_file', true], ['run_command', false]]);
    env.page.click(env.page.$('#thread .gate .yes'));
    await waitFor(() => cards()[1]?.[1], { what: 'the second question' });
    assert.deepEqual(cards(), [['write_file', false], ['run_command', true]]);
    env.page.click(env.page.$('#thread .gate .yes'));
    await sending;
    assert.deepEqual(cards(), [['write_file', false], ['run_command', false]]);
  });
});

test('the thread scrolls to a waiting question, its buttons first', { timeout: 20000 }, async (t) => {
  // The thread's box is 100..400 and its end at 2000; the card's box is where
  // the question lands after the redraw scrolled to the end.
  const cases = [
    ['above the view, under the later calls', { top: -200, bottom: 50 }, 1700],
    ['taller than the view: its bottom stays in it', { top: -500, bottom: 380 }, 1980],
    ['already in view', { top: 150, bottom: 390 }, 2000],
    ['below the view', { top: 300, bottom: 520 }, 2120],
  ];
  for (const [name, box, scrollTop] of cases) {
    await t.test(name, () => withPage({
      replies: [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }, { id: 'c2', name: 'run_command', args: GATE_ARGS.run_command }), says('ok')],
      answers: { tool: 'done' },
    }, async (env) => {
      const thread = env.page.$('#thread');
      Object.defineProperty(thread, 'scrollHeight', { value: 2000 });
      thread.getBoundingClientRect = () => ({ top: 100, bottom: 400 });
      const waiting = (node) => node.classList.contains('call') && node.querySelector('.gate');
      globalThis.HTMLElement.prototype.getBoundingClientRect = function () {
        return waiting(this) ? box : { top: 0, bottom: 0 };
      };
      env.state.gate = 'ask';
      const sending = env.start('go');
      const row = await waitFor(() => env.page.$('#thread .gate'));
      assert.equal(thread.scrollTop, scrollTop);
      env.page.click(row.querySelector('.yes'));
      env.page.click((await waitFor(() => env.page.$('#thread .gate'))).querySelector('.yes'));
      await sending;
    }));
  }
});

// ---- stopping ----

function heldReply(first, rest = '') {
  let release;
  const held = new Promise((r) => { release = r; });
  return { reply: { pieces: [Buffer.from(first), () => held, Buffer.from(rest)] }, release: () => release() };
}

test('stop mid-stream: nothing appended or saved, the partial answer stays, the toast says Stopped', { timeout: 20000 }, async () => {
  const { reply, release } = heldReply(sse(textDelta('partial '), textDelta('answer')), sse(textDelta(' rest'), '[DONE]'));
  await withPage({ replies: [reply] }, async (env) => {
    try {
      const sending = env.start('go');
      const live = await waitFor(() => {
        const text = env.page.$('#thread .msg.assistant .body');
        return text?.textContent === 'partial answer' && text;
      }, { what: 'the partial answer' });
      env.agent.stop();
      await sending;
      assert.deepEqual(env.state.messages.map((m) => m.role), ['system', 'user']);
      assert.deepEqual(env.saves(), []);
      assert.ok(live.isConnected);
      assert.equal(live.innerHTML, 'partial answer', 'shown without the live caret');
      assert.deepEqual(env.toasts(), [{ text: 'Stopped', cls: 'toast done' }]);
      assert.equal(env.state.busy, false);
      assert.equal(env.state.abort, null);
      assert.equal(env.server.requests.length, 1);
    } finally {
      release();
    }
  });
});

// Stop draws the text that came since the last paint, which lengthens the
// answer: the thread is scrolled after that, so its end is in view.
test('a stopped answer is scrolled to its end after its last text is drawn', { timeout: 20000 }, async () => {
  const { reply, release } = heldReply(sse(textDelta('partial answer')));
  await withPage({ replies: [reply] }, async (env) => {
    const thread = env.page.$('#thread');
    const log = [];
    const watch = new env.page.window.MutationObserver(() => log.push('drawn'));
    watch.observe(thread, { childList: true, subtree: true, characterData: true });
    const took = () => { if (watch.takeRecords().length) log.push('drawn'); };
    let top = 0;
    Object.defineProperty(thread, 'scrollTop', { configurable: true, get: () => top, set: (v) => { took(); log.push('scrolled'); top = v; } });
    try {
      const sending = env.start('go');
      await waitFor(() => env.page.$('#thread .msg.assistant .body')?.textContent === 'partial answer', { what: 'the partial answer' });
      env.agent.stop();
      await sending;
      took();
      watch.disconnect();
      assert.equal(log.at(-1), 'scrolled', log.join(', '));
    } finally {
      release();
    }
  });
});

test('stop while an approval waits or a tool runs ends the send after that call', { timeout: 20000 }, async (t) => {
  const two = (first) => [calls({ id: 'c1', ...first }, { id: 'c2', name: 'run_command', args: GATE_ARGS.run_command }), says('never')];
  await t.test('approval', () => withPage({ replies: two({ name: 'write_file', args: GATE_ARGS.write_file }) }, async (env) => {
    env.state.gate = 'ask';
    const sending = env.start('go');
    await waitFor(() => env.page.$('#thread .gate'));
    env.agent.stop();
    await sending;
    assert.equal(env.server.requests.length, 1);
    assert.deepEqual(env.toolCalls(), []);
    assert.deepEqual(env.state.messages.filter((m) => m.role === 'tool').map((m) => m.content), [REJECTED, REJECTED]);
    assert.deepEqual(env.saves(), []);
    assert.equal(env.state.busy, false);
  }));
  await t.test('tool call', () => withPage({ replies: two({ name: 'read_file', args: { path: 'a' } }) }, async (env) => {
    const held = env.bridge.hold('tool');
    const sending = env.start('go');
    await waitFor(() => held.pending === 1);
    env.agent.stop();
    held.release('text of a');
    await sending;
    assert.equal(env.server.requests.length, 1);
    assert.equal(env.toolCalls().length, 1);
    assert.deepEqual(env.state.messages.filter((m) => m.role === 'tool').map((m) => m.content), ['text of a', REJECTED]);
    // A tool ran: the exchange up to it is saved, its result included.
    const [save] = env.saves();
    assert.deepEqual(save.session.messages.map((m) => m.role), ['system', 'user', 'assistant', 'tool', 'tool']);
    assert.equal(env.bridge.callsOf('tool_stop').length, 0, 'only a run_command is ended by the stop');
  }));
});

test('Stop during a run_command ends it: the native stop gets its key, the card shows the stop, the send ends and is saved', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'run_command', args: { command: 'sleep 60' } }, { id: 'c2', name: 'write_file', args: GATE_ARGS.write_file }), says('never')];
  await withPage({ replies, answers: { tool_stop: null } }, async (env) => {
    // The composer draws its Stop on "busy": the send is its own by then.
    const here = [];
    env.core.on('busy', () => here.push(env.agent.busyHere()));
    const held = env.bridge.hold('tool');
    const sending = env.start('serve it');
    assert.deepEqual(here, [true]);
    await waitFor(() => held.pending === 1);
    const [run] = env.toolCalls();
    assert.equal(typeof run.call, 'string');
    assert.ok(run.call.length > 0);
    env.agent.stop();
    assert.deepEqual(env.bridge.callsOf('tool_stop').map((c) => c.args), [{ call: run.call }]);
    held.reject('stopped by the user');  // what the native side answers for a stopped call
    await sending;
    assert.equal(env.server.requests.length, 1);
    assert.equal(env.toolCalls().length, 1, 'the later call never runs');
    assert.deepEqual(env.state.messages.filter((m) => m.role === 'tool').map((m) => m.content), ['error: stopped by the user', REJECTED]);
    const card = env.page.$$('#thread .call')[0];
    assert.equal(card.className, 'call err');
    assert.equal(card.querySelector('.call-body').textContent, 'error: stopped by the user');
    assert.equal(env.saves().length, 1);
    assert.equal(env.state.busy, false);
    assert.deepEqual(here, [true, false]);
  });
});

// ---- a send keeps to where it began ----

test('a workspace switch during a send: its tools, model and save stay with the workspace it began in', { timeout: 20000 }, async () => {
  const replies = [
    calls({ id: 'c1', name: 'read_file', args: { path: 'a.txt' } }, { id: 'c2', name: 'write_file', args: { path: 'b.txt', content: 'x' } }),
    says('finished'),
  ];
  await withPage({ replies }, async (env) => {
    const held = env.bridge.hold('tool');
    const sending = env.start('question');
    await waitFor(() => held.pending === 1);
    const session = env.state.session;
    // What the workspace switch does: the new workspace, a new session; then another model.
    env.state.project = 'p2';
    env.agent.newSession();
    env.state.model = 'other/model.gguf';
    held.release('A');
    await waitFor(() => held.pending === 1);
    held.release('wrote 1 bytes');
    await sending;

    assert.deepEqual(env.toolCalls().map((c) => c.project), ['p1', 'p1']);
    assert.equal(env.server.requests[1].json.model, MODEL);
    assert.equal(env.server.requests[1].json.messages[1].content, 'question');
    const [save] = env.saves();
    assert.equal(save.project, 'p1');
    assert.equal(save.session.id, session);
    assert.deepEqual(save.session.messages.map((m) => m.role), ['system', 'user', 'assistant', 'tool', 'tool', 'assistant']);
    // The new session on screen is untouched.
    assert.deepEqual(env.state.messages, []);
    assert.equal(env.state.session, null);
    assert.equal(env.state.changed.size, 0);
    assert.deepEqual(env.regions, [], 'the editor of the other workspace is not asked to reload');
    assert.equal(env.page.$('#thread-title').textContent, 'New session');
    assert.deepEqual(env.page.$$('#thread > *').map((n) => n.className), ['note']);
  });
});

test('a session switch during a stream: the other session is untouched, and reopening the running one shows it live', { timeout: 20000 }, async () => {
  const { reply, release } = heldReply(sse(textDelta('streaming')), sse(textDelta(' on'), '[DONE]'));
  await withPage({ replies: [reply] }, async (env) => {
    try {
      const sending = env.start('mine');
      await waitFor(() => env.page.$('#thread .msg.assistant .body')?.textContent === 'streaming');
      const mine = env.state.session;
      const other = [{ role: 'user', content: 'old q' }, { role: 'assistant', content: 'old a' }];
      env.agent.openSession({ id: 'other', title: 'Other', updated: 1, messages: other });
      assert.equal(env.page.$$('#thread .msg').length, 2);
      assert.ok(!env.page.$('#thread').textContent.includes('streaming'));
      // The Sessions pane lists the running session as last saved: the page shows the live one.
      env.agent.openSession({ id: mine, title: 'mine', updated: 1, messages: [] });
      assert.equal(env.page.$$('#thread .msg').at(-1).querySelector('.body').textContent, 'streaming');
      env.agent.openSession({ id: 'other', title: 'Other', updated: 1, messages: other });
      release();
      await sending;
      assert.equal(env.state.messages, other);
      assert.equal(other.length, 2);
      assert.equal(env.page.$('#thread-title').textContent, 'Other');
      const [save] = env.saves();
      assert.equal(save.session.id, mine);
      assert.equal(save.session.messages.at(-1).content, 'streaming on');
    } finally {
      release();
    }
  });
});

test('an approval left by a switch waits with its send and is answered after coming back', { timeout: 20000 }, async (t) => {
  const switches = {
    'a new session': (env) => env.agent.newSession(),
    'another session': (env) => env.agent.openSession({ id: 'other', title: 'Other', updated: 1, messages: [{ role: 'user', content: 'old' }] }),
    'another workspace': (env) => {
      env.state.project = 'p2';
      env.agent.newSession();
    },
  };
  for (const [name, leave] of Object.entries(switches)) {
    await t.test(name, () => withPage({
      replies: [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }, { id: 'c2', name: 'edit_file', args: GATE_ARGS.edit_file }), says('ok')],
      answers: { tool: 'done' },
    }, async (env) => {
      env.state.gate = 'ask';
      let ended = false;
      const sending = env.start('go').then(() => { ended = true; });
      await waitFor(() => env.page.$('#thread .gate'));
      const mine = env.state.session;
      leave(env);
      assert.equal(env.page.$('#thread .gate'), null, 'the question is not shown over another thread');
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(ended, false);
      assert.deepEqual(env.toolCalls(), [], 'nothing is answered for the user');
      // The composer belongs to the thread on screen: no Stop here, and it says where the send runs.
      assert.equal(env.agent.busyHere(), false);
      assert.equal(env.agent.sendElsewhere().title, 'go');
      env.state.project = 'p1';
      env.agent.openSession({ id: mine, title: 'go', updated: 1, messages: [] });
      assert.equal(env.agent.busyHere(), true);
      assert.equal(env.agent.sendElsewhere(), null);
      env.page.click(env.page.$('#thread .gate .yes'));
      env.page.click((await waitFor(() => env.page.$('#thread .gate'))).querySelector('.yes'));
      await sending;
      assert.deepEqual(env.toolCalls().map((c) => c.name), ['write_file', 'edit_file']);
      assert.ok(!env.saves()[0].session.messages.some((m) => m.content === REJECTED));
    }));
  }
});

test('Stop ends a question left by a switch once its session is shown again', { timeout: 20000 }, async () => {
  const replies = [calls({ id: 'c1', name: 'write_file', args: GATE_ARGS.write_file }), says('never')];
  await withPage({ replies }, async (env) => {
    env.state.gate = 'ask';
    const sending = env.start('go');
    await waitFor(() => env.page.$('#thread .gate'));
    const mine = env.state.session;
    env.agent.newSession();
    env.agent.openSession({ id: mine, title: 'go', updated: 1, messages: [] });
    assert.ok(env.page.$('#thread .gate'));
    env.agent.stop();
    await sending;
    assert.deepEqual(env.toolCalls(), []);
    assert.equal(env.state.busy, false);
    assert.equal(env.agent.busyHere(), false);
  });
});

// ---- the live bubble ----

test('the live bubble is painted at most once per frame, and the first fragment shows before the stream ends', { timeout: 20000 }, async () => {
  const parts = Array.from({ length: 2000 }, (_, i) => `w${i} `);
  const body = sse(...parts.map(textDelta));
  const offsets = Array.from({ length: 9 }, (_, i) => Math.floor((body.length * (i + 1)) / 10));
  let release;
  const held = new Promise((r) => { release = r; });
  const pieces = [Buffer.from(sse(textDelta('first '))), ...splitAt(body, offsets), () => held, Buffer.from(sse('[DONE]'))];
  await withPage({ replies: [{ pieces }] }, async (env) => {
    try {
      const { window } = env.page;
      const proto = window.Element.prototype;
      const inner = Object.getOwnPropertyDescriptor(proto, 'innerHTML');
      let paints = 0;
      Object.defineProperty(proto, 'innerHTML', {
        configurable: true,
        get: inner.get,
        set(v) {
          if (this.isConnected && this.closest('.msg.assistant')) paints++;
          inner.set.call(this, v);
        },
      });
      let frames = 0;
      let counting = true;
      const tick = () => { frames++; if (counting) window.requestAnimationFrame(tick); };
      window.requestAnimationFrame(tick);

      const sending = env.start('go');
      await waitFor(() => env.page.$('#thread .msg.assistant .body')?.textContent.startsWith('first'), { what: 'the first fragment' });
      const text = await waitFor(() => {
        const node = env.page.$('#thread .msg.assistant .body');
        return node?.textContent === `first ${parts.join('')}` && node;
      }, { what: 'the whole answer in the live bubble' });
      counting = false;
      assert.ok(text.querySelector('.caret-blink'), 'the live caret follows the text');
      assert.ok(paints <= frames + 2, `${paints} paints in ${frames} frames`);
      assert.ok(paints < 100, `${paints} paints for 2001 fragments`);
      release();
      await sending;
      Object.defineProperty(proto, 'innerHTML', inner);
    } finally {
      release();
    }
  });
});

// Between paints a live answer waits a while; its end mark must not: the
// rest is drawn when the mark comes, before the stream even closes. Once the
// first text is drawn, the page's frames and timers are held, so only a
// paint made at the mark itself can show the last text.
test('the end mark draws the rest of the answer at once, while the stream is still open', { timeout: 20000 }, async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let page = null;
  let thaw = () => {};
  const bubble = () => page?.$('#thread .msg.assistant .body');
  // The page's modules run on this process's globals: frames are dropped,
  // and so are timers the page's own files set (the stand-in server's pause
  // between pieces still runs).
  const freeze = () => {
    const kept = { requestAnimationFrame: globalThis.requestAnimationFrame, setTimeout: globalThis.setTimeout };
    globalThis.requestAnimationFrame = () => 0;
    globalThis.setTimeout = (...args) => (new Error().stack.includes(page.dir) ? 0 : kept.setTimeout(...args));
    thaw = () => Object.assign(globalThis, kept);
  };
  const pieces = [
    Buffer.from(sse(textDelta('first '))),
    async () => { await waitFor(() => bubble()?.textContent.startsWith('first'), { what: 'the first paint' }); freeze(); },
    Buffer.from(sse(textDelta('last'), { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })),
    () => held,
    Buffer.from(sse('[DONE]')),
  ];
  await withPage({ replies: [{ pieces }] }, async (env) => {
    page = env.page;
    try {
      const sending = env.start('go');
      await waitFor(() => bubble()?.textContent.startsWith('first last'), { what: 'the last text', timeout: 10000 });
      thaw();
      release();
      await sending;
    } finally {
      thaw();
      release();
    }
  });
});

// The end of an answer changes the toast, the toolbar, the composer and the
// status bar at once; the last text gets a frame of its own before that.
test('a frame is painted between the answer\'s last text and the end of its send', { timeout: 20000 }, async () => {
  const order = [];
  const pieces = [Buffer.from(sse(textDelta('first '), textDelta('last'), { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }, '[DONE]'))];
  await withPage({ replies: [{ pieces }] }, async (env) => {
    const real = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = (fn) => real((ts) => { order.push('frame'); fn(ts); });
    const watch = new env.page.window.MutationObserver(() => {
      if (!order.includes('last text') && env.page.$('#thread .msg.assistant .body')?.textContent.includes('last')) order.push('last text');
    });
    watch.observe(env.page.$('#thread'), { childList: true, subtree: true, characterData: true });
    env.core.on('busy', () => { if (!env.state.busy) order.push('send ended'); });
    try {
      await env.say('go');
    } finally {
      globalThis.requestAnimationFrame = real;
      watch.disconnect();
    }
    const from = order.indexOf('last text');
    assert.ok(from >= 0 && order.indexOf('send ended') > from, order.join(', '));
    assert.ok(order.slice(from, order.indexOf('send ended')).includes('frame'), order.join(', '));
  });
});

// Stop pressed while the send waits for that frame: the answer has come
// whole, so it is kept and saved, and the send ends after it.
test('a stop in the frame after the answer\'s last text keeps the whole answer', { timeout: 20000 }, async () => {
  const pieces = [Buffer.from(sse(textDelta('all '), textDelta('here'), { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }, '[DONE]'))];
  await withPage({ replies: [{ pieces }] }, async (env) => {
    const real = globalThis.requestAnimationFrame;
    let stopped = false;
    const shown = () => env.page.$('#thread .msg.assistant .body')?.textContent.includes('here');
    globalThis.requestAnimationFrame = (fn) => {
      if (shown() && !stopped) {
        stopped = true;
        env.agent.stop();
      }
      return real(fn);
    };
    try {
      await env.say('go');
    } finally {
      globalThis.requestAnimationFrame = real;
    }
    assert.ok(stopped, 'no frame was asked for after the last text');
    assert.equal(env.state.messages.at(-1).content, 'all here');
    assert.equal(env.saves().at(-1)?.session.messages.at(-1).content, 'all here');
    assert.ok(!env.toasts().some((t) => t.text === 'Stopped'), JSON.stringify(env.toasts()));
  });
});

test('the thread: a new session shows the introduction for the workspace', { timeout: 20000 }, async () => {
  await withPage({}, async (env) => {
    assert.equal(env.page.$('#thread .note').textContent,
      `The agent can read, search, edit and run commands in ${WORKSPACE.name}.Type @ to pin a file into the prompt. Set Ask first if you want to approve changes before they happen.`);
    assert.deepEqual(env.page.$$('#thread .note b').map((b) => b.textContent), ['run commands', 'demo', '@', 'Ask first']);
    env.state.project = null;
    env.agent.newSession();
    assert.equal(env.page.$('#thread .note').textContent,
      'Open a workspace to let the agent read files, edit them and run commands. Without one it is a plain chat.');
  });
});

// ---- streaming ----

// A streaming answer keeps room below its text: a paint scrolls the thread
// only when the text's end would leave the view, since a scroll repaints
// the whole visible thread. The bubble's height (its text and the room) is
// set again only with a scroll: a thread whose height changed with each
// paint would repaint its scrollbar and the whole view with it.
test('a streaming answer scrolls the thread only when its end would leave the view', { timeout: 20000 }, async (t) => {
  // The thread's box is 100..400; the caret ends where each case puts it.
  for (const [name, caretBottom, scrolls] of [['its end still in view', 390, 0], ['its end below the view', 420, 1]]) {
    await t.test(name, async () => {
      const holds = [];
      const hold = () => new Promise((r) => holds.push(r));
      const reply = { pieces: [Buffer.from(sse(textDelta('partial'))), hold, Buffer.from(sse(textDelta(' answer'))), hold, Buffer.from(sse('[DONE]'))] };
      await withPage({ replies: [reply] }, async (env) => {
        const thread = env.page.$('#thread');
        thread.getBoundingClientRect = () => ({ top: 100, bottom: 400 });
        let top = 0;
        let scrolled = 0;
        Object.defineProperty(thread, 'scrollTop', { configurable: true, get: () => top, set: (v) => { scrolled += 1; top = v; } });
        const sending = env.start('go');
        const body = () => env.page.$('#thread .msg.live .body')?.textContent;
        await waitFor(() => body() === 'partial' && holds.length === 1, { what: 'the first text' });
        const caret = env.page.$('#thread .msg.live .caret-blink');
        const bubble = env.page.$('#thread .msg.live');
        bubble.getBoundingClientRect = () => ({ top: 150, bottom: 150 });
        const room = bubble.style.minHeight;
        assert.match(room, /^calc\(\d+px \+ var\(--live-room\)\)$/, 'the room is kept from the start');
        caret.getBoundingClientRect = () => ({ top: caretBottom - 14, bottom: caretBottom });
        scrolled = 0;
        holds[0]();
        await waitFor(() => body() === 'partial answer' && holds.length === 2, { what: 'the second text' });
        assert.equal(scrolled, scrolls);
        assert.equal(bubble.style.minHeight, scrolls ? `calc(${caretBottom - 150}px + var(--live-room))` : room,
          'the bubble keeps its height between scrolls');
        holds[1]();
        await sending;
        assert.equal(env.page.$('#thread .msg.live'), null, 'the room stays after the answer');
        assert.equal(bubble.style.minHeight, '', 'the room goes with the answer\'s end');
      });
    });
  }
});
