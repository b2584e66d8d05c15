// The games tab of Home's side panel against the real program: the filter's
// selector rules as sent to the game list, paging, a failed list that can be
// retried, the games through the current position and the position button,
// position searches started in the Stelling dialog, the loose PGN view, the
// opening autocomplete, and game texts shown as text.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { fail } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

const HOSTILE = fs.readFileSync(path.join(__dirname, 'fixtures/two-games.pgn'), 'utf8');
const RUY = '1. e4 e5 2. Nf3 Nc6 3. Bb5 a6';
const REPEAT = '1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 4. Ng1 Ng8';
const AFTER_NF3 = 'rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1';

// 66 games: two hostile ones, three between Carlsen and Nepomniachtchi, one
// that passes the same position twice, and sixty others.
function fixture() {
  const games = [
    { event: 'Kandidaten', white: 'Carlsen, Magnus', black: 'Nepomniachtchi, Ian', welo: 2850, belo: 2790, date: '2023.04.01', result: '1-0', moves: RUY },
    { event: 'Kandidaten', white: 'Carlsen, Magnus', black: 'Nepomniachtchi, Ian', welo: 2850, belo: 2790, date: '2023.04.02', result: '1/2-1/2', moves: RUY },
    { event: 'Kandidaten', white: 'Nepomniachtchi, Ian', black: 'Carlsen, Magnus', welo: 2790, belo: 2850, date: '2023.04.03', result: '0-1', moves: '1. d4 d5 2. c4 e6' },
    { event: 'Herhaling', white: 'Herhaal, Hans', black: 'Zet, Zora', date: '2023.05.01', result: '1/2-1/2', moves: REPEAT },
  ];
  for (let i = 0; i < 60; i++) {
    games.push({ event: 'Club ' + i, white: 'Speler ' + i, black: 'Tegen ' + i, welo: 1500 + i, belo: 1400, date: '2022.01.01', result: '1-0', moves: '1. c4 c5 2. Nc3' });
  }
  return HOSTILE + '\n' + pgnText(games);
}

const FIXTURE = fixture();
const NARROW = { width: 1000, height: 800 };

const openProgram = (extra = {}) => openPage({ viewport: NARROW, ...extra, mode: 'program', program: { pgn: FIXTURE, ...(extra.program || {}) } });

const listText = (page) => page.textContent('#gamesList');
const rowCount = (page) => page.locator('#gamesList .glist-row').count();
const calls = (backend, key) => backend.calls.filter((c) => c.key === key);
const gamesCalls = (backend) => calls(backend, 'GET /api/games');
const queryFields = (call) => Object.fromEntries([...call.query.entries()]);
const whites = (page) => page.$$eval('#gamesList .glist-row .glist-main > div:first-child > b:first-of-type', (els) => els.map((e) => e.textContent));

async function showGamesTab(page) {
  await page.click('#tabPartijen');
  await until(async () => (await rowCount(page)) > 0, 'games listed');
}

async function setFilter(page, { w = '', b = '', o = '', e = '' }) {
  await page.fill('#fPlayerW', w);
  await page.fill('#fPlayerB', b);
  await page.fill('#fOpening', o);
  await page.fill('#fMinElo', e);
  await page.keyboard.press('Escape'); // closes the opening list, if any
}

// Waits until the last game-list request has the expected fields and its
// answer is drawn.
async function listedWith(page, backend, expected) {
  await until(async () => {
    const last = gamesCalls(backend).at(-1);
    if (!last || JSON.stringify(queryFields(last)) !== JSON.stringify(expected)) return false;
    return !(await page.evaluate(() => sidePanel.pending())) && (await listText(page)) !== 'Laden…';
  }, 'list with ' + JSON.stringify(expected));
}

// Plays a move (UCI) in the shown position, as the board would.
const play = (page, uci) =>
  page.evaluate(async (u) => {
    const r = await apiPost('/api/play', { fen: homeGame.current().fen, uci: u });
    homeGame.addMove(r.data);
  }, uci);

