// Test doubles of the six region modules, for testing main.js on its own:
// every export records its call as "module.name" (then its arguments) in
// window.__calls, and runs window.__stub["module.name"] when the test set one
// (in loadPage's `setup`), answering what it answers (else its answer in
// ANSWERS: a workspace switch finds no unsaved tab to ask about).
//
//   const page = await loadPage({ replace: regionStubs(), setup: (w) => { w.__stub = {...}; } });
//   page.window.__calls   // [['panels.buildRail'], ['editor.save'], …]

const EXPORTS = {
  'editor.js': ['init', 'open', 'openVirtual', 'select', 'close', 'closeAll', 'save', 'reload', 'current', 'icon', 'langOf', 'highlight', 'render', 'mayDiscardAll'],
  'term.js': ['init', 'toggle', 'open', 'create', 'run', 'echo'],
  'panels.js': ['init', 'buildRail', 'show', 'refreshTree', 'renderTree', 'gitStatus', 'showDiff', 'loadSessions', 'loadModels', 'wirePanels', 'wireSearch', 'wireGit'],
  'agent.js': ['init', 'send', 'stop', 'newSession', 'openSession', 'render', 'busyHere', 'sendElsewhere'],
  'palette.js': ['open', 'close', 'files', 'dropIndex', 'menu'],
  'settings.js': ['open', 'close'],
};

const ANSWERS = { 'editor.mayDiscardAll': 'true' };

function stubSource(file, names) {
  const module = file.replace(/\.js$/, '');
  const lines = [
    'window.__calls ??= [];',
    'const record = (name) => (...args) => {',
    `  const key = '${module}.' + name;`,
    '  window.__calls.push([key, ...args]);',
    '  const fn = window.__stub?.[key];',
    `  return fn ? fn(...args) : ({ ${Object.entries(ANSWERS).map(([k, v]) => `'${k}': ${v}`).join(', ')} })[key];`,
    '};',
    ...names.map((n) => `export const ${n} = record('${n}');`),
  ];
  if (module === 'editor') lines.push('export const tabs = window.__tabs ?? [];');
  return lines.join('\n');
}

export function regionStubs() {
  return Object.fromEntries(Object.entries(EXPORTS).map(([file, names]) => [file, stubSource(file, names)]));
}
