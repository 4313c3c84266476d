// What a user does in the window, as DOM events sent through WebDriver.
const js = JSON.stringify;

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

// Shows a side pane by its rail button (whose title starts with `title`);
// a click on the pane already showing would hide the side bar, so none then.
export function showPane(app, title) {
  return app.exec(`
    const b = [...document.querySelectorAll('#rail button')].find((x) => x.title.startsWith(${js(title)}));
    if (!document.querySelector('.pane.on') || !b.classList.contains('on') || document.querySelector('#body').classList.contains('no-side')) b.click();
    return b.classList.contains('on');`);
}