describe('game list', () => {
  it('sends exactly one selector of the filter, first rule first', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    const cases = [
      // filter fields, request fields besides offset and limit, heading
      [{}, {}, '(nieuwste eerst)'],
      [{ w: '  Carlsen ' }, { player: 'Carlsen' }, '(speler: Carlsen)'],
      [{ w: 'Carlsen', b: '-' }, { white: 'Carlsen' }, '(wit: Carlsen)'],
      [{ b: 'Carlsen' }, { black: 'Carlsen' }, '(zwart: Carlsen)'],
      [{ w: 'Carlsen', b: 'Nepo' }, { white: 'Carlsen', black: 'Nepo' }, '(wit: Carlsen, zwart: Nepo)'],
      [{ o: 'Spaans' }, { opening: 'Spaans' }, '(opening: Spaans)'],
      [{ w: 'Carlsen', o: 'Spaans' }, { player: 'Carlsen' }, '(speler: Carlsen)'],
      [{ b: 'Nepo', e: '2800' }, { black: 'Nepo' }, '(zwart: Nepo)'],
      [{ e: '2800' }, { min_elo: '2800', sort: 'rating' }, '(rating ≥ 2800)'],
      [{ b: '-' }, {}, '(nieuwste eerst)'],
    ];
    for (const [filter, fields, heading] of cases) {
      await setFilter(page, filter);
      await listedWith(page, backend, { offset: '0', limit: '25', ...fields });
      assert.equal(await page.textContent('#gamesSub'), heading, JSON.stringify(filter));
    }

    // The player in either colour, as White only, and a filter that finds nothing.
    await setFilter(page, { w: 'Carlsen' });
    await listedWith(page, backend, { offset: '0', limit: '25', player: 'Carlsen' });
    assert.deepEqual((await whites(page)).sort(), ['Carlsen, Magnus', 'Carlsen, Magnus', 'Nepomniachtchi, Ian']);
    await setFilter(page, { w: 'Carlsen', b: '-' });
    await listedWith(page, backend, { offset: '0', limit: '25', white: 'Carlsen' });
    assert.deepEqual(await whites(page), ['Carlsen, Magnus', 'Carlsen, Magnus']);
    await setFilter(page, { w: 'Niemand' });
    await listedWith(page, backend, { offset: '0', limit: '25', player: 'Niemand' });
    assert.equal(await listText(page), 'Geen partijen voor dit filter.');

    // The clear button empties the fields and lists the newest games again.
    await page.click('#fClear');
    await listedWith(page, backend, { offset: '0', limit: '25' });
    assert.deepEqual(await page.evaluate(() => ['fPlayerW', 'fPlayerB', 'fOpening', 'fMinElo'].map((id) => $(id).value)), ['', '', '', '']);
    await p.shot('games-list');
    await p.assertClean();
    await p.close();
  });

  it('pages through the list, 25 games a page, and opens a clicked game', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    assert.equal(await rowCount(page), 25);
    await page.click('#gamesNext');
    await listedWith(page, backend, { offset: '25', limit: '25' });
    await page.click('#gamesNext');
    await listedWith(page, backend, { offset: '50', limit: '25' });
    assert.equal(await rowCount(page), 16);
    await page.click('#gamesNext');
    await listedWith(page, backend, { offset: '75', limit: '25' });
    assert.equal(await listText(page), 'Geen partijen. Importeer eerst een PGN via Instellingen → Database.');
    for (const offset of ['50', '25', '0']) {
      await page.click('#gamesPrev');
      await listedWith(page, backend, { offset, limit: '25' });
    }
    const asked = gamesCalls(backend).length;
    await page.click('#gamesPrev');
    assert.equal(gamesCalls(backend).length, asked, 'no page before the first');

    // A filter edit goes back to the first page.
    await page.click('#gamesNext');
    await listedWith(page, backend, { offset: '25', limit: '25' });
    await setFilter(page, { w: 'Speler' });
    await listedWith(page, backend, { offset: '0', limit: '25', player: 'Speler' });

    const row = page.locator('#gamesList .glist-row').nth(2);
    const id = await row.getAttribute('data-id');
    await row.click();
    await until(async () => (await page.evaluate(() => homeGame.stored() && homeGame.stored().id)) === Number(id), 'game opened');
    await until(async () => (await page.locator('#gamesList .glist-row.on').getAttribute('data-id')) === id, 'row marked');
    await p.assertClean();
    await p.close();
  });

  for (const desktop of [false, true]) {
    it('shows a failed list with a retry instead of loading for ever (' + (desktop ? 'desktop' : 'browser') + ')', async () => {
      const p = await openProgram({ program: { desktop } });
      const { page, backend } = p;
      backend.route('GET', '/api/games', () => fail('database bezet'));
      await page.click('#tabPartijen');
      await until(async () => (await listText(page)).startsWith('Kon partijen niet laden.'), 'failure shown');
      backend.routes.delete('GET /api/games');
      await page.click('#gamesList .retry-btn');
      await until(async () => (await rowCount(page)) === 25, 'listed after the retry');
      await p.assertClean();
      await p.close();
    });
  }

  it('shows names, events and tags from the database as text', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.click('#tabPartijen');
    await setFilter(page, { o: '', w: 'Jansen' });
    await until(async () => (await rowCount(page)) === 2, 'hostile games listed');
    const text = await listText(page);
    assert.ok(text.includes('Clubkampioenschap <img src=x onerror="window.__pwned=1">'), text);
    assert.ok(text.includes('O\'Brien, "Sam"'), text);
    assert.equal(await page.locator('#gamesList img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await p.shot('games-hostile');
    await p.assertClean();
    await p.close();
  });
});

