// Play against the engine on Home, against the real program with the
// system's Stockfish: games played to a result, the engine's replies on the
// board and in the notation, the clocks, the engine settings and the engine
// list. Engine answers that the real engine cannot be made to hold back
// (a reply that arrives after its game has gone, a refusal) are scripted in
// front of the program and released by the test.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, STOCKFISH } = require('./helpers/page');
const { Backend, Failure } = require('./helpers/backend');

after(closeBrowser);

const STOCKFISH_ONLY = [{ name: 'Stockfish', path: STOCKFISH }];
const START = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
const AFTER_E4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';
// Black's only move is a5-a4; then Rb1-h1 mates.
const FORCED_THEN_MATE = '7k/5K2/8/p7/8/3B4/8/1R6 b - - 0 1';
// Black to move mates with Ra8-a1.
const BLACK_MATES = 'r5k1/8/8/8/8/8/5PPP/6K1 b - - 0 1';

const openProgram = (extra = {}) =>
  openPage({ ...extra, mode: 'program', program: { engines: STOCKFISH_ONLY, ...(extra.program || {}) } });

const mainLine = (page) =>
  page.evaluate(() => {
    const out = [];
    for (let n = homeGame.root().children[0]; n; n = n.children[0]) out.push(n.san);
    return out;
  });
const rootMoves = (page) => page.evaluate(() => homeGame.root().children.map((n) => n.san));
const status = (page) => page.evaluate(() => [$('playStatus').textContent, $('playStatus').classList.contains('done')]);
const hiddenButtons = (page) => page.evaluate(() => ['btnStelling', 'btnSave', 'btnEngine', 'hReset'].map((id) => $(id).hidden));
const playButton = (page) => page.evaluate(() => [$('btnPlay').title, $('btnPlay').classList.contains('on')]);
const clocks = (page) =>
  page.evaluate(() =>
    ['clockTop', 'clockBot'].map((id) => {
      const el = $(id);
      return el.hidden ? null : el.textContent + (el.classList.contains('active') ? ' active' : '') + (el.classList.contains('low') ? ' low' : '');
    }),
  );

// Selects the piece on `sq`, clicking again until the legal moves of the
// shown position have arrived and mark its targets.
const selectPiece = (page, sq) =>
  until(async () => {
    await page.click(`#homeBoard [data-sq="${sq}"]`);
    return page.evaluate(() => $('homeBoard').querySelectorAll('.sq.target').length > 0);
  }, 'targets of ' + sq);

async function boardMove(page, from, to) {
  await selectPiece(page, from);
  await page.click(`#homeBoard [data-sq="${to}"]`);
}

// Waits until the engine selector holds the program's engines.
const enginesLoaded = (page) => until(() => page.evaluate(() => $('engineSel').options.length > 0 && $('engineSel').value !== ''), 'the engine list');
// The analysis starts once the chosen engine runs: wait for the program's answer to its start.
const engineChosen = (page) => until(() => page.evaluate(() => !engineSelection.busy()), 'the engine started');

// Starts a game through the new-game dialog.
async function newGame(page, { colour = 'w', from = null, tc = null } = {}) {
  await page.click('#btnPlay');
  await page.locator('#playOverlay.show').waitFor();
  if (from) await page.click(from === 'position' ? '#playFromPos' : '#playFromBegin');
  await page.click(colour === 'w' ? '#playWhite' : '#playBlack');
  if (tc !== null) await page.selectOption('#playTC', tc);
  await page.click('#playNew');
  assert.equal(await page.isVisible('#playOverlay'), false);
}

// Engine moves held by the test: each request waits in `pending` until the
// test answers it with a move played by the real program, or refuses it.
function holdEngineMoves(backend, page) {
  const pending = [];
  backend.route(
    'POST',
    '/api/engine_move',
    (body) =>
      new Promise((resolve, reject) => {
        pending.push({
          body,
          async play(uci) {
            const r = await page.evaluate(([fen, u]) => apiPost('/api/play', { fen, uci: u }), [body.fen, uci]);
            assert.equal(r.ok, true, 'the program plays ' + uci);
            resolve({ ...r.data, uci });
          },
          refuse: (text) => reject(new Failure(text)),
        });
      }),
  );
  return pending;
}

// Waits until the page has read `n` engine answers in all (kept or dropped).
const answersRead = (page, n) => until(() => page.evaluate((k) => homePlay.state().answered >= k, n), n + ' engine answers read');

