// What a user does in the window, as DOM events sent through WebDriver.
const js = JSON.stringify;

// Key presses as WebDriver actions (app.actions(keys(…))): each value pressed
// and released in turn; an array is a chord (held together).
export const keys = (...values) => [{
  type: 'key',
  id: 'keys',
  actions: values.flatMap((v) => (Array.isArray(v)
    ? [...v.map((k) => ({ type: 'keyDown', value: k })), ...[...v].reverse().map((k) => ({ type: 'keyUp', value: k }))]
    : [{ type: 'keyDown', value: v }, { type: 'keyUp', value: v }])),
}];

// Types into the composer and presses Enter.
export async function typeAndSend(app, text) {
  await app.exec(`
    const input = document.querySelector('#input');
    input.focus();
    input.value = ${js(text)};
    input.dispatchEvent(new InputEvent('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    return null;`);
}

// Chooses the model as the model picker does.
export async function chooseModel(app, id) {
  await app.execAsync(`
    const done = arguments[arguments.length - 1];
    import('./core.js').then((core) => { core.state.model = ${js(id)}; core.emit('models-changed'); done(null); });`);
}

// Shows a side pane by its rail button (whose title starts with `title`);
// a click on the pane already showing would hide the side bar, so none then.
export function showPane(app, title) {
  return app.exec(`
    const b = [...document.querySelectorAll('#rail button')].find((x) => x.title.startsWith(${js(title)}));
    if (!document.querySelector('.pane.on') || !b.classList.contains('on') || document.querySelector('#body').classList.contains('no-side')) b.click();
    return b.classList.contains('on');`);
}

// In Discover (the settings sheet showing it): searches the hub for `query`,
// lists the first repository's files and downloads model `id`. The stand-in
// hub holds the file's body halfway until release(): `whileHeld` runs then,
// with the button showing a percentage. Answers what the user saw on the way.
export async function downloadInDiscover(app, hub, { query, id, whileHeld }) {
  await app.exec(`
    const q = document.querySelector('.search-row input');
    q.value = ${js(query)};
    q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    return null;`);
  const repo = await app.until(`
    const item = document.querySelector('.sheet-body .item');
    return item && [...item.children].map((c) => c.textContent);`, 'the search results');
  await app.exec('document.querySelector(".sheet-body .item button").click(); return null;');
  const files = await app.until(`
    const items = [...document.querySelectorAll('.files .item')];
    return items.length && items.map((i) => [...i.children].map((c) => c.textContent));`, 'the file list');
  const button = `[...document.querySelectorAll('button[data-id]')].find((b) => b.dataset.id === ${js(id)})`;
  await app.exec(`${button}.click(); return null;`);
  const pct = await app.until(`const b = ${button}; return /^\\d+%$/.test(b.textContent) && b.textContent;`, 'a percentage on the button');
  const toast = await app.exec('return document.querySelector("#toasts .toast")?.textContent');
  await whileHeld?.();
  hub.release();
  await app.until(`const b = ${button}; return b.textContent === 'Downloaded' && b.disabled;`, 'the download to finish', 30000);
  return { repo, files, pct, toast };
}

// Closes the settings sheet and starts the first model from the Models pane;
// answers its row as it was before the start, once its tag reads "live".
export async function startInModelsPane(app) {
  await app.exec('document.querySelector(".sheet-head .btn.ghost").click(); return null;');
  await showPane(app, 'Models');
  const row = await app.until(`
    const row = document.querySelector('#model-side .row');
    return row && [...row.children].map((c) => c.textContent);`, 'the model in the Models pane');
  await app.exec('document.querySelector("#model-side .row .tag").click(); return null;');
  await app.until('return document.querySelector("#model-side .row .tag")?.textContent === "live"', 'the server to go live', 90000);
  return row;
}
