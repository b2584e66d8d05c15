// Home's analysis board against the real program: stored games with their
// variations, comments, NAGs, clock times and evaluations in the notation,
// stepping through them, moves entered on the board, variations promoted and
// deleted, annotations, and the PGN text read back by our own PGN reader.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until, TOOL, STOCKFISH } = require('./helpers/page');

after(closeBrowser);

const FIXTURE = fs.readFileSync(path.join(__dirname, 'fixtures/annotated.pgn'), 'utf8');
const HOSTILE_EVENT = 'Open <img src=x onerror="window.__pwned=1">';
const HOSTILE_COMMENT = 'Koningspion <img src=x onerror="window.__pwned=2"> "goed"';

const openProgram = (extra = {}) => openPage({ ...extra, mode: 'program', program: { pgn: FIXTURE, ...(extra.program || {}) } });

// The stored game's id, found by its event through the game list.
const gameId = (page, event) =>
  page.evaluate(async (ev) => {
    const answer = await apiGet('/api/games?limit=200');
    const row = answer.games.find((g) => g.event === ev);
    return row ? row.id : null;
  }, event);

async function openGame(page, event) {
  const id = await gameId(page, event);
  assert.notEqual(id, null, 'game ' + event + ' stored');
  assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true);
  return id;
}

const notation = (page) => page.evaluate(() => $('homeMoves').textContent.replace(/\s+/g, ' ').trim());
const currentSan = (page) => page.evaluate(() => homeGame.current().san);
const currentFen = (page) => page.evaluate(() => homeGame.current().fen);
const dirtyMark = (page) => page.textContent('#dirtyFlag');

// Clicks square `from`, then `to`, on Home's board.
async function boardMove(page, from, to) {
  await selectPiece(page, from);
  await page.click(`#homeBoard [data-sq="${to}"]`);
}

// Selects the piece on `sq`, clicking again until the legal moves of the
// shown position have arrived and mark its targets.
const selectPiece = (page, sq) =>
  until(async () => {
    await page.click(`#homeBoard [data-sq="${sq}"]`);
    return page.evaluate(() => $('homeBoard').querySelectorAll('.sq.target').length > 0);
  }, 'targets of ' + sq);

