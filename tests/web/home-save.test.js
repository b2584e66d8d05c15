// Saving the Home game into a database (browser route and desktop command),
// replacing the stored game only once the import really stored it, refusing
// a game set up away from the start position (which only downloads),
// copying the FEN, and editing and deleting stored games against the real
// program.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

const FIXTURE = fs.readFileSync(path.join(__dirname, 'fixtures/annotated.pgn'), 'utf8');
// Another program's PGN reader, Debian's pgn-extract.
const PGN_EXTRACT = '/usr/games/pgn-extract';
const AFTER_E4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';
const AFTER_E5 = 'rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2';

function storedGame(white) {
  return {
    meta: { white, black: 'Zwart', event: 'Toernooi', site: '?', date: '2025.01.01', round: '1', result: '1-0', eco: 'C20', opening: '', welo: 0, belo: 0 },
    plies: [
      { san: 'e4', fen: AFTER_E4 },
      { san: 'e5', fen: AFTER_E5 },
    ],
    tree: null,
  };
}

// A scripted program for saving: two stored games (7 and 8), the database
// list, an import that answers with `target`, and the progress answers in
// `progress` (the last one repeats); `gate` holds the progress at "running"
// until the test opens it.
function saveBackend({ progress, target, gate } = {}) {
  const b = new Backend();
  b.route('GET', '/api/databases', () => ({ databases: ['chess', 'eigen <i>db</i>'], active: 'chess' }));
  b.route('GET', '/api/game/7', () => storedGame('Origineel'));
  b.route('GET', '/api/game/8', () => storedGame('Ander'));
  b.route('POST', '/api/game/7/delete', () => ({ deleted: true }));
  b.route('POST', '/api/import', () => ({ started: true, target }));
  b.command('import_pgn', () => ({ started: true, target }));
  const answers = progress || [done({ games: 1 })];
  let n = 0;
  b.route('GET', '/api/import/progress', () => {
    if (gate && !gate.open) return running();
    return answers[Math.min(n++, answers.length - 1)];
  });
  return b;
}

const running = () => ({ done: false, error: null, parsed: 0, result: null, running: true, total: 0, phase: 'importing' });
function done(result, error = null) {
  return {
    done: true,
    error,
    parsed: result.games || 0,
    running: false,
    total: 0,
    phase: 'idle',
    result: error ? null : { cancelled: false, discarded: false, games: 0, new_positions: 0, occurrences: 0, truncated_games: 0, ...result },
  };
}

// Opens stored game `id`, makes the tree dirty with a NAG, and opens the
// save dialog.
async function dirtyStoredGame(page, id) {
  assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true);
  await page.click('#homeMoves .mv:text-is("e5")');
  await page.click('.nag-btn[data-nag="1"]');
  assert.equal(await page.textContent('#dirtyFlag'), '●');
  await page.click('#btnSave');
  await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
}

const saveStatus = (page) => page.textContent('#saveStatus');
const waitStatus = (page, re) => page.waitForFunction((src) => new RegExp(src).test($('saveStatus').textContent), re.source);

