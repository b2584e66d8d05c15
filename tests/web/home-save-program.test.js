// The Home page's save dialog in the desktop setting against the real
// program: the game goes in through the real import_pgn with the stored
// game's whole header and opening comment, a new database gets the cleaned
// name the command answers, a replace removes the loaded game from the
// active database only once its copy is stored, the navigation's counts
// follow, and a save while another import runs stores and deletes nothing.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { heldServer } = require('./helpers/held-server');

after(closeBrowser);

const FIXTURE = fs.readFileSync(path.join(__dirname, 'fixtures/annotated.pgn'), 'utf8');

const api = (page, method, route, body = null) =>
  page.evaluate(([m, r, b]) => invokeCommand('api', { method: m, path: r, body: b }), [method, route, body]);
const events = async (page) => (await api(page, 'GET', '/api/games?limit=200')).games.map((g) => g.event);
const saveStatus = (page) => page.textContent('#saveStatus');
const waitStatus = (page) => page.waitForFunction(() => /^(Opgeslagen|Ingekort|fout)/.test($('saveStatus').textContent));

// Opens the stored game with the event `event`, marks its second move
// with a NAG (an unsaved change) and opens the save dialog.
async function editStoredGame(page, event) {
  const id = (await api(page, 'GET', '/api/games?limit=200')).games.find((g) => g.event === event).id;
  assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true);
  await page.click('#homeMoves .mv:text-is("d5")');
  await page.click('.nag-btn[data-nag="1"]');
  assert.equal(await page.textContent('#dirtyFlag'), '●');
  await page.click('#btnSave');
  await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
  return id;
}

// A game with a whole header and a comment before its first move.
const FULL_HEADER = [
  '[Event "Clubkampioenschap"]',
  '[Site "Deventer"]',
  '[Date "2024.11.09"]',
  '[Round "5.2"]',
  '[White "De Vries, Anna"]',
  '[Black "Jansen, Piet"]',
  '[Result "1/2-1/2"]',
  '[WhiteElo "1987"]',
  '[BlackElo "2043"]',
  '[ECO "D37"]',
  '[Opening "Damegambiet"]',
  '',
  '{Gespeeld in de laatste ronde.} 1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. Nf3 Be7 1/2-1/2',
  '',
].join('\n');

