// A long list drawn in part: only the rows in view, and a margin, are in the
// document. The Explorer's tree and the palette's list are drawn this way.
import { el } from './core.js';

// Rows above and below the view that are drawn all the same, so a short
// scroll shows rows at once.
const OVERSCAN = 12;
const scrollers = new WeakMap();

// The height a list can show: nothing known (no layout, or a hidden pane)
// draws every row; a list that grows up to a maximum height counts that.
function viewPx(host) {
  if (!host.clientHeight) return Infinity;
  const max = getComputedStyle(host).maxHeight;
  return Math.max(host.clientHeight, max.endsWith('px') ? parseFloat(max) : 0);
}

// Draws only the rows of a long list that are in view (plus a margin), with
// two spacers standing in for the rest, so the cost of a redraw follows the
// view and not the list. `make(i)` builds row i; every row is `rowPx` high.
// `host` is the scrolling element; its scroll position is kept.
export function windowed(host, count, make, rowPx) {
  const keep = host.scrollTop;
  const top = el('div');
  const bottom = el('div');
  const drawn = new Map();
  let first = 0;
  let last = 0;
  top.style.height = '0px';
  bottom.style.height = `${count * rowPx}px`;
  host.replaceChildren(top, bottom);
  host.scrollTop = keep;

  function redraw() {
    const view = viewPx(host);
    const scrolled = host.scrollTop;
    const from = view === Infinity ? 0 : Math.max(0, Math.floor(scrolled / rowPx) - OVERSCAN);
    const to = view === Infinity ? count : Math.min(count, Math.ceil((scrolled + view) / rowPx) + OVERSCAN);
    if (from === first && to === last) return;
    for (const [i, node] of drawn) {
      if (i < from || i >= to) {
        node.remove();
        drawn.delete(i);
      }
    }
    // What is left is one run [keptFrom, keptTo): new rows go before and after it.
    const keptFrom = Math.max(from, first);
    const keptTo = Math.min(to, last);
    const kept = keptFrom < keptTo;
    const before = [];
    for (let i = from; i < (kept ? keptFrom : to); i++) before.push(drawnRow(i));
    const after = [];
    if (kept) for (let i = keptTo; i < to; i++) after.push(drawnRow(i));
    (kept ? drawn.get(keptFrom) : bottom).before(...before);
    bottom.before(...after);
    first = from;
    last = to;
    top.style.height = `${from * rowPx}px`;
    bottom.style.height = `${(count - to) * rowPx}px`;
  }

  function drawnRow(i) {
    const node = make(i);
    drawn.set(i, node);
    return node;
  }

  // Scrolls row i into view and draws it. The rows start below the list's
  // top padding, so its last row ends on the list's bottom edge.
  function reveal(i) {
    const view = host.clientHeight;
    if (view) {
      const y = (parseFloat(getComputedStyle(host).paddingTop) || 0) + i * rowPx;
      if (y < host.scrollTop) host.scrollTop = y;
      else if (y + rowPx > host.scrollTop + view) host.scrollTop = y + rowPx - view;
    }
    redraw();
  }

  host.removeEventListener('scroll', scrollers.get(host) ?? redraw);
  scrollers.set(host, redraw);
  host.addEventListener('scroll', redraw, { passive: true });
  redraw();
  return { redraw, reveal, node: (i) => drawn.get(i) ?? null };
}