// Reads PGN text with our own reader: one record per game.
function readPgn(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-pgn-'));
  try {
    const file = path.join(dir, 'game.pgn');
    fs.writeFileSync(file, text);
    const out = execFileSync(TOOL, ['pgn', file], { encoding: 'utf8' });
    return out
      .split('\n')
      .filter((l) => l.trim().startsWith('{'))
      .map((l) => JSON.parse(l))
      .filter((r) => r.meta);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A tree read by our reader as moves, NAGs and variations (comments apart).
function shape(line) {
  return (line || []).map((n) => ({ san: n.san, nags: n.nags || [], variations: (n.variations || []).map(shape) }));
}

describe('a stored game on the board', () => {
  it('shows variations, comments, NAGs, evaluations and clock times, and every outside text literally', async () => {
    const p = await openProgram({ storage: { mrl_show_clk: '1' } });
    const { page } = p;
    await openGame(page, HOSTILE_EVENT);
    assert.equal(
      await notation(page),
      '1. e4 ' + HOSTILE_COMMENT + ' 1… e5 2. Nf3+0.25 ⏱1:03 2… Nc6 ⏱1:20 3. Bb5! a6⁈ ( 3… Nf6 4. O-O ( 4. d3 Bc5 ) 4… Nxe4 ) 4. Ba4 Nf6#-3 einde',
    );
    // Evaluation superscripts: colour by score (green only above +0.30),
    // title by depth.
    const sups = await page.$$eval('#homeMoves sup.ev', (els) => els.map((e) => [e.textContent, e.className, e.title]));
    assert.deepEqual(sups, [
      ['+0.25', 'ev ev-flat', 'diepte 18'],
      ['#-3', 'ev ev-bad', 'diepte 22'],
    ]);
    // Header and comment: the hostile texts are text, nothing ran.
    const header = await page.textContent('#homeHeader');
    assert.ok(header.startsWith('Bakker, "Kees" (2210) – <b>Smit</b> (2150) 0-1'), header);
    assert.ok(header.includes(HOSTILE_EVENT) && header.includes('2025.05.01'), header);
    assert.equal(await page.locator('#homeHeader img, #homeMoves img, #homeMoves b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The save fields hold the game's names; edit and delete are offered.
    assert.deepEqual(await page.evaluate(() => [$('saveWhite').value, $('saveBlack').value, $('saveEvent').value]), [
      'Bakker, "Kees"',
      '<b>Smit</b>',
      HOSTILE_EVENT,
    ]);
    assert.deepEqual(await page.evaluate(() => [$('gameEdit').hidden, $('gameDel').hidden]), [false, false]);

    // With the clock setting off, the clock goes and so do the numbers it forced.
    await page.evaluate(() => {
      localStorage.setItem('mrl_show_clk', '0');
      homeOps.refreshMoves();
    });
    assert.ok((await notation(page)).includes('2. Nf3+0.25 Nc6 3. Bb5!'), await notation(page));
    await p.shot('analysis-stored-game');
    await p.assertClean();
    await p.close();
  });

  it('steps through the main line with buttons and keys, and into a variation by a click', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, HOSTILE_EVENT);
    assert.equal(await currentSan(page), null);
    await page.click('#hNext');
    await page.click('#hNext');
    assert.equal(await currentSan(page), 'e5');
    assert.equal(await page.textContent('#homeMoves .mv.on'), 'e5');
    await page.keyboard.press('End');
    assert.equal(await currentSan(page), 'Nf6');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await currentSan(page), 'Ba4');
    await page.keyboard.press('Home');
    assert.equal(await currentSan(page), null);
    // Board and last-move marks follow: a capture marks two squares, castling four.
    await page.click('#homeMoves .mv:text-is("Nxe4")');
    assert.equal(await currentFen(page), 'r1bqkb1r/pppp1ppp/2n5/1B2p3/4n3/5N2/PPPP1PPP/RNBQ1RK1 w kq - 0 5');
    assert.deepEqual(await page.$$eval('#homeBoard .sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['e4', 'f6']);
    assert.equal(await page.evaluate(() => homeBoardView.board.pieces.e4.role), 'n');
    await page.click('#homeMoves .mv:text-is("O-O")');
    assert.deepEqual(await page.$$eval('#homeBoard .sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['e1', 'f1', 'g1', 'h1']);
    // Next from inside a variation follows that variation.
    await page.click('#hNext');
    assert.equal(await currentSan(page), 'Nxe4');
    // The opening name follows the line and hides at the root.
    await page.click('#homeMoves .mv:text-is("Bb5!")');
    await page.locator('#homeOpening').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#homeOpening b'), /^C6\d$/);
    await page.click('#hBegin');
    await page.locator('#homeOpening').waitFor({ state: 'hidden' });
    await p.assertClean();
    await p.close();
  });

  it('uses the compact rows for a bare game and the annotated form for evaluations only', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Kort');
    assert.deepEqual(await page.$$eval('#homeMoves .moverow', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim())), [
      '1.d4d5',
      '2.c4',
    ]);
    assert.equal(await page.locator('#homeMoves .notation').count(), 0);
    // A mate of 0: the side to move is mated; the sign and colour say who.
    const cases = [
      ['Gekkenmat', '#-0', 'ev ev-bad'],
      ['Herdersmat', '#0', 'ev ev-good'],
    ];
    for (const [event, text, cls] of cases) {
      await openGame(page, event);
      assert.equal(await page.locator('#homeMoves .notation').count(), 1, event);
      assert.deepEqual(await page.$eval('#homeMoves sup.ev', (e) => [e.textContent, e.className]), [text, cls], event);
    }
    await p.close();
  });

  it('opens a search hit at its ply with a back button', async () => {
    const p = await openProgram();
    const { page } = p;
    const id = await gameId(page, HOSTILE_EVENT);
    await page.evaluate((i) => homeOps.openFromSearch(i, 4, () => (window.__back = (window.__back || 0) + 1), '← terug naar de lijst', 'lijst'), id);
    assert.equal(await currentSan(page), 'Bb5');
    assert.equal(await page.textContent('#homeMoves .mv.match'), 'Bb5!');
    assert.equal(await page.textContent('#homeMoves .mv.on'), 'Bb5!');
    assert.equal(await page.isVisible('#backToSearch'), true);
    assert.equal(await page.textContent('#backToSearch'), '← terug naar de lijst');
    await page.click('#backToSearch');
    assert.equal(await page.evaluate(() => window.__back), 1);
    assert.equal(await page.isVisible('#backToSearch'), false);
    // A ply beyond the end stops at the last move.
    await page.evaluate((i) => homeOps.openFromSearch(i, 40, null), await gameId(page, 'Kort'));
    assert.equal(await currentSan(page), 'c4');
    assert.equal(await page.isVisible('#backToSearch'), false);
    await p.close();
  });

  it('leaves the shown game as it was when a game cannot be read', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Kort');
    assert.equal(await page.evaluate(() => homeGame.openStored(999999)), false);
    assert.equal(await page.locator('#homeMoves .moverow').count(), 2);
    assert.ok((await page.textContent('#homeHeader')).startsWith('Visser'));
    await p.close();
  });
});

describe('entering moves', () => {
  it('adds moves and variations, moves into existing ones, promotes and deletes them', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Kort');
    // A move that is already there: no new node, nothing unsaved.
    await boardMove(page, 'd2', 'd4');
    await until(async () => (await currentSan(page)) === 'd4', 'd4 entered');
    assert.equal(await dirtyMark(page), '');
    assert.equal(await page.evaluate(() => homeGame.root().children.length), 1);
    // A new move at the root is a variation.
    await page.click('#hBegin');
    await boardMove(page, 'e2', 'e4');
    await until(async () => (await currentSan(page)) === 'e4', 'e4 entered');
    assert.equal(await dirtyMark(page), '●');
    assert.equal(await page.getAttribute('#dirtyFlag', 'title'), 'niet-opgeslagen wijzigingen');
    await boardMove(page, 'e7', 'e5');
    await until(async () => (await currentSan(page)) === 'e5', 'e5 entered');
    assert.equal(await notation(page), '1. d4 ( 1. e4 e5 ) 1… d5 2. c4');
    // A variation two levels deep reaches the main line in two clicks.
    await page.click('#hPrev');
    await boardMove(page, 'c7', 'c5');
    await until(async () => (await currentSan(page)) === 'c5', 'c5 entered');
    assert.equal(await notation(page), '1. d4 ( 1. e4 e5 ( 1… c5 ) ) 1… d5 2. c4');
    await page.click('#promoteBtn');
    assert.equal(await notation(page), '1. e4 ( 1. d4 d5 2. c4 ) 1… e5 ( 1… c5 )');
    await page.click('#promoteBtn');
    assert.equal(await notation(page), '1. e4 ( 1. d4 d5 2. c4 ) 1… c5 ( 1… e5 )');
    assert.equal(await currentSan(page), 'c5');
    // Deleting takes the move and what follows; the parent becomes current.
    await page.click('#homeMoves .mv:text-is("d5")');
    await page.click('#delNodeBtn');
    assert.equal(await currentSan(page), 'd4');
    assert.equal(await notation(page), '1. e4 ( 1. d4 ) 1… c5 ( 1… e5 )');
    await page.click('#homeMoves .mv:text-is("e4")');
    await page.click('#delNodeBtn');
    assert.equal(await currentSan(page), null);
    await page.click('#homeMoves .mv:text-is("d4")');
    await page.click('#delNodeBtn');
    assert.equal(await notation(page), 'Nog geen zetten.');
    assert.equal(await currentSan(page), null);
    assert.deepEqual(await page.evaluate(() => [$('promoteBtn').disabled, $('delNodeBtn').disabled, $('annotatePanel').hidden]), [true, true, true]);
    await p.assertClean();
    await p.close();
  });

  it('numbers a tree that starts with Black to move from its first move on, in the rows, the notation and the PGN', async () => {
    const p = await openProgram();
    const { page } = p;
    // A position set up with Black to move, as a game against the engine
    // from the current position starts after a move of White's.
    const afterE4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';
    await page.evaluate((fen) => homeGame.newGame(fen), afterE4);
    await boardMove(page, 'a7', 'a5');
    await until(async () => (await currentSan(page)) === 'a5', 'a5 entered');
    await boardMove(page, 'd2', 'd4');
    await until(async () => (await currentSan(page)) === 'd4', 'd4 entered');
    await boardMove(page, 'a5', 'a4');
    await until(async () => (await currentSan(page)) === 'a4', 'a4 entered');
    const rows = () => page.$$eval('#homeMoves .moverow', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    assert.deepEqual(await rows(), [
      ['1.', '…', 'a5'],
      ['2.', 'd4', 'a4'],
    ]);
    // The annotated form and the PGN text number the first move as Black's.
    await page.click('#homeMoves .mv:text-is("a5")');
    await page.click('.nag-btn[data-nag="1"]');
    assert.equal(await notation(page), '1… a5! 2. d4 a4');
    assert.match(await page.evaluate(() => homeGame.exportPgn({})), /\n\n1\.\.\. a5 \$1 2\. d4 a4 \*\n$/);
    // A variation to that first move is numbered the same way.
    await page.click('#hBegin');
    await boardMove(page, 'c7', 'c5');
    await until(async () => (await currentSan(page)) === 'c5', 'c5 entered');
    assert.equal(await notation(page), '1… a5! ( 1… c5 ) 2. d4 a4');
    assert.match(await page.evaluate(() => homeGame.exportPgn({})), /\n\n1\.\.\. a5 \$1 \(1\.\.\. c5\) 2\. d4 a4 \*\n$/);
    await p.assertClean();
    await p.close();
  });

  it('a refused move keeps the tree and selects the clicked piece instead', async () => {
    const p = await openProgram();
    const { page } = p;
    await selectPiece(page, 'e2');
    assert.deepEqual(await page.$$eval('#homeBoard .sq.target', (els) => els.map((e) => e.dataset.sq).sort()), ['e3', 'e4']);
    await page.click('#homeBoard [data-sq="g1"]');
    await until(() => page.evaluate(() => $('homeBoard').querySelector('.sel')?.dataset.sq === 'g1'), 'g1 selected');
    assert.deepEqual(await page.$$eval('#homeBoard .sq.target', (els) => els.map((e) => e.dataset.sq).sort()), ['f3', 'h3']);
    await page.click('#homeBoard [data-sq="g5"]');
    await until(() => page.evaluate(() => !$('homeBoard').querySelector('.sel')), 'selection cleared');
    assert.equal(await page.evaluate(() => homeGame.root().children.length), 0);
    // A drag plays a move too.
    const from = await page.locator('#homeBoard [data-sq="g1"]').boundingBox();
    const to = await page.locator('#homeBoard [data-sq="f3"]').boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    await until(async () => (await currentSan(page)) === 'Nf3', 'Nf3 dragged');
    await p.close();
  });

  it('asks for the promotion piece, and a background click abandons the move', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.evaluate(() => homeGame.showSearched('8/P7/8/8/8/8/8/k6K w - - 0 1'));
    await until(() => page.evaluate(() => homeBoardView.board.pieces.a7 && true), 'position shown');
    assert.equal(await page.textContent('#homeHeader'), 'Opgezochte stelling — speel zetten of bekijk de partijen.');
    await selectPiece(page, 'a7');
    await page.click('#homeBoard [data-sq="a8"]');
    await page.locator('#promoOverlay.show').waitFor();
    assert.equal(await page.locator('#promoChoices button').count(), 4);
    await page.mouse.click(5, 5);
    await page.locator('#promoOverlay.show').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => homeGame.root().children.length), 0);
    await boardMove(page, 'a7', 'a8');
    await page.click('#promoChoices button[data-role="n"]');
    await until(async () => (await currentSan(page)) === 'a8=N', 'underpromotion played');
    assert.equal(await page.evaluate(() => homeBoardView.board.pieces.a8.role), 'n');
    await p.close();
  });

  it('free play starts over at the start position', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Kort');
    await page.click('#hReset');
    assert.equal(await page.textContent('#homeHeader'), 'Vrij spelen — speel zetten of open een partij uit de lijst.');
    assert.equal(await notation(page), 'Nog geen zetten.');
    assert.deepEqual(await page.evaluate(() => [$('gameEdit').hidden, $('gameDel').hidden, $('saveWhite').value, homeGame.stored()]), [true, true, '', null]);
    await p.close();
  });
});