describe('games through the position', () => {
  it('asks the position query, crossed with the filter or not, and lists each game once', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    const queries = () => calls(backend, 'POST /api/query');

    await play(page, 'g1f3');
    await until(async () => (await page.textContent('#gamesSub')) === '(door deze stelling)' && (await rowCount(page)) === 1, 'games through 1.Nf3');
    assert.deepEqual(queries().at(-1).body, { query: { kind: 'exact_position', fen: AFTER_NF3 }, offset: 0, limit: 50 });
    assert.equal(await page.isVisible('#gamesPager'), false);
    assert.equal(await whites(page).then((w) => w.join()), 'Herhaal, Hans');
    assert.equal(await page.getAttribute('#posBtn', 'title'), 'volg positie op bord');

    // The game passes the position twice; its row opens it at the first time.
    await page.click('#gamesList .glist-row');
    await until(async () => (await page.evaluate(() => homeGame.stored() && homeGame.current().fen)) === AFTER_NF3, 'opened at the hit');
    assert.equal(await page.evaluate(() => homeGame.current().ply), 1);
    assert.equal(await page.evaluate(() => homeGame.matchNode() === homeGame.current()), true);

    // Crossed with a filter, then the filter ignored.
    await setFilter(page, { w: 'Niemand' });
    await until(async () => (await page.textContent('#gamesSub')) === '(positie · filter)' && (await listText(page)) === 'Geen partijen door deze stelling met dit filter.', 'filtered');
    assert.equal(queries().at(-1).body.player, 'Niemand');
    await page.click('#posBtn');
    await until(async () => (await page.textContent('#gamesSub')) === '(alleen positie)' && (await rowCount(page)) === 1, 'filter ignored');
    assert.equal(queries().at(-1).body.player, undefined);
    assert.equal(await page.getAttribute('#posBtn', 'class'), 'pos-btn on');
    assert.equal(await page.getAttribute('#posBtn', 'title'), 'Alle partijen door deze stelling — je filter wordt nu genegeerd. Klik om je filter weer toe te passen.');

    // In that mode the start position asks the position query too.
    await page.click('#hReset');
    await until(async () => (queries().at(-1).body.query.fen || '').startsWith('rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w'), 'start position asked');
    await until(async () => (await page.textContent('#gamesSub')) === '(alleen positie)' && (await listText(page)) !== 'Laden…', 'start listed');

    await page.click('#posBtn');
    assert.equal(await page.getAttribute('#posBtn', 'title'), 'Partijen door deze stelling, gekruist met je filter. Klik om het filter te negeren en álle partijen door de stelling te tonen.');
    await until(async () => (await page.textContent('#gamesSub')) === '(speler: Niemand)', 'back to the game list');
    await p.shot('games-position');
    await p.assertClean();
    await p.close();
  });

  it('shows a failed position query as a search error', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    backend.route('POST', '/api/query', () => fail('kapot'));
    await play(page, 'e2e4');
    await until(async () => (await listText(page)).startsWith('Zoekfout.'), 'error shown');
    await p.assertClean();
    await p.close();
  });
});

