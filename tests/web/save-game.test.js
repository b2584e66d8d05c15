// Storing the board's game through the real import (import_pgn in the
// desktop setting, the raw text post in a plain browser): what counts as
// saved, so that a replace deletes the loaded game only when its copy was
// stored.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./helpers/page');
const { heldServer } = require('./helpers/held-server');

after(closeBrowser);

const GAME = '[Event "Analyse"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n1. e4 e5 2. Nf3 *\n';

for (const desktop of [true, false]) {
  describe(`saving the game (${desktop ? 'desktop' : 'plain browser'})`, () => {
    it('stores into the active and a new database; nothing stored and a running import are failures', async () => {
      const p = await openPage({ mode: 'program', program: { desktop } });
      const { page } = p;
      const web = await heldServer({ head: '[Event "x"]\n', contentType: 'text/plain' });
      try {
        const save = (pgn, target, isNew) => page.evaluate(([a, b, c]) => saveGameText(a, b, c), [pgn, target, isNew]);
        assert.deepEqual(await save(GAME, 'chess', false), { ok: true, name: 'chess' });
        assert.deepEqual(await save(GAME, 'Mijn db', true), { ok: true, name: 'Mijn_db' });
        assert.deepEqual(await save(GAME, 'Mijn db', true), { ok: false, error: 'database bestaat al' });
        assert.deepEqual(await save('', 'chess', false), { ok: false, error: 'niets opgeslagen' });
        const stats = await page.evaluate(() => apiGet('/api/stats'));
        assert.equal(stats.games, 1);

        const started = await page.evaluate((url) => apiPost('/api/import/url', { url }), web.url);
        assert.equal(started.ok, true);
        assert.deepEqual(await save(GAME, 'chess', false), { ok: false, error: 'er loopt al een import' });
        web.release();
        await p.assertClean();
      } finally {
        web.release();
        await p.close();
        await web.close();
      }
    });
  });
}
