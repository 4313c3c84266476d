// The reader of a streamed chat answer: the server-sent events the gateway
// passes on from the model server, read line by line into the one assistant
// message they carry (its text and its tool calls, put together from their
// fragments), with the marks of an answer that was cut off or cut short.

// A stream that ends with neither "[DONE]" nor a finish reason was cut off
// (the model server died, the connection broke): it is no answer.
export const CUT_OFF = 'the answer ended before it was complete';
// An answer the model server ended at its token limit ("finish_reason":
// "length") is whole as a stream but not as an answer: it carries this note
// at its end, in the thread and in the saved session, so it never reads as
// complete.
export const LENGTH_CUT = '\u26A0 cut at the model\'s length limit';

// Reads a streamed chat answer (server-sent events) to its end and answers the
// assistant message it carried; fails with CUT_OFF when the stream ended
// without its end mark. onText gets the whole content so far after each
// content fragment (and after the LENGTH_CUT note, when the answer has it);
// onEnd runs once, when the end mark arrives (the stream itself may close a
// while later).
export async function readStream(body, onText = () => {}, onEnd = () => {}) {
  const message = { role: 'assistant', content: '', tool_calls: [] };
  const slots = new Map();  // index -> call, filled by fragments
  const seen = { end: false, reason: null };
  const line = (text) => {
    const ended = seen.end;
    takeLine(text, message, slots, onText, seen);
    if (seen.end && !ended) onEnd();
  };
  const split = lineSplitter(line);
  const decoder = new TextDecoder('utf-8');
  if (body) {
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      split(decoder.decode(value, { stream: true }));
    }
  }
  // What is left (a last line without a line feed) is dropped.
  if (!seen.end) throw new Error(CUT_OFF);
  if (seen.reason === 'length') {
    message.content += message.content ? `\n\n${LENGTH_CUT}` : LENGTH_CUT;
    onText(message.content);
  }
  message.tool_calls = [...slots.entries()].sort((a, b) => a[0] - b[0]).map(([, call]) => call);
  message.tool_calls.forEach((call, i) => { if (!call.id) call.id = `call_${i}`; });
  if (!message.tool_calls.length) delete message.tool_calls;
  return message;
}

// Feeds complete lines to fn and keeps the unfinished tail; each piece of text
// is scanned once, however long a line grows.
function lineSplitter(fn) {
  let tail = '';
  return (text) => {
    let start = 0;
    for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n', start)) {
      const whole = tail + text.slice(start, nl);
      tail = '';
      start = nl + 1;
      fn(whole);
    }
    tail += text.slice(start);
  };
}

// `seen.end` is set by "[DONE]" or by a chunk that carries a finish reason,
// which `seen.reason` keeps.
function takeLine(line, message, slots, onText, seen) {
  if (!line.startsWith('data:')) return;
  const rest = line.slice(5).trim();
  if (rest === '[DONE]') seen.end = true;
  if (!rest || rest === '[DONE]') return;
  let chunk;
  try {
    chunk = JSON.parse(rest);
  } catch {
    return;
  }
  const reason = Array.isArray(chunk?.choices) ? chunk.choices[0]?.finish_reason : undefined;
  if (reason) {
    seen.end = true;
    seen.reason = reason;
  }
  const delta = Array.isArray(chunk?.choices) ? chunk.choices[0]?.delta : undefined;
  if (!delta || typeof delta !== 'object') return;
  if (typeof delta.content === 'string' && delta.content) {
    message.content += delta.content;
    onText(message.content);
  }
  if (Array.isArray(delta.tool_calls)) for (const part of delta.tool_calls) takeCallPart(part, slots);
}

function takeCallPart(part, slots) {
  const index = part?.index;
  if (!Number.isInteger(index) || index < 0) return;
  let call = slots.get(index);
  if (!call) {
    call = { id: '', type: 'function', function: { name: '', arguments: '' } };
    slots.set(index, call);
  }
  if (typeof part.id === 'string' && part.id) call.id = part.id;
  const fn = part.function;
  if (typeof fn?.name === 'string' && fn.name) call.function.name = fn.name;
  if (typeof fn?.arguments === 'string' && fn.arguments) call.function.arguments += fn.arguments;
}
