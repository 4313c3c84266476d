// A small WebDriver client for driving the real app window through
// WebKitWebDriver, with time-outs on every request (a session that the app
// does not accept would otherwise hang).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;

// The real llama-server and the tiny model that tests/tools/prepare_model_tools.sh
// makes; `noLlama` is the reason to skip a test that needs them, or false.
export const llamaServer = process.env.KVA_TEST_LLAMA_SERVER;
export const tinyModel = process.env.KVA_TEST_TINY_MODEL;
export const noLlama = !llamaServer || !tinyModel || !existsSync(llamaServer) || !existsSync(tinyModel)
  ? 'KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run eval "$(tests/tools/prepare_model_tools.sh)" first'
  : false;
export const appBinary = resolve(process.env.KVA_APP ?? join(here, '../../build/kalvoren-agent'));

function freePort() {
  return new Promise((ok, bad) => {
    const s = createServer();
    s.once('error', bad);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => ok(port)); });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every time limit of the end-to-end tests passes through here. A limit is a
// fault check (a hang, a lockout), set about ten times above what a healthy
// run takes on a busy two-core machine; builds that run many times slower
// (scripts/sanitize) stretch all of them by KVA_TEST_TIME_SCALE, as the
// native tests do. The waiting helpers below apply it themselves.
export const timeScale = Math.max(1, Number(process.env.KVA_TEST_TIME_SCALE) || 1);
export const timeLimit = (ms) => ms * timeScale;

// Polls `probe` (every 50 ms) until it answers something truthy: that answer,
// or null once `timeoutMs` (scaled) has passed.
export async function until(probe, timeoutMs = 10000) {
  for (const end = Date.now() + timeLimit(timeoutMs); Date.now() < end; await sleep(50)) {
    const got = await probe();
    if (got) return got;
  }
  return null;
}

// Every process on the machine that is not a zombie: pid, parent, group, argv.
export function processes() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // The command name may hold spaces and parentheses: fields follow the last ")".
      const [state, ppid, pgid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z' || state === 'X') continue;
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: Number(name), ppid: Number(ppid), pgid: Number(pgid), argv });
    } catch {
      // It ended while the list was read.
    }
  }
  return out;
}

// The processes started by `pid`, their children and so on.
export function descendants(pid) {
  const all = processes();
  const found = [];
  let parents = new Set([pid]);
  while (parents.size) {
    const next = all.filter((p) => parents.has(p.ppid));
    found.push(...next);
    parents = new Set(next.map((p) => p.pid));
  }
  return found;
}

