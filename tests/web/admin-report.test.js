// The admin page's coverage report and ECO table against the real program:
// a report read from a file, kept and drawn again after a reload, reports
// with missing keys, with 100 codes and with hostile texts, text that is
// not JSON, the searches of a skeleton's position and pawns on Home, and the
// ECO-code ↔ opening-name table of the fixture database.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend, fail: refuse } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

const GAMES = pgnText([
  { event: 'Caro 1', eco: 'B13', moves: '1. e4 c6 2. d4 d5 3. exd5 cxd5' },
  { event: 'Caro 2', eco: 'B13', moves: '1. e4 c6 2. d4 d5 3. exd5 cxd5 4. Bd3' },
  { event: 'Caro 3', eco: 'B12', moves: '1. e4 c6 2. d4 d5 3. e5' },
  { event: 'Damegambiet', eco: 'D35', moves: '1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. cxd5 exd5' },
]);
const CARO_FEN = 'rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const STORAGE_KEY = 'mrl_covrapport';

const openProgram = (extra = {}) => openPage({ viewport: { width: 1280, height: 900 }, ...extra, mode: 'program', program: { pgn: GAMES } });

const COMPLETE = {
  totaal: { partijen: 12345, gedekt: 4567, pct: 37.04 },
  parameters: { van_ply: 8, tot_ply: 30, stap: 2 },
  hoofdgroepen: [
    { groep: 'B', partijen: 6000, pct: 62.5 },
    { groep: 'D', partijen: 3000, pct: 12.25 },
  ],
  structuren: [
    { id: 'carlsbad', partijen: 2100 },
    { id: 'isolani', partijen: 900 },
    { id: 'hangende-pionnen', partijen: 40 },
  ],
  per_eco: [
    { eco: 'B13', partijen: 2000, gedekt: 1900, pct: 95, structuren: [{ id: 'carlsbad', partijen: 1800 }, { id: 'isolani', partijen: 90 }, { id: 'panov', partijen: 9 }, { id: 'vierde', partijen: 1 }] },
    { eco: 'B12', partijen: 1500, gedekt: 300, pct: 20, structuren: [] },
    { eco: 'D35', partijen: 1000, gedekt: 500, pct: 50, structuren: [{ id: 'carlsbad', partijen: 500 }] },
  ],
  onherkende_skeletten: [{ voorbeeld_fen: CARO_FEN, partijen: 1234, voorbeeld_eco: 'B13', wit_kern: 'd4', zwart_kern: 'd5' }],
};

// Reads `text` as the chosen report file.
async function chooseReport(page, text) {
  await page.setInputFiles('#covFile', { name: 'rapport.json', mimeType: 'application/json', buffer: Buffer.from(text) });
}

async function showAdmin(page) {
  await page.evaluate(() => switchPage('admin'));
}

// What a reader sees of the drawn report.
const drawnReport = (page) =>
  page.evaluate(() => {
    const rows = (sel) => [...document.querySelectorAll(sel + ' tr')].map((tr) => [...tr.children].map((c) => c.textContent));
    return {
      summary: $('covSummary').textContent,
      bold: [...$('covSummary').querySelectorAll('b')].map((b) => b.textContent),
      pctClass: $('covSummary').querySelector('span').className,
      groups: rows('.cov-groups'),
      structures: [...document.querySelectorAll('.cov-struct')].map((s) => s.textContent),
      sections: [...document.querySelectorAll('#covBody details')].map((d) => [d.querySelector('summary').textContent, d.open]),
      gaps: rows('.cov-gaps'),
      skeletons: [...document.querySelectorAll('.cov-skel')].map((s) => [...s.querySelector('.cov-skel-body').children].slice(0, 3).map((c) => c.textContent)),
    };
  });

