// Placeholder until this region is built: the exports other modules call, doing nothing.
export const tabs = [];
export async function open(path) {}
export function openVirtual(path, text, kind) {}
export function select(i) {}
export async function close(i) {}
export function closeAll() {}
export async function save() {}
export async function reload(path) {}
export const current = () => null;
export const icon = (path) => '';
export const langOf = (path) => '';
export const highlight = (text, lang) => text;
export function render() {}
