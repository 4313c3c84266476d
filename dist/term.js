// Placeholder until this region is built: the exports other modules call, doing nothing.
export function toggle(force) {}
export function open() {}
export function create(cwd) {}
export async function run(cmd, cwd) {}
export function echo(cmd, out) {}
