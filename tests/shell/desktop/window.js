// What the window's test files share: the real desktop window under Xvfb,
// driven through WebKitGTK's WebDriver, and what they look at beside it
// (the X windows, the addresses handed to the desktop's browser, the store
// files' headers, second starts). Each file starts a program of its own in
// a throw-away home of its own (run_desktop_tests.sh), so the files run
// side by side and each on its own.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const { Driver, until } = require('./driver');

const HOME = process.env.MAROLIN_TEST_HOME;
const OPENED = process.env.MAROLIN_TEST_OPENED;
const PROGRAM = process.env.MAROLIN_PROGRAM;
const TOOL = process.env.MAROLIN_TOOL;

// The X tools give window titles in the locale's encoding: a bare system
// sets no locale, and a title such as "Marolin — fout bij openen" would not
// convert from UTF-8 at all, so they run in a UTF-8 locale of their own.
const UTF8 = { ...process.env, LC_ALL: 'C.UTF-8' };

function x(program, ...args) {
  return execFileSync(program, args, { encoding: 'utf8', env: UTF8 });
}

// The ids of the top-level X windows titled exactly "Brevant".
function brevantWindows() {
  try {
    return x('xdotool', 'search', '--onlyvisible', '--name', '^Brevant$').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// The top-level window holding the keyboard focus (decimal, as search answers).
function focused() {
  return x('xdotool', 'getwindowfocus').trim();
}

function opened() {
  return fs.readFileSync(OPENED, 'utf8').split('\n').filter(Boolean);
}

// Whether a store file says it needs repair ("yes" while a program has it
// open, "no" after a clean close), as the check tool reads its header.
function recoveryRequired(file) {
  return x(TOOL, 'store-header', file).match(/recovery required: (yes|no)/)[1];
}

// Starts the program a second time from `cwd` with `args`, on the same
// session bus; resolves to its exit code.
function secondStart(cwd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(PROGRAM, args, { cwd, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => resolve(code));
  });
}

// Starts WebKitWebDriver and the desktop window through it; resolves once
// the window is mapped (and, with `loaded`, once the load screen has gone:
// a file whose first test watches it go leaves that out) to the driver,
// the window's X id and the screen's root window.
async function startWindow({ loaded = true } = {}) {
  const driver = await Driver.start();
  try {
    await driver.open();
    const mainWindow = await until(() => brevantWindows()[0], 'the window to be mapped');
    const rootWindow = String(parseInt(x('xwininfo', '-root').match(/Window id: (0x[0-9a-f]+)/)[1], 16));
    if (loaded) await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
    return { driver, mainWindow, rootWindow };
  } catch (e) {
    await driver.stop();
    throw e;
  }
}

assert.ok(HOME && OPENED && PROGRAM && TOOL, 'run through run_desktop_tests.sh, which prepares the home these tests run in');

module.exports = {
  HOME,
  PROGRAM,
  TOOL,
  x,
  brevantWindows,
  focused,
  opened,
  recoveryRequired,
  secondStart,
  startWindow,
};
