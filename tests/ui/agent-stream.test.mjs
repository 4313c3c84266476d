// The agent's reader of streamed chat answers, as one table of streams: each
// case is read twice, once from pieces cut exactly at its byte positions and
// once from the stand-in gateway over HTTP through a whole send, and both must
// give the same assistant message, keys in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentPage } from './agent-page.mjs';
import { sse, textDelta, callDelta, answer } from '../support/scripted-model-server.mjs';

const bytesOf = (text) => Buffer.byteLength(text);
const every = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
const assistant = (content, tool_calls) => (tool_calls ? { role: 'assistant', content, tool_calls } : { role: 'assistant', content });
const call = (id, name, args) => ({ id, type: 'function', function: { name, arguments: args } });

const mixed = 'aé🙂中b';
const long = Array.from({ length: 14 }, (_, i) => `${i}:${'é'.repeat(700)}🙂|`);
const longBody = sse(...long.map(textDelta), '[DONE]');

const junk = [
  ': keep-alive',
  'event: message',
  'data: {not json',
  'data: {"choices":[]}',
  'data: {"choices":[{"index":0}]}',
  'data: {"choices":{"0":{"delta":{"content":"not a list"}}}}',
  'data: "text"',
  'data: null',
  'data:',
  'id: 1',
  '',
  `Data: ${JSON.stringify(textDelta('wrong case'))}`,
  ` data: ${JSON.stringify(textDelta('indented'))}`,
  `data:${JSON.stringify(textDelta('a'))}`,
  `data: \t${JSON.stringify(textDelta('b'))} \r`,
  `data: ${JSON.stringify({ choices: [{ delta: { content: 7 } }] })}`,
  'data: [DONE]',
].join('\n') + '\n';

