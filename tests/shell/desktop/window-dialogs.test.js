// The real desktop window under Xvfb: the window's own dialogs behind the
// page's confirm and alert, and the file-open dialog.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { until } = require('./driver');
const { HOME, x, brevantWindows, startWindow } = require('./window');

let driver, mainWindow;

before(async () => {
  ({ driver, mainWindow } = await startWindow());
});

after(async () => {
  if (driver) await driver.stop();
});

describe('the dialogs of the desktop window', () => {
  test('confirm answers true on OK and false on Cancel; alert returns at once', async () => {
    const cases = [
      { key: 'Return', expected: true },
      { key: 'Escape', expected: false },
    ];
    for (const c of cases) {
      await driver.execute(`
        window.__answer = 'waiting';
        const p = confirm('Database verwijderen?');
        window.__isPromise = p instanceof Promise;
        p.then((yes) => (window.__answer = yes));`);
      assert.equal(await driver.execute('return window.__isPromise;'), true);
      const dialog = await until(() => brevantWindows().find((w) => w !== mainWindow), 'the OK/Cancel dialog');
      x('xdotool', 'windowfocus', '--sync', dialog, 'key', c.key);
      const answer = await driver.waitFor("window.__answer !== 'waiting' && { value: window.__answer }", 'the answer');
      assert.equal(answer.value, c.expected, c.key);
      await until(() => !brevantWindows().includes(dialog), 'the dialog to close');
    }

    assert.equal(await driver.execute("return alert('Klaar.') === undefined && 'returned';"), 'returned');
    const message = await until(() => brevantWindows().find((w) => w !== mainWindow), 'the message dialog');
    x('xdotool', 'windowfocus', '--sync', message, 'key', 'Return');
    await until(() => !brevantWindows().includes(message), 'the message dialog to close');
  });

  test('the file-open dialog answers the chosen path, or null when cancelled', async () => {
    const chosen = path.join(HOME, 'keuze.pgn');
    fs.writeFileSync(chosen, '');
    const cases = [
      { keys: (d) => x('xdotool', 'windowfocus', '--sync', d, 'key', 'Escape'), expected: null },
      {
        keys: (d) => {
          x('xdotool', 'windowfocus', '--sync', d, 'key', 'ctrl+l');
          x('xdotool', 'type', '--delay', '20', chosen);
          x('xdotool', 'key', 'Return');
        },
        expected: chosen,
      },
    ];
    // The dialog starts in a folder: GTK's "Recent" view, where it opens
    // once the session has recent files, does not take a typed path.
    for (const c of cases) {
      await driver.execute(`
        window.__chosen = 'waiting';
        window.__MAROLIN__.dialog.open({ title: 'PGN kiezen', defaultPath: ${JSON.stringify(HOME)}, filters: [{ name: 'PGN', extensions: ['pgn'] }] })
          .then((p) => (window.__chosen = p), (e) => (window.__chosen = 'failed: ' + e));`);
      const dialog = await until(() => {
        try {
          return x('xdotool', 'search', '--onlyvisible', '--name', '^PGN kiezen$').split('\n').filter(Boolean)[0];
        } catch {
          return undefined;
        }
      }, 'the file-open dialog');
      c.keys(dialog);
      const answer = await driver.waitFor("window.__chosen !== 'waiting' && { value: window.__chosen }", 'the chosen path');
      assert.equal(answer.value, c.expected);
    }
  });
});
