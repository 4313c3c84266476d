// Placeholder until this region is built: the exports other modules call, doing nothing.
export function buildRail() {}
export function show(id) {}
export async function refreshTree() {}
export function renderTree() {}
export async function gitStatus() {}
export async function showDiff(file) {}
export async function loadSessions() {}
export async function loadModels() {}
export function wirePanels() {}
export function wireSearch() {}
export function wireGit() {}
