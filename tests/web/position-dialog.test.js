// The Stelling dialog against the real program: positions set up piece by
// piece or played from the start, the three kinds of query it hands to
// Home's search (and what the program finds with them), play from a
// position, and the pick mode of the catalogue editors.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');

after(closeBrowser);

const FIXTURE = fs.readFileSync(path.join(__dirname, 'fixtures/annotated.pgn'), 'utf8');

// Opens the page with Home's search and play hand-offs recorded in
// window.__handed (the views that own them are not part of this test).
async function openDialogPage() {
  const p = await openPage({ mode: 'program', program: { pgn: FIXTURE } });
  await p.page.evaluate(() => {
    window.__handed = [];
    homeView.applySearch = (query, fen, sort) => window.__handed.push({ search: { query, fen, sort } });
    homeView.playFrom = (fen) => window.__handed.push({ play: fen });
  });
  await p.page.click('#btnStelling');
  await p.page.locator('#stellingOverlay.show').waitFor();
  return p;
}

const handed = (page) => page.evaluate(() => window.__handed.splice(0));
const sq = (name) => `#stBoard [data-sq="${name}"]`;

async function place(page, piece, squares) {
  await page.click(`#palette [data-piece="${piece}"]`);
  for (const s of squares) await page.click(sq(s));
}

async function fenOfBoard(page) {
  await page.check('input[name="qmode"][value="exact"]');
  await page.click('#tofen');
  return page.inputValue('#fen');
}

// Plays moves (from-to pairs) on the dialog's board in play mode, waiting for
// each position's legal moves.
async function playMoves(page, moves) {
  for (const [from, to] of moves) {
    await until(async () => {
      await page.click(sq(from));
      return page.evaluate(() => document.querySelectorAll('#stBoard .sq.target').length > 0);
    }, 'targets of ' + from);
    const before = await page.inputValue('#fen');
    await page.click(sq(to));
    await until(async () => (await page.inputValue('#fen')) !== before, 'move ' + from + to);
  }
}

describe('setting up a position', () => {
  it('writes the FEN of the board, with only the castling rights that kings and rooks allow', async () => {
    const p = await openDialogPage();
    const { page } = p;
    const cases = [
      [{ wk: ['e1'], wr: ['h1'], bk: ['e8'] }, '4k3/8/8/8/8/8/8/4K2R w K - 0 1'],
      [{ wk: ['e1'], br: ['h1'], bk: ['e8'] }, '4k3/8/8/8/8/8/8/4K2r w - - 0 1'],
      [{ wk: ['e1'], wr: ['a1', 'h1'], bk: ['e8'], br: ['a8'] }, 'r3k3/8/8/8/8/8/8/R3K2R w KQq - 0 1'],
      [{ wk: ['d1'], wr: ['a1', 'h1'], bk: ['e8'], br: ['h8'] }, '4k2r/8/8/8/8/8/8/R2K3R w k - 0 1'],
    ];
    for (const [pieces, fen] of cases) {
      await page.click('#modeSetup');
      await page.click('#clear');
      for (const [piece, squares] of Object.entries(pieces)) await place(page, piece, squares);
      assert.equal(await fenOfBoard(page), fen);
    }
    assert.equal(await page.textContent('#placed'), '5 stuk(ken)');
    // Clicking the palette piece's own square, the eraser, a right click and
    // a drag.
    await page.click('#palette [data-piece="br"]');
    await page.click(sq('h8'));
    await page.click('#erase');
    await page.click(sq('a1'));
    await page.click(sq('d1'), { button: 'right' });
    const from = await page.locator(sq('e8')).boundingBox();
    const to = await page.locator(sq('e6')).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.click('#tofen');
    assert.equal(await page.inputValue('#fen'), '8/8/4k3/8/8/8/8/7R w - - 0 1');
    assert.equal(await page.textContent('#placed'), '2 stuk(ken)');
    await p.shot('stelling-setup');
    await p.assertClean();
    await p.close();
  });
});

