// The official `openai` package as a client of the gateway, with the real
// llama-server on the tiny test model behind it (started on demand by the
// gateway, as in the program).
//
//   eval "$(tests/tools/prepare_model_tools.sh)"
//   KVA_GATEWAY_HOST=build/bench/gateway_host node --test tests/gateway/
//
// Skips when the llama tooling or the gateway_host program is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const hostProgram = process.env.KVA_GATEWAY_HOST || join(repo, 'build/bench/gateway_host');
const llamaServer = process.env.KVA_TEST_LLAMA_SERVER;
const tinyModel = process.env.KVA_TEST_TINY_MODEL;

const missing = !existsSync(hostProgram)
  ? `gateway_host not found at ${hostProgram} (set KVA_GATEWAY_HOST)`
  : !llamaServer || !tinyModel || !existsSync(llamaServer) || !existsSync(tinyModel)
    ? 'KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run eval "$(tests/tools/prepare_model_tools.sh)" first'
    : false;

const MODEL_ID = 'org/tiny-repo/tiny.gguf';
let home;
let host;
let client;

// Starts gateway_host with HOME at a fresh data folder holding the tiny model.
async function startHost() {
  home = mkdtempSync(join(tmpdir(), 'kva-openai-'));
  const data = join(home, '.kalvoren-agent');
  mkdirSync(join(data, 'models/org/tiny-repo'), { recursive: true });
  symlinkSync(tinyModel, join(data, 'models', MODEL_ID));
  writeFileSync(join(data, 'settings.json'),
    JSON.stringify({ llama_server: llamaServer, gpu: false, ctx_size: 2048 }), { mode: 0o600 });

  host = spawn(hostProgram, ['--watch-stdin', '1'], {
    env: { ...process.env, HOME: home, LLAMA_ARG_THREADS: '2' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((ok, fail) => {
    let out = '';
    host.stdout.on('data', (bytes) => {
      out += bytes;
      const m = out.match(/listening on (\d+)\n/);
      if (m) ok(Number(m[1]));
    });
    host.on('exit', (code) => fail(new Error(`gateway_host ended with ${code}: ${out}`)));
  });
  client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'not-needed', maxRetries: 0 });
}

before(async () => {
  if (!missing) await startHost();
});

after(async () => {
  if (host && host.exitCode === null) {
    const ended = new Promise((ok) => host.on('exit', ok));
    host.kill('SIGTERM');  // it stops the model server it started
    await ended;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

async function listModels() {
  const models = [];
  for await (const m of client.models.list()) models.push(m);
  return models;
}

test('the model list shows the local model, not yet loaded', { skip: missing }, async () => {
  const models = await listModels();
  assert.equal(models.length, 1);
  assert.equal(models[0].id, MODEL_ID);
  assert.equal(models[0].object, 'model');
  assert.equal(models[0].owned_by, 'local');
  assert.equal(models[0].loaded, false);
});

test('one model is retrieved by its id from the same list; an unknown id is a 404', { skip: missing }, async () => {
  const [listed] = await listModels();
  const model = await client.models.retrieve(MODEL_ID);
  assert.deepEqual({ ...model }, { ...listed });
  await assert.rejects(client.models.retrieve('nobody.gguf'),
    (e) => e.status === 404 && e.error?.type === 'invalid_request_error');
});

test('a streamed chat by file stem starts the model and streams its answer', { skip: missing }, async () => {
  const stream = await client.chat.completions.create({
    model: 'tiny',
    stream: true,
    max_tokens: 16,
    messages: [{ role: 'user', content: 'Say something.' }],
  });
  let text = '';
  let chunks = 0;
  let finish = null;
  for await (const chunk of stream) {
    chunks += 1;
    const choice = chunk.choices[0];
    if (!choice) continue;
    text += choice.delta?.content ?? '';
    finish = choice.finish_reason ?? finish;
  }
  assert.ok(chunks >= 2, `only ${chunks} chunks`);
  assert.ok(text.length > 0);
  assert.ok(finish === 'length' || finish === 'stop', `finish_reason ${finish}`);

  const models = await listModels();
  assert.equal(models[0].loaded, true);
});

test('tool-call deltas reach the client', { skip: missing }, async () => {
  const stream = await client.chat.completions.create({
    model: 'tiny.gguf',
    stream: true,
    max_tokens: 200,  // the tiny model may say a few words before it calls
    seed: 7,
    tool_choice: 'required',
    tools: [{
      type: 'function',
      function: {
        name: 'read_file',
        parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
      },
    }],
    messages: [{ role: 'user', content: 'Read a file.' }],
  });
  // Each call is assembled from its deltas, by index.
  const calls = [];
  let deltas = 0;
  for await (const chunk of stream) {
    for (const delta of chunk.choices[0]?.delta?.tool_calls ?? []) {
      deltas += 1;
      const call = (calls[delta.index] ??= { name: '', arguments: '' });
      call.name += delta.function?.name ?? '';
      call.arguments += delta.function?.arguments ?? '';
    }
  }
  assert.ok(deltas >= 1);
  assert.equal(calls[0]?.name, 'read_file');
  assert.ok(calls[0].arguments.startsWith('{'), `arguments ${calls[0].arguments}`);
});

test('a model that is not there is refused with the gateway\'s 404', { skip: missing }, async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'nope', messages: [{ role: 'user', content: 'hi' }] }),
    (err) => {
      assert.equal(err.status, 404);
      assert.match(err.message, /unknown model 'nope'/);
      return true;
    },
  );
});

test('a stream the client abandons leaves the gateway serving', { skip: missing }, async () => {
  const controller = new AbortController();
  const stream = await client.chat.completions.create({
    model: MODEL_ID,
    stream: true,
    max_tokens: 1000,
    messages: [{ role: 'user', content: 'Tell a long story.' }],
  }, { signal: controller.signal });
  let seen = 0;
  try {
    for await (const chunk of stream) {
      assert.ok(chunk.choices);
      seen += 1;
      if (seen === 3) {
        controller.abort();
        break;
      }
    }
  } catch (err) {
    assert.equal(err.name, 'APIUserAbortError');
  }
  assert.equal(seen, 3);
  const reply = await client.chat.completions.create({
    model: MODEL_ID,
    max_tokens: 4,
    messages: [{ role: 'user', content: 'hi' }],
  });
  assert.equal(reply.object, 'chat.completion');
});
