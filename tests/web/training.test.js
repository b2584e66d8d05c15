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
const { openPage, closeBrowser, until, TOOL } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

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
    await page.click('#trBoard .sq[data-sq="g1"]');
    await page.click('#trBoard .sq[data-sq="f3"]');
    assert.match(await page.getAttribute('#trLevel1 .tr-chip[data-uci="g1f3"]', 'class'), /\bon\b/);
    await page.locator('#trLevel2 .tr-chip').first().waitFor();
    await page.click('#trBoard .sq[data-sq="a7"]');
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
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_mydb')), 'mijn');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_tr_username')), USER);

    // A kept tree is what the page shows, without a request.
    const kept = { white: [{ san: 'a3', uci: 'a2a3', fen: 'x', count: 7, white: 7, draw: 0, black: 0, is_user: true, ref_rank: 9, children: [] }], black: [], ts: 1 };
    await page.evaluate(([fen, entry]) => localStorage.setItem('mrl_tr_cache_mijn_Tester', JSON.stringify({ [fen]: entry })), [START, kept]);
    const asked = treeCalls(backend).length;
    await page.click('#trStart');
    await page.locator('#trLevel1 .tr-chip[data-uci="a2a3"]').waitFor();
    assert.deepEqual(await chips(page, 'trLevel1'), ['a3 7 c-red']);
    assert.equal(treeCalls(backend).length, asked);

    // Another user has no kept tree: the program is asked.
    await page.fill('#trUsername', 'Zwartspeler');
    await page.press('#trUsername', 'Enter');
    await until(() => treeCalls(backend).length === asked + 1, 'a tree request for the other user');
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
