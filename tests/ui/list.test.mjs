// The windowed list: which rows are in the document for a view and a scroll
// position, in a jsdom page (which lays nothing out, so the view is given).
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './support/page.mjs';

let page;
let list;
beforeEach(async () => {
  page = await loadPage({ entry: 'list.js' });
  list = page.module;
});
afterEach(() => page.close());

// A scrolling element with a view of `height` pixels.
function viewOf(height) {
  const host = page.document.createElement('div');
  let top = 0;
  Object.defineProperty(host, 'clientHeight', { get: () => height });
  Object.defineProperty(host, 'scrollTop', { get: () => top, set: (v) => { top = v; } });
  page.document.body.append(host);
  return host;
}

test('only the rows in view and a margin are drawn; scrolling draws the new ones and keeps the rest', () => {
  const host = viewOf(240);
  const made = [];
  const make = (i) => { made.push(i); const n = page.document.createElement('p'); n.textContent = String(i); return n; };
  const view = list.windowed(host, 5000, make, 24);
  const shown = () => [...host.querySelectorAll('p')].map((p) => Number(p.textContent));
  const spacers = () => [host.firstChild.style.height, host.lastChild.style.height];
  const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i);
  assert.deepEqual(shown(), range(0, 22));
  assert.deepEqual(spacers(), ['0px', `${(5000 - 22) * 24}px`]);
  host.scrollTop = 240;  // ten rows down: the window overlaps the last one
  made.length = 0;
  host.dispatchEvent(new page.window.Event('scroll'));
  assert.deepEqual(shown(), range(0, 32));
  assert.deepEqual(made, range(22, 32), 'rows already drawn are kept');
  host.scrollTop = 2400;
  host.dispatchEvent(new page.window.Event('scroll'));
  assert.deepEqual(shown(), range(88, 122));
  assert.deepEqual(spacers(), [`${88 * 24}px`, `${(5000 - 122) * 24}px`]);
  view.reveal(4999);
  assert.deepEqual(shown().slice(-1), [4999]);
  assert.equal(host.scrollTop, 5000 * 24 - 240);
  assert.equal(view.node(4999).textContent, '4999');
});

test('without a known view every row is drawn', () => {
  const host = page.document.createElement('div');
  page.document.body.append(host);
  list.windowed(host, 300, (i) => page.document.createElement('p'), 24);
  assert.equal(host.querySelectorAll('p').length, 300);
});
