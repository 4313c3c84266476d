#!/usr/bin/env node
// A stand-in chat model server on 127.0.0.1 that answers streamed chat
// completions from a script, writing each answer in pieces cut at chosen
// byte positions, and records every request it got.
//
// In a test (in process):
//   const server = await startScriptedServer([reply1, reply2]);   // server.url ends in /v1
//   server.requests        // [{ method, path, headers, body, json }, …]
//
// As the app's model server (the `llama_server` setting points at this file):
// it takes llama-server's arguments (only --port and --host are used), reads
// its replies from the JSON file named by KVA_SCRIPT ([{ events: [...] }, …];
// each event an object sent as one "data:" line, "[DONE]" added at the end
// unless `cut` is true, which ends the stream without it as a model server
// that died mid-answer would; `splits` cuts the body at byte offsets, and
// with `pause_ms` each event is written alone, that long after the one
// before) and appends each request body as one JSON line to the file
// KVA_SCRIPT_LOG.
import { createServer } from 'node:http';
import { appendFileSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// ---- building answers ----

// One SSE "data:" event per item: objects as JSON, strings as they are.
export const sse = (...items) => items.map((i) => `data: ${typeof i === 'string' ? i : JSON.stringify(i)}\n\n`).join('');
export const textDelta = (content) => ({ choices: [{ index: 0, delta: { content } }] });
export const callDelta = (index, { id, name, args } = {}) => {
  const fn = {};
  if (name !== undefined) fn.name = name;
  if (args !== undefined) fn.arguments = args;
  const part = { index };
  if (id !== undefined) part.id = id;
  part.type = 'function';
  part.function = fn;
  return { choices: [{ index: 0, delta: { tool_calls: [part] } }] };
};
// A whole streamed answer: text and/or calls, then "[DONE]".
export function answer({ text = '', calls = [] } = {}) {
  const events = [];
  if (text) events.push(textDelta(text));
  calls.forEach((c, i) => events.push(callDelta(i, { id: c.id ?? `call-${i}`, name: c.name, args: JSON.stringify(c.args ?? {}) })));
  events.push('[DONE]');
  return sse(...events);
}

// The body cut at the given byte offsets: the pieces the server writes one by one.
export function splitAt(body, offsets) {
  const bytes = Buffer.from(body);
  const cuts = [...new Set(offsets)].filter((o) => o > 0 && o < bytes.length).sort((a, b) => a - b);
  const pieces = [];
  let at = 0;
  for (const o of [...cuts, bytes.length]) {
    pieces.push(bytes.subarray(at, o));
    at = o;
  }
  return pieces;
}

// ---- the server ----

const GAP_MS = 3;  // between pieces, so each tends to arrive as a read of its own
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A reply: { status = 200, body (text or bytes), splits = [byte offsets],
// pieces (bytes, or functions awaited between writes, to hold the stream),
// contentType = "text/event-stream" }, or a function (request, n) giving one.
// Past the end of the script the last reply is given again.
export async function startScriptedServer(replies = [], { port = 0, host = '127.0.0.1', onRequest } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    serve(req, res, replies, requests, onRequest).catch(() => res.destroy());
  });
  await new Promise((ok, bad) => {
    server.once('error', bad);
    server.listen(port, host, ok);
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  const { port: bound } = server.address();
  return {
    port: bound,
    url: `http://${host}:${bound}/v1`,
    requests,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

async function serve(req, res, replies, requests, onRequest) {
  const cors = { 'access-control-allow-origin': '*' };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, { ...cors, 'access-control-allow-headers': '*', 'access-control-allow-methods': '*' }).end();
    return;
  }
  const path = req.url.split('?')[0];
  if (path === '/health') {
    res.writeHead(200, { 'content-type': 'application/json', ...cors }).end('{"status":"ok"}');
    return;
  }
  if (path !== '/v1/chat/completions') {
    res.writeHead(404, { 'content-type': 'application/json', ...cors }).end('{"error":"not found"}');
    return;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString('utf8');
  let json = null;
  try {
    json = JSON.parse(body);
  } catch {
    // not JSON: the script sees the raw body
  }
  const request = { method: req.method, path, headers: req.headers, rawHeaders: req.rawHeaders, body, json };
  requests.push(request);
  onRequest?.(request);
  let reply = replies.length ? replies[Math.min(requests.length - 1, replies.length - 1)] : { body: answer() };
  if (typeof reply === 'function') reply = await reply(request, requests.length - 1);
  const { status = 200, contentType = 'text/event-stream', body: text = '', splits = [] } = reply;
  res.writeHead(status, { 'content-type': contentType, 'cache-control': 'no-cache', ...cors });
  const pieces = reply.pieces ?? splitAt(text, splits);
  for (const piece of pieces) {
    if (typeof piece === 'function') {
      await piece();
      continue;
    }
    if (res.destroyed) return;
    await new Promise((ok) => res.write(piece, ok));
    await sleep(GAP_MS);
  }
  res.end();
}

// ---- run as the app's model server ----

function option(argv, name) {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
}

async function main(argv) {
  if (argv.includes('--version')) {
    console.log('scripted model server');
    return;
  }
  const script = JSON.parse(readFileSync(process.env.KVA_SCRIPT, 'utf8'));
  const log = process.env.KVA_SCRIPT_LOG;
  const replies = script.map((r) => {
    const events = [...(r.events ?? []), ...(r.cut ? [] : ['[DONE]'])];
    if (!r.pause_ms) return { body: sse(...events), splits: r.splits ?? [] };
    return { pieces: events.flatMap((e, i) => (i ? [() => sleep(r.pause_ms), sse(e)] : [sse(e)])) };
  });
  await startScriptedServer(replies, {
    port: Number(option(argv, '--port') ?? 0),
    host: option(argv, '--host') ?? '127.0.0.1',
    onRequest: (r) => {
      if (log) appendFileSync(log, `${r.body}\n`);
    },
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