describe('searching', () => {
  it('hands each kind of query to Home, and refuses a pattern without pieces', async () => {
    const p = await openDialogPage();
    const { page } = p;
    await page.check('input[name="qmode"][value="pattern"]');
    assert.equal(await page.textContent('#search'), 'Zoek patroon');
    await page.click('#search');
    assert.equal(await page.textContent('#stellingMsg'), 'Plaats minstens één stuk.');
    assert.equal(await page.getAttribute('#stellingMsg', 'class'), 'modal-msg err');
    assert.deepEqual(await handed(page), []);

    await place(page, 'wr', ['d4']);
    await page.click('#search');
    assert.equal(await page.isVisible('#stellingOverlay'), false);
    assert.deepEqual(await handed(page), [
      { search: { query: { kind: 'pattern', pieces: [{ role: 'rook', color: 'white', square: 'd4' }] }, fen: null, sort: 'relevance' } },
    ]);

    await page.click('#btnStelling');
    await place(page, 'wp', ['e4', 'f2']);
    await page.check('input[name="qmode"][value="material"]');
    await page.check('#sortRating');
    assert.equal(await page.isVisible('#matrow'), true);
    assert.equal(await page.textContent('#qhint'), 'Zoekt op materiaalverhouding: alleen de geplaatste stukaantallen tellen, niet de velden (koningen impliciet).');
    await page.uncheck('#anyColor');
    await page.click('#search');
    assert.deepEqual(await handed(page), [
      {
        search: {
          query: { kind: 'material', counts: [{ role: 'rook', color: 'white', count: 1 }, { role: 'pawn', color: 'white', count: 2 }], any_color: false },
          fen: null,
          sort: 'rating',
        },
      },
    ]);
    await p.close();
  });

  it('searches a played position exactly, and the program finds the games through it', async () => {
    const p = await openDialogPage();
    const { page } = p;
    await page.click('#modePlay');
    assert.equal(await page.textContent('#search'), 'Zoek exacte stelling');
    await playMoves(page, [['e2', 'e4'], ['e7', 'e5'], ['g1', 'f3']]);
    await page.fill('#fen', '');
    await page.click('#search');
    const [{ search }] = await handed(page);
    const after3 = 'rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2';
    assert.deepEqual(search, { query: { kind: 'exact_position', fen: after3 }, fen: after3, sort: 'relevance' });
    assert.equal(await page.inputValue('#fen'), after3, 'the played position is written into the field');
    // What the program answers to the queries the dialog builds.
    const hits = (query) =>
      page.evaluate(async (q) => {
        const r = await apiPost('/api/query', { query: q });
        return r.data.hits.map((h) => [h.meta.event, h.ply]).sort();
      }, query);
    assert.deepEqual(await hits(search.query), [['Open <img src=x onerror="window.__pwned=1">', 2]]);
    const pattern = { kind: 'pattern', pieces: [{ role: 'queen', color: 'black', square: 'h4' }] };
    assert.deepEqual(await hits(pattern), [['Gekkenmat', 3]]);
    await p.close();
  });

  it('plays from a position with both kings only', async () => {
    const p = await openDialogPage();
    const { page } = p;
    await page.click('#modeSetup');
    await place(page, 'wk', ['g1']);
    await page.click('#stellingPlay');
    assert.equal(await page.textContent('#stellingMsg'), 'Zet eerst beide koningen op het bord om te spelen.');
    await place(page, 'bk', ['g8']);
    await place(page, 'wq', ['d1']);
    await page.click('#stellingPlay');
    assert.deepEqual(await handed(page), [{ play: '6k1/8/8/8/8/8/8/3Q2K1 w - - 0 1' }]);
    await p.close();
  });
});

describe('pick mode', () => {
  it('gives the position and the Dutch move text to the caller, and needs both kings', async () => {
    const p = await openDialogPage();
    const { page } = p;
    await page.click('#stellingClose');
    await page.evaluate(() => stellingDialog.pick('Kies een stelling', null, (fen, moves) => (window.__picked = { fen, moves })));
    assert.equal(await page.textContent('#stellingTitle'), 'Kies een stelling');
    assert.equal(await page.textContent('#stellingMsg'), 'Zet de stelling op (of speel zetten) en klik daarna op “Gebruik deze stelling”.');
    assert.equal(await page.textContent('#search'), 'Gebruik deze stelling');
    assert.deepEqual(await page.evaluate(() => [$('qmodeRow').hidden, $('sortRow').hidden, $('stellingPlay').hidden]), [true, true, true]);
    await page.click('#search');
    assert.equal(await page.textContent('#stellingMsg'), 'Zet eerst beide koningen op het bord.');
    await page.click('#modePlay');
    await playMoves(page, [['e2', 'e4'], ['e7', 'e5'], ['g1', 'f3'], ['b8', 'c6'], ['f1', 'c4'], ['g8', 'f6'], ['e1', 'g1']]);
    await page.click('#search');
    assert.deepEqual(await page.evaluate(() => window.__picked), {
      fen: 'r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 5 4',
      moves: '1.e4 e5 2.Pf3 Pc6 3.Lc4 Pf6 4.O-O',
    });
    // Reopened for games, the button reads the query mode's label again.
    await page.click('#btnStelling');
    assert.equal(await page.textContent('#search'), 'Zoek exacte stelling');
    assert.equal(await page.textContent('#stellingTitle'), 'Stelling opzoeken of spelen');
    // Closing by the background forgets a pending pick.
    await page.click('#stellingClose');
    await page.evaluate(() => stellingDialog.pick(null, 'Kies maar', () => (window.__picked2 = true)));
    assert.equal(await page.textContent('#stellingMsg'), 'Kies maar');
    await page.mouse.click(3, 3);
    await page.click('#btnStelling');
    await page.click('#search');
    assert.equal(await page.evaluate(() => window.__picked2), undefined);
    await p.close();
  });
});
