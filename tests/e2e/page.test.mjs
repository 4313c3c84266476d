// End to end: the real page in the real window — its boot, its chrome and the
// content security policy it runs under.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, seedHome } from './driver.mjs';

// A folder that stands for a user's project.
function workspace(name) {
  const root = mkdtempSync(join(tmpdir(), 'kva-ws-'));
  const dir = join(root, name);
  mkdirSync(join(dir, 'src'), { recursive: true });
  writeFileSync(join(dir, 'README.md'), '# demo\n');
  writeFileSync(join(dir, 'src', 'main.py'), 'print("hi")\n');
  return { dir, remove: () => rmSync(root, { recursive: true, force: true }) };
}

const text = (app, selector) => app.exec(`return document.querySelector(${JSON.stringify(selector)}).textContent`);

describe('a boot with a workspace and a model on disk', () => {
  let app;
  let ws;
  before(async () => {
    ws = workspace('demo-project');
    app = await startApp({
      prepare: (home) => seedHome(home, { workspaces: [ws.dir], models: { 'acme/Tiny-Chat.Q4.gguf': 'GGUF' } }),
    });
    assert.equal(await app.ready(), '1');
  });
  after(async () => { await app?.stop(); ws?.remove(); });

  test('the title row and status bar show the workspace, the endpoint and an idle agent', async () => {
    assert.equal(await app.exec('return document.title'), 'Kalvoren Agent');
    assert.equal(await app.exec('return document.querySelector(".boot-failure")'), null);
    assert.equal(await text(app, '#project-chip'), '\u25A4demo-project');
    const info = await app.invoke('app_info');
    assert.equal(await text(app, '#gateway-chip'), info.value.gateway);
    assert.match(info.value.gateway, /^http:\/\/127\.0\.0\.1:\d+/);
    assert.equal(await text(app, '#st-agent'), 'idle');
    assert.equal(await text(app, '#pick-mode'), 'Auto-run');
    assert.equal(await text(app, '#send'), '\u2191');
  });

  test('the style sheet is applied: a dark graphite frame in its three rows', async () => {
    const look = await app.exec(`
      const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop).trim();
      return {
        body: css('body', 'background-color'),
        rows: css('.shell', 'grid-template-rows'),
        sunk: css('.titlebar', 'background-color'),
        send: css('#send', 'background-color'),
        columns: css('#body', 'grid-template-columns').split(' ').length,
        closedDock: [css('#dock', 'display'), css('#dock-grip', 'display')].join(' '),
      };`);
    const { rows, ...colours } = look;
    assert.deepEqual(colours, {
      body: 'rgb(12, 11, 17)', sunk: 'rgb(8, 8, 12)', send: 'rgb(124, 92, 255)', columns: 6, closedDock: 'none none',
    });
    assert.match(rows, /^40px \d+(\.\d+)?px 24px$/);
  });

  test('the model on disk and the rail of five panes', async () => {
    assert.equal(await app.exec('return document.querySelectorAll("#rail button[data-pane]").length'), 5);
    assert.equal(await app.exec('return document.querySelector("#model-chip").textContent'), 'Tiny-Chat.Q4');
    assert.equal(await text(app, '#pick-model'), 'Tiny-Chat.Q4');
  });

  test('the active rail button is marked by a whole violet diamond just left of it', async () => {
    const mark = await app.exec(`
      const button = document.querySelector('#rail button.on');
      const rail = document.querySelector('#rail').getBoundingClientRect();
      const at = button.getBoundingClientRect();
      const m = getComputedStyle(button, '::before');
      const size = parseFloat(m.width);
      const centre = at.left + parseFloat(m.left) + size / 2;
      const half = (size * Math.SQRT2) / 2;  // half the diagonal of the turned square
      return { size, colour: m.backgroundColor, turned: m.transform,
        inRail: centre - half >= rail.left - 0.01, leftOfButton: centre < at.left,
        middle: Math.abs(parseFloat(m.top) + parseFloat(m.marginTop) + size / 2 - at.height / 2) < 0.01 };`);
    // A 45° turn: the matrix cos 45°, sin 45°, -sin 45°, cos 45°.
    const [a, b, c, d] = mark.turned.match(/-?[\d.]+/g).map(Number);
    assert.ok([a, b, -c, d].every((v) => Math.abs(v - Math.SQRT1_2) < 1e-3), mark.turned);
    assert.deepEqual({ ...mark, turned: undefined }, {
      size: 7, colour: 'rgb(124, 92, 255)', turned: undefined, inRail: true, leftOfButton: true, middle: true,
    });
  });

  test('only the app\'s own scripts run: an inline script is refused', async () => {
    // An inline script that is allowed runs while it is being inserted.
    const ran = await app.exec(`
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.append(s);
      return window.__inlineRan === true;`);
    assert.equal(ran, false);
  });

  // The window cuts each of the style sheet's font stacks to the families
  // this system has before the page loads; the text must look the same as
  // under the whole stack, the characters no first font has included.
  test('each cut font stack draws text as its whole stack does', async () => {
    const css = readFileSync(new URL('../../dist/style.css', import.meta.url), 'utf8');
    const stacks = [...css.matchAll(/var\((--[\w-]+-resolved),([^)]*)\)/g)].map((m) => [m[1], m[2].trim()]);
    assert.ok(stacks.length >= 2, 'the style sheet names its font stacks');
    const widths = await app.exec(`
      const root = getComputedStyle(document.documentElement);
      const width = (family, weight) => {
        const span = document.createElement('span');
        span.style.cssText = 'position:absolute;white-space:pre;font-size:20px';
        span.style.fontFamily = family;
        span.style.fontWeight = weight;
        span.textContent = 'Wide mmm iii 0123 {}[] \u25A4\u2315\u2442\u25C7\u25C8\u2699 \u00E9\u00DF';
        document.body.append(span);
        const w = span.getBoundingClientRect().width;
        span.remove();
        return w;
      };
      return arguments[0].map(([name, stack]) => {
        const cut = root.getPropertyValue(name).trim();
        return { name, stack, cut, whole: [width(stack, 400), width(stack, 700)], drawn: [width(cut || stack, 400), width(cut || stack, 700)] };
      });`, [stacks]);
    for (const { name, stack, cut, whole, drawn } of widths) {
      assert.ok(!cut || stack.endsWith(cut), `${name}: "${cut}" is a tail of ${stack}`);
      assert.deepEqual(drawn, whole, `${name}: ${cut || '(whole stack)'} against ${stack}`);
    }
  });

  test('a screenshot of the booted window', async () => {
    const png = await app.screenshot();
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    if (process.env.KVA_SCREENSHOT) writeFileSync(process.env.KVA_SCREENSHOT, png);
  });
});

test('an empty home boots to "Open a workspace" with no model', async () => {
  const app = await startApp({ prepare: (home) => seedHome(home) });
  try {
    assert.equal(await app.ready(), '1');
    assert.equal(await text(app, '#project-chip'), '\u25A4Open a workspace');
    assert.equal(await text(app, '#model-chip'), 'no model');
    assert.equal(await text(app, '#st-tasks'), '');
  } finally {
    await app.stop();
  }
});

test('a hostile workspace name shows as text, never as markup', async () => {
  const name = '<img src=x onerror="window.__pwned=1">';
  const ws = workspace(name);
  const app = await startApp({ prepare: (home) => seedHome(home, { workspaces: [ws.dir] }) });
  try {
    assert.equal(await app.ready(), '1');
    assert.equal(await text(app, '#project-chip'), `\u25A4${name}`);
    assert.equal(await app.exec('return document.querySelectorAll("img").length'), 0);
    assert.equal(await app.exec('return window.__pwned === undefined'), true);
  } finally {
    await app.stop();
    ws.remove();
  }
});