const CASES = [
  { name: 'a character split at every byte', body: sse(textDelta(mixed), '[DONE]'), splits: every(1, bytesOf(sse(textDelta(mixed)))), want: assistant(mixed) },
  { name: 'pieces of 8 KiB, edges inside characters', body: longBody, splits: [8191, 8192, 8193, 16384, 16385], want: assistant(long.join('')) },
  { name: 'CRLF line ends', body: sse(textDelta('one\n'), textDelta('two'), '[DONE]').replace(/\n\n/g, '\r\n\r\n'), splits: [7, 8], want: assistant('one\ntwo') },
  {
    name: 'a last line without a line feed is lost',
    body: sse(textDelta('kept'), '[DONE]') + `data: ${JSON.stringify(textDelta(' lost'))}`,
    splits: [],
    want: assistant('kept'),
  },
  { name: 'junk and lines that are not JSON are skipped', body: junk, splits: [3, 40, 41, 100], want: assistant('ab') },
  { name: 'reading goes on after [DONE]', body: sse(textDelta('before '), '[DONE]', textDelta('after'), '[DONE]'), splits: [], want: assistant('before after') },
  {
    name: 'other fields and reasoning text are ignored',
    body: sse(
      { choices: [{ delta: { role: 'assistant', reasoning_content: 'thinking', content: '' } }] },
      { id: 'x', model: 'm', choices: [{ index: 0, delta: { content: 'x', refusal: null }, finish_reason: null }], usage: {} },
      '[DONE]',
    ),
    splits: [],
    want: assistant('x'),
  },
  { name: 'no data line but the end mark', body: 'event: ping\n\ndata: [DONE]\n\n', splits: [], want: assistant('') },
  // The end mark is "[DONE]" or a finish reason; a stream without either was
  // cut off (the model server died mid-answer) and is a failed request.
  { name: 'a finish reason without [DONE] ends the answer', body: sse(textDelta('all'), { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), splits: [], want: assistant('all') },
  // An answer ended at the model's token limit is read whole, with a note at its end.
  {
    name: 'a length finish reason marks the answer',
    body: sse(textDelta('half an'), { choices: [{ index: 0, delta: {}, finish_reason: 'length' }] }, '[DONE]'),
    splits: [],
    want: assistant('half an\n\n\u26A0 cut at the model\'s length limit'),
  },
  {
    name: 'a length finish reason after a call alone',
    body: sse(callDelta(0, { id: 'c', name: 'list_dir', args: '{}' }), { choices: [{ index: 0, delta: {}, finish_reason: 'length' }] }),
    splits: [],
    want: assistant('\u26A0 cut at the model\'s length limit', [call('c', 'list_dir', '{}')]),
  },
  { name: 'cut off mid-answer', body: sse(textDelta('half an ans')), splits: [5], cut: true },
  { name: 'cut off before any data line', body: 'event: ping\n\n', splits: [], cut: true },
  { name: 'a null finish reason is no end', body: sse({ choices: [{ index: 0, delta: { content: 'x' }, finish_reason: null }] }), splits: [], cut: true },
  { name: '[DONE] on a last line without a line feed is lost', body: `${sse(textDelta('x'))}data: [DONE]`, splits: [], cut: true },
  {
    name: 'tool calls filed by index',
    body: sse(
      textDelta('Looking.'),
      callDelta(1, { id: 'b', name: 'serch', args: '{"query":' }),
      callDelta(0, { name: 'list_dir', args: '{"path"' }),
      callDelta(1, { name: 'search', args: '"x"}' }),
      callDelta(0, { args: ':""}' }),
      callDelta(1, { id: 'b2', args: '' }),
      { choices: [{ delta: { tool_calls: [{ function: { name: 'no_index', arguments: '{}' } }] } }] },
      { choices: [{ delta: { tool_calls: [{ index: '2', function: { name: 'text_index' } }] } }] },
      callDelta(3, { name: 'read_file', args: '{}' }),
      '[DONE]',
    ),
    splits: [20, 90, 91],
    want: assistant('Looking.', [
      call('call_0', 'list_dir', '{"path":""}'),
      call('b2', 'search', '{"query":"x"}'),
      call('call_2', 'read_file', '{}'),
    ]),
  },
];

// Pieces exactly as given, one read each.
function streamOf(body, splits) {
  const bytes = Buffer.from(body);
  const cuts = [0, ...splits.filter((s) => s > 0 && s < bytes.length), bytes.length];
  let i = 0;
  return new ReadableStream({
    pull(controller) {
      if (i + 1 >= cuts.length) return controller.close();
      controller.enqueue(new Uint8Array(bytes.subarray(cuts[i], cuts[i + 1])));
      i++;
    },
  });
}

test('the stream reader: one table of streams, read from exact pieces and over HTTP', { timeout: 20000 }, async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const env = await agentPage({ replies: [{ body: c.body, splits: c.splits }, { body: answer({ text: 'done' }) }], workspace: null });
      try {
        if (c.cut) {
          await assert.rejects(env.agent.readStream(streamOf(c.body, c.splits)), { message: env.agent.CUT_OFF });
          // Over HTTP: the failed request's note and error toast, and nothing saved.
          await env.say('hello');
          assert.deepEqual(env.state.messages.map((m) => [m.role, m.content]), [['user', 'hello'], ['assistant', `\u26A0 ${env.agent.CUT_OFF}`]]);
          assert.deepEqual(env.toasts(), [{ text: `Request failed: ${env.agent.CUT_OFF}`, cls: 'toast done err' }]);
          assert.deepEqual(env.saves(), []);
          return;
        }
        const texts = [];
        const direct = await env.agent.readStream(streamOf(c.body, c.splits), (text) => texts.push(text));
        assert.equal(JSON.stringify(direct), JSON.stringify(c.want));
        // Each content fragment hands over the whole content so far.
        if (c.want.content) assert.equal(texts.at(-1), c.want.content);

        await env.say('hello');
        const got = env.state.messages.find((m) => m.role === 'assistant');
        assert.equal(JSON.stringify(got), JSON.stringify(c.want));
      } finally {
        await env.close();
      }
    });
  }
});