describe('a game against the real engine', () => {
  it('plays at level 1 to a result: the engine replies on the board and in the notation, the player mates', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await enginesLoaded(page);
    // The level comes from the engine settings and is remembered.
    await page.click('#btnEngine');
    await page.locator('#engineOverlay.show').waitFor();
    await page.selectOption('#playLevel', '1');
    await page.click('#engineDone');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_level')), '1');

    // Another position than the start: the dialog offers it.
    await page.evaluate((fen) => homeGame.newGame(fen), FORCED_THEN_MATE);
    await page.click('#btnPlay');
    assert.deepEqual(await page.evaluate(() => [$('playFromPos').classList.contains('on'), $('playFromBegin').classList.contains('on')]), [true, false]);
    await page.click('#playWhite');
    await page.click('#playNew');

    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine — jij speelt wit (niveau 1).');
    assert.equal(await page.textContent('#homeHeader b'), 'wit');
    // Black is to move: the engine moves at once, its only move.
    await page.locator('#homeMoves .mv.on', { hasText: 'a4' }).waitFor();
    const asked = backend.callsTo('POST /api/engine_move');
    assert.deepEqual(asked.map((c) => c.body), [{ fen: FORCED_THEN_MATE, level: 1 }]);
    assert.deepEqual(await mainLine(page), ['a4']);
    assert.deepEqual(await page.evaluate(() => homeBoardView.board.pieces.a4), { c: 'b', role: 'p' });
    assert.deepEqual(await page.$$eval('#homeBoard .sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['a4', 'a5']);
    assert.deepEqual(await status(page), ['', false]);
    // While the game runs: the stop button, the other buttons hidden.
    assert.deepEqual(await playButton(page), ['potje stoppen', true]);
    assert.deepEqual(await hiddenButtons(page), [true, true, true, true]);
    assert.deepEqual(await page.evaluate(() => [$('saveWhite').value, $('saveBlack').value, $('saveEvent').value]), ['Ik', 'Stockfish', 'Potje tegen engine']);
    await p.shot('play-engine-replied');

    await boardMove(page, 'b1', 'h1');
    await page.locator('#playStatus.done').waitFor();
    assert.deepEqual(await status(page), ['Partij voorbij — wit wint.', true]);
    // Over: nobody plays any more, and the header says so.
    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine — jij speelde wit (niveau 1).');
    assert.deepEqual(await mainLine(page), ['a4', 'Rh1#']);
    assert.deepEqual(await playButton(page), ['potje tegen de engine', false]);
    assert.equal(await page.textContent('#btnPlay'), '▶');
    assert.deepEqual(await hiddenButtons(page), [false, false, false, false]);
    assert.equal(backend.callsTo('POST /api/engine_move').length, 1, 'no engine move after the end');
    await p.shot('play-won');
    await p.assertClean();
    await p.close();
  });

  it('ends with the engine mating the player, reported for the engine\'s colour', async () => {
    const p = await openProgram({ storage: { mrl_level: '8' } });
    const { page } = p;
    await enginesLoaded(page);
    await page.evaluate((fen) => homeGame.newGame(fen), BLACK_MATES);
    await newGame(page, { colour: 'w', from: 'position' });
    await page.locator('#playStatus.done').waitFor();
    assert.deepEqual(await mainLine(page), ['Ra1#']);
    assert.deepEqual(await status(page), ['Partij voorbij — zwart wint.', true]);
    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine — jij speelde wit (niveau 8).');
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), false);
    // The game stays on the board; a move played afterwards gets no reply.
    assert.deepEqual(await page.evaluate(() => homePlay.state().over), true);
    await p.assertClean();
    await p.close();
  });

  it('starts from a position with Black to move as Black, without storing the colour, and stops on ▶', async () => {
    const p = await openProgram({ storage: { mrl_color: 'w', mrl_level: '1' } });
    const { page, backend } = p;
    await enginesLoaded(page);
    await page.click('#btnPlay'); // the dialog open: playFrom closes it
    await page.evaluate((fen) => callView('home', 'playFrom', fen), AFTER_E4);
    assert.equal(await page.isVisible('#playOverlay'), false);
    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine — jij speelt zwart (niveau 1).');
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_color')), 'w');
    assert.deepEqual(await page.evaluate(() => [$('saveWhite').value, $('saveBlack').value]), ['Stockfish', 'Ik']);
    assert.equal(backend.callsTo('POST /api/engine_move').length, 0, 'the player is to move');

    await boardMove(page, 'e7', 'e5');
    await until(async () => (await mainLine(page)).length === 2, 'the engine replied');
    assert.equal((await mainLine(page))[0], 'e5');
    assert.equal(await page.textContent('#homeMoves .mv.on'), (await mainLine(page))[1]);

    await page.click('#btnPlay');
    assert.deepEqual(await status(page), ['', false]);
    // ■ ended the game: the header no longer says it is being played.
    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine gestopt — jij speelde zwart (niveau 1).');
    assert.equal(await page.textContent('#homeHeader b'), 'zwart');
    await p.shot('play-stopped');
    assert.deepEqual(await playButton(page), ['potje tegen de engine', false]);
    assert.equal(await page.evaluate(() => homePlay.state().playing), false);
    // Free play again: Black's move is taken, and nothing answers it.
    await boardMove(page, 'b8', 'a6');
    await until(async () => (await mainLine(page)).length === 3, 'the move taken');
    assert.equal(backend.callsTo('POST /api/engine_move').length, 1);
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), true, 'the stopped game keeps Black\'s view');

    // ↺ starts over from White's side: a1 bottom left, h8 top right.
    await page.click('#hReset');
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), false);
    const a1 = await page.locator('#homeBoard [data-sq="a1"]').boundingBox();
    const h8 = await page.locator('#homeBoard [data-sq="h8"]').boundingBox();
    assert.ok(a1.y > h8.y && a1.x < h8.x, JSON.stringify({ a1, h8 }));
    assert.deepEqual(await mainLine(page), []);
    await p.shot('play-reset-white-view');
    await p.assertClean();
    await p.close();
  });
});

