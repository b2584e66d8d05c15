// The Training page against the real program: the repertoire tree of a user
// in a database of their own games, set against the main database as the
// reference (counts, result split, rank marks), walking down by chips and by
// board moves and back by the breadcrumb and the navigation, the colours,
// the tree cache in local storage and the user-name fields. Then the
// Settings panel that downloads the user's games: Lichess through the
// address import from a fake Lichess, Chess.com through its route from a
// fake Chess.com, the progress, the refusals and the cancel.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { openPage, closeBrowser, until, TOOL, STOCKFISH } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');
const { writeEngine, BROKEN_ENGINES } = require('./helpers/engines');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

// Selects the piece on `sq` of the training board. A click before the shown
// position's legal moves have arrived selects nothing, so the click is made
// again until the square shows the selection (a click on the selected piece
// keeps it selected).
async function selectPiece(page, sq) {
  const square = `#trBoard .sq[data-sq="${sq}"]`;
  await until(async () => {
    await page.click(square);
    return /\bsel\b/.test(await page.getAttribute(square, 'class'));
  }, `the piece on ${sq} selected`);
}

const START = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
const USER = 'Tester';

// The reference (main database): 1.e4 six times (then 1...c5 four times,
// 1...e5 twice), 1.d4 four, 1.c4 three, 1.Nf3 two, 1.b3 once. 1.g3 is
// missing, and so is 2.Nc3 after 1.e4 c5.
function referenceGames() {
  const games = [];
  const add = (n, moves) => {
    for (let i = 0; i < n; i++) games.push({ white: 'Ref W' + i, black: 'Ref Z' + i, result: '1/2-1/2', moves });
  };
  add(4, '1. e4 c5 2. Nf3 d6');
  add(2, '1. e4 e5 2. Nf3 Nc6');
  add(4, '1. d4 d5 2. c4 e6');
  add(3, '1. c4 e5 2. Nc3 Nf6');
  add(2, '1. Nf3 d5 2. g3 Nf6');
  add(1, '1. b3 e5 2. Bb2 Nc6');
  return games;
}

// The user's own database. As White: 1.e4 three times (two with 1...c5,
// one with 1...e5), 1.d4 twice, 1.c4, 1.Nf3 and 1.g3 once each: 8 games.
// As Black: 1.e4 c5 twice and 1.d4 Nf6 once. Others play in it too, and
// "Zwartspeler" only has Black games.
function ownGames() {
  const opp = 'Tegenstander';
  return [
    { white: USER, black: opp, result: '1-0', moves: '1. e4 c5 2. Nf3 d6' },
    { white: USER, black: opp, result: '1/2-1/2', moves: '1. e4 c5 2. Nc3 Nc6' },
    { white: USER, black: opp, result: '0-1', moves: '1. e4 e5 2. Nf3 Nc6' },
    { white: USER, black: opp, result: '1-0', moves: '1. d4 d5 2. c4 e6' },
    { white: USER, black: opp, result: '1-0', moves: '1. d4 d5 2. c4 c6' },
    { white: USER, black: opp, result: '0-1', moves: '1. c4 e5 2. Nc3 Nf6' },
    { white: USER, black: opp, result: '1/2-1/2', moves: '1. Nf3 d5 2. g3 Nf6' },
    { white: USER, black: opp, result: '1-0', moves: '1. g3 d5 2. Bg2 Nf6' },
    { white: opp, black: USER, result: '0-1', moves: '1. e4 c5 2. Nf3 d6' },
    { white: opp, black: USER, result: '1/2-1/2', moves: '1. e4 c5 2. Nf3 Nc6' },
    { white: opp, black: USER, result: '1-0', moves: '1. d4 Nf6 2. c4 e6' },
    { white: 'Alice', black: 'Bob', result: '1-0', moves: '1. a4 a5 2. h4 h5' },
    { white: 'Alice', black: 'Zwartspeler', result: '0-1', moves: '1. e4 e5 2. Nf3 Nc6' },
  ];
}

const REFERENCE = pgnText(referenceGames());
const OWN = pgnText(ownGames());

// A collection of the program's data folder, made with the check tool while
// the program runs (it lists the collections folder when asked).
function addCollection(program, name, pgn) {
  const folder = path.join(program.data, 'chess.collections');
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(program.data, name + '.pgn');
  fs.writeFileSync(file, pgn);
  execFileSync(TOOL, ['import', path.join(folder, name + '.zelk'), file, '--quiet'], { stdio: ['ignore', 'ignore', 'pipe'] });
}

async function openTraining(options = {}) {
  const p = await openPage({ ...options, mode: 'program', program: { pgn: REFERENCE } });
  addCollection(p.program, 'mijn', OWN);
  return p;
}

async function goTraining(page) {
  await page.click('nav .tab[data-page="training"]');
}

