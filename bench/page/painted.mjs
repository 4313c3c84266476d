// Page code, put into a benchmark's script, that defines `painted()`: a
// promise kept once the next frame has been painted. A timer set during a
// frame's callbacks runs after that frame's paint. It is never a
// MessageChannel message: WebKit sends every port's message through its
// network process and keeps each channel there, which slows the window more
// with every frame measured.
export const PAINTED = 'const painted = () => new Promise((r) => requestAnimationFrame(() => { setTimeout(r, 0); }));';