describe('engine answers that come late or not at all', () => {
  it('drops the reply of a game that was stopped and replaced, and takes the current one', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend });
    const { page } = p;
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await newGame(page, { colour: 'b', from: 'begin' });
    await until(() => pending.length === 1, 'the first game asks the engine');
    assert.deepEqual(await status(page), ['engine denkt…', false]);
    // The engine is to move: the board takes nothing from the user.
    await page.click('#homeBoard [data-sq="e7"]');
    assert.equal(await page.locator('#homeBoard .sq.sel').count(), 0);

    await page.click('#btnPlay'); // stop
    assert.deepEqual(await status(page), ['', false]);
    await newGame(page, { colour: 'b' });
    await until(() => pending.length === 2, 'the second game asks the engine');

    await pending[0].play('e2e4');
    await answersRead(page, 1);
    assert.deepEqual(await rootMoves(page), [], 'the old reply plays nothing');
    assert.equal(pending.length, 2);
    assert.deepEqual(await status(page), ['engine denkt…', false]);

    await pending[1].play('d2d4');
    await page.locator('#homeMoves .mv.on', { hasText: 'd4' }).waitFor();
    assert.deepEqual(await rootMoves(page), ['d4']);
    assert.deepEqual(await status(page), ['', false]);
    assert.equal(pending.length, 2, 'the old reply asked nothing either');
    await p.assertClean();
    await p.close();
  });

  it('puts a reply after the position it was asked for when the user stepped back meanwhile', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend });
    const { page } = p;
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await newGame(page, { colour: 'w', from: 'begin' });
    await boardMove(page, 'e2', 'e4');
    await until(() => pending.length === 1, 'the engine asked');
    assert.equal(pending[0].body.fen, AFTER_E4);
    await page.click('#hPrev');
    assert.equal(await page.evaluate(() => homeGame.current().fen), START);
    // White is to move here, but the engine still thinks: no move is taken.
    await page.click('#homeBoard [data-sq="d2"]');
    assert.equal(await page.locator('#homeBoard .sq.sel').count(), 0);
    await page.evaluate(() => homeGame.addMove({ san: 'd4', fen: 'rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1' }, 'explorer'));
    assert.deepEqual(await rootMoves(page), ['e4']);

    await pending[0].play('e7e5');
    await page.locator('#homeMoves .mv.on', { hasText: 'e5' }).waitFor();
    assert.deepEqual(await mainLine(page), ['e4', 'e5']);
    assert.deepEqual(await rootMoves(page), ['e4']);
    await p.assertClean();
    await p.close();
  });

  it('stops the game when the engine move is refused, with the program\'s text', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend });
    const { page } = p;
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await newGame(page, { colour: 'b', from: 'begin', tc: '5+0' });
    await until(() => pending.length === 1, 'the engine asked');
    assert.deepEqual(await clocks(page), ['5:00 active', '5:00']);
    pending[0].refuse('geen actieve engine');
    await page.locator('#playStatus', { hasText: 'engine: ' }).waitFor();
    assert.deepEqual(await status(page), ['engine: geen actieve engine', false]);
    assert.equal(await page.textContent('#homeHeader'), 'Potje tegen engine gestopt — jij speelde zwart (niveau 8).');
    assert.equal(await page.evaluate(() => homePlay.state().playing), false);
    assert.deepEqual(await playButton(page), ['potje tegen de engine', false]);
    assert.deepEqual(await clocks(page), [null, null]);
    await p.assertClean();
    await p.close();
  });
});

