// Opening a PGN file from the desktop, against the real program with the
// shell played over the test transport: the file named at the first start,
// files handed over later (the `open-pgn` event), the two dialogs, the view
// and the import through the job dialog, and a path arriving while the page
// is busy with another.
const { describe, it, after, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { openPage, closeBrowser, until, COMMAND_PATH } = require('./helpers/page');

after(closeBrowser);

const PGN = fs.readFileSync(path.join(__dirname, 'fixtures/two-games.pgn'), 'utf8');

let files;
let gzipped;
before(() => {
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-open-pgn-'));
  gzipped = zlib.gzipSync(PGN);
  fs.writeFileSync(path.join(files, 'Partijen.PGN.GZ'), gzipped);
  fs.writeFileSync(path.join(files, 'twee.pgn'), PGN);
  fs.writeFileSync(path.join(files, 'leeg.pgn'), '');
});
after(() => fs.rmSync(files, { recursive: true, force: true }));

const dialogTitle = (page, title) => page.locator('.overlay.show .modal-title', { hasText: title });
const button = (page, text) => page.locator('.overlay.show button', { hasText: text });

async function take(page) {
  return page.evaluate(() => invokeCommand('take_pending_pgn', {}));
}

describe('open-PGN flow', () => {
  it('imports the file named at the first start into a new database and opens it', async () => {
    const file = path.join(files, 'Partijen.PGN.GZ');
    const p = await openPage({ mode: 'program', program: { desktop: true, args: [file] } });
    const { page } = p;
    try {
      await dialogTitle(page, 'PGN openen').waitFor();
      assert.equal(await page.locator('.overlay.show .modal-msg').textContent(), 'Partijen.PGN.GZ');
      assert.equal(await take(page), null); // taken once by the page
      assert.equal(await take(page), null);
      await p.shot('open-pgn-choice');
      await button(page, 'Importeren…').click();
      await dialogTitle(page, 'Importeren in database').waitFor();
      assert.equal(await page.locator('.overlay.show .modal-msg').textContent(), 'Partijen.PGN.GZ');
      assert.equal(await page.locator('#pgnDbTarget').inputValue(), 'chess');
      assert.equal(await page.locator('#pgnDbNewName').isVisible(), false);
      await page.locator('#pgnDbTarget').selectOption('__new__');
      assert.equal(await page.locator('#pgnDbNewName').inputValue(), 'Partijen');
      await page.locator('#pgnDbNewName').fill('   ');
      await button(page, 'Importeer').click();
      assert.equal(await dialogTitle(page, 'Importeren in database').isVisible(), true); // an empty name keeps it open
      assert.equal(await page.evaluate(() => document.activeElement.id), 'pgnDbNewName');
      await page.locator('#pgnDbNewName').fill('Mijn partijen');
      await p.shot('open-pgn-target');
      await button(page, 'Importeer').click();

      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importFile').textContent(), 'Partijen.PGN.GZ → “Mijn partijen”');
      assert.equal(await page.locator('#importPct').textContent(), '2 partijen geïmporteerd in “Mijn_partijen”');
      const call = p.backend.callsTo('import_file')[0];
      assert.deepEqual(call.args, { path: file, db: 'Mijn partijen', create: true, book: false });
      assert.equal(await page.locator('#importView').textContent(), 'Open “Mijn_partijen”');
      const reloaded = page.waitForEvent('load');
      await page.locator('#importView').click();
      await reloaded;
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      const dbs = await page.evaluate(() => invokeCommand('api', { method: 'GET', path: '/api/databases', body: null }));
      assert.equal(dbs.active, 'Mijn_partijen');
      await until(async () => /2<\/b> partijen/.test(await page.locator('#navstat').innerHTML()), 'the statistics of the new database');
      assert.ok(fs.readFileSync(file).equals(gzipped), 'the chosen file is unchanged');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a file handed over later: the later of two wins, a path arriving while busy is dropped', async () => {
    // The later file's name is markup: the dialog shows it as text.
    const later = '<img src=x onerror="window.__pwned=1">.pgn';
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      assert.equal(await take(page), null);
      // Two hand-overs before the page takes: only the later one waits.
      await page.evaluate(async (name) => {
        for (const f of ['/eerste.pgn', '/' + name])
          await httpFetch('/__test/pending-pgn', { method: 'POST', body: JSON.stringify({ path: f }) });
      }, later);
      await page.evaluate(() => window.__shimEmit('open-pgn', null));
      await dialogTitle(page, 'PGN openen').waitFor();
      assert.equal(await page.locator('.overlay.show .modal-msg').textContent(), later);
      assert.equal(await page.locator('.overlay.show img').count(), 0);

      // While that dialog is open another file arrives: taken, and dropped.
      // The page's take must have been answered before the test takes: a
      // call is seen when it is sent, and the program may answer a later
      // one first.
      let takesAnswered = 0;
      page.on('requestfinished', (req) => {
        if (new URL(req.url()).pathname !== COMMAND_PATH) return;
        try {
          if (JSON.parse(req.postData()).name === 'take_pending_pgn') takesAnswered += 1;
        } catch {
          // not a command of ours
        }
      });
      await p.openPgn(path.join(files, 'twee.pgn'));
      await until(() => takesAnswered > 0, 'the answer to the take of the event');
      assert.equal(await take(page), null);
      assert.equal(await page.locator('.overlay.show').count(), 1);
      assert.equal(await page.locator('.overlay.show .modal-msg').textContent(), later);

      // It does not exist: the view says so and the flow ends.
      await button(page, 'Bekijken').click();
      await until(async () => (await p.shimMessages()).length === 1, 'the message');
      assert.deepEqual(await p.shimMessages(), ['Kon PGN niet lezen: bestand bestaat niet: /' + later]);
      assert.equal(await page.locator('.overlay.show').count(), 0);

      // No longer busy: the next file opens its dialog; a click outside cancels.
      await p.openPgn(path.join(files, 'leeg.pgn'));
      await dialogTitle(page, 'PGN openen').waitFor();
      await page.locator('.overlay.show').click({ position: { x: 5, y: 5 } });
      assert.equal(await page.locator('.overlay.show').count(), 0);
      await p.openPgn(path.join(files, 'leeg.pgn'));
      await button(page, 'Bekijken').click();
      await until(async () => (await p.shimMessages()).length === 2, 'the second message');
      assert.equal((await p.shimMessages())[1], 'Geen partijen in dit bestand.');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('an import into the database shown updates its counts, game list and explorer when the dialog is closed', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      // At the window's width Home shows the game list and the explorer side by side.
      await until(async () => /^0 partijen/.test(await page.locator('#navstat').textContent()), 'the empty database');
      await until(
        async () => (await page.locator('#gamesList').textContent()) === 'Geen partijen. Importeer eerst een PGN via Instellingen → Database.',
        'the empty list, naming where to import',
      );
      await p.openPgn(path.join(files, 'twee.pgn'));
      await button(page, 'Importeren…').click();
      await dialogTitle(page, 'Importeren in database').waitFor();
      assert.equal(await page.locator('#pgnDbTarget').inputValue(), 'chess');
      await button(page, 'Importeer').click();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      await page.locator('#importClose').click();
      await until(async () => /^2 partijen/.test(await page.locator('#navstat').textContent()), 'the counts of the imported games');
      await until(async () => (await page.locator('#gamesList .glist-row').count()) === 2, 'the imported games listed');
      await until(async () => (await page.locator('#treeList .tree-row').count()) === 2, 'the explorer: 1.e4 and 1.d4');
      await p.shot('open-pgn-imported-shown');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('view hands the preview to the Home page, whose import action counts the games', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      await page.evaluate(() =>
        registerView('home', {
          showLoosePgn: (preview, name, importAction) => {
            window.__loose = { total: preview.total, games: preview.games.length, name };
            window.__importAction = importAction;
          },
        }),
      );
      await p.openPgn(path.join(files, 'twee.pgn'));
      await button(page, 'Bekijken').click();
      await until(() => page.evaluate(() => !!window.__loose), 'the loose games');
      assert.deepEqual(await page.evaluate(() => window.__loose), { total: 2, games: 2, name: 'twee.pgn' });
      await page.evaluate(() => window.__importAction());
      await dialogTitle(page, 'Importeren in database').waitFor();
      assert.equal(await page.locator('.overlay.show .modal-msg').textContent(), '2 partijen → twee.pgn');
      await button(page, 'Importeer').click();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), '2 partijen geïmporteerd in “chess”');
      assert.deepEqual(p.backend.callsTo('import_file')[0].args, { path: path.join(files, 'twee.pgn'), db: 'chess', create: false, book: false });
      assert.equal(fs.readFileSync(path.join(files, 'twee.pgn'), 'utf8'), PGN);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