async function request(base, method, path, body, timeoutMs = 20000) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeLimit(timeoutMs)),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data.value ?? data)}`);
  return data.value;
}

// The app's data folder under a HOME.
// Ends a process (a negative pid: its whole group) left over by a test; one
// that is already gone is what the caller wanted anyway.
export function killHard(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

export const dataDir = (home) => join(home, '.kalvoren-agent');

// A workspace's id as the app derives it: FNV-1a (64 bits) of the lower-cased path.
export function projectId(path) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(path.toLowerCase(), 'utf8')) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

// A 1 MB tmpfs at `dir`, or the reason there cannot be one here.
export function mountSmallDisk(dir) {
  if (process.getuid?.() !== 0) return 'mounting a 1 MB tmpfs needs root';
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', dir], { stdio: 'pipe' });
    return null;
  } catch (e) {
    return `cannot mount a 1 MB tmpfs here: ${String(e.stderr || e.message).trim()}`;
  }
}

// Lays out a data folder before the app starts: the workspace list (folders
// that exist), model files (`{ 'tiny.gguf': bytes }`) and settings. The
// gateway gets a free port unless the settings name one, so runs at the same
// time never collide.
export async function seedHome(home, { workspaces = [], models = {}, settings = {} } = {}) {
  const data = dataDir(home);
  mkdirSync(join(data, 'models'), { recursive: true });
  const list = workspaces.map((path) => ({ id: projectId(path), name: path.split('/').filter(Boolean).pop(), path }));
  writeFileSync(join(data, 'projects.json'), JSON.stringify(list));
  for (const [name, body] of Object.entries(models)) {
    mkdirSync(dirname(join(data, 'models', name)), { recursive: true });
    writeFileSync(join(data, 'models', name), body);
  }
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ gateway_port: await freePort(), ...settings }));
  return list;
}

// Starts the driver and a session of the app with HOME in a fresh temp folder;
// `prepare(home)` runs before the app starts (see seedHome). Given `home`, the
// app starts again in that folder (a restart), which then outlives stop().
export async function startApp({ env = {}, sessionTimeoutMs = 30000, prepare, home: given } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), 'kva-e2e-'));
  if (prepare) await prepare(home);
  const pidFile = join(home, 'app.pid');
  rmSync(pidFile + '.exit', { force: true });  // an earlier run's
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env, HOME: home, USERPROFILE: undefined, KVA_AUTOMATION: '1',
      // No test reaches a real host: the update check, hub and runtime
      // listing point nowhere unless a test gives them a stand-in.
      KVA_MANIFEST_URL: '', HF_ENDPOINT: 'http://127.0.0.1:9', KVA_RELEASES_URL: 'http://127.0.0.1:9/releases',
      KVA_E2E_PIDFILE: pidFile, KVA_E2E_APP: appBinary, ...env,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const base = `http://127.0.0.1:${port}`;
  // The driver answers once it listens (a refused request fails at once).
  await until(() => request(base, 'GET', '/status', undefined, 1000).then(() => true, () => false), 20000);
  const caps = {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: join(here, 'launch-app.sh'), args: [] } } },
  };
  let session;
  try {
    session = await request(base, 'POST', '/session', caps, sessionTimeoutMs);
  } catch (e) {
    const pid = existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8').trim()) : 0;
    driver.kill('SIGKILL');
    if (pid) killHard(pid);
    if (!given) rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const id = session.sessionId;
  const app = {
    home,
    async execAsync(fnBody, ...args) {
      return request(base, 'POST', `/session/${id}/execute/async`, { script: fnBody, args }, 30000);
    },
    async exec(fnBody, ...args) {
      return request(base, 'POST', `/session/${id}/execute/sync`, { script: fnBody, args });
    },
    // Polls a script's value until it is truthy; answers that value. Each
    // poll is work for the window's processes: a benchmark that measures
    // them polls rarely (`everyMs`).
    async until(fnBody, what = fnBody, timeoutMs = 10000, everyMs = 100) {
      for (const end = Date.now() + timeLimit(timeoutMs); ; await sleep(everyMs)) {
        const value = await app.exec(fnBody);
        if (value) return value;
        if (Date.now() >= end) throw new Error(`timed out waiting for ${what}`);
      }
    },
    // The window as a PNG (a Buffer), once the page has painted what it last
    // changed: finite animations (a toast rising, a caret turning) have ended
    // and two frames have passed. The engine answers with the next frame it
    // paints, and an idle page paints none: until the shot is taken, a pixel
    // in a corner, all but transparent, changes by one step every frame.
    async screenshot() {
      await app.execAsync(`const done = arguments[arguments.length - 1];
        const settling = document.getAnimations()
          .filter((a) => a.effect?.getTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {}));
        Promise.all(settling).then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
          const tick = document.createElement('div');
          tick.id = 'e2e-shot-tick';
          tick.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
          document.body.append(tick);
          let odd = false;
          const step = () => {
            if (!tick.isConnected) return;
            odd = !odd;
            tick.style.background = odd ? 'rgba(0,0,0,0.02)' : 'rgba(0,0,0,0.01)';
            requestAnimationFrame(step);
          };
          step();
          done(null);
        })));`);
      try {
        return Buffer.from(await request(base, 'GET', `/session/${id}/screenshot`), 'base64');
      } finally {
        await app.exec('document.querySelector("#e2e-shot-tick")?.remove(); return null;');
      }
    },
    // WebDriver's element click on the first element the selector finds: a
    // real pointer click at its centre, refused ("element click intercepted")
    // when another element covers that point.
    async click(selector) {
      const found = await request(base, 'POST', `/session/${id}/element`, { using: 'css selector', value: selector });
      const element = Object.values(found)[0];
      return request(base, 'POST', `/session/${id}/element/${element}/click`, {});
    },
    async url() { return request(base, 'GET', `/session/${id}/url`); },
    // Input as the window gets it from a user (WebDriver actions): e.g.
    // app.actions(pointer([{ type: 'pointerDown', button: 2 }, …])).
    async actions(list) {
      await request(base, 'POST', `/session/${id}/actions`, { actions: list });
      return request(base, 'DELETE', `/session/${id}/actions`);
    },
    async navigate(url) { return request(base, 'POST', `/session/${id}/url`, { url }); },
    // Waits until the page's script says it is ready.
    async ready() {
      const state = await until(() => app.exec('return document.body && document.body.dataset.ready || null'), 20000);
      if (!state) throw new Error('the page never became ready');
      return state;
    },
    // Calls a command through the page's bridge: {ok, value} or {ok:false, error}.
    async invoke(name, args) {
      return app.execAsync(
        `const done = arguments[arguments.length - 1];
         window.__KVA__.core.invoke(arguments[0], arguments[1])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        name, args ?? {});
    },
    pid() { return existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8').trim()) : 0; },
    // The app's exit status once it has ended (null while it runs).
    async exitStatus(timeoutMs = 10000) {
      const done = await until(() => existsSync(pidFile + '.exit'), timeoutMs);
      return done ? Number(readFileSync(pidFile + '.exit', 'utf8').trim()) : null;
    },
    async closeWindow() { return request(base, 'DELETE', `/session/${id}/window`); },
    async stop() {
      const pid = app.pid();
      try { await request(base, 'DELETE', `/session/${id}`, undefined, 5000); } catch { /* the driver may be gone already */ }
      driver.kill('SIGTERM');
      if (pid) killHard(pid);
      // The launcher writes the exit file once the app is gone, and the
      // webview's own processes may still be writing below HOME until then.
      if (pid) await app.exitStatus(3000);
      if (!given) rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
  return app;
}
