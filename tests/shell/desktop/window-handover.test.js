// The real desktop window under Xvfb: the hand-over of a second start's PGN
// file to the running window, and the focus it brings back.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { until } = require('./driver');
const { HOME, x, brevantWindows, focused, secondStart, startWindow } = require('./window');

let driver, mainWindow, rootWindow;

before(async () => {
  ({ driver, mainWindow, rootWindow } = await startWindow());
});

after(async () => {
  if (driver) await driver.stop();
});

describe('a second start of the desktop program', () => {
  // The page takes a handed-over file at once and asks what to do with it
  // ("PGN openen" with the file's name); a file that arrives while that
  // question is open is taken and dropped, so nothing is left waiting.
  // Which of two quick starts the page shows depends on when it takes the
  // first; that the later one replaces a waiting one is the core's own test.
  test('a second start hands its PGN file to the page, which asks what to do with it', async () => {
    await driver.evalAsync(`
      window.__events = [];
      await window.__MAROLIN__.event.listen('open-pgn', (e) => window.__events.push(e.payload));`);
    const first = fs.mkdtempSync(path.join(HOME, 'start-'));
    const second = fs.mkdtempSync(path.join(HOME, 'start-'));
    const cases = [
      { starts: [[first, ['x.txt']]], events: 0, shown: [] },
      { starts: [[first, ['x.txt', 'partijen/Game.PGN', 'b.pgn']]], events: 1, shown: ['Game.PGN'] },
      { starts: [[first, ['ARCHIEF.PGN.GZ']], [second, ['/abs/later.pgn']]], events: 2, shown: ['ARCHIEF.PGN.GZ', 'later.pgn'] },
      { starts: [[second, ['rel.pgn.gz']]], events: 1, shown: ['rel.pgn.gz'] },
    ];
    const modals = () =>
      driver.execute("return [...document.querySelectorAll('.modal.open-pgn .modal-msg')].map((m) => m.textContent);");
    for (const c of cases) {
      await driver.execute('window.__events.length = 0;');
      for (const [cwd, args] of c.starts) assert.equal(await secondStart(cwd, args), 0, 'the second start ends with 0');
      await driver.waitFor(`window.__events.length === ${c.events}`, c.events + ' open-pgn events');
      if (c.shown.length) {
        await driver.waitFor("document.querySelectorAll('.modal.open-pgn').length > 0", 'the "PGN openen" question');
        const shown = await modals();
        assert.equal(shown.length, 1, 'one question at a time: ' + JSON.stringify(shown));
        assert.ok(c.shown.includes(shown[0]), JSON.stringify(shown) + ' for ' + JSON.stringify(c.starts));
        await driver.execute("[...document.querySelectorAll('.modal.open-pgn button')].find((b) => b.textContent === 'Annuleren').click();");
      }
      await driver.waitFor('!openPgnFlow.isBusy()', 'the question to close');
      assert.deepEqual(await modals(), []);
      const left = await driver.evalAsync("return await window.__MAROLIN__.core.invoke('take_pending_pgn', {});");
      assert.equal(left.value, null, 'nothing is left waiting after ' + JSON.stringify(c.starts));
    }
    assert.deepEqual(brevantWindows(), [mainWindow], 'a second start opens no window of its own');
  });

  // With the page's own takes answered empty, real second starts leave the
  // pending file to this test: the later of two waits alone, and a
  // relative name means the file in the folder that second start ran in.
  // Every second start, with or without a PGN file, focuses the window.
  test('a second start takes the focus; the later of two waits, its relative name resolved in its own folder', async () => {
    const first = fs.mkdtempSync(path.join(HOME, 'start-'));
    const second = fs.mkdtempSync(path.join(HOME, 'start-'));
    await driver.evalAsync(`
      window.__handedOver = [];
      await window.__MAROLIN__.event.listen('open-pgn', (e) => window.__handedOver.push(e.payload));
      openPgnFlow.uninstall();`);
    const take = async () => (await driver.evalAsync("return await window.__MAROLIN__.core.invoke('take_pending_pgn', {});")).value;
    try {
      const cases = [
        { starts: [[first, ['x.txt']]], waiting: null },
        { starts: [[first, ['eerste.pgn']], [second, ['sub/Tweede.PGN']]], waiting: path.join(second, 'sub', 'Tweede.PGN') },
        { starts: [[second, ['x.txt', 'a.pgn', 'b.pgn']]], waiting: path.join(second, 'a.pgn') },
        { starts: [[first, ['../elders/partijen.pgn.gz']]], waiting: path.join(HOME, 'elders', 'partijen.pgn.gz') },
        { starts: [[first, ['/abs/Vast.pgn']], [second, ['x.gz']]], waiting: '/abs/Vast.pgn' },
      ];
      for (const c of cases) {
        // The keyboard focus elsewhere first: every second start brings it back.
        x('xdotool', 'windowfocus', rootWindow);
        await until(() => focused() !== mainWindow, 'the focus away from the window');
        await driver.execute('window.__handedOver.length = 0;');
        const expectedEvents = c.starts.filter(([, args]) => args.some((a) => /\.pgn(\.gz)?$/i.test(a))).length;
        for (const [cwd, args] of c.starts) assert.equal(await secondStart(cwd, args), 0, 'the second start ends with 0');
        await driver.waitFor(`window.__handedOver.length === ${expectedEvents}`, expectedEvents + ' open-pgn events');
        await until(() => focused() === mainWindow, 'the focus back on the window after ' + JSON.stringify(c.starts));
        assert.equal(await take(), c.waiting, JSON.stringify(c.starts));
        assert.equal(await take(), null, 'taken once');
      }
    } finally {
      await driver.execute('openPgnFlow.install();');
    }
  });
});
