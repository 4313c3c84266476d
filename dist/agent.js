// Placeholder until this region is built: the exports other modules call, doing nothing.
export async function send() {}
export function stop() {}
export function newSession() {}
export function openSession(s) {}
export function render() {}