describe('coverage report', () => {
  it('draws a complete report, keeps it, and draws it again after a reload', async () => {
    const p = await openProgram();
    const { page } = p;
    await showAdmin(page);
    assert.equal(await page.textContent('#covSummary'), '');
    await chooseReport(page, JSON.stringify(COMPLETE));
    await until(async () => (await page.textContent('#covSummary')) !== '', 'the report');
    const expected = {
      summary: '12.345 partijen bemonsterd (ply 8–30, stap 2) — 4.567 gedekt (37.0%)',
      bold: ['12.345', '4.567'],
      pctClass: '',
      groups: [
        ['B', '6.000', '62.5%'],
        ['D', '3.000', '12.3%'],
      ],
      structures: ['carlsbad 2.100', 'isolani 900', 'hangende-pionnen 40'],
      sections: [
        ['Per ECO — grootste gaten eerst (3 codes)', true],
        ['Niet-herkende skeletten (1 in rapport)', true],
      ],
      gaps: [
        ['eco', 'partijen', 'ongedekt', 'dekking', 'top-structuren'],
        ['B12', '1.500', '1.200', '20.0%', ''],
        ['D35', '1.000', '500', '50.0%', 'carlsbad(500)'],
        ['B13', '2.000', '100', '95.0%', 'carlsbad(1.800) isolani(90) panov(9)'],
      ],
      skeletons: [['1.234× · bv. B13', 'wit: d4 · zwart: d5', CARO_FEN]],
    };
    assert.deepEqual(await drawnReport(page), expected);
    // Percentages coloured: below 30 as an error, from 60 on as a success.
    assert.deepEqual(
      await page.$$eval('.cov-gaps td:nth-child(4) span', (els) => els.map((e) => e.className)),
      ['err', '', 'cov-good'],
    );
    assert.equal(await page.$eval('.cov-skel .sq', (e) => getComputedStyle(e).width), '26px');
    assert.equal(await page.locator('.cov-skel-board img').count(), 30);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), STORAGE_KEY), JSON.stringify(COMPLETE));
    // The chooser is cleared, so the same file can be chosen again.
    assert.equal(await page.$eval('#covFile', (e) => e.value), '');
    await p.shot('admin-report-complete');

    await page.reload();
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
    await showAdmin(page);
    assert.deepEqual(await drawnReport(page), expected);
    await p.assertClean();
    await p.close();
  });

  it('runs the exact and the pawn search of a skeleton on Home', async () => {
    const p = await openProgram({ storage: { [STORAGE_KEY]: JSON.stringify(COMPLETE) } });
    const { page, backend } = p;
    await showAdmin(page);
    const buttons = await page.$$eval('.cov-skel button', (els) => els.map((b) => [b.textContent, b.title]));
    assert.deepEqual(buttons, [
      ['🔍 exacte stelling', 'alle partijen door exact deze stelling'],
      ['♟ zelfde pionnen', 'patroon-zoektocht op alléén de pionnen van deze stelling'],
    ]);
    const queries = () => backend.calls.filter((c) => c.key === 'POST /api/query').map((c) => c.body.query);
    await page.click('.cov-skel button:first-child');
    await until(async () => queries().length === 1, 'the exact search');
    assert.deepEqual(queries()[0], { kind: 'exact_position', fen: CARO_FEN });
    assert.equal(await page.evaluate(() => $('page-home').classList.contains('on')), true);
    // The exchange Caro-Kann games of the fixture pass through it.
    await until(async () => (await page.locator('#gamesList .glist-row').count()) === 2, 'the two hits');

    await showAdmin(page);
    await page.click('.cov-skel button:nth-child(2)');
    await until(async () => queries().length === 2, 'the pawn search');
    const pawn = (color, square) => ({ role: 'pawn', color, square });
    assert.deepEqual(queries()[1], {
      kind: 'pattern',
      pieces: [
        ...['a7', 'b7', 'e7', 'f7', 'g7', 'h7', 'd5'].map((s) => pawn('black', s)),
        pawn('white', 'd4'),
        ...['a2', 'b2', 'c2', 'f2', 'g2', 'h2'].map((s) => pawn('white', s)),
      ],
    });
    await p.assertClean();
    await p.close();
  });

  it('shows 0 for missing counts and percentages, and empty sections for missing lists', async () => {
    const p = await openProgram();
    const { page } = p;
    await showAdmin(page);
    await chooseReport(page, JSON.stringify({ per_eco: [{ eco: 'A00' }], onherkende_skeletten: [{ partijen: 3 }] }));
    await until(async () => (await page.textContent('#covSummary')) !== '', 'the report');
    assert.deepEqual(await drawnReport(page), {
      summary: '0 partijen bemonsterd (ply 0–0, stap 0) — 0 gedekt (0.0%)',
      bold: ['0', '0'],
      pctClass: 'err',
      groups: [],
      structures: [],
      sections: [
        ['Per ECO — grootste gaten eerst (1 codes)', true],
        ['Niet-herkende skeletten (1 in rapport)', true],
      ],
      gaps: [
        ['eco', 'partijen', 'ongedekt', 'dekking', 'top-structuren'],
        ['A00', '0', '0', '0.0%', ''],
      ],
      skeletons: [['3× · bv. ?', 'wit: – · zwart: –', '']],
    });
    // A report that is not even an object.
    await chooseReport(page, '[1, 2]');
    await until(async () => (await page.textContent('#covBody')).includes('(0 codes)'), 'the empty report');
    assert.equal(await page.textContent('#covSummary'), '0 partijen bemonsterd (ply 0–0, stap 0) — 0 gedekt (0.0%)');
    assert.deepEqual((await drawnReport(page)).sections, [
      ['Per ECO — grootste gaten eerst (0 codes)', true],
      ['Niet-herkende skeletten (0 in rapport)', true],
    ]);
    await p.assertClean();
    await p.close();
  });

  it('shows the 60 largest gaps of 100 codes and the first 40 skeletons', async () => {
    const perEco = [];
    for (let i = 0; i < 100; i++) {
      // Uncovered counts all different, in no order: (i * 37) % 100.
      const open = (i * 37) % 100;
      perEco.push({ eco: 'E' + String(i).padStart(2, '0'), partijen: 1000 + open, gedekt: 1000, pct: 50, structuren: [] });
    }
    const skeletons = Array.from({ length: 45 }, (_, i) => ({ voorbeeld_fen: CARO_FEN, partijen: 100 - i, voorbeeld_eco: 'B13', wit_kern: 'd4', zwart_kern: 'd5' }));
    const p = await openProgram();
    const { page } = p;
    await showAdmin(page);
    await chooseReport(page, JSON.stringify({ per_eco: perEco, onherkende_skeletten: skeletons }));
    await until(async () => (await page.textContent('#covSummary')) !== '', 'the report');
    const drawn = await drawnReport(page);
    assert.deepEqual(drawn.sections, [
      ['Per ECO — grootste gaten eerst (100 codes)', true],
      ['Niet-herkende skeletten (45 in rapport)', true],
    ]);
    const rows = drawn.gaps.slice(1);
    assert.equal(rows.length, 60);
    assert.deepEqual(
      rows.map((r) => Number(r[2])),
      Array.from({ length: 60 }, (_, i) => 99 - i),
    );
    // Each row is its own code's: E{i} has (i * 37) % 100 uncovered.
    for (const [eco, , open] of rows) assert.equal((Number(eco.slice(1)) * 37) % 100, Number(open), eco);
    assert.equal(drawn.skeletons.length, 40);
    assert.equal(drawn.skeletons[39][0], '61× · bv. B13');
    await p.assertClean();
    await p.close();
  });

  it('keeps the stored report when a file is not JSON, and ignores stored text that is not JSON', async () => {
    const p = await openProgram({ storage: { [STORAGE_KEY]: '{"totaal": {"partijen": 5' } });
    const { page } = p;
    await showAdmin(page);
    assert.deepEqual(await page.evaluate(() => [$('covSummary').textContent, $('covBody').textContent]), ['', '']);

    await chooseReport(page, JSON.stringify(COMPLETE));
    await until(async () => (await page.textContent('#covSummary')) !== '', 'the report');
    const body = await page.textContent('#covBody');
    await chooseReport(page, '{"totaal": ');
    await until(async () => (await page.textContent('#covSummary')).startsWith('geen geldige JSON: '), 'the refusal');
    assert.equal(await page.getAttribute('#covSummary', 'class'), 'cov-summary err');
    assert.equal(await page.textContent('#covBody'), body);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), STORAGE_KEY), JSON.stringify(COMPLETE));
    // A good report afterwards is drawn in the plain style again.
    await chooseReport(page, JSON.stringify(COMPLETE));
    await until(async () => (await page.textContent('#covSummary')).startsWith('12.345'), 'the report again');
    assert.equal(await page.getAttribute('#covSummary', 'class'), 'cov-summary');
    await p.shot('admin-report-bad-json');
    await p.assertClean();
    await p.close();
  });

  it('shows hostile texts literally, counts that are not numbers as 0, and searches no pawns of a malformed FEN', async () => {
    const badFen = '8/8"><img src=x onerror="window.__pwned=1">/8/8/8/8/8/8 w - - 0 1';
    const report = {
      totaal: { partijen: HOSTILE, gedekt: '12', pct: 'veel' },
      parameters: { van_ply: HOSTILE, tot_ply: 30, stap: 2 },
      hoofdgroepen: [{ groep: HOSTILE, partijen: 5, pct: 70 }],
      structuren: [{ id: 'x" onmouseover="window.__pwned=1', partijen: HOSTILE }],
      per_eco: [{ eco: HOSTILE, partijen: 10, gedekt: 2, pct: 20, structuren: [{ id: HOSTILE, partijen: 3 }] }],
      onherkende_skeletten: [
        { voorbeeld_fen: badFen, partijen: 7, voorbeeld_eco: HOSTILE, wit_kern: HOSTILE, zwart_kern: '"' },
        { voorbeeld_fen: 'ppppppppp/8/8/8/8/8/8/8 w - - 0 1', partijen: 1 },
        { voorbeeld_fen: '8/8/8/8/8/8/8/7 w - - 0 1', partijen: 1 },
        { voorbeeld_fen: 'pxpppppp/8/8/8/8/8/8/8 w - - 0 1', partijen: 1 },
      ],
    };
    const p = await openProgram();
    const { page, backend } = p;
    await showAdmin(page);
    await chooseReport(page, JSON.stringify(report));
    await until(async () => (await page.textContent('#covSummary')) !== '', 'the report');
    const drawn = await drawnReport(page);
    assert.equal(drawn.summary, '0 partijen bemonsterd (ply 0–30, stap 2) — 0 gedekt (0.0%)');
    assert.deepEqual(drawn.groups, [[HOSTILE, '5', '70.0%']]);
    assert.deepEqual(drawn.structures, ['x" onmouseover="window.__pwned=1 0']);
    assert.deepEqual(drawn.gaps[1], [HOSTILE, '10', '8', '20.0%', HOSTILE + '(3)']);
    assert.deepEqual(drawn.skeletons[0], ['7× · bv. ' + HOSTILE, 'wit: ' + HOSTILE + ' · zwart: "', badFen]);
    // The only images are the pieces of the well-formed ranks' boards.
    assert.deepEqual(await page.$$eval('#adminCovPanel img', (els) => [...new Set(els.map((e) => e.getAttribute('src')))].sort()), ['/pieces/bP']);
    assert.equal(await page.locator('.cov-skel:first-child img').count(), 0);
    assert.equal(await page.locator('[onerror], [onmouseover]').count(), 0);
    await p.shot('admin-report-hostile');

    // A malformed placement gives an empty pattern: too many squares in a
    // rank, too few, a letter that is no piece.
    for (let i = 0; i < 4; i++) {
      await showAdmin(page);
      await page.click(`.cov-skel:nth-child(${i + 1}) button:nth-child(2)`);
      await until(async () => backend.calls.filter((c) => c.key === 'POST /api/query').length === i + 1, 'search ' + i);
    }
    assert.deepEqual(
      backend.calls.filter((c) => c.key === 'POST /api/query').map((c) => c.body.query),
      Array.from({ length: 4 }, () => ({ kind: 'pattern', pieces: [] })),
    );
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await p.assertClean();
    await p.close();
  });
});