describe('position search', () => {
  async function searchFromDialog(page, setUp) {
    await page.click('#btnStelling');
    await page.locator('#stellingOverlay.show').waitFor();
    await setUp();
    await page.click('#search');
  }

  it('searches an exact position, opens a hit at its move and clears the results', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    const fen = 'r1bqkbnr/1ppp1ppp/p1n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 4';
    await searchFromDialog(page, async () => {
      await page.check('input[name="qmode"][value="exact"]');
      await page.fill('#fen', fen);
    });
    // The two games between Carlsen and Nepomniachtchi and the first hostile one.
    await until(async () => (await rowCount(page)) === 3, 'three hits');
    assert.equal(await page.evaluate(() => sidePanel.tab()), 'partijen');
    assert.equal(await page.textContent('#gamesSub'), 'zoekresultaten · ✕ wissen');
    assert.equal(await page.isVisible('#gamesPager'), false);
    assert.deepEqual(calls(backend, 'POST /api/query').at(-1).body, { query: { kind: 'exact_position', fen }, offset: 0, limit: 50, sort: '' });
    assert.equal(await page.evaluate(() => homeGame.root().fen), fen);
    const first = page.locator('#gamesList .glist-row', { hasText: 'Carlsen' }).first();
    assert.equal(await first.locator('.glist-main > div').first().textContent(), 'Carlsen, Magnus 2850 – Nepomniachtchi, Ian 2790');
    // The hit is the sixth move, Black's third.
    assert.equal(await first.locator('.glist-side').innerText(), 'zet 3\n1-0');

    await first.click();
    await until(async () => (await page.evaluate(() => homeGame.stored() !== null && homeGame.current().fen)) === fen, 'hit opened');
    assert.equal(await page.evaluate(() => homeGame.matchNode() === homeGame.current()), true);
    await until(async () => (await page.locator('#gamesList .glist-row.on').count()) === 1, 'hit marked');
    assert.equal(await page.textContent('#gamesSub'), 'zoekresultaten · ✕ wissen', 'the results stay while a hit is open');
    await p.shot('search-exact');

    await page.click('#gamesSub a');
    await until(async () => (await page.textContent('#gamesSub')) === '(door deze stelling)', 'results cleared');
    await p.assertClean();
    await p.close();
  });

  it('searches a pattern by rating, loads more hits, and searches by material', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await searchFromDialog(page, async () => {
      await page.check('input[name="qmode"][value="pattern"]');
      await page.click('#clear');
      await page.click('#palette [data-piece="wk"]');
      await page.click('#stBoard [data-sq="e1"]');
      await page.check('#sortRating');
    });
    await until(async () => (await rowCount(page)) === 50, 'first fifty hits');
    assert.deepEqual(calls(backend, 'POST /api/query').at(-1).body, {
      query: { kind: 'pattern', pieces: [{ role: 'king', color: 'white', square: 'e1' }] },
      offset: 0,
      limit: 50,
      sort: 'rating',
    });
    assert.equal(await page.textContent('#gamesList .more-btn'), 'meer laden (16)');
    await page.click('#gamesList .more-btn');
    await until(async () => (await rowCount(page)) === 66, 'every hit');
    assert.equal(calls(backend, 'POST /api/query').at(-1).body.offset, 50);
    assert.equal(await page.locator('#gamesList .more-btn').count(), 0);

    await searchFromDialog(page, async () => {
      await page.click('#clear');
      await page.click('#palette [data-piece="wq"]');
      await page.click('#stBoard [data-sq="d1"]');
      await page.check('input[name="qmode"][value="material"]');
    });
    await until(async () => calls(backend, 'POST /api/query').at(-1).body.query.kind === 'material' && (await listText(page)) !== 'Laden…', 'material searched');
    assert.ok((await rowCount(page)) > 0 || (await listText(page)) === 'Geen treffers.');
    await p.assertClean();
    await p.close();
  });

  it('drops the search results when a game against the engine starts', async () => {
    const p = await openProgram();
    const { page } = p;
    const fen = 'r1bqkbnr/1ppp1ppp/p1n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 4';
    await searchFromDialog(page, async () => {
      await page.check('input[name="qmode"][value="exact"]');
      await page.fill('#fen', fen);
    });
    await until(async () => (await rowCount(page)) === 3, 'three hits');
    assert.equal(await page.textContent('#gamesSub'), 'zoekresultaten · ✕ wissen');
    // A new game from the start position, the player White: no engine move
    // is asked, so the program needs no engine here.
    await page.click('#btnPlay');
    await page.locator('#playOverlay.show').waitFor();
    await page.click('#playFromBegin');
    await page.click('#playWhite');
    await page.click('#playNew');
    assert.equal(await page.evaluate(() => homePlay.state().playing), true);
    // The game list of the start position, not the hits.
    await until(async () => (await page.textContent('#gamesSub')) !== 'zoekresultaten · ✕ wissen', 'results dropped');
    await until(async () => (await rowCount(page)) > 3, 'the game list');
    assert.ok(!(await page.textContent('#gamesSub')).includes('zoekresultaten'));
    await p.assertClean();
    await p.close();
  });

  it('shows a failed search and drops an answer that comes after the results were cleared', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    backend.route('POST', '/api/query', () => fail('kapot'));
    await page.evaluate(() => gameListView.applySearch({ kind: 'exact_position', fen: START_FEN }, null, 'relevance'));
    await until(async () => (await listText(page)) === 'Zoekfout.', 'search error');

    await page.evaluate(() => {
      const post = apiPost;
      window.__answered = 0;
      __marolinPage.apiPost = async (...args) => {
        const r = await post(...args);
        window.__answered++;
        return r;
      };
    });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    backend.route('POST', '/api/query', async () => {
      await held;
      return { total: 1, hits: [{ game_id: 1, ply: 0, meta: { white: 'Laat', black: 'Antwoord' } }] };
    });
    await page.evaluate(() => gameListView.applySearch({ kind: 'exact_position', fen: START_FEN }, null, 'relevance'));
    await until(async () => calls(backend, 'POST /api/query').length === 2, 'held search');
    backend.routes.delete('POST /api/query');
    await page.click('#gamesSub a');
    await until(async () => (await rowCount(page)) > 0, 'game list back');
    release();
    await until(async () => (await page.evaluate(() => window.__answered)) === 1, 'held answer arrived');
    assert.ok(!(await listText(page)).includes('Laat'), 'late answer dropped');
    await p.assertClean();
    await p.close();
  });
});