describe('what a save keeps', () => {
  it("a replace stores the game's whole header and its opening comment with the new annotation, and removes the old one", async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true, pgn: FULL_HEADER } });
    const { page } = p;
    try {
      const [row] = (await api(page, 'GET', '/api/games?limit=200')).games;
      const before = await api(page, 'GET', '/api/game/' + row.id);
      assert.equal(before.tree.prelude, 'Gespeeld in de laatste ronde.');
      assert.equal(await page.evaluate((i) => homeGame.openStored(i), row.id), true);
      await page.click('#homeMoves .mv:text-is("c4")');
      await page.click('.nag-btn[data-nag="1"]');
      await page.click('#btnSave');
      await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
      await page.check('#overwrite');
      await page.click('#saveGame');
      await waitStatus(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”.');

      await until(async () => (await api(page, 'GET', '/api/games?limit=200')).games.every((g) => g.id !== row.id), 'the old game deleted');
      const games = (await api(page, 'GET', '/api/games?limit=200')).games;
      assert.equal(games.length, 1);
      const after = await api(page, 'GET', '/api/game/' + games[0].id);
      assert.deepEqual(after.meta, before.meta);
      assert.equal(after.tree.prelude, before.tree.prelude);
      assert.deepEqual(after.plies, before.plies);
      assert.deepEqual(
        after.tree.root.map((n) => [n.san, n.nags || []]),
        before.tree.root.map((n) => [n.san, n.san === 'c4' ? [1] : n.nags || []]),
      );
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it("the navigation's counts include a saved game", async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true, pgn: FIXTURE } });
    const { page } = p;
    try {
      await until(async () => /^4 partijen · /.test(await page.textContent('#navstat')), 'the first counts');
      const played = await page.evaluate(async () => {
        const r = await apiPost('/api/play', { fen: homeGame.current().fen, uci: 'e2e4' });
        return r.ok && homeGame.addMove(r.data, 'board') !== null;
      });
      assert.equal(played, true);
      await page.click('#btnSave');
      await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
      await page.click('#saveGame');
      await waitStatus(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”.');
      await until(async () => /^5 partijen · /.test(await page.textContent('#navstat')), 'the counts with the saved game');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('the save dialog with the real import command', () => {
  it('checks moves and name first, saves into a new database and replaces the loaded game', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true, pgn: FIXTURE } });
    const { page } = p;
    try {
      await page.click('#btnSave');
      await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
      await page.click('#saveGame');
      assert.equal(await saveStatus(page), 'Geen zetten om op te slaan.');
      await page.click('#saveClose');

      const id = await editStoredGame(page, 'Kort');
      assert.equal(await page.isVisible('#overwriteRow'), true);
      await page.selectOption('#saveTarget', '__new__');
      await page.fill('#saveNewName', '   ');
      await page.click('#saveGame');
      assert.equal(await saveStatus(page), 'Kies of benoem een database.');
      assert.equal(p.backend.callsTo('import_pgn').length, 0);

      await page.fill('#saveNewName', ' Mijn partijen ');
      await page.check('#overwrite');
      await page.click('#saveGame');
      await waitStatus(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “Mijn_partijen”.');
      const [call] = p.backend.callsTo('import_pgn');
      assert.deepEqual(Object.keys(call.args), ['pgn', 'db', 'create']);
      assert.equal(call.args.db, 'Mijn partijen');
      assert.equal(call.args.create, true);
      assert.match(call.args.pgn, /^\[Event "Kort"\]\n[\s\S]*\n\n1\. d4 d5 \$1 2\. c4 \*\n$/);

      // The loaded game is gone from the active database; the board keeps
      // the game without a stored id and without the unsaved mark.
      await until(async () => !(await events(page)).includes('Kort'), 'the loaded game deleted');
      assert.equal((await events(page)).length, 3);
      assert.equal(p.backend.callsTo(`POST /api/game/${id}/delete`).length, 1);
      assert.deepEqual(await page.evaluate(() => [homeGame.stored(), homeGame.current().san, $('gameEdit').hidden, $('gameDel').hidden]), [
        null,
        'd5',
        true,
        true,
      ]);
      assert.equal(await page.textContent('#dirtyFlag'), '');
      // The copy is in the new database, which the dialog now offers.
      assert.deepEqual(
        await page.$$eval('#saveTarget option', (os) => os.map((o) => o.value)),
        ['Mijn_partijen', 'chess', '__new__'],
      );
      await api(page, 'POST', '/api/databases/select', { name: 'Mijn_partijen' });
      assert.deepEqual(await events(page), ['Kort']);
      await p.shot('save-dialog-program');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a save while another import runs fails, stores nothing and keeps the loaded game', async () => {
    const web = await heldServer({ head: '[Event "Van het web"]\n', contentType: 'application/x-chess-pgn' });
    const p = await openPage({ mode: 'program', program: { desktop: true, pgn: FIXTURE } });
    const { page } = p;
    try {
      const started = await api(page, 'POST', '/api/import/url', { url: web.url });
      assert.equal(started.started, true);
      const id = await editStoredGame(page, 'Kort');
      await page.check('#overwrite');
      await page.click('#saveGame');
      await waitStatus(page);
      assert.equal(await saveStatus(page), 'fout: er loopt al een import');
      assert.equal(await page.evaluate(() => homeGame.stored().id), id);
      assert.equal(await page.textContent('#dirtyFlag'), '●');
      assert.equal(p.backend.callsTo(`POST /api/game/${id}/delete`).length, 0);

      // The running import ends with its own game only.
      web.release();
      await until(async () => (await api(page, 'GET', '/api/import/progress')).done === true, 'the address import to end');
      const after = await events(page);
      assert.equal(after.length, 5);
      assert.equal(after.filter((e) => e === 'Kort').length, 1);
      assert.ok(after.includes('Van het web'));
      await p.assertClean();
    } finally {
      web.release();
      await p.close();
      await web.close();
    }
  });
});
