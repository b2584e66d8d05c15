// The Puzzles page and the puzzle import of the Settings page against the
// real program: a small puzzle CSV is imported (through the page's own
// import in the desktop setting, or through the tool's import, which runs
// the import job's own steps) and then drawn, solved, filtered and found
// through a position. The browser upload route exists only in the separate
// server program: its success is scripted in front of the program.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openPage, closeBrowser, until, TOOL, STOCKFISH } = require('./helpers/page');
const { Backend } = require('./helpers/backend');

after(closeBrowser);

const FIXTURE = path.join(__dirname, 'fixtures/puzzles.csv');
const PGN = fs.readFileSync(path.join(__dirname, 'fixtures/two-games.pgn'), 'utf8');
const START = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
const AFTER_E4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';

const folders = [];
after(() => {
  for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
});

// A database folder whose main database holds the PGN fixture and whose
// puzzle database (beside it) holds the puzzles of `csv` (a path).
function databaseWithPuzzles(csv) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-pz-'));
  folders.push(dir);
  const pgn = path.join(dir, 'games.pgn');
  fs.writeFileSync(pgn, PGN);
  const db = path.join(dir, 'chess.zelk');
  execFileSync(TOOL, ['import', db, pgn, '--quiet'], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (csv) execFileSync(TOOL, ['puzzle-import', path.join(dir, 'chess-puzzles.zelk'), csv], { stdio: ['ignore', 'ignore', 'pipe'] });
  return db;
}

function writeCsv(rows) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-pzcsv-'));
  folders.push(dir);
  const file = path.join(dir, 'puzzles.csv');
  fs.writeFileSync(file, 'PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n' + rows.join('\n') + '\n');
  return file;
}

async function openPuzzles(options = {}) {
  const p = await openPage({ mode: 'program', program: { db: databaseWithPuzzles(options.csv || FIXTURE), engines: options.engines } });
  return p;
}

const sq = (name) => `#pzBoard [data-sq="${name}"]`;
const status = (page) => page.locator('#pzStatus');
const moves = (page) => page.locator('#pzMoves .mv').allTextContents();

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('pzStatus').textContent === t, text);
}

// Selects a piece by clicking it: its legal moves arrive a moment after the
// position, and a click before that selects nothing, so click until it is.
async function select(page, square) {
  await until(async () => {
    await page.click(sq(square));
    return (await page.locator(sq(square) + '.sel').count()) === 1;
  }, 'the selection of ' + square);
}

async function clickMove(page, from, to) {
  await select(page, from);
  await page.click(sq(to));
}

async function dragMove(page, from, to) {
  const a = await page.locator(sq(from)).boundingBox();
  const b = await page.locator(sq(to)).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 10, a.y + a.height / 2 + 10, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
  await page.mouse.up();
}

// Chooses a new filter (themes by tag, rating fields) and draws a puzzle.
async function drawWith(page, { themes = [], min, max } = {}) {
  await page.click('#pzFilterBtn');
  await page.locator('#pzFilterOverlay.show').waitFor();
  await page.click('#pzFilterClear');
  if (min !== undefined) await page.fill('#pzFilterMinRating', String(min));
  if (max !== undefined) await page.fill('#pzFilterMaxRating', String(max));
  await page.locator('#pzFilterMaxRating').dispatchEvent('change');
  await page.locator('#pzFilterMinRating').dispatchEvent('change');
  for (const t of themes) {
    const tag = page.locator('#pzFilterTags .tagbtn:not(.on)').filter({ hasText: new RegExp('^' + t.replace(/[<>/]/g, '.') + ' \\(') });
    await tag.click();
    await page.locator('#pzFilterTags .tagbtn.on').filter({ hasText: t + ' ✕' }).waitFor();
  }
  await page.click('#pzFilterApply');
  await page.click('#pzNewBtn');
}

async function gotoPuzzles(page) {
  await page.click('nav .tab[data-page="puzzles"]');
}

