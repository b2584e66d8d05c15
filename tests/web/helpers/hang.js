// The bound on every wait of the page tests (and of the walk, which the
// window's tests share): for a page state, a request, an engine line, a
// process's end. Tests wait for the event itself, however long a busy
// machine takes (the whole suite beside other work can make a step of a
// second take a minute); nothing the page or the program does takes
// anything near this, so a wait that reaches it waits for what will never
// come. It only turns such a hang into a failure that names the event,
// well inside CTest's bound on the file. Nothing here depends on
// Playwright.

const HANG_MS = 5 * 60 * 1000;

module.exports = { HANG_MS };