describe('annotating', () => {
  it('toggles NAGs, stores comments, and the mini explorer plays its moves', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Kort');
    await page.click('#homeMoves .mv:text-is("d5")');
    assert.equal(await page.isVisible('#annotatePanel'), true);
    await page.click('.nag-btn[data-nag="3"]');
    await page.click('.nag-btn[data-nag="14"]');
    assert.equal(await page.textContent('#homeMoves .mv.on'), 'd5‼⩲');
    assert.equal(await page.getAttribute('.nag-btn[data-nag="3"]', 'class'), 'nag-btn on');
    assert.equal(await dirtyMark(page), '●');
    await page.click('.nag-btn[data-nag="3"]');
    assert.equal(await page.textContent('#homeMoves .mv.on'), 'd5⩲');
    // ⩲, ⩱ and 💾 are in none of the window's fonts: each is drawn in the
    // text colour over its character, which stays the element's text.
    const drawn = await page.evaluate(() =>
      ['.nag-btn[data-nag="14"]', '.nag-btn[data-nag="15"]', '#homeMoves .mv.on', '#btnSave'].map((sel) => {
        const g = document.querySelector(sel + ' .glyph');
        if (!g) return [sel, null];
        const style = getComputedStyle(g);
        const box = g.getBoundingClientRect();
        return [sel, g.textContent, style.webkitTextFillColor, style.backgroundColor === style.color, style.maskImage.startsWith('url("data:image/svg+xml'), box.width > 0 && box.height > 0];
      }),
    );
    assert.deepEqual(drawn, [
      ['.nag-btn[data-nag="14"]', '⩲', 'rgba(0, 0, 0, 0)', true, true, true],
      ['.nag-btn[data-nag="15"]', '⩱', 'rgba(0, 0, 0, 0)', true, true, true],
      ['#homeMoves .mv.on', '⩲', 'rgba(0, 0, 0, 0)', true, true, true],
      ['#btnSave', '💾', 'rgba(0, 0, 0, 0)', true, true, true],
    ]);
    await p.shot('analysis-drawn-glyphs');
    await page.fill('#moveComment', 'met {haken} en <i>tekst</i>');
    await until(async () => (await notation(page)).includes('met {haken} en <i>tekst</i>'), 'comment drawn');
    assert.equal(await page.locator('#homeMoves i').count(), 0);
    // The mini explorer of the start position, from the real database.
    await page.click('#hBegin');
    await page.click('#homeMoves .mv:text-is("d4")');
    // The mini explorer is offered while the explorer is not beside the
    // notation: the wide layouts off, the notation's tab shown.
    await page.click('#splitBtn');
    await page.click('#v2Btn');
    await page.click('#tabZetten');
    await page.click('#miniTreeBtn');
    await page.locator('#miniTree .mini-row').first().waitFor();
    assert.equal(await page.textContent('#miniTreeBtn'), '▴ verkenner');
    assert.match(await page.textContent('#miniTree .hint'), /^Verkenner — 1 partij\(en\)$/);
    await page.click('#miniTree .mini-row b:text-is("d5")');
    assert.equal(await currentSan(page), 'd5');
    assert.equal(await page.isVisible('#miniTree'), false, 'closed at the new node');
    await p.shot('analysis-annotated');
    await p.close();
  });

  it('stores the live analysis on a move', async () => {
    const p = await openProgram({ program: { engines: [{ name: 'Stockfish', path: STOCKFISH }] } });
    const { page } = p;
    await openGame(page, 'Kort');
    await page.click('#homeMoves .mv:text-is("c4")');
    assert.equal(await page.textContent('#addEvalBtn'), '⚡ evaluatie');
    // The engine choice is the engine settings' business: chosen here directly.
    assert.equal((await page.evaluate(() => apiPost('/api/engines/select', { name: 'Stockfish' }))).ok, true);
    await page.click('#btnAnalyse');
    await page.waitForFunction(() => / d\d+ — opslaan$/.test($('addEvalBtn').textContent));
    await page.click('#addEvalBtn');
    const stored = await page.evaluate(() => homeGame.current().eval);
    assert.ok(stored && Number.isInteger(stored.depth) && stored.depth > 0, JSON.stringify(stored));
    assert.match(await page.textContent('#homeMoves .mv.on sup.ev'), /^[+-]\d+\.\d\d$|^#-?\d+$/);
    await page.click('#btnAnalyse');
    await p.close();
  });
});

