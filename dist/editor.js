// The tabbed editor in the middle of the window: a text area laid over a
// highlighted copy of its text, a line-number gutter, the tab strip, saving
// through fs_write and read-only diff tabs coloured by line. This is the
// region's entry, what the boot and the other regions use; the work is done
// in editor_tabs.js (the tabs and what their files hold on disk),
// editor_view.js (drawing), editor_highlight.js and editor_line_ends.js.
export { langOf, icon, highlight } from './editor_highlight.js';
export { init, tabs, current, isDirty, open, openVirtual, select, close, closeAll, mayDiscardAll, save, reload, unsavedAt } from './editor_tabs.js';
export { render } from './editor_view.js';
