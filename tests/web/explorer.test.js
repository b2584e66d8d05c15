// Home's side panel against the real program: the explorer of the current
// position (rows, Dutch-grouped counts, the sort buttons, a row playing its
// move, the filter sent along), the second explorer over another database,
// and the tabs and wide layouts that decide what is shown and loaded.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { fail } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

// 1.e4 in 1,234 games (half won by White, half drawn), 1.d4 in three lost
// by White with the highest White ratings, 1.c4 in two won by White.
function fixture() {
  const games = [];
  for (let i = 0; i < 1234; i++) {
    games.push({ white: 'Wit ' + (i % 7), black: 'Zwart ' + (i % 5), welo: 2000, belo: 2600, result: i % 2 ? '1/2-1/2' : '1-0', moves: '1. e4 e5 2. Nf3 Nc6' });
  }
  for (let i = 0; i < 3; i++) games.push({ white: 'Aronian, Levon', black: 'Zwart 9', welo: 2700, belo: 1500, result: '0-1', moves: '1. d4 d5 2. c4' });
  for (let i = 0; i < 2; i++) games.push({ white: 'Wit 8', black: 'Zwart 8', welo: 2100, belo: 1600, result: '1-0', moves: '1. c4 e5' });
  return pgnText(games);
}

const FIXTURE = fixture();
const NARROW = { width: 1000, height: 800 };

const openProgram = (extra = {}) => openPage({ viewport: NARROW, ...extra, mode: 'program', program: { pgn: FIXTURE, ...(extra.program || {}) } });

const sans = (page, list = 'treeList') => page.$$eval('#' + list + ' .tree-row .tree-san', (els) => els.map((e) => e.textContent));
const exploreCalls = (backend) => backend.calls.filter((c) => c.key === 'POST /api/explore');

async function rowsShown(page, expected, list = 'treeList') {
  await until(async () => JSON.stringify(await sans(page, list)) === JSON.stringify(expected), list + ' rows ' + expected.join(','));
}

