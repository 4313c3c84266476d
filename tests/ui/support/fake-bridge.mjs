// A stand-in for the bridge the shell injects as window.__KVA__: commands are
// answered from a table of handlers, every call is recorded, native events
// are fired by the test, and the folder picker answers what the test says.
//
//   const bridge = fakeBridge({ list_projects: [proj], running: () => [...] });
//   bridge.fail('app_info', 'no info');        // the command fails with that text
//   bridge.fire('update://available', {...});  // a native event reaches the page
//   bridge.calls                                // [{ cmd, args }, …] in call order
//   fakeBridge(answers, { timeline })           // also pushes each command's name to `timeline`

// What a fresh install answers at boot: no workspace, no model, nothing runs.
export const defaultAnswers = {
  app_info: { gateway: 'http://127.0.0.1:8383/v1', gateway_error: '', gateway_running: true, models_dir: '/home/u/.kalvoren/models', running: [], version: '0.1.8' },
  get_settings: {
    backend: 'native', gpu: true, gpu_layers: 999, ctx_size: 8192, gateway_port: 8383,
    hf_token: '', image: 'ghcr.io/ggml-org/llama.cpp:server', llama_server: '', system_prompt: '',
  },
  list_projects: [],
  running: [],
  local_models: [],
  list_sessions: [],
  runtimes: ['native'],
  env_has_hf_token: false,
  git: '',
  tool: '',
  data_notices: [],
};

const clone = (v) => (v === undefined ? null : structuredClone(v));

export function fakeBridge(answers = {}, { timeline } = {}) {
  const table = { ...defaultAnswers, ...answers };
  const listeners = new Map();  // event name -> Set of handlers
  let nextEventId = 1;
  const bridge = {
    calls: [],
    dialogCalls: [],
    // What the folder picker answers: a path, null (cancelled) or a function of the options.
    folder: null,

    // Sets a command's answer: a value, or a function of the args that may
    // return a value or a promise, or throw.
    answer(cmd, value) { table[cmd] = value; return bridge; },
    fail(cmd, text) { table[cmd] = () => { throw text; }; return bridge; },
    // A command that waits until the test releases it: returns { release(value), reject(text), pending }.
    hold(cmd) {
      const held = [];
      table[cmd] = () => new Promise((ok, bad) => held.push({ ok, bad }));
      return {
        get pending() { return held.length; },
        release(value) { held.shift()?.ok(clone(value)); },
        reject(text) { held.shift()?.bad(text); },
      };
    },
    callsOf(cmd) { return bridge.calls.filter((c) => c.cmd === cmd); },
    listening(name) { return listeners.get(name)?.size ?? 0; },
    // Delivers a native event as the shell does: { event, id, payload }.
    fire(name, payload) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn({ event: name, id: nextEventId++, payload: clone(payload) });
    },

    core: {
      invoke(cmd, args = {}) {
        bridge.calls.push({ cmd, args: clone(args) });
        timeline?.push(cmd);
        if (!(cmd in table)) return Promise.reject(`Command ${cmd} not found`);
        const entry = table[cmd];
        try {
          const value = typeof entry === 'function' ? entry(args) : entry;
          return Promise.resolve(value).then(clone);
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: {
      async listen(name, fn) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(fn);
        return () => listeners.get(name)?.delete(fn);
      },
      async emit(name, payload) { bridge.fire(name, payload); },
    },
    dialog: {
      async open(options = {}) {
        bridge.dialogCalls.push(clone(options));
        return typeof bridge.folder === 'function' ? bridge.folder(options) : bridge.folder;
      },
    },
  };
  return bridge;
}
