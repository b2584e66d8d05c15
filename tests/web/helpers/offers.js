// Shared by the Offers tab's page tests: the fixture of real sacrifices and
// blunders, and the steps that show the tab, wait for its list and run the
// scan through its button and the job dialog.
const assert = require('node:assert/strict');
const { openPage, until } = require('./page');
const { pgnText } = require('./pgn');

// White leaves the queen on g7 (a blunder): candidate ply 5, queen on g7.
const QUEEN_BLUNDER = '1. e4 e5 2. Qg4 d5 3. Qxg7 Bxg7 4. exd5 Nf6 5. Nc3 O-O 6. Nf3 Re8';
// Légal's mate: the queen is left on d1 and the game ends in mate (the
// engine's mate score leaves it unclear): candidate ply 9, Nxe5.
const LEGAL = '1. e4 e5 2. Nf3 d6 3. Bc4 Bg4 4. Nc3 g6 5. Nxe5 Bxd1 6. Bxf7+ Ke7 7. Nd5#';
// Lasker's double bishop sacrifice: with the default settings White is
// already down when the bishops go; a lower already-down floor finds 17.Bxg7.
const LASKER =
  '1. f4 d5 2. e3 Nf6 3. b3 e6 4. Bb2 Be7 5. Bd3 b6 6. Nc3 Bb7 7. Nf3 Nbd7 8. O-O O-O 9. Ne2 c5 10. Ng3 Qc7 ' +
  '11. Ne5 Nxe5 12. Bxe5 Qc6 13. Qe2 a6 14. Nh5 Nxh5 15. Bxh7+ Kxh7 16. Qxh5+ Kg8 17. Bxg7 Kxg7 18. Qg4+ Kh7 ' +
  '19. Rf3 e5 20. Rh3+ Qh6 21. Rxh6+ Kxh6 22. Qd7 Bf6 23. Qxb7 Kg7 24. Rf1 Rab8 25. Qd7 Rfd8 26. Qg4+ Kf8 ' +
  '27. fxe5 Bg7 28. e6 Rb7 29. Qg6 f6 30. Rxf6+ Bxf6 31. Qxf6+ Ke8 32. Qh8+ Ke7 33. Qg7+';
// A knight left on g5 for the queen: candidate ply 5, knight on g5, -320.
const KNIGHT_BLUNDER = '1. e4 e5 2. Nf3 Qf6 3. Ng5 Qxg5 4. d4 Qg6 5. dxe5 Nc6 6. Nc3 Nxe5 7. Bf4 d6';

// Game ids count from 0 in import order. With the default scan: games 0 to
// 2 give a queen on g7, game 3 a queen on d1, game 5 a knight on g5.
const FIXTURE = pgnText([
  { white: 'Blunder, Ben', black: 'Zwart, Zed', welo: 2100, belo: 1950, result: '0-1', moves: QUEEN_BLUNDER },
  { white: 'Blunder, Bea', black: 'Zwart, Zoe', welo: 2100, belo: 2050, result: '0-1', moves: QUEEN_BLUNDER },
  { white: '', black: 'Zwart, Zus', result: '0-1', moves: QUEEN_BLUNDER },
  { white: 'Legal, Kermeur', black: 'Saint Brie', result: '1-0', moves: LEGAL },
  { event: 'Amsterdam', white: 'Lasker, Emanuel', black: 'Bauer, Johann', result: '1-0', moves: LASKER },
  { white: '<b>Paard</b>', black: 'Dame, Dora', result: '0-1', moves: KNIGHT_BLUNDER },
]);

const VIEW = { width: 1300, height: 900 };

const openProgram = (options = {}) =>
  openPage({ viewport: VIEW, ...options, mode: 'program', program: { pgn: options.pgn || FIXTURE, ...(options.program || {}) } });

// The query string (without '?') of a recorded request.
const queryOf = (call) => new URL(call.path, 'http://x').search.slice(1);

const listCalls = (backend) => backend.callsTo('GET /api/sacrifices');
const lastListQuery = (backend) => queryOf(listCalls(backend).at(-1));

async function showOffersTab(page) {
  await page.locator('nav .tab[data-page="settings"]').click();
  await page.locator('#setSacTab').click();
  await page.locator('#settings-sac').waitFor();
}

// Waits until the list has answered its latest request.
async function listSettled(page) {
  await page.waitForFunction(() => $('sacList').textContent !== 'laden…');
}

// Runs `action` and waits for the list request it causes and its drawing.
async function afterListRequest(p, action) {
  const before = listCalls(p.backend).length + p.backend.callsTo('GET /api/sacrifices/histogram').length;
  await action();
  await until(
    () => listCalls(p.backend).length + p.backend.callsTo('GET /api/sacrifices/histogram').length > before,
    'a list request',
  );
  await listSettled(p.page);
}

// Starts the scan with the button and waits for the job dialog's end.
async function scanWithButton(p) {
  const { page } = p;
  const scans = p.backend.callsTo('POST /api/sacrifices/scan').length;
  await afterListRequest(p, async () => {
    await page.locator('#sacScanBtn').click();
    await page.locator('#importPct', { hasText: 'kandidaten gevonden' }).waitFor();
  });
  await page.locator('#importClose').click();
  const calls = p.backend.callsTo('POST /api/sacrifices/scan');
  assert.equal(calls.length, scans + 1);
  return queryOf(calls.at(-1));
}

const rowTexts = (page) => page.locator('#sacList .sac-open').allTextContents();
const countText = (page) => page.locator('#sacCount').textContent();

module.exports = {
  until, QUEEN_BLUNDER, FIXTURE, openProgram, queryOf, listCalls, lastListQuery,
  showOffersTab, listSettled, afterListRequest, scanWithButton, rowTexts, countText,
};