describe('explorer', () => {
  it('lists the moves of the position with grouped counts, and sorts them without asking again', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await rowsShown(page, ['e4', 'd4', 'c4']);
    assert.equal(await page.textContent('#treeSub'), '1.239 partij(en)');
    const first = page.locator('#treeList .tree-row').first();
    assert.equal(await first.locator('.glist-main > div').first().textContent(), 'e4 1.234 · 100% · Ø2300');
    assert.equal(await first.locator('.glist-side').innerText(), '75%\nwit');
    assert.equal(await first.getAttribute('title'), 'wit 50% · remise 50% · zwart 0% → score wit 75.0%');
    const widths = await first.locator('.wdb > span').evaluateAll((els) => els.map((e) => e.style.width));
    assert.deepEqual(widths, ['50%', '50%', '0%']);

    const asked = exploreCalls(backend).length;
    const cases = [
      ['#sortScore', ['c4', 'e4', 'd4']],
      ['#sortRatingW', ['d4', 'c4', 'e4']],
      ['#sortRatingB', ['e4', 'c4', 'd4']],
      ['#sortCount', ['e4', 'd4', 'c4']],
    ];
    for (const [button, order] of cases) {
      await page.click(button);
      assert.deepEqual(await sans(page), order, button);
      assert.deepEqual(await page.$$eval('#treeSortSeg .on', (els) => els.map((e) => '#' + e.id)), [button]);
    }
    assert.equal(exploreCalls(backend).length, asked, 'sorting asks nothing');
    await p.shot('explorer-start');
    await p.assertClean();
    await p.close();
  });

  it('plays the move of a clicked row and shows the next position', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await rowsShown(page, ['e4', 'd4', 'c4']);
    await page.locator('#treeList .tree-row', { hasText: 'e4' }).click();
    assert.equal(await page.evaluate(() => homeGame.current().san), 'e4');
    await rowsShown(page, ['e5']);
    assert.equal(await page.textContent('#treeSub'), '1.234 partij(en)');
    const last = exploreCalls(backend).at(-1);
    assert.equal(last.body.fen, await page.evaluate(() => homeGame.current().fen));
    await page.locator('#treeList .tree-row', { hasText: 'e5' }).click();
    await rowsShown(page, ['Nf3']);
    assert.deepEqual(await page.evaluate(() => homeGame.line().map((x) => x.san)), [null, 'e4', 'e5']);
    await p.assertClean();
    await p.close();
  });

  it('sends the filter of the games tab and shows the filtered moves', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await rowsShown(page, ['e4', 'd4', 'c4']);
    await page.click('#tabPartijen');
    await page.fill('#fPlayerW', 'Aronian');
    await page.click('#tabTree');
    await rowsShown(page, ['d4']);
    assert.equal(exploreCalls(backend).at(-1).body.player, 'Aronian');
    assert.equal(await page.textContent('#treeSub'), '3 partij(en)');
    await p.assertClean();
    await p.close();
  });

  it('shows a failed answer as an error, and only the latest of two answers', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await rowsShown(page, ['e4', 'd4', 'c4']);
    backend.route('POST', '/api/explore', () => fail('kapot'));
    await page.evaluate(() => {
      explorerView.refresh();
    });
    await until(async () => (await page.textContent('#treeList')) === 'Fout.', 'error shown');
    assert.equal(await page.textContent('#treeSub'), '1.239 partij(en)', 'the rest stays as it was');

    // The first of two requests answers last: its rows are not drawn.
    backend.routes.delete('POST /api/explore');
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
    backend.route('POST', '/api/explore', async () => {
      await held;
      return { total: 99, moves: [{ san: 'a3', uci: 'a2a3', fen: 'x', count: 99, share: 100, white: 0, draw: 0, black: 100, rating: 0 }] };
    });
    const mark = backend.calls.length;
    await page.evaluate(() => {
      explorerView.refresh();
    });
    try {
      await until(async () => exploreCalls({ calls: backend.calls.slice(mark) }).length === 1, 'held request');
      backend.routes.delete('POST /api/explore');
      await page.evaluate(() => {
      explorerView.refresh();
    });
      await rowsShown(page, ['e4', 'd4', 'c4']);
    } finally {
      release();
    }
    await until(async () => (await page.evaluate(() => window.__answered)) === 2, 'both answered');
    assert.deepEqual(await sans(page), ['e4', 'd4', 'c4']);
    assert.equal(await page.textContent('#treeSub'), '1.239 partij(en)');
    await p.assertClean();
    await p.close();
  });
});

