// The Puzzles page on a large puzzle database, measured inside the page:
//   - a new puzzle: click on "🧩 Puzzel" to the setup move in the move list
//     (the random draw, then the setup move played by the program);
//   - a theme in the filter dialog: click on one of the top theme tags to
//     the theme list drawn again for the narrowed filter (the tags cycle
//     through the first few of the unfiltered list; the filter is cleared
//     between rounds);
//   - the puzzles through a position: click on "Zoek" in the position
//     dialog to the hits listed, once for the starting position of a puzzle
//     drawn for the round and once for the busiest of these positions (the
//     one the most puzzles pass through).
// Beside each, the bare route answer the view waits for (GET
// /api/puzzles/random, /api/puzzles/facets with the same theme,
// /api/puzzles/find for the same position; for a new puzzle also POST
// /api/play of its setup move), so that the view's own share shows.
// Usage: node puzzles_page_bench.js MAIN.zelk BUILD_DIR ROUNDS
// (the puzzle database lies beside MAIN.zelk as MAIN-puzzles.zelk).
'use strict';
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));
const { startProgram, stopProgram, stats } = require('./page_bench_util');

const [db, build, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const TARGETS = { puzzle: 150, theme: 200, find: 150 };

(async () => {
  const program = startProgram(build, db);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1200, height: 900 } }));
    const t0 = Date.now();
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    console.log(`page ready after ${Date.now() - t0} ms`);
    const t1 = Date.now();
    await page.click('nav .tab[data-page="puzzles"]');
    await page.waitForFunction(() => document.getElementById('pzMeta').textContent.startsWith('rating'), null, { timeout: 300000 });
    console.log(`first puzzle after ${Date.now() - t1} ms`);
    const out = await page.evaluate(
      async (rounds) => {
        // Resolves once `fn` holds after a mutation under `el`.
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
        const r = { puzzle: [], random: [], play: [], theme: [], facets: [], findOwn: [], findOwnRoute: [], findBusy: [], findBusyRoute: [], hits: [], themes: [] };
        const pageEl = $('page-puzzles');

        // A new puzzle. The click sets the status to "laden…" at once; the
        // hint to move comes right after the setup move is drawn.
        const moved = () => $('pzMoves').querySelectorAll('.mv').length === 1 && $('pzStatus').textContent.startsWith('Zoek de beste zet');
        for (let i = 0; i < rounds; i++) {
          let start = performance.now();
          $('pzNewBtn').click();
          await drawn(pageEl, moved);
          r.puzzle.push(performance.now() - start);
          start = performance.now();
          const drawnPuzzle = await apiGet('/api/puzzles/random');
          r.random.push(performance.now() - start);
          start = performance.now();
          await apiPost('/api/play', { fen: drawnPuzzle.fen, uci: drawnPuzzle.moves[0] });
          r.play.push(performance.now() - start);
        }

        // A theme tag in the filter dialog.
        const tagsEl = $('pzFilterTags');
        const chosen = () => tagsEl.querySelector('.tagbtn.on');
        const unfiltered = () => !chosen() && tagsEl.querySelectorAll('.tagbtn').length > 0 && !$('pzFilterSummary').textContent.startsWith('0 ');
        $('pzFilterBtn').click();
        await drawn(tagsEl, unfiltered);
        const names = [...tagsEl.querySelectorAll('.tagbtn')].slice(0, 5).map((b) => b.textContent.replace(/ \([^()]*\)$/, ''));
        r.themes = names;
        for (let i = 0; i < rounds; i++) {
          const name = names[i % names.length];
          const tag = [...tagsEl.querySelectorAll('.tagbtn')].find((b) => b.textContent.replace(/ \([^()]*\)$/, '') === name);
          let start = performance.now();
          tag.click();
          await drawn(tagsEl, () => chosen() !== null && chosen().textContent === name + ' ✕');
          r.theme.push(performance.now() - start);
          start = performance.now();
          await apiGet('/api/puzzles/facets?' + new URLSearchParams({ themes: name }).toString());
          r.facets.push(performance.now() - start);
          $('pzFilterClear').click();
          await drawn(tagsEl, unfiltered);
        }
        $('pzFilterClose').click();

        // The puzzles through a position, from the position dialog.
        const summary = $('pzResultsSummary');
        const search = async (fen) => {
          stellingDialog.open('puzzles');
          $('fen').value = fen;
          const start = performance.now();
          $('search').click();
          await drawn($('pzResultsPanel'), () => summary.textContent.includes('gevonden bij deze stelling') && $('pzResultsList').childElementCount > 0);
          return performance.now() - start;
        };
        const findRoute = async (fen) => {
          const start = performance.now();
          const answer = await apiGet('/api/puzzles/find?fen=' + encodeURIComponent(fen) + '&limit=20');
          return { ms: performance.now() - start, total: answer.total };
        };
        // The starts of puzzles drawn for the rounds, and the one of them
        // that most puzzles pass through (openings shared by many games).
        const fens = [];
        for (let i = 0; i < rounds; i++) fens.push((await apiGet('/api/puzzles/random')).fen);
        let busy = fens[0];
        let busyTotal = -1;
        for (const fen of fens) {
          const { total } = await findRoute(fen);
          if (total > busyTotal) {
            busy = fen;
            busyTotal = total;
          }
        }
        r.busy = busy;
        for (const fen of fens) {
          r.findOwn.push(await search(fen));
          const own = await findRoute(fen);
          r.findOwnRoute.push(own.ms);
          r.hits.push(own.total);
          r.findBusy.push(await search(busy));
          const more = await findRoute(busy);
          r.findBusyRoute.push(more.ms);
          r.busyTotal = more.total;
        }
        return r;
      },
      ROUNDS,
    );
    console.log(`themes clicked: ${out.themes.join(', ')}`);
    console.log(`hits through a puzzle's start: ${Math.min(...out.hits)}..${Math.max(...out.hits)}; busiest of them: ${out.busyTotal} (${out.busy})`);
    console.log(`new puzzle, view (target ${TARGETS.puzzle} ms):           ` + stats(out.puzzle));
    console.log('new puzzle, route /random:                  ' + stats(out.random));
    console.log('new puzzle, route /play (the setup move):   ' + stats(out.play));
    console.log(`theme tag, view (target ${TARGETS.theme} ms):            ` + stats(out.theme));
    console.log('theme tag, route /facets:                   ' + stats(out.facets));
    out.themes.forEach((name, k) => {
      const mine = (list) => list.filter((_, i) => i % out.themes.length === k);
      console.log(`  ${name}: view ${stats(mine(out.theme))}; route ${stats(mine(out.facets))}`);
    });
    console.log(`find, puzzle's start, view (target ${TARGETS.find} ms): ` + stats(out.findOwn));
    console.log("find, puzzle's start, route /find:          " + stats(out.findOwnRoute));
    console.log(`find, busiest start, view (target ${TARGETS.find} ms): ` + stats(out.findBusy));
    console.log('find, busiest start, route /find:          ' + stats(out.findBusyRoute));
  } finally {
    await browser.close();
    await stopProgram(program);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