describe('puzzle trainer', () => {
  it('an empty puzzle database says so on the first visit, and the next visit tries again', async () => {
    const p = await openPage({ mode: 'program', program: { db: databaseWithPuzzles(null) } });
    try {
      const { page, backend } = p;
      await gotoPuzzles(page);
      await waitStatus(page, 'Kon geen puzzel laden: nog geen puzzels geïmporteerd');
      assert.equal(await status(page).getAttribute('class'), 'pz-status err');
      assert.equal(await page.textContent('#pzMeta'), 'Klik “Puzzel” voor een willekeurige puzzel.');
      const randoms = () => backend.calls.filter((c) => c.key === 'GET /api/puzzles/random').length;
      assert.equal(randoms(), 1);
      await page.click('nav .tab[data-page="home"]');
      await gotoPuzzles(page);
      await until(() => randoms() === 2, 'a second random request');
      await p.shot('puzzles-empty');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('solves a puzzle for Black: setup move, a wrong move, a right move with the reply, navigation, solved', async () => {
    const p = await openPuzzles();
    try {
      const { page, backend } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await drawWith(page, { themes: ['long'] });
      // The first puzzle shown is this one too, so its text alone does not
      // tell that the draw has been answered: wait for the draw's request.
      const randoms = () => backend.calls.filter((c) => c.key === 'GET /api/puzzles/random');
      await until(() => randoms().some((c) => c.path === '/api/puzzles/random?themes=long'), 'the draw asks for its theme');
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 1500 · opening, long');
      await waitStatus(page, 'Zoek de beste zet voor zwart.');
      assert.equal(await page.textContent('#pzMeta b'), '1500');
      // Black to move: the board is turned, White's setup move is shown.
      assert.equal(await page.locator('#pzRanks span').first().textContent(), '1');
      assert.deepEqual(await moves(page), ['Nf3']);
      assert.equal(await page.textContent('#pzMoves .pz-row'), '2.Nf3');
      assert.ok(await page.locator(sq('f3')).evaluate((el) => el.classList.contains('last')));

      // A legal move other than the solution flashes both squares. The
      // flash lasts half a second: the squares it marks are recorded as
      // they are marked, so a slow test still sees them.
      await page.evaluate(() => {
        window.__flashed = [];
        new MutationObserver((records) => {
          for (const r of records) if (r.target.classList.contains('wrong') && !window.__flashed.includes(r.target.dataset.sq)) window.__flashed.push(r.target.dataset.sq);
        }).observe(document.getElementById('pzBoard'), { subtree: true, attributes: true, attributeFilter: ['class'] });
      });
      await clickMove(page, 'a7', 'a6');
      await waitStatus(page, 'Niet de juiste zet — probeer opnieuw.');
      assert.deepEqual((await page.evaluate(() => window.__flashed.splice(0))).sort(), ['a6', 'a7']);
      await p.shot('puzzles-wrong');
      await page.waitForFunction(() => !document.querySelector('#pzBoard .sq.wrong'));
      assert.ok(await page.locator(sq('f3')).evaluate((el) => el.classList.contains('last')), 'last-move marks come back');
      assert.deepEqual(await moves(page), ['Nf3']);

      // The right move; the opponent answers.
      await clickMove(page, 'b8', 'c6');
      await waitStatus(page, 'Zoek de beste zet voor zwart.');
      assert.deepEqual(await moves(page), ['Nf3', 'Nc6', 'Bb5']);
      assert.equal(await page.textContent('#pzMoves'), '2.Nf3Nc63.Bb5');

      // An earlier position is only looked at.
      await page.click('#pzPrev');
      await page.locator('#pzMoves .mv.on').filter({ hasText: 'Nc6' }).waitFor();
      await page.click(sq('a7'));
      assert.equal(await page.locator('#pzBoard .sq.sel').count(), 0);
      await dragMove(page, 'a7', 'a6');
      assert.equal(await page.locator('#pzBoard .sq.wrong').count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__flashed.splice(0)), []);
      assert.equal(await status(page).textContent(), 'Zoek de beste zet voor zwart.');
      await page.click('#pzEnd');
      await page.locator('#pzMoves .mv.on').filter({ hasText: 'Bb5' }).waitFor();

      // The right piece to the wrong square is wrong as well.
      await clickMove(page, 'a7', 'a5');
      await waitStatus(page, 'Niet de juiste zet — probeer opnieuw.');
      assert.deepEqual((await page.evaluate(() => window.__flashed.splice(0))).sort(), ['a5', 'a7']);
      assert.deepEqual(await moves(page), ['Nf3', 'Nc6', 'Bb5']);
      await page.waitForFunction(() => !document.querySelector('#pzBoard .sq.wrong'));

      await dragMove(page, 'a7', 'a6');
      await waitStatus(page, 'Puzzel opgelost! ✓');
      assert.equal(await status(page).getAttribute('class'), 'pz-status done');
      assert.deepEqual(await moves(page), ['Nf3', 'Nc6', 'Bb5', 'a6']);
      await p.shot('puzzles-solved');
      // Solved: the board takes no more moves.
      const plays = backend.calls.filter((c) => c.key === 'POST /api/play').length;
      await page.click(sq('g8'));
      assert.equal(await page.locator('#pzBoard .sq.sel').count(), 0);
      await dragMove(page, 'g8', 'f6');
      assert.equal(backend.calls.filter((c) => c.key === 'POST /api/play').length, plays);
      assert.equal(await status(page).textContent(), 'Puzzel opgelost! ✓');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('White to move, a promotion, and a line that ends with the opponent\'s move', async () => {
    const p = await openPuzzles();
    try {
      const { page } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));

      // Mate in one after Black's setup move: White at the bottom, solved at once.
      await drawWith(page, { min: 1200, max: 1200 });
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 1200 · mateIn1, short, opening');
      await waitStatus(page, 'Zoek de beste zet voor wit.');
      assert.equal(await page.locator('#pzRanks span').first().textContent(), '8');
      await clickMove(page, 'f3', 'f7');
      await waitStatus(page, 'Puzzel opgelost! ✓');
      assert.deepEqual(await moves(page), ['d6', 'Qxf7#']);
      assert.equal(await page.textContent('#pzMoves .pz-row'), '3…d6');

      // A promotion plays the solution's own piece (a knight) without asking.
      await drawWith(page, { themes: ['promotion'] });
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 1800 · endgame, promotion');
      await waitStatus(page, 'Zoek de beste zet voor wit.');
      await dragMove(page, 'a7', 'a8');
      await waitStatus(page, 'Puzzel opgelost! ✓');
      assert.match(await page.locator(sq('a8') + ' img').getAttribute('src'), /wN$/);

      // A theme from the file is shown as text; the line ends with the
      // opponent's move, after which any move is wrong.
      await drawWith(page, { themes: ['<i>raw</i>'] });
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 2100 · <i>raw</i>, opening');
      assert.equal(await page.locator('#pzMeta i').count(), 0);
      assert.equal(await page.locator('#pzFilterTags i').count(), 0);
      await clickMove(page, 'c2', 'c4');
      await page.waitForFunction(() => document.querySelectorAll('#pzMoves .mv').length === 3);
      await waitStatus(page, 'Zoek de beste zet voor wit.');
      await clickMove(page, 'g1', 'f3');
      await waitStatus(page, 'Niet de juiste zet — probeer opnieuw.');
      assert.deepEqual(await moves(page), ['d5', 'c4', 'e6']);
      await p.shot('puzzles-raw-theme');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('while the opponent\'s reply is pending the board waits, and a new puzzle drops the reply', async () => {
    const p = await openPage({ mode: 'program', program: { db: databaseWithPuzzles(FIXTURE) }, clock: true });
    try {
      const { page, backend } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await drawWith(page, { themes: ['long'] });
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 1500 · opening, long');
      await waitStatus(page, 'Zoek de beste zet voor zwart.');
      await clickMove(page, 'b8', 'c6');
      await waitStatus(page, 'Correct — tegenstander speelt…');
      const plays = () => backend.calls.filter((c) => c.key === 'POST /api/play').length;
      const before = plays();
      // A move made before the reply is neither played nor judged.
      await dragMove(page, 'a7', 'a6');
      assert.equal(await page.locator('#pzBoard .sq.wrong').count(), 0);
      assert.equal(await status(page).textContent(), 'Correct — tegenstander speelt…');

      // A new puzzle before the reply: the old reply never reaches it.
      await drawWith(page, { themes: ['promotion'] });
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 1800 · endgame, promotion');
      await waitStatus(page, 'Zoek de beste zet voor wit.');
      await page.clock.runFor(1000);
      // Solving the new puzzle now goes as if nothing had been pending.
      await dragMove(page, 'a7', 'a8');
      await waitStatus(page, 'Puzzel opgelost! ✓');
      assert.deepEqual(await moves(page), ['Kb2', 'a8=N']);
      assert.equal(plays(), before + 2, 'only the new puzzle\'s own moves were played');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('the filter dialog: counts, theme facets, rating fields, a filter that matches nothing, clearing', async () => {
    const p = await openPuzzles();
    try {
      const { page, backend } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await page.click('#pzFilterBtn');
      const summary = page.locator('#pzFilterSummary');
      await page.waitForFunction(() => document.getElementById('pzFilterSummary').textContent === '6 puzzel(s) voldoen aan dit filter');
      const tags = () => page.locator('#pzFilterTags .tagbtn').allTextContents();
      assert.deepEqual((await tags()).slice(0, 2), ['opening (5)', 'short (2)']);

      await page.locator('#pzFilterTags .tagbtn').filter({ hasText: /^opening \(/ }).click();
      await page.waitForFunction(() => document.getElementById('pzFilterSummary').textContent === '5 puzzel(s) voldoen aan dit filter');
      const chosen = await tags();
      assert.equal(chosen[0], 'opening ✕');
      assert.equal(chosen.filter((t) => t.startsWith('opening')).length, 1, 'a chosen theme is shown once');
      assert.ok(chosen.includes('short (2)'));
      assert.equal(await page.textContent('#pzFilterBtn'), '🔍 Filter (1)');

      await page.fill('#pzFilterMinRating', '3000');
      await page.locator('#pzFilterMinRating').dispatchEvent('change');
      await page.waitForFunction(() => document.getElementById('pzFilterSummary').textContent === '0 puzzel(s) voldoen aan dit filter');
      assert.deepEqual(await tags(), ['opening ✕']);
      assert.equal(await page.textContent('#pzFilterBtn'), '🔍 Filter (2)');
      await p.shot('puzzles-filter');
      // A click on the backdrop closes the dialog; closing draws nothing.
      const before = backend.calls.filter((c) => c.key === 'GET /api/puzzles/random').length;
      await page.mouse.click(5, 5);
      await page.locator('#pzFilterOverlay:not(.show)').waitFor({ state: 'attached' });
      assert.equal(backend.calls.filter((c) => c.key === 'GET /api/puzzles/random').length, before);
      const meta = await page.textContent('#pzMeta');
      await page.click('#pzNewBtn');
      await waitStatus(page, 'Kon geen puzzel laden: geen puzzels gevonden voor dit filter');
      assert.equal(backend.calls.filter((c) => c.key === 'GET /api/puzzles/random').pop().path, '/api/puzzles/random?min_rating=3000&themes=opening');
      assert.equal(await page.textContent('#pzMeta'), meta, 'the puzzle on the board stays');

      await page.click('#pzFilterBtn');
      await page.click('#pzFilterClear');
      await page.waitForFunction(() => document.getElementById('pzFilterSummary').textContent === '6 puzzel(s) voldoen aan dit filter');
      assert.equal(await page.inputValue('#pzFilterMinRating'), '');
      assert.equal(await page.textContent('#pzFilterBtn'), '🔍 Filter');
      assert.equal(backend.calls.filter((c) => c.key === 'GET /api/puzzles/facets').pop().path, '/api/puzzles/facets');
      assert.equal(await summary.getAttribute('class'), 'modal-msg');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('lists the puzzles through a studied position and starts one from its own start', async () => {
    const p = await openPuzzles();
    try {
      const { page, backend } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await page.click('#pzStellingBtn');
      await page.locator('#stellingOverlay.show').waitFor();
      assert.equal(await page.textContent('#stellingMsg'), 'Zoek toont puzzels die door deze stelling gaan (op de Puzzels-pagina).');
      await page.fill('#fen', AFTER_E4);
      await page.click('#search');
      await page.waitForFunction(() => document.getElementById('pzResultsSummary').textContent === '2 puzzel(s) gevonden bij deze stelling');
      assert.deepEqual(await page.locator('#pzResultsList .pz-hit').allTextContents(), ['rating 900 opening, short', 'rating 1000 sicilian, opening']);
      assert.equal(backend.calls.filter((c) => c.key === 'GET /api/puzzles/find').pop().path, '/api/puzzles/find?fen=' + encodeURIComponent(AFTER_E4) + '&limit=20');
      await p.shot('puzzles-found');

      // The hit at ply 1 starts at the puzzle's own starting position.
      await page.locator('#pzResultsList .pz-hit').first().click();
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent === 'rating 900 · opening, short');
      assert.ok(await page.locator('#pzResultsPanel').isHidden());
      assert.deepEqual(await moves(page), ['e4']);
      await waitStatus(page, 'Zoek de beste zet voor zwart.');
      await page.click('#pzBegin');
      assert.equal(await page.locator(sq('e2') + ' img').count(), 1, 'the start is the position before 1.e4');

      // A position that cannot be read: the program's Dutch sentence, as an
      // error. The search with an empty FEN field takes the dialog's board.
      const unreadable = [
        { fen: 'geen stelling', clear: false, text: 'Deze FEN is onleesbaar; controleer de tekst in het FEN-veld.' },
        { fen: '', clear: true, text: 'Geen geldige stelling: wit en zwart hebben elk een koning nodig.' },
      ];
      for (const c of unreadable) {
        await page.click('#pzStellingBtn');
        await page.fill('#fen', c.fen);
        if (c.clear) await page.click('#clear');
        await page.click('#search');
        await page.waitForFunction((t) => document.getElementById('pzResultsSummary').textContent === t, c.text);
        assert.equal(await page.getAttribute('#pzResultsSummary', 'class'), 'pz-results-summary err');
        assert.equal(await page.locator('#pzResultsList > *').count(), 0);
      }
      await p.shot('puzzles-unreadable-position');

      // A position no puzzle reaches.
      await page.click('#pzStellingBtn');
      await page.fill('#fen', '4k3/8/8/8/8/8/8/4K3 w - - 0 1');
      await page.click('#search');
      await page.waitForFunction(() => document.getElementById('pzResultsSummary').textContent === '0 puzzel(s) gevonden bij deze stelling');
      assert.equal(await page.textContent('#pzResultsList'), 'Geen puzzels gevonden op deze stelling.');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('more than 20 hits and more than 15 themes', async () => {
    const rows = [];
    for (let i = 1; i <= 22; i++) {
      const n = String(i).padStart(2, '0');
      rows.push(`G${n},${START},e2e4 e7e5,${1000 + i},50,10,10,common t${n},https://lichess.org/g${n},`);
    }
    const p = await openPuzzles({ csv: writeCsv(rows) });
    try {
      const { page } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await page.click('#pzFilterBtn');
      await page.waitForFunction(() => document.getElementById('pzFilterSummary').textContent === '22 puzzel(s) voldoen aan dit filter');
      const tags = page.locator('#pzFilterTags .tagbtn');
      assert.equal(await tags.count(), 15);
      assert.equal(await tags.first().textContent(), 'common (22)');
      await page.click('#pzFilterAllTags');
      assert.equal(await tags.count(), 23);
      assert.equal(await page.textContent('#pzFilterAllTags'), 'top tags');
      await page.click('#pzFilterAllTags');
      assert.equal(await tags.count(), 15);
      assert.equal(await page.textContent('#pzFilterAllTags'), 'alle tags…');
      await page.click('#pzFilterClose');

      await page.click('#pzStellingBtn');
      await page.fill('#fen', START);
      await page.click('#search');
      await page.waitForFunction(
        () => document.getElementById('pzResultsSummary').textContent === '22 puzzel(s) gevonden bij deze stelling (eerste 20 getoond)',
      );
      assert.equal(await page.locator('#pzResultsList .pz-hit').count(), 20);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('live analysis and the evaluation breakdown follow the puzzle, and stop when the page is left', async () => {
    const p = await openPuzzles({ engines: [{ name: 'Stockfish', path: STOCKFISH }] });
    try {
      const { page } = p;
      await gotoPuzzles(page);
      await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'));
      await page.click('#pzAnalyse');
      assert.ok(await page.locator('#pzAnalyse').evaluate((el) => el.classList.contains('on')));
      await page.locator('#pzEval').waitFor();
      await page.waitForFunction(() => /^[+\-#].* diepte \d+/.test(document.querySelector('#pzEval .pz-eval-head')?.textContent || ''));
      assert.ok((await page.locator('#pzEval .pv-row').count()) >= 1);
      await page.click('#pzEvalTermsBtn');
      await page.locator('#pzEvalTerms table.insp-terms').waitFor();
      await p.shot('puzzles-analysis');

      await page.click('nav .tab[data-page="home"]');
      assert.ok(await page.locator('#pzEval').isHidden());
      assert.equal(await page.locator('#pzAnalyse').evaluate((el) => el.classList.contains('on')), false);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('puzzle import on the Settings page', () => {
  const dialog = (page) => ({
    title: () => page.textContent('#importTitle'),
    file: () => page.textContent('#importFile'),
    pct: () => page.textContent('#importPct'),
    done: () => page.textContent('#importDone'),
  });

  async function openTab(page) {
    await page.click('nav .tab[data-page="settings"]');
    await page.click('#setPuzTab');
    await page.locator('#importPuzzlesBtn').waitFor();
  }

  it('in the desktop: the chosen file is imported by the program, then trained; failures show in the dialog', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true, db: databaseWithPuzzles(null) } });
    try {
      const { page, backend } = p;
      await openTab(page);
      await p.shot('puzzles-import-tab');
      const d = dialog(page);

      // No choice in the file dialog: nothing happens.
      await page.click('#importPuzzlesBtn');
      assert.ok(await page.locator('#importOverlay').evaluate((el) => !el.classList.contains('show')));

      await page.evaluate((f) => (window.__shimNextOpen = f), FIXTURE);
      await page.click('#importPuzzlesBtn');
      await page.locator('#importOverlay.show').waitFor();
      assert.equal(await d.title(), 'Puzzels importeren');
      await page.waitForFunction(() => document.getElementById('importPct').textContent === '6 puzzels geïmporteerd');
      assert.equal(await d.file(), 'puzzles.csv');
      assert.equal(await d.done(), 'Klaar. 23 stellingen geïndexeerd');
      assert.equal(await page.locator('#importBar').evaluate((el) => el.style.width), '100%');
      assert.ok(await page.locator('#importCancel').isHidden());
      assert.ok(await page.locator('#importClose').isVisible());
      assert.equal(await page.locator('#importPuzzlesBtn').isDisabled(), false);
      const call = backend.calls.find((c) => c.key === 'import_puzzles_file');
      assert.deepEqual(call.args, { path: FIXTURE });
      await p.shot('puzzles-import-done');
      await page.click('#importClose');

      // A file with a row that does not read and a line that stops early.
      const bad = writeCsv([
        'BAD1,not a fen,e2e4 e7e5,1000,50,10,10,opening,https://lichess.org/x,',
        'TRNC,r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR b KQkq - 3 3,g8f6 f3f7,1300,50,10,10,mateIn1,https://lichess.org/y,',
      ]);
      await page.evaluate((f) => (window.__shimNextOpen = f), bad);
      await page.click('#importPuzzlesBtn');
      await page.waitForFunction(() => document.getElementById('importPct').textContent === '1 puzzels geïmporteerd');
      assert.equal(await d.done(), 'Klaar. 2 stellingen geïndexeerd, 1 rijen overgeslagen, 1 afgekapt');
      await page.click('#importClose');

      // A path that names nothing fails at once, and shows the program's text.
      await page.evaluate(() => (window.__shimNextOpen = '/nergens/puzzels.csv'));
      await page.click('#importPuzzlesBtn');
      await page.waitForFunction(() => document.getElementById('importPct').textContent === 'bestand bestaat niet: /nergens/puzzels.csv');
      assert.equal(await page.locator('#importPct .err').count(), 1);
      await page.click('#importClose');

      // The upload is for the browser only.
      await page.evaluate(() => puzzleImport.uploadPuzzleFile(new File(['x'], 'p.csv')));
      await page.waitForFunction(() => document.getElementById('importPct').textContent.startsWith('Upload via HTTP werkt niet in de app'));
      await page.click('#importClose');

      // The imported puzzles are there to train.
      await gotoPuzzles(page);
      await page.waitForFunction(() => /^rating \d+ · /.test(document.getElementById('pzMeta').textContent));
      await page.waitForFunction(() => document.getElementById('pzStatus').textContent.startsWith('Zoek de beste zet voor '));
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('in a browser: the program refuses the upload; a server that takes it is followed to the end', async () => {
    const backend = Backend.bare();
    let uploaded = null;
    let polls = 0;
    backend
      .route('POST', '/api/import-puzzles', (body) => {
        uploaded = body;
        return { started: true, total: 7 };
      })
      .route('GET', '/api/import-puzzles/progress', () => {
        polls += 1;
        if (polls < 2) return { done: false, error: null, parsed: 3, result: null, running: true, total: 7 };
        return { done: true, error: null, parsed: 6, result: { cancelled: true, positions_indexed: 0, puzzles: 0, skipped: 0, truncated: 0 }, running: false, total: 7 };
      });
    // First against the program itself (no upload route there).
    const plain = await openPage({ mode: 'program', program: { db: databaseWithPuzzles(null) } });
    try {
      const { page } = plain;
      await openTab(page);
      const chooser = page.waitForEvent('filechooser');
      await page.click('#importPuzzlesBtn');
      await (await chooser).setFiles(FIXTURE);
      await page.waitForFunction(() => document.getElementById('importPct').textContent === 'onbekend endpoint: POST /api/import-puzzles');
      assert.equal(await dialog(page).file(), 'puzzles.csv (0.0 MB)');
      assert.equal(await page.locator('#importPuzzlesBtn').isDisabled(), false);
      await plain.assertClean();
    } finally {
      await plain.close();
    }

    const p = await openPage({ mode: 'program', backend, program: { db: databaseWithPuzzles(null) } });
    try {
      const { page } = p;
      await openTab(page);
      const chooser = page.waitForEvent('filechooser');
      await page.click('#importPuzzlesBtn');
      await (await chooser).setFiles(FIXTURE);
      await page.waitForFunction(() => document.getElementById('importPct').textContent === 'Geannuleerd — 0 puzzels geïmporteerd');
      assert.equal(uploaded, fs.readFileSync(FIXTURE, 'utf8'));
      assert.equal(await dialog(page).done(), 'Gestopt. 0 stellingen geïndexeerd');
      assert.equal(await page.inputValue('#puzzlefile'), '');
      await p.shot('puzzles-upload-cancelled');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