describe('saving', () => {
  it('imports the export text into the chosen database and follows the job to its end', async () => {
    const backend = saveBackend({ progress: [running(), running(), done({ games: 1 })] });
    const p = await openPage({ backend });
    const { page } = p;
    await dirtyStoredGame(page, 7);
    // The database names are options, not markup.
    assert.deepEqual(await page.$$eval('#saveTarget option', (os) => os.map((o) => [o.value, o.textContent, o.selected])), [
      ['chess', 'chess', true],
      ['eigen <i>db</i>', 'eigen <i>db</i>', false],
      ['__new__', '➕ nieuwe…', false],
    ]);
    assert.equal(await page.isVisible('#overwriteRow'), true);
    assert.equal(await page.isChecked('#overwrite'), false);
    await page.fill('#saveWhite', '  Ik "zelf"  ');
    await page.selectOption('#saveTarget', 'eigen <i>db</i>');
    const saved = page.evaluate(() => new Promise((r) => document.addEventListener('mrl:game-saved', () => r(true), { once: true })));
    await page.click('#saveGame');
    await waitStatus(page, /^Opgeslagen in /);
    assert.equal(await saveStatus(page), 'Opgeslagen in “eigen <i>db</i>”.');
    assert.equal(await page.getAttribute('#saveStatus', 'class'), 'modal-msg done');
    assert.equal(await saved, true);
    const [call] = backend.callsTo('POST /api/import');
    assert.equal(call.query.get('db'), 'eigen <i>db</i>');
    assert.equal(call.query.get('create'), null);
    // The stored game's header goes along, under the names of the dialog.
    assert.equal(
      call.body,
      '[Event "Toernooi"]\n[Site "?"]\n[Date "2025.01.01"]\n[Round "1"]\n[White "Ik \'zelf\'"]\n[Black "Zwart"]\n[Result "1-0"]\n[ECO "C20"]\n\n' +
        '1. e4 e5 $1 1-0\n',
    );
    assert.equal(backend.callsTo('GET /api/import/progress').length, 3);
    // Saved: clean, and the same tree and stored game stay.
    assert.equal(await page.textContent('#dirtyFlag'), '');
    assert.equal(await page.evaluate(() => homeGame.stored().id), 7);
    assert.equal(backend.callsTo('POST /api/game/7/delete').length, 0);
    await p.shot('save-dialog');
    await p.assertClean();
    await p.close();
  });

  it('replaces the original only when the import stored the game whole', async () => {
    const cases = [
      { name: 'stored', progress: done({ games: 1 }), status: 'Opgeslagen in “chess”.', deleted: true },
      { name: 'cancelled', progress: done({ cancelled: true, discarded: true }), status: 'fout: niets opgeslagen (afgebroken)', deleted: false },
      { name: 'nothing stored', progress: done({ games: 0 }), status: 'fout: niets opgeslagen', deleted: false },
      {
        name: 'truncated',
        progress: done({ games: 1, truncated_games: 1 }),
        status: 'Ingekort opgeslagen in “chess”: niet alle zetten konden worden bewaard. De oorspronkelijke partij blijft.',
        deleted: false,
      },
      { name: 'failed', progress: done({}, 'schijf vol'), status: 'fout: schijf vol', deleted: false },
    ];
    for (const c of cases) {
      const backend = saveBackend({ progress: [running(), c.progress] });
      const p = await openPage({ backend });
      const { page } = p;
      await dirtyStoredGame(page, 7);
      await page.check('#overwrite');
      await page.click('#saveGame');
      await waitStatus(page, /^(Opgeslagen|Ingekort|fout)/);
      assert.equal(await saveStatus(page), c.status, c.name);
      // Only a whole copy is a success; anything else keeps the changes unsaved.
      assert.equal(await page.getAttribute('#saveStatus', 'class'), c.deleted ? 'modal-msg done' : 'modal-msg err', c.name);
      assert.equal(await page.textContent('#dirtyFlag'), c.deleted ? '' : '●', c.name);
      const deletes = backend.calls.findIndex((x) => x.key === 'POST /api/game/7/delete');
      assert.equal(deletes >= 0, c.deleted, c.name);
      if (c.deleted) {
        // Only after the job said it was done.
        const lastPoll = backend.calls.map((x) => x.key).lastIndexOf('GET /api/import/progress');
        assert.ok(deletes > lastPoll, c.name);
        assert.deepEqual(await page.evaluate(() => [homeGame.stored(), $('gameEdit').hidden, $('gameDel').hidden]), [null, true, true], c.name);
      } else {
        assert.equal(await page.evaluate(() => homeGame.stored().id), 7, c.name);
        assert.equal(await page.isVisible('#gameDel'), true, c.name);
      }
      // The board keeps the same tree either way.
      assert.equal(await page.evaluate(() => homeGame.current().san), 'e5', c.name);
      await p.close();
    }
  });

  it('deletes the game that was open when the save began, not the one open when it ends', async () => {
    const gate = { open: false };
    const backend = saveBackend({ gate });
    const p = await openPage({ backend });
    const { page } = p;
    await dirtyStoredGame(page, 7);
    await page.check('#overwrite');
    await page.click('#saveGame');
    await until(() => backend.callsTo('GET /api/import/progress').length > 0, 'polling');
    await page.click('#saveClose');
    assert.equal(await page.evaluate(() => homeGame.openStored(8)), true);
    gate.open = true;
    await until(() => backend.callsTo('POST /api/game/7/delete').length === 1, 'the original deleted');
    assert.equal(backend.calls.filter((c) => c.key.endsWith('/delete') && c.key !== 'POST /api/game/7/delete').length, 0);
    assert.equal(await page.evaluate(() => homeGame.stored().id), 8);
    assert.equal(await page.isVisible('#gameDel'), true);
    await p.close();
  });

  it('checks moves and target first, and creates a new database by name', async () => {
    const backend = saveBackend({ target: 'nieuw' });
    const p = await openPage({ backend });
    const { page } = p;
    await page.click('#btnSave');
    await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
    assert.equal(await page.isVisible('#overwriteRow'), false, 'no stored game open');
    await page.click('#saveGame');
    assert.equal(await saveStatus(page), 'Geen zetten om op te slaan.');
    await page.click('#saveClose');
    assert.equal(await page.evaluate(() => homeGame.openStored(7)), true);
    await page.click('#btnSave');
    await page.selectOption('#saveTarget', '__new__');
    assert.equal(await page.isVisible('#saveNewName'), true);
    await page.fill('#saveNewName', '   ');
    await page.click('#saveGame');
    assert.equal(await saveStatus(page), 'Kies of benoem een database.');
    assert.equal(backend.callsTo('POST /api/import').length, 0);
    await page.fill('#saveNewName', ' nieuw ');
    await page.click('#saveGame');
    await waitStatus(page, /^Opgeslagen/);
    assert.equal(await saveStatus(page), 'Opgeslagen in “nieuw”.');
    const [call] = backend.callsTo('POST /api/import');
    assert.deepEqual([call.query.get('db'), call.query.get('create')], ['nieuw', '1']);
    await p.close();
  });

  it('uses the import command in the desktop window and shows its refusal', async () => {
    const backend = saveBackend({ target: 'chess' });
    let refuse = true;
    backend.command('import_pgn', () => (refuse ? fail('er loopt al een import') : { started: true, target: 'chess' }));
    const p = await openPage({ mode: 'desktop', backend });
    const { page } = p;
    await dirtyStoredGame(page, 7);
    await page.click('#saveGame');
    await waitStatus(page, /^fout/);
    assert.equal(await saveStatus(page), 'fout: er loopt al een import');
    assert.equal(await page.textContent('#dirtyFlag'), '●');
    refuse = false;
    await page.click('#saveGame');
    await waitStatus(page, /^Opgeslagen/);
    const calls = backend.callsTo('import_pgn');
    assert.equal(calls.length, 2);
    assert.deepEqual(calls[1].args, {
      pgn: '[Event "Toernooi"]\n[Site "?"]\n[Date "2025.01.01"]\n[Round "1"]\n[White "Origineel"]\n[Black "Zwart"]\n[Result "1-0"]\n[ECO "C20"]\n\n1. e4 e5 $1 1-0\n',
      db: 'chess',
      create: false,
    });
    assert.equal(backend.callsTo('POST /api/import').length, 0);
    await p.close();
  });

  it('copies the FEN, or shows it when there is no clipboard, for 2.5 seconds', async () => {
    const p = await openPage({ backend: saveBackend(), clock: true });
    const { page } = p;
    assert.equal(await page.evaluate(() => homeGame.openStored(7)), true);
    await page.click('#homeMoves .mv:text-is("e4")');
    await page.click('#btnSave');
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
    await page.click('#hCopyFen');
    await page.waitForFunction((fen) => $('saveStatus').textContent === fen, AFTER_E4);
    await page.clock.runFor(2499);
    assert.equal(await saveStatus(page), AFTER_E4);
    await page.clock.runFor(1);
    assert.equal(await saveStatus(page), '');
    await page.evaluate(() => {
      window.__copied = null;
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => (window.__copied = t) }, configurable: true });
    });
    await page.click('#hCopyFen');
    await page.waitForFunction(() => $('saveStatus').textContent === 'FEN gekopieerd.');
    assert.equal(await page.evaluate(() => window.__copied), AFTER_E4);
    await p.close();
  });
});