const treeCalls = (backend) => backend.callsTo('POST /api/training/tree');

// The chips of a level as "san count class" texts, in their order.
function chips(page, level) {
  return page.$$eval('#' + level + ' .tr-chip', (els) =>
    els.map((e) => {
      const kind = ['opp', 'c-blue', 'c-green', 'c-orange', 'c-red'].find((c) => e.classList.contains(c)) || '-';
      return e.querySelector('.tr-san').textContent + ' ' + e.querySelector('.tr-count').textContent + ' ' + kind;
    }),
  );
}

const crumbs = (page) => page.$$eval('#trBreadcrumb button', (els) => els.map((e) => e.textContent + (e.disabled ? '*' : '')));

async function startTree(page, user = USER) {
  await page.selectOption('#trMyDb', 'mijn');
  await page.fill('#trUsername', user);
  await page.press('#trUsername', 'Enter');
}

describe('training tree', () => {
  it('lists the user moves with counts, result split and reference marks, and the replies below one', async () => {
    const p = await openTraining();
    const { page, backend } = p;
    await goTraining(page);
    await page.locator('#trEmptyState').waitFor({ state: 'visible' });
    assert.equal(await page.isHidden('#trFocusWrap'), true);
    assert.match(await page.textContent('#trEmptyState'), /Kies een database en gebruikersnaam hierboven\./);
    assert.equal(treeCalls(backend).length, 0, 'no tree without a user name');

    await startTree(page);
    await page.locator('#trL1Label').filter({ hasText: 'zetten' }).waitFor();
    assert.equal(await page.textContent('#trL1Label'), '5 zetten · 8 partijen als wit');
    const level1 = await chips(page, 'trLevel1');
    // Most played first; the single games in the explorer's own order.
    assert.deepEqual(level1.slice(0, 2), ['e4 3 c-green', 'd4 2 c-orange']);
    assert.deepEqual(level1.slice(2).sort(), ['Nf3 1 c-red', 'c4 1 c-orange', 'g3 1 c-blue']);
    assert.equal(await page.isHidden('#trEmptyState'), true);

    const call = treeCalls(backend)[0];
    assert.deepEqual(call.body, { db: 'mijn', username: USER, fen: START, depth: 2, min_count: 1, ref_db: 'chess' });

    // e4: one win, one draw, one loss: a third light, a third grey, the rest dark.
    const e4 = page.locator('#trLevel1 .tr-chip[data-uci="e2e4"]');
    const bg = await e4.evaluate((e) => e.style.background);
    assert.match(bg, /33\.3%/);
    assert.match(bg, /66\.7%/);

    await e4.click();
    assert.equal(await e4.getAttribute('class'), 'tr-chip c-green on');
    await page.locator('#trL2Wrap').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#trL2Label'), 'Na e4: 2 antwoorden (3 partijen)');
    assert.deepEqual(await chips(page, 'trLevel2'), ['c5 2 opp', 'e5 1 opp']);
    // The board shows the move, marked.
    assert.deepEqual(await page.$$eval('#trBoard .sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['e2', 'e4']);
    assert.equal(await page.locator('#trBoard .sq[data-sq="e4"] img').count(), 1);
    await p.shot('training-tree');
    await p.assertClean();
    await p.close();
  });

  it('walks down by a reply and a board move, and back by the breadcrumb and the navigation', async () => {
    const p = await openTraining();
    const { page, backend } = p;
    await goTraining(page);
    await startTree(page);
    await page.locator('#trLevel1 .tr-chip').first().waitFor();

    await page.click('#trLevel1 .tr-chip[data-uci="e2e4"]');
    await page.click('#trLevel2 .tr-chip[data-uci="c7c5"]');
    await page.locator('#trL1Label').filter({ hasText: '2 zetten' }).waitFor();
    assert.deepEqual(await crumbs(page), ['Start', 'e4', 'c5*']);
    assert.equal(await page.textContent('#trL1Label'), '2 zetten · 2 partijen als wit');
    // 2.Nf3 is the reference's move here, 2.Nc3 it never saw.
    assert.deepEqual((await chips(page, 'trLevel1')).sort(), ['Nc3 1 c-blue', 'Nf3 1 c-green']);
    assert.equal(treeCalls(backend).at(-1).body.fen, 'rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2');
    assert.deepEqual(await page.$$eval('#trBoard .sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['c5', 'c7']);

    // A level-1 move made on the board is its chip; a move outside the tree
    // is played by the program and extends the path past the selected move.
    await selectPiece(page, 'g1');
    await page.click('#trBoard .sq[data-sq="f3"]');
    assert.match(await page.getAttribute('#trLevel1 .tr-chip[data-uci="g1f3"]', 'class'), /\bon\b/);
    await page.locator('#trLevel2 .tr-chip').first().waitFor();
    await selectPiece(page, 'a7');
    await page.click('#trBoard .sq[data-sq="a6"]');
    await until(async () => (await crumbs(page)).length === 5, 'the path after a board move');
    assert.deepEqual(await crumbs(page), ['Start', 'e4', 'c5', 'Nf3', 'a6*']);
    await page.locator('#trL1Label').filter({ hasText: 'Geen verdere partijen' }).waitFor();
    assert.equal(await page.textContent('#trL1Label'), 'Geen verdere partijen in de database vanaf deze positie.');
    assert.equal(await page.textContent('#trLevel1'), 'Gebruik de broodkruimel hierboven om terug te gaan.');
    assert.equal(backend.callsTo('POST /api/play').at(-1).body.uci, 'a7a6');

    // An illegal move leaves everything as it was.
    const before = await page.$$eval('#trBoard .sq img', (els) => els.length);
    await page.click('#trBoard .sq[data-sq="e2"]');
    await page.click('#trBoard .sq[data-sq="e5"]');
    assert.deepEqual(await crumbs(page), ['Start', 'e4', 'c5', 'Nf3', 'a6*']);
    assert.equal(await page.$$eval('#trBoard .sq img', (els) => els.length), before);

    // Back to "e4": the opponent's replies are level 1, drawn as theirs.
    await page.click('#trBreadcrumb button:has-text("e4")');
    await page.locator('#trL1Label').filter({ hasText: '2 zetten · 3 partijen als wit' }).waitFor();
    assert.deepEqual(await crumbs(page), ['Start', 'e4*']);
    assert.deepEqual(await chips(page, 'trLevel1'), ['c5 2 opp', 'e5 1 opp']);

    // Navigation: next selects the first move, next again takes its first
    // reply; prev deselects, then steps back along the path.
    await page.click('#trNext');
    assert.match(await page.getAttribute('#trLevel1 .tr-chip[data-uci="c7c5"]', 'class'), /\bon\b/);
    // Another page and back: the path and the focus stay, the choice not.
    await page.click('nav .tab[data-page="home"]');
    await goTraining(page);
    await until(
      async () => (await page.locator('#trLevel1 .tr-chip').count()) === 2 && (await page.locator('#trLevel1 .tr-chip.on').count()) === 0,
      'the tree drawn again without a chosen move',
    );
    assert.deepEqual(await crumbs(page), ['Start', 'e4*']);
    assert.equal(await page.isHidden('#trL2Wrap'), true);
    assert.equal(await page.locator('#trBoard .sq[data-sq="c5"] img').count(), 0);
    await page.click('#trNext');
    await page.click('#trPrev');
    assert.equal(await page.isHidden('#trL2Wrap'), true);
    assert.equal(await page.locator('#trLevel1 .tr-chip.on').count(), 0);
    await page.click('#trPrev');
    await page.locator('#trL1Label').filter({ hasText: '5 zetten' }).waitFor();
    assert.deepEqual(await crumbs(page), ['Start*']);
    await page.click('#trEnd');
    await until(async () => (await crumbs(page)).length === 3, 'end takes the first move and its first reply');
    assert.deepEqual(await crumbs(page), ['Start', 'e4', 'c5*']);
    await page.click('#trBegin');
    await page.locator('#trL1Label').filter({ hasText: '5 zetten' }).waitFor();
    assert.deepEqual(await crumbs(page), ['Start*']);
    await p.shot('training-walk');
    await p.assertClean();
    await p.close();
  });

  it('switches colour by the buttons and by itself, and says so when the user has no games', async () => {
    const p = await openTraining();
    const { page } = p;
    await goTraining(page);
    await startTree(page);
    await page.locator('#trLevel1 .tr-chip').first().waitFor();

    await page.click('#trBtnZwart');
    await page.locator('#trL1Label').filter({ hasText: 'als zwart' }).waitFor();
    assert.equal(await page.textContent('#trL1Label'), '2 zetten · 3 partijen als zwart');
    assert.deepEqual(await chips(page, 'trLevel1'), ['e4 2 opp', 'd4 1 opp']);
    assert.equal(await page.getAttribute('#trBtnZwart', 'class'), 'on');
    assert.equal(await page.getAttribute('#trBtnWit', 'class'), '');
    // Flipped: h1 is the first square, rank 1 the top label.
    assert.equal(await page.$eval('#trBoard .sq', (e) => e.dataset.sq), 'h1');
    await page.click('#trLevel1 .tr-chip[data-uci="e2e4"]');
    assert.deepEqual(await chips(page, 'trLevel2'), ['c5 2 c-green']);

    // Only Black games: the page goes to Black by itself.
    await page.click('#trBtnWit');
    await page.locator('#trL1Label').filter({ hasText: 'als wit' }).waitFor();
    await page.fill('#trUsername', 'Zwartspeler');
    await page.press('#trUsername', 'Enter');
    await page.locator('#trL1Label').filter({ hasText: '1 zetten · 1 partijen als zwart' }).waitFor();
    assert.equal(await page.getAttribute('#trBtnZwart', 'class'), 'on');

    // No games at all: said with the name and the colour, which stays.
    await page.fill('#trUsername', 'Niemand');
    await page.press('#trUsername', 'Enter');
    await page.locator('#trL1Label').filter({ hasText: 'Geen partijen' }).waitFor();
    assert.equal(await page.textContent('#trL1Label'), 'Geen partijen gevonden voor "Niemand" als zwart.');
    await page.click('#trBtnWit');
    await page.locator('#trL1Label').filter({ hasText: 'als wit' }).waitFor();
    assert.equal(await page.textContent('#trL1Label'), 'Geen partijen gevonden voor "Niemand" als wit.');
    assert.equal(await page.textContent('#trLevel1'), 'Klopt de gebruikersnaam? Downloaden kan via Instellingen.');
    assert.equal(await page.getAttribute('#trBtnWit', 'class'), 'on');
    await p.assertClean();
    await p.close();
  });

  it('keeps trees in local storage per database and user and draws a kept tree without asking', async () => {
    const p = await openTraining();
    const { page, backend } = p;
    await goTraining(page);
    await startTree(page);
    await page.locator('#trLevel1 .tr-chip').first().waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mrl_tr_cache_mijn_Tester')));
    assert.deepEqual(Object.keys(stored), [START]);
    assert.equal(stored[START].white.length, 5);
    assert.equal(stored[START].black.length, 2);
    assert.ok(Number.isFinite(stored[START].ts));
    assert.equal(stored[START].ref, 'chess');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_mydb')), 'mijn');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_username')), USER);

    // A kept tree is what the page shows, without a request; one ranked
    // against another reference is asked again.
    const keep = (ref) =>
      page.evaluate(
        ([fen, entry]) => localStorage.setItem('mrl_tr_cache_mijn_Tester', JSON.stringify({ [fen]: entry })),
        [START, { white: [{ san: 'a3', uci: 'a2a3', fen: 'x', count: 7, white: 7, draw: 0, black: 0, is_user: true, ref_rank: 9, children: [] }], black: [], ts: 1, ref }],
      );
    await keep('chess');
    let asked = treeCalls(backend).length;
    await page.click('#trStart');
    await page.locator('#trLevel1 .tr-chip[data-uci="a2a3"]').waitFor();
    assert.deepEqual(await chips(page, 'trLevel1'), ['a3 7 c-red']);
    assert.equal(treeCalls(backend).length, asked);
    await keep('ander');
    await page.click('#trStart');
    await page.locator('#trLevel1 .tr-chip[data-uci="e2e4"]').waitFor();
    assert.equal(treeCalls(backend).length, asked + 1);
    asked += 1;

    // Another user has no kept tree: the program is asked.
    await page.fill('#trUsername', 'Zwartspeler');
    await page.press('#trUsername', 'Enter');
    await until(() => treeCalls(backend).length === asked + 1, 'a tree request for the other user');
    await p.assertClean();
    await p.close();
  });

  it('adds each new position to the kept trees as whole JSON, and reads them afresh after a change from outside', async () => {
    const p = await openTraining();
    const { page, backend } = p;
    const AFTER_C5 = 'rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2';
    const storedText = () => page.evaluate(() => localStorage.getItem('mrl_tr_cache_mijn_Tester'));
    const walkToC5 = async () => {
      await page.click('#trLevel1 .tr-chip[data-uci="e2e4"]');
      await page.click('#trLevel2 .tr-chip[data-uci="c7c5"]');
      await page.locator('#trL1Label').filter({ hasText: '2 zetten' }).waitFor();
    };
    await goTraining(page);
    await startTree(page);
    await page.locator('#trLevel1 .tr-chip').first().waitFor();
    await walkToC5();
    assert.equal(treeCalls(backend).length, 2);
    let text = await storedText();
    let stored = JSON.parse(text);
    // What writing the whole object out would have given.
    assert.equal(text, JSON.stringify(stored));
    assert.deepEqual(Object.keys(stored), [START, AFTER_C5]);
    assert.deepEqual(stored[AFTER_C5].white.map((e) => e.san).sort(), ['Nc3', 'Nf3']);
    assert.equal(stored[AFTER_C5].ref, 'chess');

    // Back to the start and down again: both kept, nothing asked.
    await page.click('#trBreadcrumb button:has-text("Start")');
    await page.locator('#trLevel1 .tr-chip[data-uci="e2e4"]').waitFor();
    await walkToC5();
    assert.equal(treeCalls(backend).length, 2);

    // Another window drops the tree after 1.e4 c5: the page does not draw
    // it from what it read before, it asks, and keeps it again.
    await page.evaluate(([key, fen]) => {
      const all = JSON.parse(localStorage.getItem(key));
      delete all[fen];
      localStorage.setItem(key, JSON.stringify(all));
    }, ['mrl_tr_cache_mijn_Tester', AFTER_C5]);
    await page.click('#trBreadcrumb button:has-text("Start")');
    await page.locator('#trLevel1 .tr-chip[data-uci="e2e4"]').waitFor();
    assert.equal(treeCalls(backend).length, 2);
    await walkToC5();
    assert.equal(treeCalls(backend).length, 3);
    assert.equal(treeCalls(backend).at(-1).body.fen, AFTER_C5);
    text = await storedText();
    stored = JSON.parse(text);
    assert.equal(text, JSON.stringify(stored));
    assert.deepEqual(Object.keys(stored), [START, AFTER_C5]);
    await p.assertClean();
    await p.close();
  });

  it('restores the stored user name into all three name fields and stores a changed one', async () => {
    const p = await openTraining({ storage: { mrl_tr_username: 'Bewaard', mrl_tr_mydb: 'mijn' } });
    const { page, backend } = p;
    await goTraining(page);
    await until(() => treeCalls(backend).length === 1, 'the tree of the stored user');
    for (const id of ['#trUsername', '#trLichessUser', '#trChesscomUser']) assert.equal(await page.inputValue(id), 'Bewaard', id);
    assert.equal(await page.inputValue('#trMyDb'), 'mijn');
    assert.equal(treeCalls(backend)[0].body.username, 'Bewaard');

    await page.click('nav .tab[data-page="settings"]');
    await page.fill('#trChesscomUser', '  Nieuw  ');
    await page.press('#trChesscomUser', 'Tab');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_username')), 'Nieuw');
    // An emptied field keeps the stored name.
    await page.fill('#trLichessUser', '   ');
    await page.press('#trLichessUser', 'Tab');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_username')), 'Nieuw');
    await goTraining(page);
    await until(() => treeCalls(backend).some((c) => c.body.username === 'Nieuw'), 'the tree of the new name');
    for (const id of ['#trUsername', '#trLichessUser', '#trChesscomUser']) assert.equal(await page.inputValue(id), 'Nieuw', id);
    await p.assertClean();
    await p.close();
  });

  it('draws only the tree of the latest focus when an older answer comes late', async () => {
    let release;
    const late = new Promise((resolve) => (release = resolve));
    const entry = (san, uci) => ({ san, uci, fen: START, count: 1, white: 1, draw: 0, black: 0, is_user: true, ref_rank: 1, children: [] });
    const backend = Backend.bare().route('POST', '/api/training/tree', async (body) => {
      if (body.username === 'Eerste') {
        await late;
        return { white: { fen: START, children: [entry('a3', 'a2a3')] }, black: { fen: START, children: [] } };
      }
      return { white: { fen: START, children: [entry('h3', 'h2h3')] }, black: { fen: START, children: [] } };
    });
    const p = await openTraining({ backend });
    const { page } = p;
    await goTraining(page);
    await startTree(page, 'Eerste');
    await until(() => treeCalls(backend).length === 1, 'the first tree request');
    await startTree(page, 'Tweede');
    await page.locator('#trLevel1 .tr-chip[data-uci="h2h3"]').waitFor();
    release();
    // The late answer has arrived once it is kept.
    await page.waitForFunction(() => localStorage.getItem('mrl_tr_cache_mijn_Eerste') !== null);
    assert.deepEqual(await chips(page, 'trLevel1'), ['h3 1 c-green']);
    await p.assertClean();
    await p.close();
  });

  it('shows a refused tree request in the message line', async () => {
    const backend = Backend.bare().route('POST', '/api/training/tree', () => fail('database bestaat niet'));
    const p = await openTraining({ backend });
    const { page } = p;
    await goTraining(page);
    await startTree(page);
    await page.locator('#trMsg.err').waitFor();
    assert.equal(await page.textContent('#trMsg'), 'database bestaat niet');
    assert.equal(await page.locator('#trLevel1 .tr-chip').count(), 0);
    await p.assertClean();
    await p.close();
  });
});

// Records the page's analysis event streams: each one's position and
// whether it was closed.
async function recordStreams(page) {
  await page.addInitScript(() => {
    window.__streams = [];
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(url) {
        super(url);
        this.record = { fen: new URL(url, location.href).searchParams.get('fen'), closed: false };
        window.__streams.push(this.record);
      }
      close() {
        this.record.closed = true;
        super.close();
      }
    };
  });
}

