// Storing the board's game through the real import (import_pgn in the
// desktop setting, the raw text post in a plain browser): what counts as
// saved, so that a replace deletes the loaded game only when its copy was
// stored.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { openPage, closeBrowser } = require('./helpers/page');

after(closeBrowser);

const GAME = '[Event "Analyse"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n1. e4 e5 2. Nf3 *\n';

// A web server that answers only when released: holds the import slot.
async function heldServer() {
  let release;
  const released = new Promise((r) => (release = r));
  const server = http.createServer(async (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('[Event "x"]\n');
    await released;
    res.end('\n1. d4 *\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:' + server.address().port + '/a.pgn',
    release,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

for (const desktop of [true, false]) {
  describe(`saving the game (${desktop ? 'desktop' : 'plain browser'})`, () => {
    it('stores into the active and a new database; nothing stored and a running import are failures', async () => {
      const p = await openPage({ mode: 'program', program: { desktop } });
      const { page } = p;
      const web = await heldServer();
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
