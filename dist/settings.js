// Placeholder until this region is built: the exports other modules call, doing nothing.
export async function open(tab = 'runtime') {}
export function close() {}
