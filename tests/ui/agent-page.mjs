// The agent module loaded into a jsdom page, talking to a scripted stand-in
// model server over real HTTP on 127.0.0.1, with the fake bridge answering
// native commands. The editor and the terminal dock are replaced by doubles
// that record what the agent asks of them.
import { loadPage, waitFor, settle } from './support/page.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';
import { startScriptedServer } from '../support/scripted-model-server.mjs';

export { waitFor, settle };

export const WORKSPACE = { id: 'p1', name: 'demo', path: '/work/demo' };
export const OTHER = { id: 'p2', name: 'other', path: '/work/other' };
export const MODEL = 'org/repo/tiny-q4.gguf';

const EDITOR_DOUBLE = `
const calls = (globalThis.__regions ??= []);
export function open(path) { calls.push(['open', path]); }
export function reload(path) { calls.push(['reload', path]); }
`;
const TERM_DOUBLE = `
const calls = (globalThis.__regions ??= []);
export function echo(cmd, out) { calls.push(['echo', cmd, out]); }
`;

const EVENTS = ['busy', 'status', 'sessions-changed', 'gate-changed', 'files-touched', 'context-changed', 'open-settings'];

export async function agentPage({ replies = [], answers = {}, workspace = WORKSPACE, model = MODEL, systemPrompt = '' } = {}) {
  const server = await startScriptedServer(replies);
  const bridge = fakeBridge({ save_session: null, ...answers });
  globalThis.__regions = [];
  const page = await loadPage({ bridge, entry: 'agent.js', replace: { 'editor.js': EDITOR_DOUBLE, 'term.js': TERM_DOUBLE } });
  const core = await page.import('core.js');
  const agent = page.module;
  const { state } = core;
  state.info = { gateway: server.url, gateway_running: true };
  state.settings = { system_prompt: systemPrompt };
  state.projects = [WORKSPACE, OTHER];
  state.project = workspace ? workspace.id : null;
  state.model = model;
  const events = [];
  for (const name of EVENTS) core.on(name, (payload) => events.push([name, payload]));
  agent.init();
  agent.newSession();
  const type = (text) => {
    page.$('#input').value = text;
  };
  return {
    page, core, agent, state, server, bridge, events,
    regions: globalThis.__regions,
    // Types the text and runs the whole send.
    async say(text) {
      type(text);
      await agent.send();
    },
    // Types the text and starts the send; the promise ends with it.
    start(text) {
      type(text);
      return agent.send();
    },
    saves: () => bridge.callsOf('save_session').map((c) => c.args),
    toolCalls: () => bridge.callsOf('tool').map((c) => c.args),
    eventsOf: (name) => events.filter((e) => e[0] === name).map((e) => e[1]),
    toasts: () => page.$$('#toasts .toast').map((t) => ({ text: t.querySelector('.toast-text').textContent, cls: t.className })),
    async close() {
      page.close();
      await server.close();
    },
  };
}

// Runs fn with a fresh agent page and always closes it.
export async function withPage(options, fn) {
  const env = await agentPage(options);
  try {
    await fn(env);
  } finally {
    await env.close();
  }
}
