// The agent's tools as the model is offered them: their names, descriptions
// and parameters, which of them change the workspace (and so wait for the
// approval gate in "Ask first" mode), their glyphs on the thread's cards, and
// the reading of a call's arguments. Beside them the few text helpers every
// part of the agent uses.
//
// The tools themselves run on the native side (the "tool" command); this file
// only describes them.

const described = (name, description) => ({ name, description });
const plain = (name) => ({ name });
const ROOT_HINT = 'empty string for the root.';

export const TOOLS = [
  {
    name: 'list_dir',
    description: 'List files and folders at a path inside the workspace.',
    params: [described('path', `Workspace-relative path; ${ROOT_HINT}`)],
    required: ['path'],
  },
  { name: 'read_file', description: 'Read a text file from the workspace.', params: [plain('path')], required: ['path'] },
  { name: 'find_files', description: 'Find files whose name contains a substring.', params: [plain('pattern')], required: ['pattern'] },
  {
    name: 'search',
    description: 'Find lines containing a literal string anywhere in the workspace.',
    params: [plain('query')],
    required: ['query'],
  },
  {
    name: 'write_file',
    description: 'Create or overwrite a text file.',
    params: [plain('path'), plain('content')],
    required: ['path', 'content'],
  },
  {
    name: 'edit_file',
    description: 'Replace one exact snippet in a file. Prefer this over write_file for edits; old_text must appear exactly once.',
    params: [
      plain('path'),
      described('old_text', 'The exact text to replace, with enough surrounding context to be unique.'),
      plain('new_text'),
    ],
    required: ['path', 'old_text', 'new_text'],
  },
  {
    name: 'run_command',
    description:
      'Run a shell command in the workspace and return its output and exit code. Use it to build, test, run linters, or use git.',
    params: [plain('command'), described('cwd', `Workspace-relative working directory; ${ROOT_HINT}`)],
    required: ['command'],
  },
];

export function toolSpec() {
  return TOOLS.map((t) => {
    const properties = {};
    for (const p of t.params) properties[p.name] = p.description ? { type: 'string', description: p.description } : { type: 'string' };
    return {
      type: 'function',
      function: { name: t.name, description: t.description, parameters: { type: 'object', properties, required: [...t.required] } },
    };
  });
}

export const WRITES = new Set(['write_file', 'edit_file', 'run_command']);

// A Map, so a tool name such as "constructor" never finds an inherited member.
export const GLYPH = new Map([
  ['list_dir', '\u25A4'], ['read_file', '\u25A4'],
  ['find_files', '\u2315'], ['search', '\u2315'],
  ['write_file', '\u270E'], ['edit_file', '\u270E'],
  ['run_command', '\u25B6'],
]);
export const glyphOf = (name) => GLYPH.get(name) ?? '\u25C7';

// The parsed arguments of a call: an object, or {} for anything that does not
// parse to one (the tools read a missing argument as empty text anyway).
export function parseArgs(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// ---- small text helpers ----

// Cuts to at most n UTF-16 units, never between the two halves of a
// surrogate pair: half an emoji is not valid text for the native side's
// JSON reader nor for the model server.
export function cut(text, n) {
  if (text.length <= n) return text;
  const last = text.charCodeAt(n - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? n - 1 : n);
}

export const str = (v) => (typeof v === 'string' ? v : '');
export const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v) ?? '');

// Another region's trouble (a failed reload) must not end the send.
export function quietly(fn) {
  try {
    const p = fn();
    p?.catch?.((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}