describe('second explorer and layouts', () => {
  it('on a wide window shows every pane, and falls back to the two explorers when narrowed', async () => {
    const p = await openProgram({ viewport: { width: 1400, height: 900 } });
    const { page, backend } = p;
    // A second database, empty; the main one stays active.
    const main = await page.evaluate(() => apiGet('/api/databases').then((d) => d.main));
    await page.evaluate(async (m) => {
      await apiPost('/api/databases/create', { name: 'tweede' });
      await apiPost('/api/databases/select', { name: m });
      await explorerView.loadDatabases();
    }, main);

    const state = () =>
      page.evaluate(() => ({
        layout: sidePanel.layout(),
        classes: ['split', 'alles'].filter((c) => $('sidePanel').classList.contains(c)),
        panes: ['paneTree', 'panePartijen', 'paneZetten', 'splitVerkenner'].filter((id) => !$(id).hidden && $(id).offsetParent !== null),
        tabButtons: ['tabZetten', 'tabPartijen', 'tabTree'].filter((id) => !$(id).hidden),
        on: ['splitBtn', 'v2Btn'].filter((id) => $(id).classList.contains('on')),
        tab: sidePanel.tab(),
      }));
    assert.deepEqual(await state(), {
      layout: 2,
      classes: ['alles'],
      panes: ['paneTree', 'panePartijen', 'paneZetten', 'splitVerkenner'],
      tabButtons: [],
      on: ['splitBtn', 'v2Btn'],
      tab: 'tree',
    });
    await rowsShown(page, ['e4', 'd4', 'c4']);
    // The sort buttons stay inside their own column, however narrow it is.
    const overflow = await page.evaluate(() => {
      const pane = $('paneZetten').getBoundingClientRect();
      return [...$('treeSortSeg').querySelectorAll('button')]
        .map((b) => [b.id, b.getBoundingClientRect()])
        .filter(([, r]) => r.left < pane.left - 0.5 || r.right > pane.right + 0.5)
        .map(([id, r]) => id + ' ' + Math.round(r.left) + '–' + Math.round(r.right) + ' outside ' + Math.round(pane.left) + '–' + Math.round(pane.right));
    });
    assert.deepEqual(overflow, []);
    assert.equal(await page.textContent('#splitTreeList'), 'Kies een database hierboven.');
    assert.deepEqual(await page.$$eval('#splitDbSel option', (els) => els.map((e) => e.textContent)), ['— kies database —', main, 'tweede']);

    await page.selectOption('#splitDbSel', 'tweede');
    await until(async () => (await page.textContent('#splitTreeSub')) === '0 partij(en)', 'second explorer answered');
    assert.equal(await page.textContent('#splitTreeList'), 'Geen vervolgzetten in de database.');
    const calls = exploreCalls(backend).slice(-2).map((c) => c.body);
    assert.deepEqual(calls.find((b) => b.db), { fen: await page.evaluate(() => homeGame.current().fen), db: 'tweede' });
    assert.equal(calls.find((b) => !b.db).db, undefined);
    await p.shot('layout-all');

    await page.setViewportSize({ width: 1100, height: 800 });
    await until(async () => (await state()).layout === 1, 'narrowed');
    assert.deepEqual(await state(), {
      layout: 1,
      classes: ['split'],
      panes: ['paneZetten', 'splitVerkenner'],
      tabButtons: ['tabZetten', 'tabPartijen', 'tabTree'],
      on: ['splitBtn', 'v2Btn'],
      tab: 'tree',
    });
    await p.shot('layout-split');

    // Split off: the second explorer beside the current tab.
    await page.click('#tabPartijen');
    await page.click('#splitBtn');
    assert.deepEqual((await state()).panes, ['panePartijen', 'splitVerkenner']);
    assert.deepEqual((await state()).classes, ['split']);
    // Both off: one pane, the tab from before the wide modes came back.
    await page.click('#v2Btn');
    assert.deepEqual(await state(), { layout: 0, classes: [], panes: ['paneZetten'], tabButtons: ['tabZetten', 'tabPartijen', 'tabTree'], on: [], tab: 'tree' });
    await p.assertClean();
    await p.close();
  });

  it('remembers the tab when a wide mode is switched on, and loads only what is shown', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await rowsShown(page, ['e4', 'd4', 'c4']);
    assert.equal(await page.evaluate(() => sidePanel.layout()), 0);
    await page.click('#tabPartijen');
    await until(async () => (await page.locator('#gamesList .glist-row').count()) === 25, 'games listed');

    // The notation alone: a move asks neither the explorer nor the games.
    await page.click('#tabZetten');
    const before = backend.calls.length;
    await page.evaluate(async () => {
      const r = await apiPost('/api/play', { fen: homeGame.current().fen, uci: 'e2e4' });
      homeGame.addMove(r.data);
    });
    await until(async () => !(await page.evaluate(() => sidePanel.pending())), 'the refresh ran');
    const asked = backend.calls.slice(before).map((c) => c.key);
    assert.ok(!asked.includes('POST /api/explore') && !asked.includes('POST /api/query') && !asked.includes('GET /api/games'), asked.join(' '));

    await page.click('#tabPartijen');
    await page.click('#v2Btn');
    assert.deepEqual(await page.evaluate(() => [sidePanel.layout(), sidePanel.tab(), $('sidePanel').className]), [1, 'partijen', 'col side-panel split']);
    await page.click('#tabTree');
    await page.click('#v2Btn');
    assert.deepEqual(await page.evaluate(() => [sidePanel.layout(), sidePanel.tab()]), [0, 'partijen']);

    // The Positie side tab hides the pane row and remembers the tab before it.
    await page.click('#tabPositie');
    assert.deepEqual(await page.evaluate(() => [$('paneRow').hidden, $('panePositie').hidden, sidePanel.beforeSide()]), [true, false, 'partijen']);
    await page.click('#tabTree');
    assert.deepEqual(await page.evaluate(() => [$('paneRow').hidden, $('panePositie').hidden]), [false, true]);
    await p.assertClean();
    await p.close();
  });
});
