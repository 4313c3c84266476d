// Placeholder until this region is built: the exports other modules call, doing nothing.
export function open(prefix = '') {}
export function close() {}
export async function files() { return []; }
export function dropIndex() {}
export function menu(placeholder, list) {}
