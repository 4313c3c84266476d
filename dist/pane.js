// What the five side panes draw with: their rows and notes, and how a name
// the page cannot open is shown.
import { el, notifyOnce } from './core.js';

export const report = (what) => (e) => console.error(what, e);

export function row(indent, cls = 'row') {
  const node = el('div', cls);
  node.style.paddingLeft = `${indent}px`;
  return node;
}

export function note(...parts) {
  const node = el('div', 'note');
  for (const part of parts) node.append(typeof part === 'string' ? document.createTextNode(part) : part);
  return node;
}

export function noteButton(label, action) {
  const wrap = el('div', 'note-action');
  const button = el('button', 'btn', label);
  button.addEventListener('click', action);
  wrap.append(button);
  return wrap;
}

// A name that reached the page with a replacement character stood for bytes
// that are not UTF-8: the page cannot name that file, so it never opens
// another one in its place.
export const unnamable = (path) => String(path).includes('\uFFFD');
export const UNNAMABLE_NOTE = 'its name is not valid UTF-8, so it cannot be opened here';

export function openNamed(path, open) {
  if (!unnamable(path)) return open();
  notifyOnce('name', `${path}: ${UNNAMABLE_NOTE}`, true);
}
