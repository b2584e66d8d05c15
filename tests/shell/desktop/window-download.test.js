// The real desktop window under Xvfb: the PGN download into the desktop's
// download folder, and a game shown in part, its save and its download.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { HOME, startWindow } = require('./window');

let driver;

before(async () => {
  ({ driver } = await startWindow());
});

after(async () => {
  if (driver) await driver.stop();
});

describe('downloads from the desktop window', () => {
  // The desktop's download folder is set (run_desktop_tests.sh) but not
  // made yet: the first download makes it. The status names the file only
  // once it holds the game, a second download never replaces the first,
  // and a folder that cannot be made is reported instead of a success.
  test('"↓ PGN downloaden" writes the game into the download folder under a free name, or says why not', async () => {
    const downloads = process.env.MAROLIN_TEST_DOWNLOADS;
    const blocker = path.dirname(downloads);
    assert.ok(downloads && !fs.existsSync(blocker), 'a download folder of its own: ' + downloads);
    await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
    await driver.click(await driver.find('#hReset'));
    await driver.waitFor('homeGame.current().ply === 0 && !homeGame.stored()', 'free play');
    for (const [from, to, san] of [['e2', 'e4', 'e4'], ['e7', 'e5', 'e5'], ['g1', 'f3', 'Nf3'], ['b8', 'c6', 'Nc6'], ['f1', 'b5', 'Bb5']]) {
      await driver.click(await driver.find(`#homeBoard [data-sq="${from}"]`));
      await driver.click(await driver.find(`#homeBoard [data-sq="${to}"]`));
      await driver.waitFor(`homeGame.current().san === ${JSON.stringify(san)}`, san + ' on the board');
    }
    await driver.click(await driver.find('#btnSave'));
    await driver.waitFor("document.getElementById('saveOverlay').classList.contains('show')", 'the save dialog');
    // Every text the status line shows, in order, however briefly.
    const pgn = await driver.execute(`
      document.getElementById('saveWhite').value = 'Jöran, Wit';
      window.__statuses = [];
      const line = document.getElementById('saveStatus');
      new MutationObserver(() => window.__statuses.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      return homeGame.exportPgn({ event: '', white: 'Jöran, Wit', black: '' });`);
    assert.match(pgn, /\[White "Jöran, Wit"\][^]*\n1\. e4 e5 2\. Nf3 Nc6 3\. Bb5 \*\n$/);

    // Clicks the button; resolves to the first outcome the status shows.
    const download = async () => {
      await driver.execute('window.__statuses.length = 0;');
      await driver.click(await driver.find('#hExportPgn'));
      return driver.waitFor("window.__statuses.find((t) => t.startsWith('PGN gedownload') || t.startsWith('fout: '))", 'the outcome of the download');
    };
    const cases = [
      { file: 'partij.pgn', shot: 'desktop-save-pgn-downloaded' },
      { file: 'partij (2).pgn' },
    ];
    for (const c of cases) {
      const written = path.join(downloads, c.file);
      // The note goes after 2.5 s, sooner than a picture comes on a busy
      // machine: for the picture the page's 2.5 s timers wait.
      if (c.shot) await driver.execute('window.__timeout = setTimeout; window.setTimeout = (fn, ms, ...a) => (ms === 2500 ? 0 : window.__timeout(fn, ms, ...a));');
      assert.equal(await download(), 'PGN gedownload: ' + written);
      if (c.shot) {
        await driver.screenshot(c.shot);
        await driver.execute('window.setTimeout = window.__timeout;');
      }
      assert.equal(fs.readFileSync(written, 'utf8'), pgn, c.file);
    }
    assert.deepEqual(fs.readdirSync(downloads).sort(), ['partij (2).pgn', 'partij.pgn']);
    assert.equal(fs.readFileSync(path.join(downloads, 'partij.pgn'), 'utf8'), pgn, 'the first file is left as it was');

    // A regular file where the folder's parent should be: not even root can
    // make the folder.
    fs.rmSync(blocker, { recursive: true });
    fs.writeFileSync(blocker, '');
    try {
      assert.equal(await download(), 'fout: kan map niet maken ' + downloads + ': Not a directory');
      assert.equal(await driver.execute("return document.getElementById('saveStatus').className;"), 'modal-msg err');
      await driver.screenshot('desktop-save-pgn-download-failed');
      assert.equal(fs.readFileSync(blocker, 'utf8'), '');
    } finally {
      fs.rmSync(blocker);
    }
    await driver.click(await driver.find('#saveClose'));
  });

  // A repertoire imported through the job dialog, whose line says what was
  // imported once the job is done. The program shows the game whole; the
  // test gives its view the cut a view of a larger game carries, as the
  // program's own answer would (the page tests show one of real size):
  // Home says so, refuses to let it replace the stored game, and its save
  // as a new game and its download say they hold the shown part only.
  test('a game shown in part says so, never replaces the stored game, and its save and download say what they hold', async () => {
    const file = path.join(HOME, 'repertoire.pgn');
    fs.writeFileSync(
      file,
      '[Event "Repertoire"]\n[White "Wit, repertoire"]\n[Black "?"]\n[Result "*"]\n\n' +
        '1. e4 ' + '(1. d4 d5) '.repeat(150) + '1... e5 {Hoofdlijn} 2. Nf3 Nc6 {slot} *\n',
    );
    await driver.execute('jobDialog.importPgnFile(arguments[0], "chess", "chess", false);', file);
    await driver.waitFor("document.getElementById('importDone').textContent.startsWith('Klaar.')", 'the import to end');
    assert.equal(await driver.execute("return document.getElementById('importFile').textContent;"), 'repertoire.pgn → “chess”');
    await driver.screenshot('desktop-import-done');
    await driver.click(await driver.find('#importClose'));

    const games = async () => (await driver.evalAsync("return (await apiGet('/api/games?limit=200')).games;")).value;
    const before = await games();
    const id = before.find((g) => g.event === 'Repertoire').id;
    const counts = '204 van 304 zetten, 100 van 150 varianten';
    await driver.evalAsync(`
      window.__wholeGet = apiGet;
      apiGet = async (url) => {
        const view = await window.__wholeGet(url);
        if (url !== '/api/game/${id}') return view;
        view.tree.root[0].variations = view.tree.root[0].variations.slice(0, 100);
        view.cut = { comments: { held: 2, shown: 2 }, moves: { held: 304, shown: 204 }, nags: { held: 0, shown: 0 }, variations: { held: 150, shown: 100 } };
        return view;
      };
      return await homeGame.openStored(${id});`);
    try {
      await driver.waitFor("getComputedStyle(document.getElementById('homeCut')).display !== 'none'", 'the cut line');
      assert.equal(await driver.execute("return document.getElementById('homeCut').textContent;"), 'ingekort weergegeven: ' + counts);
      // The notation beside it, whichever layout the side panel has.
      await driver.execute("sidePanel.show('zetten');");
      await driver.screenshot('desktop-cut-view');

      const status = () => driver.execute("return document.getElementById('saveStatus').textContent;");
      await driver.click(await driver.find('#btnSave'));
      await driver.waitFor("document.getElementById('saveOverlay').classList.contains('show') && document.getElementById('saveTarget').options.length > 1", 'the save dialog');
      await driver.click(await driver.find('#overwrite'));
      await driver.click(await driver.find('#saveGame'));
      assert.equal(await status(), 'deze partij is ingekort weergegeven (' + counts + '): vervangen zou wissen wat niet getoond wordt; sla hem op als nieuwe partij');
      await driver.screenshot('desktop-cut-replace-refused');
      assert.equal((await games()).length, before.length, 'nothing imported or deleted');

      await driver.click(await driver.find('#overwrite'));
      await driver.click(await driver.find('#saveGame'));
      await driver.waitFor("/^(Opgeslagen|fout)/.test(document.getElementById('saveStatus').textContent)", 'the save');
      assert.equal(await status(), 'Opgeslagen in “chess”. Let op: alleen het getoonde deel (' + counts + ') is bewaard.');
      await driver.screenshot('desktop-cut-saved-as-new');
      assert.equal((await games()).length, before.length + 1);

      await driver.click(await driver.find('#hExportPgn'));
      const downloaded = await driver.waitFor("/^(PGN gedownload|fout)/.test(document.getElementById('saveStatus').textContent) && document.getElementById('saveStatus').textContent", 'the download');
      const written = /^PGN gedownload: (.+\.pgn) Let op: alleen het getoonde deel \((.+)\) staat in het bestand\.$/.exec(downloaded);
      assert.ok(written, downloaded);
      assert.equal(written[2], counts);
      assert.equal(fs.readFileSync(written[1], 'utf8').split('(1. d4 d5)').length - 1, 100);
      await driver.screenshot('desktop-cut-downloaded');
      await driver.click(await driver.find('#saveClose'));
    } finally {
      await driver.execute('apiGet = window.__wholeGet;');
    }
  });
});