describe('loose PGN view', () => {
  it("lists the file's games, opens the first, offers the import, and ends on a filter edit", async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    await page.evaluate(async () => {
      const list = await apiGet('/api/games?limit=2&player=Carlsen');
      const games = [];
      for (const row of list.games) games.push(await apiGet('/api/game/' + row.id));
      window.__imported = 0;
      window.__games = games.map((g) => g.meta.white + ' – ' + g.meta.black);
      gameListView.showLoosePgn({ games, total: 7, truncated: true }, 'toernooi.pgn', () => window.__imported++);
    });
    const asked = gamesCalls(backend).length;
    assert.equal(await page.textContent('#gamesSub'), '(PGN: toernooi.pgn · eerste 2 van 7)');
    assert.equal(await page.isVisible('#looseImportBar'), true);
    assert.equal(await page.textContent('#looseImportText'), '7 partijen uit toernooi.pgn');
    assert.equal(await rowCount(page), 2);
    assert.equal(await page.isVisible('#gamesPager'), false);
    assert.ok((await page.textContent('#homeHeader')).endsWith('los PGN'));
    assert.equal(await page.evaluate(() => homeGame.stored()), null);
    assert.equal(await page.evaluate(() => homeGame.current() === homeGame.root() && homeGame.root().children.length > 0), true);
    assert.equal(await page.getAttribute('#gamesList .glist-row >> nth=0', 'class'), 'glist-row on');

    // A move on the board keeps the view and asks nothing.
    await play(page, 'e2e4');
    await until(async () => !(await page.evaluate(() => sidePanel.pending())), 'refresh ran');
    assert.equal(gamesCalls(backend).length, asked);
    assert.equal(await rowCount(page), 2);

    await page.click('#looseImportBtn');
    assert.equal(await page.evaluate(() => window.__imported), 1);
    await p.shot('loose-pgn');

    await page.fill('#fPlayerW', 'Speler');
    await until(async () => (await page.textContent('#gamesSub')) !== '(PGN: toernooi.pgn · eerste 2 van 7)', 'view ended');
    assert.equal(await page.isVisible('#looseImportBar'), false);

    // One game, no truncation, no import: no bar; an empty file says so.
    await page.evaluate(() => gameListView.showLoosePgn({ games: [], truncated: false }, '', null));
    assert.equal(await page.textContent('#gamesSub'), '(PGN: PGN)');
    assert.equal(await listText(page), 'Geen partijen in dit bestand.');
    assert.equal(await page.isVisible('#looseImportBar'), false);
    await p.assertClean();
    await p.close();
  });
});

