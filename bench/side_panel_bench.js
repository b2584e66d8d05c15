// Home's side panel on a large database: per round, the games tab's next
// page (click on "volgende ›" to the 25 rows drawn) and the explorer after
// 1.e4 (the move played to the rows drawn, without the panel's fixed wait
// after the last change), measured inside the page. Beside each, the bare
// route answer the view waits for (GET /api/games at the same offset, POST
// /api/explore for the same position), so that the view's own share shows.
// Usage: node side_panel_bench.js DB.zelk BUILD_DIR ROUNDS
'use strict';
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));
const { startProgram, stopProgram, stats } = require('./page_bench_util');

const [db, build, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);

(async () => {
  const program = startProgram(build, db);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    // One pane at a time (a window under 1400 px), so each view loads alone.
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1200, height: 900 } }));
    const t0 = Date.now();
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    console.log(`page ready after ${Date.now() - t0} ms`);
    const out = await page.evaluate(async (rounds) => {
      // Resolves once `fn` holds after a mutation of `el`'s subtree.
      const drawn = (el, fn) =>
        new Promise((resolve) => {
          if (fn()) return resolve();
          const obs = new MutationObserver(() => {
            if (fn()) {
              obs.disconnect();
              resolve();
            }
          });
          obs.observe(el, { childList: true, subtree: true, characterData: true });
        });
      const list = $('gamesList');
      const r = { page: [], pageRoute: [], explore: [], exploreRoute: [] };
      sidePanel.show('partijen');
      await drawn(list, () => list.querySelectorAll('.glist-row').length > 0);
      for (let i = 0; i < rounds; i++) {
        let start = performance.now();
        $('gamesNext').click();
        await drawn(list, () => list.querySelectorAll('.glist-row').length > 0 && !list.textContent.startsWith('Laden'));
        r.page.push(performance.now() - start);
        const offset = gameListView.page() * 25;
        start = performance.now();
        await apiGet('/api/games?offset=' + offset + '&limit=25');
        r.pageRoute.push(performance.now() - start);
      }
      sidePanel.show('tree');
      const e4 = (await apiPost('/api/play', { fen: START_FEN, uci: 'e2e4' })).data;
      for (let i = 0; i < rounds; i++) {
        homeGame.freePlay();
        await sidePanel.refreshNow();
        let start = performance.now();
        homeGame.addMove({ san: e4.san, fen: e4.fen });
        await sidePanel.refreshNow();
        r.explore.push(performance.now() - start);
        start = performance.now();
        await apiPost('/api/explore', { fen: e4.fen });
        r.exploreRoute.push(performance.now() - start);
      }
      return r;
    }, ROUNDS);
    console.log('next page, view:      ' + stats(out.page));
    console.log('next page, route:     ' + stats(out.pageRoute));
    console.log('explorer 1.e4, view:  ' + stats(out.explore));
    console.log('explorer 1.e4, route: ' + stats(out.exploreRoute));
  } finally {
    await browser.close();
    await stopProgram(program);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