describe('a lost connection', () => {
  it('stops the game with a clear message when the engine move cannot reach the program', async () => {
    const p = await openProgram();
    const { page, origin } = p;
    await enginesLoaded(page);
    // The request for the engine's move fails on the way, as a dropped
    // connection does; everything else still reaches the program.
    let aborted = 0;
    await page.route(origin + '/api/engine_move', (route) => {
      aborted++;
      return route.abort('failed');
    });
    await newGame(page, { colour: 'b', from: 'begin', tc: '5+0' });
    await page.locator('#playStatus', { hasText: 'engine: ' }).waitFor();
    assert.equal(aborted, 1);
    const [text, done] = await status(page);
    assert.match(text, /^engine: geen verbinding met het programma \(.+\) — potje gestopt\.$/);
    assert.equal(done, false);
    assert.equal(await page.evaluate(() => homePlay.state().playing), false);
    assert.deepEqual(await playButton(page), ['potje tegen de engine', false]);
    assert.deepEqual(await clocks(page), [null, null]);
    assert.deepEqual(await hiddenButtons(page), [false, false, false, false]);
    // The board takes moves again without an engine reply.
    await boardMove(page, 'e2', 'e4');
    await until(async () => (await mainLine(page)).length === 1, 'e4 entered');
    assert.equal(aborted, 1);
    await p.close();
  });
});

describe('the clock', () => {
  it('counts down the side to move, adds the increment after a move, and shows a fallen flag', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend, clock: true });
    const { page } = p;
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await newGame(page, { colour: 'w', from: 'begin', tc: '3+2' });
    assert.deepEqual(await clocks(page), ['3:00 active', '3:00']);
    await page.clock.runFor(5000);
    assert.deepEqual(await clocks(page), ['2:55 active', '3:00']);
    // White's move: 3:00 minus 5 s used plus 2 s increment; Black's turn.
    await boardMove(page, 'e2', 'e4');
    await until(() => pending.length === 1, 'the engine asked');
    assert.deepEqual(await clocks(page), ['2:57', '3:00 active']);
    await page.clock.runFor(10000);
    assert.deepEqual(await clocks(page), ['2:57', '2:50 active']);
    await pending[0].play('e7e5');
    await page.locator('#homeMoves .mv.on', { hasText: 'e5' }).waitFor();
    assert.deepEqual(await clocks(page), ['2:57 active', '2:52']);
    await p.shot('play-clock');
    await p.close();
  });

  it('ends the game on time while the engine thinks, and drops the engine\'s late move', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend, clock: true });
    const { page } = p;
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await newGame(page, { colour: 'b', from: 'begin', tc: '1+0' });
    await until(() => pending.length === 1, 'the engine asked');
    await page.clock.runFor(50000);
    // The seconds round up; at 10 s and below the clock is low.
    assert.deepEqual(await clocks(page), ['0:10 active low', '1:00']);
    await page.clock.runFor(9900);
    assert.deepEqual(await clocks(page), ['0:01 active low', '1:00']);
    await page.clock.runFor(200);
    assert.deepEqual(await status(page), ['Partij voorbij — zwart wint (op tijd).', true]);
    assert.deepEqual(await clocks(page), ['0:00 low', '1:00']);
    await p.shot('play-flag');

    await pending[0].play('d2d4');
    await answersRead(page, 1);
    assert.deepEqual(await rootMoves(page), []);
    assert.deepEqual(await status(page), ['Partij voorbij — zwart wint (op tijd).', true]);
    // After the end the user plays freely, without a reply.
    await boardMove(page, 'e2', 'e4');
    await until(async () => (await rootMoves(page)).length === 1, 'the move taken');
    assert.deepEqual(await rootMoves(page), ['e4']);
    assert.equal(pending.length, 1);
    await p.assertClean();
    await p.close();
  });
});