describe('narrow screens', () => {
  it('keeps the annotation panel behind the ✎ button, which shows the notation over the page', async () => {
    const p = await openProgram({ viewport: { width: 390, height: 800 } });
    const { page } = p;
    await openGame(page, 'Kort');
    await page.click('#tabZetten'); // the explorer is the side panel's first tab
    assert.equal(await page.isVisible('#annotMobBtn'), false, 'hidden at the root');
    await page.click('#homeMoves .mv:text-is("d5")');
    assert.deepEqual(await page.evaluate(() => [$('annotMobBtn').hidden, $('annotatePanel').hidden]), [false, true]);
    await page.click('#annotMobBtn');
    assert.equal(await page.getAttribute('#paneTree', 'class'), 'side-pane tree-pane fullscreen');
    assert.equal(await page.isVisible('#annotatePanel'), true);
    await page.click('.nag-btn[data-nag="2"]');
    assert.equal(await page.textContent('#homeMoves .mv.on'), 'd5?');
    await p.shot('analysis-narrow-annotating');
    await page.click('#paneTreeCloseBtn');
    assert.deepEqual(await page.evaluate(() => [$('paneTree').classList.contains('fullscreen'), $('annotatePanel').hidden]), [false, true]);
    await p.close();
  });
});

describe('PGN export', () => {
  it('writes the tree that our PGN reader reads back, with its annotations and a safe header', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, HOSTILE_EVENT);
    await page.click('#homeMoves .mv:text-is("Ba4")');
    await page.fill('#moveComment', 'zie {ook} dit');
    await page.click('#btnSave');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hExportPgn')]);
    assert.equal(download.suggestedFilename(), 'partij.pgn');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(await page.textContent('#saveStatus'), 'PGN gedownload.');
    assert.equal(
      text,
      '[Event "Open <img src=x onerror=\'window.__pwned=1\'>"]\n[Site "Zwolle"]\n[Date "2025.05.01"]\n[Round "3"]\n' +
        '[White "Bakker, \'Kees\'"]\n[Black "<b>Smit</b>"]\n[Result "0-1"]\n[WhiteElo "2210"]\n[BlackElo "2150"]\n\n' +
        '1. e4 {[%clk 1:02:03] ' + HOSTILE_COMMENT + '} 1... e5 {[%clk 1:01:50]} 2. Nf3 {[%eval 0.25,18] [%clk 1:01:00]} ' +
        '2... Nc6 {[%clk 1:00:30]} 3. Bb5 $1 a6 $6 (3... Nf6 4. O-O (4. d3 Bc5) 4... Nxe4) 4. Ba4 {zie ook dit} 4... Nf6 {[%eval #-3,22] einde} 0-1\n',
    );
    const [back] = readPgn(text);
    const [original] = readPgn(FIXTURE);
    assert.equal(back.error, null);
    assert.deepEqual(back.sans, original.sans);
    assert.deepEqual(shape(back.tree.root), shape(original.tree.root));
    assert.equal(back.meta.white, "Bakker, 'Kees'");
    assert.equal(back.meta.event, "Open <img src=x onerror='window.__pwned=1'>");
    await p.close();
  });

  it('keeps who is mated in a mate of 0, and names a game without fields', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGame(page, 'Gekkenmat');
    const text = await page.evaluate(() => homeGame.exportPgn({}));
    assert.equal(text, '[Event "Analyse"]\n[White "?"]\n[Black "?"]\n[Result "*"]\n\n1. f3 e5 2. g4 Qh4# {[%eval #-0,0]} *\n');
    const [back] = readPgn(text);
    assert.deepEqual(back.sans, ['f3', 'e5', 'g4', 'Qh4#']);
    // Header values come back as typed, but for double quotes; a backslash
    // (even a last one, before the closing quote) survives.
    const cases = [
      ['Jan "de Snelle"', "Jan 'de Snelle'"],
      ['C:\\spelers\\', 'C:\\spelers\\'],
      ['<script>x</script>', '<script>x</script>'],
    ];
    for (const [typed, read] of cases) {
      const [game] = readPgn(await page.evaluate((w) => homeGame.exportPgn({ white: w }), typed));
      assert.equal(game.error, null, typed);
      assert.equal(game.meta.white, read, typed);
      assert.deepEqual(game.sans, ['f3', 'e5', 'g4', 'Qh4#'], typed);
    }
    await page.click('#hReset');
    await page.click('#btnSave');
    await page.click('#hExportPgn');
    assert.equal(await page.textContent('#saveStatus'), 'Geen zetten om te exporteren.');
    await p.close();
  });
});