describe('a game set up away from the start position', () => {
  // Each set-up position with the moves played from it (UCI) and the
  // movetext a PGN reader replays from its FEN tag.
  const cases = [
    { fen: '7k/1P6/8/8/8/8/8/4K3 w - - 0 1', moves: ['b7b8q', 'h8h7', 'b8b1'], movetext: '1. b8=Q+ Kh7 2. Qb1+ *' },
    { fen: '7k/1P6/8/8/8/8/8/4K3 b - - 0 23', moves: ['h8g7', 'b7b8q', 'g7f6'], movetext: '23... Kg7 24. b8=Q Kf6 *' },
  ];

  // Plays the moves on Home as the board enters them.
  async function play(page, ucis) {
    for (const uci of ucis) {
      const added = await page.evaluate(async (u) => {
        const r = await apiPost('/api/play', { fen: homeGame.current().fen, uci: u });
        return r.ok && homeGame.addMove(r.data, 'board') !== null;
      }, uci);
      assert.equal(added, true, uci);
    }
  }

  // Replays a PGN text with pgn-extract, which follows SetUp and FEN tags:
  // answers the movetext it wrote back, or throws with its complaints.
  function replayElsewhere(text) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-setup-'));
    try {
      fs.writeFileSync(path.join(dir, 'in.pgn'), text);
      execFileSync(PGN_EXTRACT, ['-s', '-o', path.join(dir, 'out.pgn'), '-l', path.join(dir, 'log'), path.join(dir, 'in.pgn')]);
      const log = fs.readFileSync(path.join(dir, 'log'), 'utf8');
      if (log.trim()) throw new Error('pgn-extract: ' + log);
      return fs.readFileSync(path.join(dir, 'out.pgn'), 'utf8').split('\n\n')[1].trim();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  it('is refused by the save before anything is imported, and downloads with its position and move numbers', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: FIXTURE } });
    const { page } = p;
    try {
      for (const c of cases) {
        await page.evaluate((fen) => homeGame.newGame(fen), c.fen);
        await play(page, c.moves);
        assert.equal(await page.textContent('#dirtyFlag'), '●', c.fen);
        await page.click('#btnSave');
        await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
        await page.click('#saveGame');
        assert.equal(
          await saveStatus(page),
          'een partij vanuit een opgezette stelling kan niet in een database worden bewaard; download hem als PGN',
          c.fen,
        );
        assert.equal(await page.getAttribute('#saveStatus', 'class'), 'modal-msg err', c.fen);
        await p.shot('save-dialog-set-up-refused');
        // Nothing was sent, and the tree and its unsaved mark stay.
        assert.equal(p.backend.callsTo('POST /api/import').length, 0, c.fen);
        assert.deepEqual(await page.evaluate(() => [homeGame.root().fen, homeGame.current().ply]), [c.fen, c.moves.length], c.fen);
        assert.equal(await page.textContent('#dirtyFlag'), '●', c.fen);

        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hExportPgn')]);
        const text = fs.readFileSync(await download.path(), 'utf8');
        assert.equal(
          text,
          '[Event "Analyse"]\n[White "?"]\n[Black "?"]\n[Result "*"]\n[SetUp "1"]\n[FEN "' + c.fen + '"]\n\n' + c.movetext + '\n',
          c.fen,
        );
        assert.equal(replayElsewhere(text), c.movetext, c.fen);
        await page.click('#saveClose');
      }
      const games = await page.evaluate(() => apiGet('/api/games?limit=200').then((a) => a.games.length));
      assert.equal(games, 4);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('editing and deleting against the real program', () => {
  const gameId = (page, event) =>
    page.evaluate(async (ev) => (await apiGet('/api/games?limit=200')).games.find((g) => g.event === ev).id, event);

  it('edits the header of the open game and shows it', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: FIXTURE } });
    const { page } = p;
    const id = await gameId(page, 'Kort');
    await page.evaluate((i) => homeGame.openStored(i), id);
    await page.click('#gameEdit');
    assert.deepEqual(
      await page.evaluate(() => ['edWhite', 'edBlack', 'edWelo', 'edBelo', 'edEvent', 'edEco', 'edDate', 'edResult'].map((f) => $(f).value)),
      ['Visser', 'Mulder', '', '', 'Kort', '', '2025.05.02', '*'],
    );
    await page.fill('#edWhite', ' Visser, J. <b>');
    await page.fill('#edWelo', '1850');
    await page.fill('#edBelo', 'veel');
    await page.fill('#edEco', 'D06');
    await page.click('#editSave');
    await page.locator('#editOverlay.show').waitFor({ state: 'detached' });
    const [call] = p.backend.callsTo(`POST /api/game/${id}/meta`);
    assert.deepEqual(call.body, { white: 'Visser, J. <b>', black: 'Mulder', event: 'Kort', eco: 'D06', date: '2025.05.02', result: '*', welo: 1850, belo: 0 });
    await page.waitForFunction(() => $('homeHeader').textContent.startsWith('Visser, J. <b> (1850) – Mulder'));
    const meta = await page.evaluate((i) => apiGet('/api/game/' + i).then((g) => g.meta), id);
    assert.deepEqual([meta.white, meta.welo, meta.eco, meta.result], ['Visser, J. <b>', 1850, 'D06', '*']);
    await p.close();
  });

  it('shows a refused edit in the dialog and keeps it open', async () => {
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', program: { pgn: FIXTURE }, backend });
    const { page } = p;
    const id = await gameId(page, 'Kort');
    backend.route('POST', `/api/game/${id}/meta`, () => fail('database is alleen-lezen'));
    await page.evaluate((i) => homeGame.openStored(i), id);
    await page.click('#gameEdit');
    await page.click('#editSave');
    await page.waitForFunction(() => $('editStatus').textContent !== '');
    assert.equal(await page.textContent('#editStatus'), 'fout: database is alleen-lezen');
    assert.equal(await page.isVisible('#editOverlay'), true);
    await p.close();
  });

  it('deletes only after the confirmation, then starts free play', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: FIXTURE } });
    const { page } = p;
    const id = await gameId(page, 'Gekkenmat');
    await page.evaluate((i) => homeGame.openStored(i), id);
    const key = `POST /api/game/${id}/delete`;
    // "Annuleren" and a background click both say no.
    await page.click('#gameDel');
    assert.equal(await page.textContent('#confirmText'), 'Deze partij definitief uit de database verwijderen?');
    await page.click('#confirmNo');
    await page.click('#gameDel');
    await page.mouse.click(3, 3);
    assert.equal(await page.isVisible('#confirmOverlay'), false);
    assert.equal(p.backend.callsTo(key).length, 0);
    const deleted = page.evaluate(() => new Promise((r) => document.addEventListener('mrl:game-deleted', () => r(true), { once: true })));
    await page.click('#gameDel');
    await page.click('#confirmYes');
    assert.equal(await deleted, true);
    assert.equal(p.backend.callsTo(key).length, 1);
    assert.equal(await page.textContent('#homeHeader'), 'Vrij spelen — speel zetten of open een partij uit de lijst.');
    assert.equal(await page.isVisible('#gameDel'), false);
    const games = await page.evaluate(() => apiGet('/api/games?limit=200').then((a) => a.games.map((g) => g.event)));
    assert.equal(games.includes('Gekkenmat'), false);
    assert.equal(games.length, 3);
    await p.close();
  });

  it('tells the user when a delete is refused', async () => {
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', program: { pgn: FIXTURE }, backend });
    const { page } = p;
    const id = await gameId(page, 'Kort');
    backend.route('POST', `/api/game/${id}/delete`, () => fail('database bezet'));
    await page.evaluate((i) => homeGame.openStored(i), id);
    const message = new Promise((resolve) => page.once('dialog', (d) => (resolve(d.message()), d.dismiss())));
    await page.click('#gameDel');
    await page.click('#confirmYes');
    assert.equal(await message, 'database bezet');
    assert.equal(await page.evaluate(() => homeGame.stored().id), id, 'the game stays open');
    await p.close();
  });
});
