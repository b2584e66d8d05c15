// What the program leaves out of a PGN file it shows or imports, said where
// the user meets it, against the real program in its desktop setting:
// - the preview of a file carries the moves of its first games only, up to
//   what one answer may carry; the games after them are listed by their
//   header, the list and Home say that their moves are not shown;
// - a game the program's PGN reader cut says so on Home, and a save as a
//   new game or a download of it says it holds the shown part only;
// - a game longer than the position index reaches is stored whole: its
//   import counts it as not wholly searchable, not as cut.
const { describe, it, after, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');

after(closeBrowser);

const game = (event, white, black, movetext) =>
  `[Event "${event}"]\n[White "${white}"]\n[Black "${black}"]\n[Result "*"]\n\n${movetext} *\n\n`;

// A game whose view alone takes more than half of what a preview carries:
// a comment of 3.9 MB.
const LARGE = (event) => game(event, 'Groot', 'Commentaar', '1. e4 {' + 'c'.repeat(3_900_000) + '} e5');
// Variations nested deeper than a game may hold: the reader leaves the
// deepest out and cuts the game.
const DEEP = game('Diep', 'Diep', 'Genest', '1. e4 e5 ' + '( d5 '.repeat(101) + ') '.repeat(101) + '2. Nf3');
const SHORT = (event) => game(event, 'Visser', 'Mulder', '1. d4 d5 2. c4');
// In file order: three games shown with their moves, then two listed by
// their header (the second large game does not fit beside the first; the
// short game after it comes after it).
const FILE = SHORT('Kort') + DEEP + LARGE('Groot een') + LARGE('Groot twee') + SHORT('Na de grens');

const MOVES_LEFT_OUT = 'zetten niet getoond: het voorbeeld van dit bestand is vol; importeer het om ze te zien';
const READER_CUT = 'door de lezer ingekort';
const SAVED_NOTE = 'Let op: alleen het getoonde deel (door de lezer ingekort) is bewaard.';
const DOWNLOADED_NOTE = 'Let op: alleen het getoonde deel (door de lezer ingekort) staat in het bestand.';

// 70,001 half-moves: the knights go out and back for 70,000, then 1. e4.
function longGame() {
  const moves = [];
  for (let i = 0; i < 70_000 / 4; i++) moves.push(`${2 * i + 1}. Nf3 Nf6`, `${2 * i + 2}. Ng1 Ng8`);
  moves.push('35001. e4');
  return game('Lang', 'Paard', 'Paard', moves.join(' '));
}

let files;
before(() => {
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-loose-bounds-'));
  fs.writeFileSync(path.join(files, 'groot.pgn'), FILE);
  fs.writeFileSync(path.join(files, 'lang.pgn'), longGame());
});
after(() => fs.rmSync(files, { recursive: true, force: true }));

const button = (page, text) => page.locator('.overlay.show button', { hasText: text });
const notice = (page) => page.evaluate(() => ($('homeCut').hidden || !$('homeCut').offsetParent ? null : $('homeCut').textContent));
const row = (page, i) => page.locator(`#gamesList .glist-row[data-loose="${i}"]`);
const saveStatus = (page) => page.textContent('#saveStatus');

describe('a PGN file shown in part', () => {
  it('lists the games past the preview by header, says so, and a game the reader cut warns on save and download', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      await p.openPgn(path.join(files, 'groot.pgn'));
      await button(page, 'Bekijken').click();
      await row(page, 4).waitFor();
      assert.equal(await notice(page), null, 'the first game is shown whole');
      const hints = await page.locator('#gamesList .glist-row .hint').allTextContents();
      assert.deepEqual(
        hints.map((h) => h.endsWith('zetten niet getoond')),
        [false, false, false, true, true],
      );
      assert.equal(hints[4], 'Na de grens · zetten niet getoond');

      // A game listed by its header: the header, no moves, and the note.
      await row(page, 3).click();
      await until(() => notice(page), 'the note of the game listed by its header');
      assert.equal(await notice(page), MOVES_LEFT_OUT);
      assert.match(await page.textContent('#homeHeader'), /^Groot – Commentaar .*Groot twee.*los PGN$/);
      assert.equal(await page.locator('#homeMoves .mv').count(), 0);
      await p.shot('loose-pgn-moves-left-out');
      await row(page, 4).click();
      await until(async () => /Na de grens/.test(await page.textContent('#homeHeader')), 'the last game shown');
      assert.equal(await notice(page), MOVES_LEFT_OUT);

      // The game the reader cut: shown with the moves it holds, and said.
      await row(page, 1).click();
      await until(async () => (await notice(page)) === READER_CUT, 'the note of the game the reader cut');
      assert.ok((await page.locator('#homeMoves .var').count()) > 0, 'its variations are shown');
      await p.shot('loose-pgn-reader-cut');
      await page.click('#btnSave');
      await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
      await page.click('#saveGame');
      await page.waitForFunction(() => /^(Opgeslagen|Ingekort|fout)/.test($('saveStatus').textContent));
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”. ' + SAVED_NOTE);
      await p.shot('loose-pgn-reader-cut-saved');
      // The window writes the file and reports it with its "download" event.
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hExportPgn')]);
      assert.match(fs.readFileSync(await download.path(), 'utf8'), /\[Event "Diep"\]/);
      await page.evaluate(() => window.__shimEmit('download', { path: '/home/gebruiker/partij.pgn' }));
      assert.equal(await saveStatus(page), 'PGN gedownload: /home/gebruiker/partij.pgn ' + DOWNLOADED_NOTE);
      await page.click('#saveClose');

      // Back to a game shown whole: no note.
      await row(page, 0).click();
      await until(async () => (await notice(page)) === null, 'the note gone');
      assert.equal(fs.readFileSync(path.join(files, 'groot.pgn'), 'utf8'), FILE, 'the file stays as it was');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('an import of a game longer than the position index reaches: stored whole, counted apart from cut games', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      await p.openPgn(path.join(files, 'lang.pgn'));
      await button(page, 'Importeren…').click();
      await button(page, 'Importeer').click();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      // Four positions of the knights, each indexed at the 65,536 plies
      // the index reaches; the position after 1. e4 is past them.
      assert.equal(
        await page.locator('#importDone').textContent(),
        'Klaar. 4 nieuwe posities, 65.536 voorkomens, 1 niet volledig doorzoekbaar Open “chess”',
      );
      await p.shot('import-partly-searchable');
      const listed = await page.evaluate(() => invokeCommand('api', { method: 'GET', path: '/api/games', body: null }));
      const stored = await page.evaluate(
        (id) => invokeCommand('api', { method: 'GET', path: '/api/game/' + id, body: null }),
        listed.games[0].id,
      );
      assert.equal(stored.cut.moves.held, 70_001, 'stored whole');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
