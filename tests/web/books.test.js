// The Books page against the real program: the shelf, reading a chapter as
// text with its comments, variations and NAGs, the board following the text,
// the navigation keys and the choice among continuations, moves of one's
// own, the saved place, adding books (files, a folder, uploads) and deleting
// them, and the failures the page reports.
const { describe, it, after, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { openPage, closeBrowser, until, STOCKFISH } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

// A small annotated book: a prelude with a separator and a paragraph mark
// (U+0001), comments, NAGs, a node with three continuations, markup in the
// title, a chapter title and a comment; a chapter without annotations; a
// chapter with an empty title.
const BOOK = [
  '% BOOKTITLE = Open <b>spel</b>',
  '[Event "Boek"]',
  '[Site "?"]',
  '[Date "????.??.??"]',
  '[Round "1"]',
  '[White "Het open spel <img src=x onerror=\\"window.__pwned=1\\">"]',
  '[Black "?"]',
  '[Result "*"]',
  '',
  '{Inleiding ----- tot het open spel.\u0001Tweede alinea <img src=x onerror="window.__pwned=2">} 1. e4 {De koningspion.} e5 ' +
    '2. Nf3 $1 (2. f4 $5 exf4 3. Nf3) (2. Bc4 Nf6) 2... Nc6 {Zwart dekt <b>e5</b>.} 3. Bb5 a6 $6 *',
  '',
  '[Event "Boek"]',
  '[Site "?"]',
  '[Date "????.??.??"]',
  '[Round "2"]',
  '[White "Damegambiet"]',
  '[Black "?"]',
  '[Result "*"]',
  '',
  '1. d4 d5 2. c4 *',
  '',
  '[Event "Boek"]',
  '[Site "?"]',
  '[Date "????.??.??"]',
  '[Round "3"]',
  '[White ""]',
  '[Black "?"]',
  '[Result "*"]',
  '',
  '1. c4 *',
  '',
].join('\n');

const SHORT = '[Event "Kort"]\n[White "Enig hoofdstuk"]\n[Black "?"]\n[Result "*"]\n\n1. e4 e5 *\n';

// Null moves of both sides, as variations. The program keeps a null move's
// position as it was (the side to move included): the number is read from it.
const NULLS = '[Event "Nul"]\n[White "Nulzetten"]\n[Black "?"]\n[Result "*"]\n\n1. e4 e5 2. Nf3 (2. --) 2... Nc6 (2... --) *\n';

const AFTER_E4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';
const AFTER_E5 = 'rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2';

// Imports `pgn` as the book `name` through the program's upload route and
// waits for the job's end.
async function addBook(page, name, pgn) {
  await page.evaluate(
    async ([n, text]) => {
      const res = await httpFetch('/api/import?db=' + encodeURIComponent(n) + '&create=1&book=1', { method: 'POST', body: text });
      if (!res.ok) throw new Error(await res.text());
      for (;;) {
        const p = await (await httpFetch('/api/import/progress')).json();
        if (p.done === true && p.running === false) {
          if (p.error) throw new Error(p.error);
          return;
        }
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    [name, pgn],
  );
}

const prose = (page) => page.locator('#bookProse');
const moveEl = (page, san) => page.locator('#bookProse .mv', { hasText: san });
const currentText = (page) => page.locator('#bookProse .mv.on').textContent();
const piece = (page, sq) => page.locator('#bookBoard .sq[data-sq="' + sq + '"] img');
const savedPlace = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('mrl_book')));

async function openBooks(page) {
  await page.locator('nav .tab[data-page="books"]').click();
}

async function openBookCard(page, title) {
  await page.locator('.book-card', { hasText: title }).click();
  await page.locator('#bookProse .mv').first().waitFor();
}

describe('Books page: reading', () => {
  it('lists the books and reads a chapter as text with numbers, comments, variations and NAGs, never as markup', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await addBook(page, 'open spel', BOOK);
      await addBook(page, 'aaa', SHORT);
      await openBooks(page);
      // Sorted by title: "aaa" before "Open <b>spel</b>".
      await page.locator('.book-card').nth(1).waitFor();
      assert.deepEqual(await page.locator('.book-card-title').allTextContents(), ['aaa', 'Open <b>spel</b>']);
      assert.equal(await page.locator('.book-card b').count(), 0);
      await p.shot('books-shelf');

      await openBookCard(page, 'Open <b>spel</b>');
      assert.equal(await page.locator('main').evaluate((m) => m.classList.contains('reading')), true);
      assert.equal(await page.locator('#bookShelf').isVisible(), false);
      assert.equal(await page.locator('#bookTitle').textContent(), 'Open <b>spel</b>');
      assert.deepEqual(await page.locator('#chapSelect option').allTextContents(), [
        'Het open spel <img src=x onerror="window.__pwned=1">',
        'Damegambiet',
        'Hoofdstuk 3',
      ]);

      // The prelude: the separator gone, U+0001 a paragraph break.
      const para = page.locator('#bookProse .para');
      assert.equal(await para.textContent(), 'Inleiding tot het open spel.Tweede alinea <img src=x onerror="window.__pwned=2">');
      assert.equal(await para.locator('br').count(), 2);
      // Numbers: White always; Black after a comment or a variation, and at
      // the start of a variation; variations in parentheses.
      const moves = (await page.locator('#bookProse .book-moves').textContent()).replace(/\s+/g, ' ').trim();
      assert.equal(moves, '1. e4 De koningspion. 1… e5 2. Nf3! ( 2. f4!? exf4 3. Nf3 ) ( 2. Bc4 Nf6 ) 2… Nc6 Zwart dekt <b>e5</b>. 3. Bb5 a6?!');
      assert.equal(await prose(page).locator('img, b').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      // Numbered in rendering order.
      assert.deepEqual(
        await prose(page).locator('.mv').evaluateAll((els) => els.map((e) => e.dataset.id + ':' + e.textContent)),
        ['0:e4', '1:e5', '2:Nf3!', '3:f4!?', '4:exf4', '5:Nf3', '6:Bc4', '7:Nf6', '8:Nc6', '9:Bb5', '10:a6?!'],
      );

      // The board follows a click on a move, and the place is saved.
      await moveEl(page, 'e5').first().click();
      assert.equal(await currentText(page), 'e5');
      await piece(page, 'e5').waitFor();
      assert.equal(await piece(page, 'e7').count(), 0);
      assert.deepEqual(await savedPlace(page), { name: 'open_spel', title: 'Open <b>spel</b>', chapIdx: 0, fen: AFTER_E5 });
      // Three continuations: the choice panel offers them, the first marked.
      assert.equal(await page.locator('#bookChoose').isVisible(), true);
      assert.deepEqual(await page.locator('#bookChoose .choose-btn').allTextContents(), ['Nf3!', 'f4!?', 'Bc4']);
      assert.equal(await page.locator('#bookChoose .choose-btn.on').textContent(), 'Nf3!');
      assert.equal(await page.locator('#bookProse .mv.cand').textContent(), 'Nf3!');
      await p.shot('books-reader');

      // The light background is kept.
      await page.locator('#bBgLight').click();
      assert.equal(await page.evaluate(() => localStorage.getItem('mrl_book_lightbg')), '1');
      assert.equal(await prose(page).evaluate((e) => e.classList.contains('light-bg')), true);
      await p.shot('books-reader-light');
      await page.locator('#bBgLight').click();
      assert.equal(await page.evaluate(() => localStorage.getItem('mrl_book_lightbg')), '0');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('steps with the keys, chooses among continuations with Up and Down, and switches chapters', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await addBook(page, 'open spel', BOOK);
      await openBooks(page);
      await openBookCard(page, 'Open <b>spel</b>');
      const key = (k) => page.keyboard.press(k);

      await key('ArrowRight');
      assert.equal(await currentText(page), 'e4');
      // A single continuation: Up and Down change nothing.
      await key('ArrowUp');
      await key('ArrowRight');
      assert.equal(await currentText(page), 'e5');
      // Up from the first of three wraps to the third; Down goes back round.
      await key('ArrowUp');
      assert.equal(await page.locator('#bookChoose .choose-btn.on').textContent(), 'Bc4');
      await key('ArrowDown');
      await key('ArrowDown');
      assert.equal(await page.locator('#bookChoose .choose-btn.on').textContent(), 'f4!?');
      await key('ArrowRight');
      assert.equal(await currentText(page), 'f4!?');
      await piece(page, 'f4').waitFor();
      // End follows the first children from here: to the variation's end.
      await key('End');
      assert.equal(await currentText(page), 'Nf3');
      assert.equal(await page.locator('#bookProse .mv.on').getAttribute('data-id'), '5');
      await key('ArrowLeft');
      assert.equal(await currentText(page), 'exf4');
      await key('Home');
      assert.equal(await page.locator('#bookProse .mv.on').count(), 0);
      await piece(page, 'e2').waitFor();
      await key('End');
      assert.equal(await currentText(page), 'a6?!');
      // A click on a choice button plays it.
      await page.locator('#bMovePrev').click();
      await page.locator('#bMovePrev').click();
      await page.locator('#bMovePrev').click();
      await page.locator('#bMovePrev').click();
      assert.equal(await currentText(page), 'e5');
      await page.locator('#bookChoose .choose-btn', { hasText: 'Bc4' }).click();
      assert.equal(await currentText(page), 'Bc4');
      assert.equal(await page.locator('#bookChoose').isVisible(), false);

      // The chapter without annotations shows its main line from the plies.
      await page.locator('#chapNext').click();
      await moveEl(page, 'c4').waitFor();
      assert.equal((await page.locator('#bookProse .book-moves').textContent()).replace(/\s+/g, ' ').trim(), '1. d4 d5 2. c4');
      assert.equal(await page.locator('#chapSelect').inputValue(), '1');
      assert.deepEqual(await savedPlace(page), { name: 'open_spel', title: 'Open <b>spel</b>', chapIdx: 1, fen: 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1' });
      await page.locator('#chapSelect').selectOption('2');
      await page.locator('#bookProse .book-moves', { hasText: '1. c4' }).waitFor();
      // Beyond the last chapter nothing happens.
      await page.locator('#chapNext').click();
      assert.equal(await page.locator('#chapSelect').inputValue(), '2');
      await page.locator('#chapPrev').click();
      await page.locator('#bookProse .book-moves', { hasText: 'd4' }).waitFor();

      // Null moves show as "⋯", numbered only where a number is forced.
      await addBook(page, 'nul', NULLS);
      await page.locator('#bookBack').click();
      await openBookCard(page, 'nul');
      assert.equal(
        (await page.locator('#bookProse .book-moves').textContent()).replace(/\s+/g, ' ').trim(),
        '1. e4 e5 2. Nf3 ( 1. ⋯ ) 2… Nc6 ( 2. ⋯ )',
      );
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('scrolls a long text to the shown move and the chosen continuation, and a new chapter to its top', async () => {
    // Knights out and back, each move with a long comment: far more text
    // than the reader shows at once. Near the end one move has a variation.
    const words = 'de paarden springen heen en weer terwijl beide spelers op een fout van de ander wachten'.split(' ');
    const say = (i) => '{' + Array.from({ length: 30 }, (_, k) => words[(i + k) % words.length]).join(' ') + '.}';
    const moves = [];
    for (let i = 0; i < 20; i++) {
      const n = 2 * i + 1;
      moves.push(n + '. Nf3 ' + say(4 * i) + ' ' + n + '... Nf6 ' + say(4 * i + 1));
      moves.push(n + 1 + '. Ng1 ' + say(4 * i + 2) + (i === 18 ? ' (' + (n + 1) + '. Nh4 Ng8) ' : ' ') + (n + 1) + '... Ng8 ' + say(4 * i + 3));
    }
    const chapter = (round, title, text) =>
      ['[Event "Lang"]', '[Round "' + round + '"]', '[White "' + title + '"]', '[Black "?"]', '[Result "*"]', '', text + ' *', ''].join('\n');
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await addBook(page, 'lang', chapter(1, 'Heen en weer', moves.join(' ')) + '\n' + chapter(2, 'Kort', '1. e4 e5'));
      await openBooks(page);
      await openBookCard(page, 'lang');
      const view = () =>
        page.evaluate(() => {
          const box = document.getElementById('bookProse');
          const r = box.getBoundingClientRect();
          const seen = (sel) => {
            const el = box.querySelector(sel);
            if (!el) return null;
            const e = el.getBoundingClientRect();
            return e.top >= r.top && e.bottom <= r.bottom;
          };
          return { top: box.scrollTop, long: box.scrollHeight > 2 * box.clientHeight, on: seen('.mv.on'), cand: seen('.mv.cand') };
        });
      const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      assert.equal((await view()).long, true);

      // The last move: the text scrolls down to it.
      await page.locator('#bEnd').click();
      assert.equal(await currentText(page), 'Ng8');
      await until(async () => (await view()).on === true, 'the last move scrolled into view');
      assert.ok((await view()).top > 0);

      // Back to the move with the variation, then the variation chosen: the
      // candidate stays in view.
      for (let i = 0; i < 6; i++) await page.locator('#bMovePrev').click();
      assert.equal(await currentText(page), 'Nf6');
      assert.deepEqual(await page.locator('#bookChoose .choose-btn').allTextContents(), ['Ng1', 'Nh4']);
      await page.keyboard.press('ArrowDown');
      await frames();
      await until(async () => (await view()).cand === true, 'the chosen continuation in view');
      assert.equal(await page.locator('#bookProse .mv.cand').textContent(), 'Nh4');

      // Another chapter, chosen right after a step to the end, starts at its
      // top and stays there after the next frames: nothing left over from
      // the last chapter scrolls it.
      await page.evaluate(() => {
        document.getElementById('bEnd').click();
        document.getElementById('chapNext').click();
      });
      await page.locator('#bookProse .mv', { hasText: 'e4' }).waitFor();
      await frames();
      assert.equal((await view()).top, 0);
      // The long one again, from its top.
      await page.locator('#chapPrev').click();
      await page.locator('#bookProse .mv', { hasText: 'Nf3' }).first().waitFor();
      await frames();
      assert.equal((await view()).top, 0);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('resumes the saved place at the first visit and returns to the reader after a page switch', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await addBook(page, 'open spel', BOOK);
      await page.evaluate(
        ([fen]) => localStorage.setItem('mrl_book', JSON.stringify({ name: 'open_spel', title: 'Mijn boek', chapIdx: 0, fen })),
        [AFTER_E4],
      );
      await page.reload();
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await openBooks(page);
      await page.locator('#bookProse .mv.on').waitFor();
      assert.equal(await currentText(page), 'e4');
      assert.equal(await page.locator('#bookTitle').textContent(), 'Mijn boek');
      assert.equal(p.backend.calls.some((c) => c.key === 'GET /api/books'), false); // the shelf is not loaded

      // Another page and back: the reader is still open at the same move.
      await page.locator('nav .tab[data-page="home"]').click();
      assert.equal(await page.locator('main').evaluate((m) => m.classList.contains('reading')), false);
      await openBooks(page);
      assert.equal(await page.locator('#bookReader').isVisible(), true);
      assert.equal(await currentText(page), 'e4');

      // Back to the shelf; a saved position that is not in the chapter (and
      // a chapter index out of range) leaves the first chapter at its start.
      await page.locator('#bookBack').click();
      await page.locator('.book-card').waitFor();
      assert.equal(await page.locator('main').evaluate((m) => m.classList.contains('reading')), false);
      await page.evaluate(() => localStorage.setItem('mrl_book', JSON.stringify({ name: 'open_spel', chapIdx: 7, fen: '8/8/8/8/8/8/8/8 w - - 0 1' })));
      await page.reload();
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await openBooks(page);
      await page.locator('#bookProse .para').waitFor();
      assert.equal(await page.locator('#chapSelect').inputValue(), '0');
      assert.equal(await page.locator('#bookProse .mv.on').count(), 0);
      assert.equal(await page.locator('#bookTitle').textContent(), 'open_spel'); // no title: the name

      // An unreadable record counts as absent: the shelf.
      await page.evaluate(() => localStorage.setItem('mrl_book', '{kapot'));
      await page.reload();
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await openBooks(page);
      await page.locator('.book-card').waitFor();
      assert.equal(await page.locator('#bookReader').isVisible(), false);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('takes moves on the board: a book move follows the book, another becomes an analysis variation until removed', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      // A move is taken only once the legal moves of its position are in:
      // count the answers read to their end, not the requests sent.
      let legalAnswers = 0;
      page.on('requestfinished', (req) => {
        if (new URL(req.url()).pathname === '/api/legal') legalAnswers += 1;
      });
      await addBook(page, 'open spel', BOOK);
      await openBooks(page);
      await openBookCard(page, 'Open <b>spel</b>');
      const sq = (name) => page.locator('#bookBoard .sq[data-sq="' + name + '"]');

      // e2-e4 by clicks is the book's own move: no analysis node.
      await until(() => legalAnswers >= 1, 'the legal moves of the start');
      await sq('e2').click();
      assert.equal(await sq('e2').evaluate((e) => e.classList.contains('sel')), true);
      assert.equal(await sq('e4').evaluate((e) => e.classList.contains('target')), true);
      await sq('e4').click();
      assert.equal(await currentText(page), 'e4');
      assert.equal(await page.locator('#bookProse .mv.ana').count(), 0);
      assert.equal(await page.locator('#bClearAna').isVisible(), false);

      // An illegal try restores the board and changes nothing.
      await until(() => legalAnswers >= 2, 'the legal moves after e4');
      await page.locator('#bookBoard .sq[data-sq="e7"] img').waitFor();
      await sq('e7').dragTo(sq('e4'));
      assert.equal(await currentText(page), 'e4');
      await piece(page, 'e7').waitFor();

      // c7-c5 by dragging: a new analysis variation after e4's main move.
      await sq('c7').dragTo(sq('c5'));
      await page.locator('#bookProse .mv.ana').waitFor();
      assert.equal(await currentText(page), 'c5');
      assert.equal(await page.locator('#bookProse .mv.on').evaluate((e) => e.classList.contains('ana')), true);
      assert.equal(await page.locator('#bClearAna').isVisible(), true);
      assert.match((await page.locator('#bookProse .book-moves').textContent()).replace(/\s+/g, ' '), /1… e5 \( 1… c5 \) 2\. Nf3!/);
      // From here one more own move, then the choice at e4 lists it.
      await until(() => legalAnswers >= 3, 'the legal moves after c5');
      await sq('g1').dragTo(sq('f3'));
      await page.locator('#bookProse .mv.ana', { hasText: 'Nf3' }).waitFor();
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await currentText(page), 'e4');
      assert.deepEqual(await page.locator('#bookChoose .choose-btn').allTextContents(), ['e5', 'c5 ·analyse']);
      await p.shot('books-analysis');

      // Removing the analysis from inside it goes back to the book's node.
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      assert.equal(await currentText(page), 'Nf3');
      await page.locator('#bClearAna').click();
      assert.equal(await page.locator('#bookProse .mv.ana').count(), 0);
      assert.equal(await currentText(page), 'e4');
      assert.equal(await page.locator('#bClearAna').isVisible(), false);
      assert.equal(await page.locator('#bookChoose').isVisible(), false);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('shows the live evaluation of the shown position and switches it off when the page is left', async () => {
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Stockfish', path: STOCKFISH }] } });
    const { page } = p;
    const analysed = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/eval') analysed.push(url.searchParams.get('fen'));
    });
    try {
      assert.equal((await page.evaluate(() => apiPost('/api/engines/select', { name: 'Stockfish' }))).ok, true);
      await addBook(page, 'open spel', BOOK);
      await openBooks(page);
      await openBookCard(page, 'Open <b>spel</b>');
      await moveEl(page, 'e5').first().click();
      await page.locator('#bAnalyse').click();
      assert.equal(await page.locator('#bAnalyse').evaluate((e) => e.classList.contains('on')), true);
      await page.locator('#bookEval .engine-eval', { hasText: 'diepte' }).waitFor();
      assert.match(await page.locator('#bookEval .engine-eval .score').textContent(), /^[+-]\d+\.\d\d$|^#-?\d+$/);
      assert.ok((await page.locator('#bookEval .pv-row').count()) >= 1);
      assert.deepEqual(analysed, [AFTER_E5]);
      // The breakdown panel follows the board.
      await page.locator('#bEvalTermsBtn').click();
      await page.locator('#bookEvalTerms .insp-terms').waitFor();
      await p.shot('books-live-eval');

      await page.locator('nav .tab[data-page="home"]').click();
      assert.equal(await page.locator('#bAnalyse').evaluate((e) => e.classList.contains('on')), false);
      await openBooks(page);
      assert.equal(await page.locator('#bookEval').isVisible(), false);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('Books page: adding and removing books', () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-books-'));
    fs.mkdirSync(path.join(dir, 'map'));
    fs.writeFileSync(path.join(dir, 'map', 'Open spel.pgn'), BOOK);
    fs.writeFileSync(path.join(dir, 'map', 'kort.PGN.gz'), zlib.gzipSync(SHORT));
    fs.writeFileSync(path.join(dir, 'map', 'notities.txt'), 'geen pgn');
    fs.mkdirSync(path.join(dir, 'leeg'));
    fs.writeFileSync(path.join(dir, 'nieuw.pgn'), SHORT);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('adds chosen files one by one and a folder, skipping the books that exist', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    const { page } = p;
    try {
      await openBooks(page);
      await page.locator('.book-grid-msg', { hasText: 'Nog geen boeken.' }).waitFor();
      const choose = (value) => page.evaluate((v) => (window.__shimNextOpen = v), value);

      // Cancelled: nothing happens.
      await choose(null);
      await page.locator('#bookAddFilesBtn').click();
      assert.equal(p.backend.calls.some((c) => c.key === 'import_file'), false);

      await choose([path.join(dir, 'map', 'Open spel.pgn')]);
      await page.locator('#bookAddFilesBtn').click();
      const status = page.locator('#bookAddStatus');
      await status.filter({ hasText: 'toegevoegd' }).waitFor();
      assert.equal(await status.textContent(), '1 boek(en) toegevoegd.');
      const call = p.backend.calls.find((c) => c.key === 'import_file');
      assert.deepEqual(call.args, { path: path.join(dir, 'map', 'Open spel.pgn'), db: 'Open spel', create: false, book: true });
      await page.locator('.book-card', { hasText: 'Open <b>spel</b>' }).waitFor();
      assert.equal(await page.locator('#bookAddFilesBtn').isDisabled(), false);
      await page.locator('#importClose').click();

      // The folder: the existing book is skipped, the gzipped one added under
      // the name without ".PGN.gz"; the text file is not listed.
      await choose(path.join(dir, 'map'));
      await page.locator('#bookAddDirBtn').click();
      await status.filter({ hasText: 'overgeslagen' }).waitFor();
      assert.equal(await status.textContent(), '1 boek(en) toegevoegd, 1 overgeslagen (bestond al).');
      await page.locator('.book-card', { hasText: 'kort' }).waitFor();
      assert.deepEqual(
        p.backend.calls.filter((c) => c.key === 'import_file').map((c) => c.args.db),
        ['Open spel', 'kort'],
      );
      await page.locator('#importClose').click();
      await p.shot('books-added');

      // The same folder again: both skipped, nothing imported.
      await page.locator('#bookAddDirBtn').click();
      await status.filter({ hasText: '0 boek(en)' }).waitFor();
      assert.equal(await status.textContent(), '0 boek(en) toegevoegd, 2 overgeslagen (bestond al).');
      // The same file chosen again is not skipped: its import fails.
      await choose([path.join(dir, 'map', 'Open spel.pgn')]);
      await page.locator('#bookAddFilesBtn').click();
      await status.filter({ hasText: 'mislukt' }).waitFor();
      assert.equal(await status.textContent(), '0 boek(en) toegevoegd, 1 mislukt.');
      assert.equal(await page.locator('#importPct .err').textContent(), 'boek bestaat al');
      await page.locator('#importClose').click();

      // A folder without PGN files and one that cannot be read: messages.
      await choose(path.join(dir, 'leeg'));
      await page.locator('#bookAddDirBtn').click();
      await until(async () => (await p.shimMessages()).length === 1, 'the empty-folder message');
      await choose(path.join(dir, 'weg'));
      await page.locator('#bookAddDirBtn').click();
      await until(async () => (await p.shimMessages()).length === 2, 'the unreadable-folder message');
      const messages = await p.shimMessages();
      assert.equal(messages[0], 'Geen .pgn-bestanden gevonden in die map.');
      assert.match(messages[1], /^Kon map niet lezen: ./);
      assert.equal(await page.locator('#bookAddDirBtn').isDisabled(), false);

      // The mobile menu's "add book" opens the page and the same button.
      await page.locator('nav .tab[data-page="home"]').click();
      await choose([path.join(dir, 'nieuw.pgn')]);
      await page.evaluate(() => document.getElementById('mobAddBook').click());
      await status.filter({ hasText: '1 boek(en) toegevoegd.' }).waitFor();
      assert.equal(await page.locator('#page-books').evaluate((e) => e.classList.contains('on')), true);
      assert.equal(p.backend.calls.filter((c) => c.key === 'import_file').at(-1).args.db, 'nieuw');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('uploads files in a plain browser, one book per file, counting each series', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await openBooks(page);
      await page.locator('.book-grid-msg', { hasText: 'Nog geen boeken.' }).waitFor();
      const chooser = page.waitForEvent('filechooser');
      await page.locator('#bookAddFilesBtn').click();
      await (await chooser).setFiles([path.join(dir, 'map', 'Open spel.pgn'), path.join(dir, 'map', 'kort.PGN.gz')]);
      const status = page.locator('#bookAddStatus');
      await status.filter({ hasText: 'toegevoegd' }).waitFor();
      assert.equal(await status.textContent(), '2 boek(en) toegevoegd.');
      const uploads = p.backend.calls.filter((c) => c.key === 'POST /api/import').map((c) => c.path);
      assert.deepEqual(uploads, ['/api/import?db=Open%20spel&create=1&book=1', '/api/import?db=kort&create=1&book=1']);
      assert.equal(await page.locator('#importFile').textContent(), 'Boek 2 van 2: kort.PGN.gz → “kort”');
      await page.locator('#importClose').click();
      await page.locator('.book-card').nth(1).waitFor();
      assert.deepEqual(await page.locator('.book-card-title').allTextContents(), ['kort', 'Open <b>spel</b>']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('deletes a book only after the question, without opening it', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await addBook(page, 'open spel', BOOK);
      await addBook(page, 'aaa', SHORT);
      await openBooks(page);
      await page.locator('.book-card').nth(1).waitFor();
      const del = page.locator('.book-card', { hasText: 'aaa' }).locator('.book-del');

      // "Annuleren": nothing deleted, the book not opened.
      await del.click();
      assert.equal(await page.locator('#confirmText').textContent(), 'Boek "aaa" definitief verwijderen? Het bestand wordt gewist.');
      await p.shot('books-delete-question');
      await page.locator('#confirmNo').click();
      assert.equal(await page.locator('#bookReader').isVisible(), false);
      assert.equal(p.backend.calls.some((c) => c.key.endsWith('/delete')), false);

      await del.click();
      await page.locator('#confirmYes').click();
      await until(() => p.backend.calls.some((c) => c.key === 'POST /api/books/aaa/delete'), 'the delete');
      await until(async () => (await page.locator('.book-card').count()) === 1, 'the shelf reloaded');
      assert.equal(await page.locator('#bookReader').isVisible(), false);
      const books = await page.evaluate(() => apiGet('/api/books'));
      assert.deepEqual(books.books.map((b) => b.name), ['open_spel']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('Books page: failures', () => {
  it('reports a shelf that does not load, a failed delete, and chapters or a chapter that do not load', async () => {
    let shelfFails = true;
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    const messages = [];
    page.on('dialog', (d) => {
      messages.push(d.message());
      d.dismiss().catch(() => {});
    });
    try {
      await addBook(page, 'open spel', BOOK);
      backend.route('GET', '/api/books', () => (shelfFails ? fail('schijf kwijt') : { books: [{ name: 'open_spel', title: 'Open spel' }, { name: 'weg', title: 'Weg' }] }));
      backend.route('POST', '/api/books/open_spel/delete', () => fail(''));
      backend.route('POST', '/api/books/weg/delete', () => fail('geen boek'));
      await openBooks(page);
      const msg = page.locator('#bookGrid .book-grid-msg.err');
      await msg.waitFor();
      assert.equal(await msg.textContent(), 'Kon boeken niet laden: schijf kwijt');

      // A failed delete shows the answer's error, else the fixed text.
      shelfFails = false;
      await page.locator('nav .tab[data-page="home"]').click();
      await openBooks(page);
      await page.locator('.book-card').nth(1).waitFor();
      for (const title of ['Weg', 'Open spel']) {
        await page.locator('.book-card', { hasText: title }).locator('.book-del').click();
        await page.locator('#confirmYes').click();
      }
      await until(() => messages.length === 2, 'the two messages');
      assert.deepEqual(messages, ['geen boek', 'kon niet verwijderen']);
      assert.equal(await page.locator('.book-card').count(), 2);

      // A listed book whose file is gone: its chapters do not load.
      await page.locator('.book-card', { hasText: 'Weg' }).click();
      await page.locator('#bookProse .book-msg.err').waitFor();
      assert.equal(await page.locator('#bookProse .book-msg.err').textContent(), 'Kon hoofdstukken niet laden.');
      await page.locator('#bookBack').click();

      // A chapter that does not load; the next one still opens.
      const first = (await page.evaluate(() => apiGet('/api/books/open_spel/chapters'))).chapters[0].id;
      backend.route('GET', '/api/books/open_spel/chapter/' + first, () => fail('hoofdstuk niet gevonden'));
      await page.locator('.book-card', { hasText: 'Open spel' }).click();
      await page.locator('#bookProse .book-msg.err').waitFor();
      assert.equal(await page.locator('#bookProse .book-msg.err').textContent(), 'Kon hoofdstuk niet laden.');
      await page.locator('#chapNext').click();
      await moveEl(page, 'c4').waitFor();
      await p.shot('books-chapter-failed');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
