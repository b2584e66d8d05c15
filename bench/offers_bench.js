// The Settings page's Offers tab on a database with many stored sacrifice
// candidates, in Chromium against the program core. Per round, measured
// inside the page with its performance clock:
// - "Filter toepassen" to the 200 rows of the first page drawn and laid out
//   (a forced layout), once with no filter and once with the knight chosen;
// - the grouped view ("per stuk+veld") from the click to its rows drawn and
//   laid out;
// - a tag save (Enter in a row's tag field) to the tag suggestions of the
//   filter field holding the new tag.
// Beside each, the bare route answers the view waits for: GET
// /api/sacrifices with the same query, GET /api/sacrifices/histogram, and
// POST /api/sacrifices/tags followed by GET /api/sacrifices/tags (on another
// row, with a tag of its own), so that the view's own share shows.
// Between steps the page waits until every request it started has been
// answered, so that no step pays for the previous one's tail.
// Usage: node offers_bench.js DB.zelk BUILD_DIR ROUNDS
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
    // The desktop window's size.
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    const t0 = Date.now();
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    console.log(`page ready after ${Date.now() - t0} ms`);
    const out = await page.evaluate(async (rounds) => {
      // Every request the page starts is remembered until it is answered.
      const pending = new Set();
      const track = (fn) =>
        function (...args) {
          const p = fn.apply(this, args);
          pending.add(p);
          p.then(
            () => pending.delete(p),
            () => pending.delete(p),
          );
          return p;
        };
      const plainGet = apiGet;
      const plainPost = apiPost;
      __marolinPage.apiGet = track(plainGet);
      __marolinPage.apiPost = track(plainPost);
      const idle = async () => {
        while (pending.size > 0) await Promise.allSettled([...pending]);
      };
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
          obs.observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
        });
      const list = $('sacList');
      const count = $('sacCount');
      const suggestions = $('sacTagList');
      const hitRows = () => list.querySelectorAll('.sac-hit').length;
      const listShown = () => hitRows() === 200 && count.textContent.endsWith('offer(s)');
      const groupShown = () => list.querySelector('.sac-combo') !== null && count.textContent.endsWith('combinaties');
      const layout = () => list.getBoundingClientRect().height;

      document.querySelector('nav .tab[data-page="settings"]').click();
      $('setSacTab').click();
      await drawn(list, listShown);
      await idle();
      const total = count.textContent;

      const r = { all: [], allRoute: [], knight: [], knightRoute: [], group: [], groupRoute: [], tag: [], tagRoute: [] };
      const filterRound = async (piece, view, route) => {
        $('sacPieceSel').value = piece;
        const start = performance.now();
        $('sacFilterBtn').click();
        await drawn(list, listShown);
        layout();
        view.push(performance.now() - start);
        await idle();
        const query = offersPage.offerQuery();
        const t = performance.now();
        await plainGet('/api/sacrifices' + query);
        route.push(performance.now() - t);
      };
      for (let i = 0; i < rounds; i++) {
        await filterRound('', r.all, r.allRoute);
        await filterRound('N', r.knight, r.knightRoute);
      }
      $('sacPieceSel').value = '';
      let combos = '';
      for (let i = 0; i < rounds; i++) {
        // From the list to the grouped view; back to the list untimed.
        let start = performance.now();
        $('sacGroupBtn').click();
        await drawn(list, groupShown);
        layout();
        r.group.push(performance.now() - start);
        combos = count.textContent;
        await idle();
        start = performance.now();
        await plainGet('/api/sacrifices/histogram' + offersPage.offerQuery());
        r.groupRoute.push(performance.now() - start);
        $('sacGroupBtn').click();
        await drawn(list, listShown);
        await idle();
      }
      const tagBoxes = [...list.querySelectorAll('.sac-tags')];
      for (let i = 0; i < rounds; i++) {
        // The view saves on row i, the bare routes on row 100 + i, each with
        // a tag not seen before, so that the suggestions always change.
        const el = tagBoxes[i % 100];
        const tag = `bench-view-${i}`;
        el.querySelector('.sac-tag-edit').click();
        const input = el.querySelector('input');
        input.value = tag;
        const has = () => [...suggestions.options].some((o) => o.value === tag);
        let start = performance.now();
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        await drawn(suggestions, has);
        r.tag.push(performance.now() - start);
        await idle();
        const other = tagBoxes[100 + (i % 100)];
        const body = { game_id: Number(other.dataset.gameId), ply: Number(other.dataset.ply), tags: [`bench-route-${i}`] };
        start = performance.now();
        const saved = await plainPost('/api/sacrifices/tags', body);
        if (!saved.ok) throw new Error('tag save refused: ' + JSON.stringify(saved.data));
        await plainGet('/api/sacrifices/tags');
        r.tagRoute.push(performance.now() - start);
      }
      return { r, total, combos, tags: suggestions.options.length };
    }, ROUNDS);
    const { r } = out;
    console.log(`candidates: ${out.total}; grouped view: ${out.combos}; tags at the end: ${out.tags}`);
    console.log('filter, all, view:      ' + stats(r.all));
    console.log('filter, all, route:     ' + stats(r.allRoute));
    console.log('filter, knight, view:   ' + stats(r.knight));
    console.log('filter, knight, route:  ' + stats(r.knightRoute));
    console.log('grouped view:           ' + stats(r.group));
    console.log('grouped, route:         ' + stats(r.groupRoute));
    console.log('tag save, view:         ' + stats(r.tag));
    console.log('tag save + tags, route: ' + stats(r.tagRoute));
  } finally {
    await browser.close();
    await stopProgram(program);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