describe('opening autocomplete', () => {
  it('lists the catalogue entries that contain the text, names after a colon last, and takes one', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showGamesTab(page);
    const catalogue = await page.evaluate(() => apiGet('/api/openings').then((a) => a.openings.filter((o) => o.name)));
    // The reference order: first occurrence, after the colon counting 1000
    // more, then the shorter name; twelve at most.
    const expected = (typed) =>
      catalogue
        .map((o) => {
          const name = o.name.toLowerCase();
          const at = name.indexOf(typed.toLowerCase());
          const colon = name.indexOf(':');
          return { o, at, score: at + (colon >= 0 && at > colon ? 1000 : 0) };
        })
        .filter((x) => x.at >= 0)
        .sort((a, b) => a.score - b.score || a.o.name.length - b.o.name.length)
        .slice(0, 12)
        .map((x) => x.o.name);
    const shown = () => page.$$eval('.op-drop:not([hidden]) .op-item span', (els) => els.map((e) => e.textContent));

    await page.click('#fOpening');
    for (const typed of ['attack', 'DRAGON', 'gambit']) {
      await page.fill('#fOpening', typed);
      await until(async () => (await shown()).length > 0, 'list for ' + typed);
      assert.deepEqual(await shown(), expected(typed), typed);
    }
    await page.fill('#fOpening', 'a');
    assert.equal(await page.isVisible('.op-drop'), false, 'one letter lists nothing');

    await page.fill('#fOpening', 'dragon');
    await until(async () => (await shown()).length > 0, 'list');
    const box = await page.locator('#fOpening').boundingBox();
    const drop = await page.locator('.op-drop').boundingBox();
    assert.deepEqual([Math.round(drop.x), Math.round(drop.width), Math.round(drop.y - box.y - box.height)], [Math.round(box.x), Math.round(box.width), 2]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.locator('.op-item.on').count(), 1);
    assert.equal(await page.locator('.op-item').nth(0).getAttribute('class'), 'op-item on');
    const taken = catalogue.find((o) => o.name === expected('dragon')[0]);
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#fOpening'), taken.eco + ' ' + taken.name);
    assert.equal(await page.isVisible('.op-drop'), false);
    await listedWith(page, backend, { offset: '0', limit: '25', opening: taken.eco + ' ' + taken.name });

    await page.fill('#fOpening', 'dragon');
    await until(async () => (await shown()).length > 0, 'list again');
    await p.shot('opening-autocomplete');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('.op-drop'), false);
    await p.assertClean();
    await p.close();
  });
});