const openStreams = (page) => page.evaluate(() => window.__streams.filter((s) => !s.closed).map((s) => s.fen));

describe('training board tools', () => {
  it('streams the engine on the shown position, pauses it on another page and resumes it on return', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: REFERENCE, engines: [{ name: 'Stockfish', path: STOCKFISH }] } });
    const { page } = p;
    await recordStreams(page);
    await page.reload();
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
    assert.equal((await page.evaluate(() => apiPost('/api/engines/select', { name: 'Stockfish' }))).ok, true);
    await goTraining(page);
    assert.equal(await page.isHidden('#trEval'), true);
    await page.click('#trAnalyse');
    assert.equal(await page.getAttribute('#trAnalyse', 'class'), 'on');
    assert.equal(await page.isVisible('#trEval'), true);
    await page.locator('#trEval .pv-row').first().waitFor();
    assert.match(await page.textContent('#trEval .engine-eval'), /^[+-]\d+\.\d\d d\d+( · \d+k)?$/);
    assert.ok((await page.locator('#trEval .pv-row').count()) <= 2);
    assert.deepEqual(await openStreams(page), [START]);
    await p.shot('training-engine');

    await page.click('nav .tab[data-page="home"]');
    await until(async () => !(await openStreams(page)).includes(START), 'the stream to close on another page');
    assert.equal(await page.getAttribute('#trAnalyse', 'class'), 'on');
    await goTraining(page);
    await until(async () => (await openStreams(page)).length === 1, 'the stream to reopen');

    await page.click('#trAnalyse');
    assert.equal(await page.isHidden('#trEval'), true);
    await until(async () => (await openStreams(page)).length === 0, 'the stream to close when switched off');
    await p.assertClean();
    await p.close();
  });

  it('says so when no engine runs', async () => {
    // The program here would find the system's engine by itself.
    const backend = new Backend();
    backend.onEval = (s) => s.fail('geen engine actief');
    const p = await openPage({ backend });
    const { page } = p;
    await goTraining(page);
    await page.click('#trAnalyse');
    await page.locator('#trEval').filter({ hasText: 'Geen engine — stel in op Home.' }).waitFor();
    await p.assertClean();
    await p.close();
  });

  // An engine is set, but broken: the box says what the program says, not
  // that there is none. One cannot be started at all (no engine runs; its
  // failed start tells why); the other starts and dies at every search.
  for (const c of BROKEN_ENGINES) {
    it(`says why when the engine that is set ${c.what}`, async () => {
      const { dir, engine } = writeEngine('kapot', c);
      const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Kapot', path: engine }] } });
      const { page, backend } = p;
      try {
        await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the start of the engine chosen at load');
        await until(() => page.evaluate(() => $('engineSel').value === 'Kapot' && !engineSelection.busy()), 'the start answered');
        await goTraining(page);
        await page.click('#trAnalyse');
        await page.locator('#trEval').filter({ hasText: c.text }).waitFor();
        assert.equal(await page.textContent('#trEval'), c.text);
        await p.shot(`training-engine-${c.fake ? 'dies' : 'unstartable'}`);
        await p.assertClean();
      } finally {
        await p.close();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  it('shows the evaluation breakdown in the Positie tab, switched by the tab and by its button', async () => {
    const p = await openTraining();
    const { page, backend } = p;
    await goTraining(page);
    assert.equal(await page.isHidden('#trTermenPane'), true);
    await page.click('#trTabTermen');
    assert.equal(await page.isHidden('#trTrainingPane'), true);
    assert.equal(await page.getAttribute('#trEvalTermsBtn', 'class'), 'icon-btn on');
    await page.locator('#trEvalTerms .insp-terms').waitFor();
    assert.equal(backend.callsTo('POST /api/eval/breakdown').at(-1).body.fen, START);
    await p.shot('training-positie');
    await page.click('#trEvalTermsBtn');
    assert.equal(await page.isVisible('#trTrainingPane'), true);
    assert.equal(await page.isHidden('#trTermenPane'), true);
    assert.equal(await page.getAttribute('#trTabTraining', 'class'), 'side-tab on');
    assert.equal(await page.getAttribute('#trEvalTermsBtn', 'class'), 'icon-btn');
    await page.click('#trEvalTermsBtn');
    assert.equal(await page.isVisible('#trTermenPane'), true);
    await p.assertClean();
    await p.close();
  });
});

// ---- downloads ----

// A fake web server: `answer(req, res)` decides; every request target is
// recorded. Open responses are cut when it closes.
async function fakePeer(answer) {
  const targets = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    targets.push(req.url);
    answer(req, res);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    targets,
    base: 'http://127.0.0.1:' + server.address().port,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// The Lichess address the page builds is what the test checks; the download
// itself goes to the fake Lichess at the same path and query.
async function redirectLichess(page, origin, peer) {
  const sent = [];
  await page.route(origin + '/api/import/url', (route) => {
    const body = JSON.parse(route.request().postData());
    sent.push(body);
    const original = new URL(body.url);
    const postData = JSON.stringify({ ...body, url: peer.base + original.pathname + original.search });
    return route.fallback({ postData });
  });
  return sent;
}

const NEW_GAMES = pgnText([
  { white: USER, black: 'Lichess 1', result: '1-0', moves: '1. b4 e5 2. Bb2 d6' },
  { white: USER, black: 'Lichess 2', result: '1-0', moves: '1. b4 d5 2. Bb2 Nf6' },
  { white: 'Lichess 3', black: USER, result: '0-1', moves: '1. e4 e6 2. d4 d5' },
]);

async function goSettings(page) {
  await page.click('nav .tab[data-page="settings"]');
  await until(async () => (await page.$$eval('#trLichessDb option', (els) => els.length)) === 2, 'the database lists');
}

describe('download of the user own games', () => {
  it('imports the Lichess export of a user into the chosen database and forgets that database trees', async () => {
    const peer = await fakePeer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/x-chess-pgn' });
      res.end(NEW_GAMES);
    });
    const kept = JSON.stringify({ [START]: { white: [{ san: 'h4', uci: 'h2h4', fen: 'x', count: 1, is_user: true, children: [] }], black: [], ts: 1 } });
    const p = await openTraining({ storage: { mrl_tr_cache_mijn_Tester: kept, mrl_tr_cache_chess_Tester: kept } });
    const { page, backend, origin } = p;
    const sent = await redirectLichess(page, origin, peer);
    await goSettings(page);
    assert.deepEqual(await page.$$eval('#trLichessDb option', (els) => els.map((e) => e.value)), ['chess', 'mijn']);

    await page.fill('#trLichessUser', 'Tes ter/1');
    await page.selectOption('#trLichessMax', '500');
    await page.selectOption('#trLichessDb', 'mijn');
    await page.click('#trLichessBtn');
    await page.locator('#trProgLabel.done').waitFor();
    assert.equal(await page.textContent('#trProgLabel'), 'Klaar: 3 partijen geïmporteerd');
    assert.equal(await page.$eval('#trProgBar', (e) => e.style.width), '100%');
    assert.equal(await page.textContent('#trDlMsg'), '');
    assert.deepEqual(sent, [
      { url: 'https://lichess.org/api/games/user/Tes%20ter%2F1?perfType=rapid,blitz,classical,bullet&pgnInJson=false&max=500', db: 'mijn' },
    ]);
    assert.deepEqual(peer.targets, ['/api/games/user/Tes%20ter%2F1?perfType=rapid,blitz,classical,bullet&pgnInJson=false&max=500']);
    await p.shot('training-download');

    // The database's kept trees are gone, another database's stay; the tree
    // now counts the new games.
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_cache_mijn_Tester')), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_cache_chess_Tester')), kept);
    await goTraining(page);
    await startTree(page);
    await page.locator('#trLevel1 .tr-chip[data-uci="b2b4"]').waitFor();
    assert.equal(await page.textContent('#trL1Label'), '6 zetten · 10 partijen als wit');

    // "alles" sends no maximum.
    await goSettings(page);
    await page.fill('#trLichessUser', 'Tes ter/1');
    await page.selectOption('#trLichessMax', '0');
    await page.click('#trLichessBtn');
    await until(() => sent.length === 2, 'the second download');
    assert.equal(sent[1].url, 'https://lichess.org/api/games/user/Tes%20ter%2F1?perfType=rapid,blitz,classical,bullet&pgnInJson=false');
    await page.locator('#trProgLabel.done').waitFor();
    assert.equal(backend.callsTo('POST /api/import/url').length, 2);
    await p.assertClean();
    await p.close();
    await peer.close();
  });

  it('starts the Chess.com route with user, months and database, and shows its failure; an empty name is refused', async () => {
    const peer = await fakePeer((req, res) => {
      if (req.url === '/pub/player/leeg/games/archives') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"archives":[]}');
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"code":0,"message":"User not found"}');
    });
    process.env.MAROLIN_CHESSCOM_URL = peer.base;
    let p;
    try {
      p = await openTraining();
    } finally {
      delete process.env.MAROLIN_CHESSCOM_URL;
    }
    const { page, backend } = p;
    await goSettings(page);

    await page.fill('#trChesscomUser', '   ');
    await page.click('#trChesscomBtn');
    assert.equal(await page.textContent('#trDlMsg'), 'gebruikersnaam invullen');
    assert.equal(await page.getAttribute('#trDlMsg', 'class'), 'tr-msg err');
    assert.equal(backend.callsTo('POST /api/training/chesscom').length, 0);

    await page.fill('#trChesscomUser', ' onbekend ');
    await page.selectOption('#trMonths', '6');
    await page.selectOption('#trChesscomDb', 'mijn');
    await page.click('#trChesscomBtn');
    await page.locator('#trProgLabel.err').waitFor();
    assert.match(await page.textContent('#trProgLabel'), /^Chess\.com ophalen mislukt: .+/);
    assert.equal(await page.isVisible('#trImportProgress'), true);
    assert.deepEqual(backend.callsTo('POST /api/training/chesscom')[0].body, { username: 'onbekend', months: 6, db: 'mijn' });
    assert.deepEqual(peer.targets, ['/pub/player/onbekend/games/archives']);
    await p.shot('training-chesscom-error');

    // A player without archives: the import ends with nothing.
    await page.fill('#trChesscomUser', 'leeg');
    await page.selectOption('#trMonths', '0');
    await page.click('#trChesscomBtn');
    await page.locator('#trProgLabel.done').waitFor();
    assert.equal(await page.textContent('#trProgLabel'), 'Klaar: 0 partijen geïmporteerd');
    assert.equal(backend.callsTo('POST /api/training/chesscom')[1].body.months, 0);
    await p.assertClean();
    await p.close();
    await peer.close();
  });

  it('refuses a second download while one runs, and a cancel hides the progress at once', async () => {
    // Sends the start of a file and then nothing more.
    const peer = await fakePeer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/x-chess-pgn' });
      res.write(NEW_GAMES);
    });
    const p = await openTraining();
    const { page, backend, origin } = p;
    await redirectLichess(page, origin, peer);
    await goSettings(page);
    await page.fill('#trLichessUser', USER);
    await page.click('#trLichessBtn');
    await page.locator('#trProgLabel').filter({ hasText: /^Downloaden… 0\.0 MB$/ }).waitFor();
    assert.match(await page.getAttribute('#trProgBar', 'class'), /\bindet\b/);

    await page.fill('#trChesscomUser', USER);
    await page.click('#trChesscomBtn');
    await page.locator('#trDlMsg.err').waitFor();
    assert.equal(await page.textContent('#trDlMsg'), 'er loopt al een import');

    await page.click('#trCancelBtn');
    assert.equal(await page.isHidden('#trImportProgress'), true);
    assert.equal(await page.textContent('#trDlMsg'), 'Geannuleerd.');
    await until(() => backend.callsTo('POST /api/import/cancel').length === 1, 'the cancel request');
    // The program ends the download by itself.
    await until(
      async () => (await page.evaluate(async () => (await (await httpFetch('/api/import/progress')).json()).error)) === 'download geannuleerd',
      'the program to end the download',
    );
    assert.equal(await page.isHidden('#trImportProgress'), true);
    await p.assertClean();
    await p.close();
    await peer.close();
  });

  it('shows the download and import phases as the progress reports them', async () => {
    let progress = { phase: 'downloading', dl_total: 2000000, downloaded: 500000, running: true };
    const backend = Backend.bare()
      .route('POST', '/api/import/url', () => ({ started: true, target: 'chess' }))
      .route('GET', '/api/import/progress', () => progress);
    const p = await openTraining({ backend });
    const { page } = p;
    await goSettings(page);
    await page.fill('#trLichessUser', USER);
    await page.click('#trLichessBtn');
    const label = page.locator('#trProgLabel');
    const width = () => page.$eval('#trProgBar', (e) => e.style.width);
    const indet = async () => /\bindet\b/.test(await page.getAttribute('#trProgBar', 'class'));

    await label.filter({ hasText: 'Downloaden… 25% (0.5 MB)' }).waitFor();
    assert.equal(await width(), '25%');
    assert.equal(await indet(), false);

    progress = { phase: 'downloading', dl_total: 0, downloaded: 1500000, running: true };
    await label.filter({ hasText: 'Downloaden… 1.5 MB' }).waitFor();
    assert.equal(await indet(), true);

    progress = { phase: 'importing', parsed: 1234, total: 5000, running: true };
    await label.filter({ hasText: 'Importeren… 1.234/5.000 partijen' }).waitFor();
    assert.equal(await width(), '24.68%');
    assert.equal(await indet(), false);
    await p.shot('training-download-progress');

    progress = { phase: 'idle', error: 'gecomprimeerd archief — pak eerst uit', running: false };
    await page.locator('#trProgLabel.err').waitFor();
    assert.equal(await label.textContent(), 'gecomprimeerd archief — pak eerst uit');
    assert.equal(await width(), '0%');
    assert.equal(await indet(), false);

    // A finished import without a result counts what was parsed.
    progress = { phase: 'importing', done: true, parsed: 2500, total: 2500, running: false };
    await page.click('#trLichessBtn');
    await page.locator('#trProgLabel.done').waitFor();
    assert.equal(await label.textContent(), 'Klaar: 2.500 partijen geïmporteerd');
    await p.assertClean();
    await p.close();
  });
});
