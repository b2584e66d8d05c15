// The Offers tab's filters against the real program: each field as sent to
// the candidate list, and paging over more than one page.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { closeBrowser } = require('./helpers/page');
const { pgnText } = require('./helpers/pgn');
const {
  until, QUEEN_BLUNDER, openProgram, queryOf, listCalls, lastListQuery, showOffersTab, listSettled, afterListRequest, scanWithButton, rowTexts, countText,
} = require('./helpers/offers');

after(closeBrowser);

describe('the Offers filters', () => {
  it('sends each filter field under its key, trimmed, in order, and runs on button, change and Enter', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await page.locator('#sacAlreadyDown').fill('-250');
      await scanWithButton(p);
      assert.equal(await countText(page), '6 offer(s)');

      const fill = (id, text) => page.locator('#' + id).fill(text);
      const apply = () => page.locator('#sacFilterBtn').click();
      const enterIn = (id) => () => page.locator('#' + id).press('Enter');
      const cases = [
        { what: 'verdict (on change)', run: () => page.locator('#sacVerdictSel').selectOption('pending'), query: 'verdict=pending', rows: 6 },
        { what: 'kind (on change)', run: () => page.locator('#sacKindSel').selectOption('licht'), query: 'kind=licht', rows: 2 },
        { what: 'piece (on change)', run: () => page.locator('#sacPieceSel').selectOption('Q'), query: 'piece=Q', rows: 4 },
        { what: 'square (Enter)', set: () => fill('sacSquare', ' g7 '), run: enterIn('sacSquare'), query: 'square=g7', rows: 4 },
        { what: 'minimum rating', set: () => fill('sacMinRating', '2000'), run: apply, query: 'min_rating=2000', rows: 1 },
        { what: 'opening', set: () => fill('sacOpening', '  Philidor Defense '), run: enterIn('sacOpening'), query: 'opening=Philidor+Defense', rows: 1 },
        { what: 'tag', set: () => fill('sacTagFilter', 'aanval'), run: enterIn('sacTagFilter'), query: 'tag=aanval', rows: 0 },
        { what: 'tagged only (on change)', run: () => page.locator('#sacTaggedOnly').check(), query: 'tagged_only=1', rows: 0 },
        { what: 'trade', set: () => fill('sacTradeFilter', 'L x O'), run: apply, query: 'trade=L+x+O', rows: 1 },
        { what: 'material', set: async () => { await fill('sacMatMin', '-500'); await fill('sacMatMax', '-300'); }, run: enterIn('sacMatMax'), query: 'material_min=-500&material_max=-300', rows: 1 },
        { what: 'evaluation bounds drop unjudged candidates', set: () => fill('sacEbMin', '-50'), run: apply, query: 'eval_before_min=-50', rows: 0 },
        { what: 'upper evaluation bound', set: () => fill('sacEbMax', '80'), run: apply, query: 'eval_before_max=80', rows: 0 },
        { what: 'swing bounds', set: async () => { await fill('sacSwingMin', '0'); await fill('sacSwingMax', '900'); }, run: apply, query: 'swing_min=0&swing_max=900', rows: 0 },
        {
          what: 'every field at once, in the fixed order',
          // The choices and the check box are set without their change
          // events, so that only the button asks.
          set: async () => {
            await page.evaluate(() => {
              $('sacVerdictSel').value = 'pending';
              $('sacKindSel').value = 'dame';
              $('sacPieceSel').value = 'Q';
              $('sacTaggedOnly').checked = true;
            });
            await fill('sacSquare', 'g7');
            await fill('sacMinRating', '1900');
            await fill('sacOpening', 'C20');
            await fill('sacTagFilter', 'x');
            await fill('sacTradeFilter', 'D x O');
            await fill('sacEbMin', '-1');
            await fill('sacEbMax', '1');
            await fill('sacSwingMin', '-2');
            await fill('sacSwingMax', '2');
            await fill('sacMatMin', '-3');
            await fill('sacMatMax', '3');
          },
          run: apply,
          query:
            'verdict=pending&kind=dame&piece=Q&square=g7&min_rating=1900&opening=C20&tag=x&trade=D+x+O&eval_before_min=-1&eval_before_max=1' +
            '&swing_min=-2&swing_max=2&material_min=-3&material_max=3&tagged_only=1',
          rows: 0,
        },
      ];
      for (const c of cases) {
        await afterListRequest(p, () => page.locator('#sacFilterReset').click());
        assert.equal(lastListQuery(p.backend), 'offset=0&limit=200', 'wis before ' + c.what);
        if (c.set) await c.set();
        await afterListRequest(p, c.run);
        assert.equal(lastListQuery(p.backend), (c.query ? c.query + '&' : '') + 'offset=0&limit=200', c.what);
        assert.equal(await page.locator('#sacList .dbrow').count(), c.rows, c.what);
        if (c.rows === 0) {
          assert.equal(await page.locator('#sacList').textContent(), 'Geen resultaten — pas de filters aan, of scan/evalueer hierboven.', c.what);
          assert.equal(await countText(page), '', c.what);
        } else {
          assert.equal(await countText(page), c.rows + ' offer(s)', c.what);
        }
      }
      // "wis" empties every field and the check box.
      await afterListRequest(p, () => page.locator('#sacFilterReset').click());
      const values = await page.evaluate(() =>
        ['sacVerdictSel', 'sacKindSel', 'sacPieceSel', 'sacSquare', 'sacMinRating', 'sacOpening', 'sacTagFilter', 'sacTradeFilter',
          'sacEbMin', 'sacEbMax', 'sacSwingMin', 'sacSwingMax', 'sacMatMin', 'sacMatMax'].map((id) => $(id).value).join('') + $('sacTaggedOnly').checked,
      );
      assert.equal(values, 'false');
      assert.equal(await countText(page), '6 offer(s)');

      // Typing in the square field lower-cases at once and keeps the caret.
      await page.locator('#sacSquare').fill('');
      await page.locator('#sacSquare').pressSequentially('E4');
      assert.equal(await page.locator('#sacSquare').inputValue(), 'e4');
      await page.locator('#sacSquare').fill('h');
      await page.locator('#sacSquare').press('Home');
      await page.locator('#sacSquare').pressSequentially('G');
      assert.equal(await page.locator('#sacSquare').inputValue(), 'gh');
      assert.deepEqual(await page.locator('#sacSquare').evaluate((el) => [el.selectionStart, el.selectionEnd]), [1, 1]);
      await page.locator('#sacSquare').fill('E4');
      await page.locator('#sacSquare').dispatchEvent('input');
      await afterListRequest(p, enterIn('sacSquare'));
      assert.equal(lastListQuery(p.backend), 'square=e4&offset=0&limit=200');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('pages through more than 200 candidates and falls back to the first page when a page emptied', async () => {
    const games = [];
    for (let i = 0; i < 201; i++) {
      const low = i === 200;
      games.push({ white: 'Wit ' + i, black: 'Zwart ' + i, welo: low ? 1500 : 2000, belo: low ? 1500 : 2000, result: '0-1', moves: QUEEN_BLUNDER });
    }
    const p = await openProgram({ pgn: pgnText(games) });
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await scanWithButton(p);
      const pager = async () => ({
        shown: await page.locator('#sacPager').isVisible(),
        info: await page.locator('#sacPageInfo').textContent(),
        prev: await page.locator('#sacPrev').isDisabled(),
        next: await page.locator('#sacNext').isDisabled(),
        rows: await page.locator('#sacList .dbrow').count(),
      });
      assert.equal(await countText(page), '201 offer(s)');
      assert.deepEqual(await pager(), { shown: true, info: '1–200 van 201', prev: true, next: false, rows: 200 });
      await p.shot('offers-pager');

      await afterListRequest(p, () => page.locator('#sacNext').click());
      assert.equal(lastListQuery(p.backend), 'offset=200&limit=200');
      assert.deepEqual(await pager(), { shown: true, info: '201–201 van 201', prev: false, next: true, rows: 1 });
      await page.locator('#sacPager').scrollIntoViewIfNeeded();
      await p.shot('offers-pager-second-page');
      assert.match((await rowTexts(page))[0], /^partij 200 zet 5 Qxg7 /);

      await afterListRequest(p, () => page.locator('#sacPrev').click());
      assert.equal(lastListQuery(p.backend), 'offset=0&limit=200');
      assert.deepEqual(await pager(), { shown: true, info: '1–200 van 201', prev: true, next: false, rows: 200 });

      // Exactly 200: no pager.
      await page.locator('#sacMinRating').fill('1600');
      await afterListRequest(p, () => page.locator('#sacFilterBtn').click());
      assert.equal(await countText(page), '200 offer(s)');
      assert.equal((await pager()).shown, false);
      assert.equal((await pager()).rows, 200);

      // The second page is empty by the time it is asked for (the changed
      // rating field now leaves 200): the first page comes instead.
      await page.locator('#sacMinRating').fill('');
      await afterListRequest(p, () => page.locator('#sacFilterBtn').click());
      assert.equal((await pager()).info, '1–200 van 201');
      await page.locator('#sacMinRating').fill('1600');
      const before = listCalls(p.backend).length;
      await page.locator('#sacNext').click();
      await until(() => listCalls(p.backend).length >= before + 2, 'the second page, then the first');
      await listSettled(page);
      assert.deepEqual(listCalls(p.backend).slice(before).map(queryOf), ['min_rating=1600&offset=200&limit=200', 'min_rating=1600&offset=0&limit=200']);
      assert.equal(await countText(page), '200 offer(s)');
      assert.equal((await pager()).shown, false);
      assert.equal((await pager()).rows, 200);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