describe('ECO table', () => {
  it('shows the codes of the fixture database with their opening names, in the answer\'s order', async () => {
    const p = await openProgram();
    const { page, backend } = p;
    await showAdmin(page);
    assert.deepEqual(await page.evaluate(() => [$('ctEco').value, $('ctEco').maxLength, $('ctEco').placeholder]), ['A58', 4, 'leeg = alle']);
    await page.fill('#ctEco', ' b1 ');
    await page.click('#ctBtn');
    await until(async () => (await page.textContent('#ctResult')).startsWith('Steekproef'), 'the table');
    const sent = backend.calls.filter((c) => c.key === 'POST /api/tutor/eco_crosstab').map((c) => c.body);
    assert.deepEqual(sent, [{ eco: 'B1' }]);
    // The program's own answer, drawn in its order.
    const answer = await page.evaluate(async () => (await apiPost('/api/tutor/eco_crosstab', { eco: 'B1' })).data);
    assert.deepEqual(answer.rows.map((r) => [r.code, r.totaal]), [['B12', 1], ['B13', 2]]);
    const drawn = await page.evaluate(() => [...$('ctResult').children].map((c) => (c.classList.contains('ct-code') ? [...c.children].map((l) => l.textContent) : c.textContent)));
    assert.deepEqual(drawn, [
      'Steekproef 3 partijen. Per code de lichess-naamverdeling:',
      ...answer.rows.map((r) => [r.code + ' · ' + r.totaal + ' partijen', ...r.namen.map((n) => n.count + '× ' + n.naam)]),
    ]);
    await p.shot('admin-eco-table');

    // Every code for an empty input.
    await page.fill('#ctEco', '');
    await page.click('#ctBtn');
    await until(async () => (await page.textContent('#ctResult')).startsWith('Steekproef 4 '), 'all codes');
    assert.deepEqual(await page.$$eval('#ctResult .ct-code b:first-child', (els) => els.map((e) => e.textContent).filter((t) => !t.endsWith('×'))), ['B12', 'B13', 'D35']);

    // No games with the code.
    await page.fill('#ctEco', 'e9');
    await page.click('#ctBtn');
    await until(async () => (await page.textContent('#ctResult')).startsWith('Geen'), 'no rows');
    assert.equal(await page.textContent('#ctResult'), 'Geen partijen met code E9 (steekproef 0).');
    await p.assertClean();
    await p.close();
  });

  it('names "(alle)" when a database has no codes at all', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: pgnText([{ event: 'Zonder code', moves: '1. e4 e5' }]) } });
    const { page } = p;
    await showAdmin(page);
    await page.fill('#ctEco', '');
    await page.click('#ctBtn');
    await until(async () => (await page.textContent('#ctResult')).startsWith('Geen'), 'no rows');
    assert.equal(await page.textContent('#ctResult'), 'Geen partijen met code (alle) (steekproef 0).');
    await p.assertClean();
    await p.close();
  });

  it('shows the route\'s error', async () => {
    const backend = Backend.bare();
    backend.route('POST', '/api/tutor/eco_crosstab', () => refuse('db gesloten'));
    const p = await openProgram({ backend });
    const { page } = p;
    await showAdmin(page);
    await page.click('#ctBtn');
    await until(async () => (await page.textContent('#ctResult')) === 'db gesloten', 'the error');
    assert.equal(await page.getAttribute('#ctResult > div', 'class'), 'err');
    await p.assertClean();
    await p.close();
  });
});
