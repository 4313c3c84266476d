// Loads the real page (dist/index.html and its ES modules) into a jsdom
// document inside Node, with a fake bridge as window.__KVA__.
//
//   const page = await loadPage({ bridge: fakeBridge({...}) });   // imports main.js: the boot runs
//   await page.ready();                                            // document.body.dataset.ready
//   const core = await page.import('core.js');                     // the same instance main.js uses
//   page.close();
//
// Each load copies the modules into a fresh folder, so every page gets its own
// module instances (its own `state`, toasts and page events), as a reload does.
// `replace` swaps a module's source for a test double ({ 'agent.js': 'export …' });
// `entry` imports another module than main.js (then no boot runs);
// `setup(window)` runs before the first module is imported.
// What jsdom itself cannot do (a reload, a navigation) is recorded in
// `page.logs` as ['jsdom', message].
// Only one page may be loaded at a time: the DOM globals are process-wide.
import { JSDOM, VirtualConsole } from 'jsdom';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { fakeBridge } from './fake-bridge.mjs';

export const distDir = fileURLToPath(new URL('../../../dist/', import.meta.url));

// The names a page script reaches as globals; the rest stay Node's own
// (fetch, AbortController, TextDecoder), which the webview has too.
const DOM_GLOBALS = [
  'window', 'document', 'navigator', 'location', 'history', 'getComputedStyle',
  'requestAnimationFrame', 'cancelAnimationFrame', 'localStorage', 'sessionStorage',
  'Node', 'Element', 'HTMLElement', 'Text', 'DocumentFragment', 'DOMParser', 'MutationObserver',
  'ResizeObserver', 'Event', 'CustomEvent', 'UIEvent', 'KeyboardEvent', 'MouseEvent', 'InputEvent', 'FocusEvent',
  'HTMLInputElement', 'HTMLTextAreaElement', 'HTMLButtonElement', 'Range', 'Selection', 'NodeFilter',
];
const TIMERS = ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'];

let current = null;

// The ":root { … }" rules of a style sheet (a rule's values hold no "}").
const rootRules = (css) => (css.match(/^:root\s*\{[^}]*\}/gm) ?? []).join('\n');

// Polls a cheap condition once per turn of the event loop, so a test waits
// exactly as long as the page needs and no longer.
export async function waitFor(condition, { timeout = 3000, what = 'condition' } = {}) {
  const start = Date.now();
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

// Lets every promise callback already queued run (answers of the fake bridge).
export const settle = async (turns = 5) => {
  for (let i = 0; i < turns; i++) await new Promise((r) => setImmediate(r));
};

export async function loadPage({ bridge = fakeBridge(), entry = 'main.js', replace = {}, html, noBridge = false, setup } = {}) {
  if (current) current.close();
  const logs = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => logs.push(['jsdom', e.message]));
  const dom = new JSDOM(html ?? readFileSync(join(distDir, 'index.html'), 'utf8'), {
    url: 'https://app.test/index.html',
    pretendToBeVisual: true,
    virtualConsole,
  });
  const { window } = dom;
  // The style sheet's root rules (its custom properties, the sizes scripts
  // read at boot among them) go in as the webview has them before any script
  // runs; jsdom fetches no sheet. The rest stays out: nothing is laid out
  // here, and matching every rule on each computed style doubles the time
  // of the suite.
  for (const link of window.document.querySelectorAll('link[rel="stylesheet"]')) {
    const sheet = window.document.createElement('style');
    sheet.textContent = rootRules(readFileSync(join(distDir, link.getAttribute('href')), 'utf8'));
    link.after(sheet);
  }
  // Nothing is laid out here, so no size ever changes.
  window.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} };
  if (!noBridge) window.__KVA__ = bridge;
  const clipboard = [];
  Object.defineProperty(window.navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (text) => { clipboard.push(String(text)); } },
  });

  const saved = new Map();
  const keep = (name) => saved.set(name, Object.getOwnPropertyDescriptor(globalThis, name));
  for (const name of DOM_GLOBALS) {
    keep(name);
    Object.defineProperty(globalThis, name, { configurable: true, writable: true, value: name === 'window' ? window : window[name] });
  }
  // Timers stay Node's (so a test's mock.timers governs them) but each is
  // tracked, so closing the page stops its poll and pending toast timers.
  const handles = new Set();
  for (const name of TIMERS) keep(name);
  const real = Object.fromEntries(TIMERS.map((n) => [n, globalThis[n]]));
  globalThis.setTimeout = (...a) => { const h = real.setTimeout(...a); handles.add(h); return h; };
  globalThis.setInterval = (...a) => { const h = real.setInterval(...a); handles.add(h); return h; };
  globalThis.clearTimeout = (h) => { handles.delete(h); real.clearTimeout(h); };
  globalThis.clearInterval = (h) => { handles.delete(h); real.clearInterval(h); };
  // The page's console.error/warn are recorded, not printed.
  keep('console');
  globalThis.console = Object.assign(Object.create(console), {
    error: (...a) => logs.push(['error', ...a]),
    warn: (...a) => logs.push(['warn', ...a]),
  });

  const dir = mkdtempSync(join(tmpdir(), 'kva-page-'));
  for (const file of readdirSync(distDir).filter((f) => f.endsWith('.js'))) {
    writeFileSync(join(dir, file), readFileSync(join(distDir, file)));
  }
  for (const [file, source] of Object.entries(replace)) writeFileSync(join(dir, file), source);

  const page = {
    window, document: window.document, bridge, clipboard, logs, dir,
    $: (sel) => window.document.querySelector(sel),
    $$: (sel) => [...window.document.querySelectorAll(sel)],
    import: (file) => import(pathToFileURL(join(dir, file)).href),
    // Resolves with the boot's mark on the body, or fails after the time-out.
    ready: (timeout) => waitFor(() => window.document.body.dataset.ready, { timeout, what: 'the boot to end' }),
    // A key press on an element (the focused one by default), as the webview sends it.
    key(key, opts = {}, target = window.document.activeElement ?? window.document.body) {
      const ev = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...opts });
      target.dispatchEvent(ev);
      return ev;
    },
    click(target) {
      const node = typeof target === 'string' ? window.document.querySelector(target) : target;
      if (!node) throw new Error(`nothing to click: ${target}`);
      node.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, cancelable: true }));
      node.dispatchEvent(new window.MouseEvent('mouseup', { bubbles: true, cancelable: true }));
      node.click();
    },
    close() {
      if (current !== page) return;
      current = null;
      for (const h of handles) { real.clearTimeout(h); real.clearInterval(h); }
      for (const [name, desc] of saved) {
        if (desc) Object.defineProperty(globalThis, name, desc);
        else delete globalThis[name];
      }
      window.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  current = page;
  if (setup) await setup(window);
  page.module = await page.import(entry);
  return page;
}