describe('the live analysis during a game', () => {
  it('leaves the engine to the engine move while it thinks, and resumes on the position after it', async () => {
    const backend = Backend.bare();
    const p = await openProgram({ backend, clock: true });
    const { page } = p;
    const analyses = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/eval') analyses.push(url.searchParams.get('fen'));
    });
    const pending = holdEngineMoves(backend, page);
    await enginesLoaded(page);
    await page.click('#btnAnalyse');
    await engineChosen(page);
    await page.clock.runFor(200);
    await until(() => analyses.length === 1, 'the analysis of the start position');
    await newGame(page, { colour: 'b', from: 'begin' });
    await until(() => pending.length === 1, 'the engine asked');
    await page.clock.runFor(1000);
    await pending[0].play('e2e4');
    await page.locator('#homeMoves .mv.on', { hasText: 'e4' }).waitFor();
    await page.clock.runFor(200);
    await until(() => analyses.includes(AFTER_E4), 'the analysis after the move');
    // Nothing in between: the start position's analysis was not restarted
    // while the engine thought.
    assert.deepEqual(analyses, [START, AFTER_E4]);
    await page.click('#btnAnalyse');
    await p.close();
  });
});

describe('engine settings and the engine list', () => {
  it('adds and selects a detected engine when the list is empty', async () => {
    const p = await openProgram({ program: { engines: [] } });
    const { page, backend } = p;
    await enginesLoaded(page);
    assert.deepEqual(await page.$$eval('#engineSel option', (os) => os.map((o) => o.textContent)), ['Stockfish']);
    const keys = backend.calls.filter((c) => c.key.includes('/api/engines')).map((c) => c.key);
    assert.deepEqual(keys.slice(0, 3), ['GET /api/engines', 'POST /api/engines/add', 'GET /api/engines']);
    assert.equal(backend.callsTo('POST /api/engines/add')[0].body.path, STOCKFISH);
    await until(async () => (await page.evaluate(() => apiGet('/api/engines'))).active === 'Stockfish', 'Stockfish active');
    await p.close();
  });

  it('reads the stored settings, falls back from a vanished engine to Leela, and stores every change', async () => {
    const engines = [
      { name: 'Stockfish', path: STOCKFISH },
      { name: 'Leela <b>test</b>', path: STOCKFISH },
    ];
    const storage = { mrl_engine: 'Verdwenen', mrl_level: '3', mrl_lines: '5', mrl_tc: '3+2', mrl_color: 'b' };
    const p = await openProgram({ program: { engines }, storage });
    const { page, backend } = p;
    await enginesLoaded(page);
    assert.equal(await page.inputValue('#engineSel'), 'Leela <b>test</b>');
    assert.equal(await page.locator('#engineSel b').count(), 0);
    await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the choice selected');
    assert.deepEqual(backend.callsTo('POST /api/engines/select')[0].body, { name: 'Leela <b>test</b>' });
    assert.deepEqual(
      await page.evaluate(() => [$('playLevel').value, $('engineLines').value, $('playTC').value, $('playBlack').classList.contains('on')]),
      ['3', '5', '3+2', true],
    );

    await page.click('#btnEngine');
    await p.shot('play-engine-settings');
    await page.selectOption('#engineSel', 'Stockfish');
    // The page sends the new choice once the start of the first has its
    // answer, which the program gives within its start limit of 10 s.
    await until(() => backend.callsTo('POST /api/engines/select').length === 2, 'the new choice selected');
    const stored = () =>
      page.evaluate(() => ['mrl_engine', 'mrl_level', 'mrl_lines', 'mrl_tc', 'mrl_color'].map((k) => localStorage.getItem(k)));
    assert.deepEqual(await stored(), ['Stockfish', '3', '5', '3+2', 'b']);
    await page.selectOption('#engineLines', '1');
    assert.deepEqual(await stored(), ['Stockfish', '3', '1', '3+2', 'b']);
    await page.click('#engineOverlay', { position: { x: 5, y: 5 } });
    assert.equal(await page.isVisible('#engineOverlay'), false);

    await page.click('#btnPlay');
    await page.click('#playWhite');
    await page.selectOption('#playTC', '');
    assert.deepEqual(await stored(), ['Stockfish', '3', '1', '', 'w']);
    await p.shot('play-new-game-dialog');
    await page.click('#playClose');
    assert.equal(await page.isVisible('#playOverlay'), false);
    await p.assertClean();
    await p.close();
  });
});
