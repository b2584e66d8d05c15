// The Settings page's Offers tab against the real program: the scan started
// through its button and the job dialog with the settings in their order,
// the evaluation with the system's Stockfish at a low depth, the filters as
// sent to the candidate list, paging over more than one page, verdict and
// tag edits, the grouped view, and a candidate's game opened on Home and
// left again with the list kept. Failures the program cannot be made to give
// come from scripted routes in front of it.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until: untilWithin } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

// A loaded machine (the whole suite at once) can take seconds per step.
const until = (fn, what) => untilWithin(fn, what, 60000);

// White leaves the queen on g7 (a blunder): candidate ply 5, queen on g7.
const QUEEN_BLUNDER = '1. e4 e5 2. Qg4 d5 3. Qxg7 Bxg7 4. exd5 Nf6 5. Nc3 O-O 6. Nf3 Re8';
// Légal's mate: the queen is left on d1 and the game ends in mate (the
// engine's mate score leaves it unclear): candidate ply 9, Nxe5.
const LEGAL = '1. e4 e5 2. Nf3 d6 3. Bc4 Bg4 4. Nc3 g6 5. Nxe5 Bxd1 6. Bxf7+ Ke7 7. Nd5#';
// Lasker's double bishop sacrifice: with the default settings White is
// already down when the bishops go; a lower already-down floor finds 17.Bxg7.
const LASKER =
  '1. f4 d5 2. e3 Nf6 3. b3 e6 4. Bb2 Be7 5. Bd3 b6 6. Nc3 Bb7 7. Nf3 Nbd7 8. O-O O-O 9. Ne2 c5 10. Ng3 Qc7 ' +
  '11. Ne5 Nxe5 12. Bxe5 Qc6 13. Qe2 a6 14. Nh5 Nxh5 15. Bxh7+ Kxh7 16. Qxh5+ Kg8 17. Bxg7 Kxg7 18. Qg4+ Kh7 ' +
  '19. Rf3 e5 20. Rh3+ Qh6 21. Rxh6+ Kxh6 22. Qd7 Bf6 23. Qxb7 Kg7 24. Rf1 Rab8 25. Qd7 Rfd8 26. Qg4+ Kf8 ' +
  '27. fxe5 Bg7 28. e6 Rb7 29. Qg6 f6 30. Rxf6+ Bxf6 31. Qxf6+ Ke8 32. Qh8+ Ke7 33. Qg7+';
// A knight left on g5 for the queen: candidate ply 5, knight on g5, -320.
const KNIGHT_BLUNDER = '1. e4 e5 2. Nf3 Qf6 3. Ng5 Qxg5 4. d4 Qg6 5. dxe5 Nc6 6. Nc3 Nxe5 7. Bf4 d6';

// Game ids count from 0 in import order. With the default scan: games 0 to
// 2 give a queen on g7, game 3 a queen on d1, game 5 a knight on g5.
const FIXTURE = pgnText([
  { white: 'Blunder, Ben', black: 'Zwart, Zed', welo: 2100, belo: 1950, result: '0-1', moves: QUEEN_BLUNDER },
  { white: 'Blunder, Bea', black: 'Zwart, Zoe', welo: 2100, belo: 2050, result: '0-1', moves: QUEEN_BLUNDER },
  { white: '', black: 'Zwart, Zus', result: '0-1', moves: QUEEN_BLUNDER },
  { white: 'Legal, Kermeur', black: 'Saint Brie', result: '1-0', moves: LEGAL },
  { event: 'Amsterdam', white: 'Lasker, Emanuel', black: 'Bauer, Johann', result: '1-0', moves: LASKER },
  { white: '<b>Paard</b>', black: 'Dame, Dora', result: '0-1', moves: KNIGHT_BLUNDER },
]);

const VIEW = { width: 1300, height: 900 };

const openProgram = (options = {}) =>
  openPage({ viewport: VIEW, ...options, mode: 'program', program: { pgn: options.pgn || FIXTURE, ...(options.program || {}) } });

// The query string (without '?') of a recorded request.
const queryOf = (call) => new URL(call.path, 'http://x').search.slice(1);

const listCalls = (backend) => backend.callsTo('GET /api/sacrifices');
const lastListQuery = (backend) => queryOf(listCalls(backend).at(-1));

async function showOffersTab(page) {
  await page.locator('nav .tab[data-page="settings"]').click();
  await page.locator('#setSacTab').click();
  await page.locator('#settings-sac').waitFor();
}

// Waits until the list has answered its latest request.
async function listSettled(page) {
  await page.waitForFunction(() => $('sacList').textContent !== 'laden…');
}

// Runs `action` and waits for the list request it causes and its drawing.
async function afterListRequest(p, action) {
  const before = listCalls(p.backend).length + p.backend.callsTo('GET /api/sacrifices/histogram').length;
  await action();
  await until(
    () => listCalls(p.backend).length + p.backend.callsTo('GET /api/sacrifices/histogram').length > before,
    'a list request',
  );
  await listSettled(p.page);
}

// Starts the scan with the button and waits for the job dialog's end.
async function scanWithButton(p) {
  const { page } = p;
  const scans = p.backend.callsTo('POST /api/sacrifices/scan').length;
  await afterListRequest(p, async () => {
    await page.locator('#sacScanBtn').click();
    await page.locator('#importPct', { hasText: 'kandidaten gevonden' }).waitFor();
  });
  await page.locator('#importClose').click();
  const calls = p.backend.callsTo('POST /api/sacrifices/scan');
  assert.equal(calls.length, scans + 1);
  return queryOf(calls.at(-1));
}

const rowTexts = (page) => page.locator('#sacList .sac-open').allTextContents();
const countText = (page) => page.locator('#sacCount').textContent();

describe('the Offers tab', () => {
  it('has its fields with their choices, defaults and texts, and asks nothing before it is shown', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await page.locator('nav .tab[data-page="settings"]').click();
      assert.equal(await page.locator('#settings-sac').isVisible(), false);
      assert.equal(listCalls(p.backend).length, 0);
      await showOffersTab(page);
      await listSettled(page);
      assert.equal(listCalls(p.backend).length, 1);

      const fields = await page.evaluate(() => {
        const out = {};
        for (const el of document.querySelectorAll('#settings-sac [id]')) {
          const e = { tag: el.tagName.toLowerCase() };
          if (el.type) e.type = el.type;
          if ('value' in el && el.tagName !== 'BUTTON') e.value = el.value;
          if (el.type === 'checkbox') e.checked = el.checked;
          if (el.placeholder) e.placeholder = el.placeholder;
          if (el.tagName === 'SELECT') e.options = [...el.options].map((o) => [o.value, o.textContent]);
          if (el.tagName === 'BUTTON') e.text = el.textContent;
          if (el.title) e.title = el.title;
          e.label = el.closest('label') ? el.closest('label').textContent.replace(/\s+/g, ' ').trim() : null;
          out[el.id] = e;
        }
        return out;
      });
      const pieces = [['', 'alle'], ['Q', 'dame'], ['R', 'toren'], ['B', 'loper'], ['N', 'paard'], ['P', 'pion']];
      const expected = [
        ['sacScanBtn', { tag: 'button', text: '🔍 Scan starten' }],
        ['sacMode', { tag: 'select', value: 'general', options: [['general', 'algemeen'], ['per_piece', 'per stuk']] }],
        ['sacScanPiece', { tag: 'select', value: '', options: pieces }],
        ['sacMinLoss', { type: 'number', value: '300' }],
        ['sacPawnCp', { type: 'number', value: '80' }],
        ['sacRookCp', { type: 'number', value: '120' }],
        ['sacMinorCp', { type: 'number', value: '250' }],
        ['sacQueenCp', { type: 'number', value: '300' }],
        ['sacAlreadyDown', { type: 'number', value: '-150' }],
        ['sacSustain', { type: 'number', value: '4' }],
        ['sacScanTrade', { type: 'text', value: '', placeholder: 'bv. T x L|P', title: 'scan alleen offers met dit ruilpatroon (gaf × kreeg). D=dame T=toren L=loper P=paard O=pion; | = of, & of + = allebei.' }],
        ['sacTradeAuto', { type: 'checkbox', checked: true }],
        ['sacAppend', { type: 'checkbox', checked: false }],
        ['sacEvalBtn', { tag: 'button', text: '♞ Evalueren (Stockfish)' }],
        ['sacDepth', { type: 'number', value: '14' }],
        ['sacAlreadyLost', { type: 'number', value: '-250' }],
        ['sacVerdictSel', { value: '', options: [['', 'alle'], ['sacrifice', 'offer'], ['blunder', 'blunder'], ['unclear', 'onduidelijk'], ['pending', 'niet geëvalueerd']] }],
        ['sacKindSel', { value: '', title: 'categorie afgeleid van geofferd stuk + netto materiaal', options: [['', 'alle'], ['pion', 'pionoffer'], ['kwaliteit', 'kwaliteitsoffer'], ['licht', 'licht stukoffer'], ['toren', 'toren-offer'], ['dame', 'dame-offer']] }],
        ['sacPieceSel', { value: '', options: pieces }],
        ['sacSquare', { type: 'text', value: '', placeholder: 'offerveld' }],
        ['sacMinRating', { type: 'number', value: '', placeholder: 'min. rating' }],
        ['sacOpening', { type: 'text', value: '', placeholder: 'naam = hele familie (bv. Sicilian Defense), of ECO-code' }],
        ['sacTagFilter', { type: 'text', value: '', placeholder: 'tag…' }],
        ['sacTaggedOnly', { type: 'checkbox', checked: false }],
        ['sacTradeFilter', { type: 'text', value: '', placeholder: 'T x L|P', title: 'ruilpatroon (gaf × kreeg), exact over het offer-venster. Stukken: D=dame T=toren L=loper P=paard O=pion. | = of, & of + = allebei. Bv. T x L|P (kwaliteitsoffer), T x L&P (toren voor 2 lichte), D x T+T (dame voor 2 torens).' }],
        ['sacEbMin', { type: 'number', placeholder: 'van' }],
        ['sacEbMax', { type: 'number', placeholder: 'tot' }],
        ['sacSwingMin', { type: 'number', placeholder: 'van' }],
        ['sacSwingMax', { type: 'number', placeholder: 'tot' }],
        ['sacMatMin', { type: 'number', placeholder: 'van' }],
        ['sacMatMax', { type: 'number', placeholder: 'tot' }],
        ['sacFilterBtn', { text: 'Filter toepassen' }],
        ['sacFilterReset', { text: 'wis' }],
        ['sacGroupBtn', { text: '📊 per stuk+veld', title: 'Groepeer op offerstuk+veld, van veel naar weinig' }],
        ['sacPrev', { text: '← vorige' }],
        ['sacNext', { text: 'volgende →' }],
      ];
      for (const [id, want] of expected) {
        assert.ok(fields[id], id + ' is missing');
        for (const [k, v] of Object.entries(want)) assert.deepEqual(fields[id][k], v, id + ' ' + k);
      }
      const labels = [
        ['sacMode', /^modus/], ['sacScanPiece', /^alleen stuk/], ['sacMinLoss', /^min\. verlies/], ['sacPawnCp', /^pion/],
        ['sacRookCp', /^toren/], ['sacMinorCp', /^licht/], ['sacQueenCp', /^dame/], ['sacAlreadyDown', /^start-mat ≤/],
        ['sacSustain', /^sustain-plies/], ['sacScanTrade', /^ruil/], ['sacTradeAuto', /^auto-drempel$/], ['sacAppend', /^toevoegen$/],
        ['sacDepth', /^diepte/], ['sacAlreadyLost', /^start-eval ≤/], ['sacVerdictSel', /^verdict/], ['sacKindSel', /^soort/],
        ['sacPieceSel', /^offerstuk/], ['sacOpening', /^opening/], ['sacTagFilter', /^tag/], ['sacTaggedOnly', /^alleen getagd$/],
        ['sacTradeFilter', /^ruil/],
      ];
      for (const [id, re] of labels) assert.match(fields[id].label, re, id + ' label');
      for (const [ids, label] of [[['sacEbMin', 'sacEbMax'], 'start-eval'], [['sacSwingMin', 'sacSwingMax'], 'verschil'], [['sacMatMin', 'sacMatMax'], 'materiaal']]) {
        const text = await page.locator('#' + ids[0]).evaluate((el) => el.parentElement.textContent.trim());
        assert.equal(text, label);
        assert.equal(await page.locator('#' + ids[1]).evaluate((el, other) => el.parentElement === $(other).parentElement, ids[0]), true);
      }
      assert.equal(await page.locator('#sacOpening').getAttribute('list'), 'sacOpeningList');
      assert.equal(await page.locator('#sacTagFilter').getAttribute('list'), 'sacTagList');
      assert.equal(await page.locator('.sac-filters #sacTradeFilter').count(), 1);
      assert.match(await page.locator('#settings-sac h3').first().textContent(), /^Offers & blunders$/);
      assert.match(await page.locator('#settings-sac h3').nth(1).textContent(), /^Resultaten/);

      // Nothing scanned yet: the empty-list hint, no count and no pager.
      assert.equal(await page.locator('#sacList').textContent(), 'Geen resultaten — pas de filters aan, of scan/evalueer hierboven.');
      assert.equal(await countText(page), '');
      assert.equal(await page.locator('#sacPager').isVisible(), false);
      assert.equal(lastListQuery(p.backend), 'offset=0&limit=200');

      // The opening suggestions come once, with the ECO code as label.
      await page.waitForFunction(() => $('sacOpeningList').options.length > 100);
      const first = await page.locator('#sacOpeningList option').first().evaluate((o) => [o.value, o.label]);
      assert.ok(first[0].length > 0 && /^[A-E]\d\d$/.test(first[1]), JSON.stringify(first));
      // (Home's own opening field may ask for the catalogue too.)
      const openings = p.backend.callsTo('GET /api/openings').length;
      await page.locator('#setDbTab').click();
      await afterListRequest(p, () => page.locator('#setSacTab').click());
      assert.equal(p.backend.callsTo('GET /api/openings').length, openings);
      assert.equal(listCalls(p.backend).length, 2);

      // The mode shows one set of threshold fields.
      assert.equal(await page.locator('#sacGeneralWrap').isVisible(), true);
      assert.equal(await page.locator('#sacPerPieceWrap').isVisible(), false);
      await page.locator('#sacMode').selectOption('per_piece');
      assert.equal(await page.locator('#sacGeneralWrap').isVisible(), false);
      assert.equal(await page.locator('#sacPerPieceWrap').isVisible(), true);
      await p.shot('offers-empty-per-piece');
      await page.locator('#sacMode').selectOption('general');
      assert.equal(await page.locator('#sacPerPieceWrap').isVisible(), false);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('sends the scan settings in their order through the job dialog and lists what the scan found', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      const cases = [
        {
          what: 'the defaults',
          set: async () => {},
          query: 'mode=general&already_down_cp=-150&sustain_plies=4&append=0&min_loss_cp=300',
          count: '5 offer(s)',
        },
        {
          what: 'empty number fields fall back to their defaults; a blank trade sends no trade keys',
          set: async () => {
            for (const id of ['sacMinLoss', 'sacAlreadyDown', 'sacSustain']) await page.locator('#' + id).fill('');
            await page.locator('#sacScanTrade').fill('   ');
            await page.locator('#sacTradeAuto').uncheck();
          },
          query: 'mode=general&already_down_cp=-150&sustain_plies=4&append=0&min_loss_cp=300',
          count: '5 offer(s)',
        },
        {
          what: 'a lower already-down floor finds the bishop sacrifice too',
          set: async () => {
            await page.locator('#sacAlreadyDown').fill('-250');
            await page.locator('#sacTradeAuto').check();
          },
          query: 'mode=general&already_down_cp=-250&sustain_plies=4&append=0&min_loss_cp=300',
          count: '6 offer(s)',
        },
        {
          what: 'per-piece floors, a piece, a trade and append',
          set: async () => {
            await page.locator('#sacMode').selectOption('per_piece');
            await page.locator('#sacScanPiece').selectOption('Q');
            await page.locator('#sacScanTrade').fill(' D x O|O&O ');
            await page.locator('#sacTradeAuto').uncheck();
            await page.locator('#sacAppend').check();
            await page.locator('#sacPawnCp').fill('90');
            await page.locator('#sacQueenCp').fill('');
          },
          query: 'mode=per_piece&already_down_cp=-250&sustain_plies=4&append=1&piece=Q&trade=D+x+O%7CO%26O&trade_auto_floor=0&pawn_cp=90&rook_cp=120&minor_cp=250&queen_cp=300',
          count: '6 offer(s)',
        },
        {
          what: 'a trade with the automatic floor, replacing what is stored',
          set: async () => {
            await page.locator('#sacMode').selectOption('general');
            await page.locator('#sacScanPiece').selectOption('');
            await page.locator('#sacScanTrade').fill('D x O+O');
            await page.locator('#sacTradeAuto').check();
            await page.locator('#sacAppend').uncheck();
            await page.locator('#sacAlreadyDown').fill('-150');
            await page.locator('#sacSustain').fill('2');
            await page.locator('#sacMinLoss').fill('500');
          },
          query: 'mode=general&already_down_cp=-150&sustain_plies=2&append=0&trade=D+x+O%2BO&trade_auto_floor=1&min_loss_cp=500',
          count: null,
        },
      ];
      for (const c of cases) {
        await c.set();
        assert.equal(await scanWithButton(p), c.query, c.what);
        assert.equal(lastListQuery(p.backend), 'offset=0&limit=200', c.what);
        if (c.count) assert.equal(await countText(page), c.count, c.what);
        assert.equal(await page.locator('#sacScanBtn').isDisabled(), false);
      }
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('has Stockfish judge the candidates and shows verdicts, evaluations and the game details as text', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await scanWithButton(p);
      await page.locator('#sacDepth').fill('6');
      await page.locator('#sacAlreadyLost').fill('');
      await afterListRequest(p, async () => {
        await page.locator('#sacEvalBtn').click();
        assert.equal(await page.locator('#sacEvalBtn').isDisabled(), true);
        await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor({ timeout: 120000 });
      });
      assert.equal(queryOf(p.backend.callsTo('POST /api/sacrifices/eval').at(-1)), 'depth=6&already_lost_cp=-250');
      assert.match(await page.locator('#importPct').textContent(), /^sacrifice \d · blunder \d · unclear \d$/);
      await page.locator('#importClose').click();
      assert.equal(await page.locator('#sacEvalBtn').isDisabled(), false);

      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('#sacList .dbrow')].map((row) => ({
          head: row.querySelector('.sac-open').textContent,
          info: row.querySelector('.sac-info') ? row.querySelector('.sac-info').textContent : null,
          verdict: row.querySelector('select.sac-verdict').value,
          border: row.querySelector('select.sac-verdict').style.borderColor,
          options: [...row.querySelector('select.sac-verdict').options].map((o) => o.value + ':' + o.textContent).join(' '),
          title: row.querySelector('select.sac-verdict').title,
        })),
      );
      assert.equal(rows.length, 5);
      const [first, , third, legal, knight] = rows;
      assert.match(first.head, /^partij 0 zet 5 Qxg7 Δmateriaal -700cp · eval -?\d+ → -?\d+ \(Δ-?\d+\)$/);
      assert.equal(first.info, "offer: dame-offer — dame op g7 · Blunder, Ben–Zwart, Zed · rating 1950+ · C20 King's Pawn Game");
      assert.equal(first.verdict, 'blunder');
      assert.equal(first.border, 'rgb(244, 67, 54)');
      assert.equal(first.options, 'sacrifice:offer blunder:blunder unclear:onduidelijk pending:niet geëvalueerd');
      assert.equal(first.title, 'verdict handmatig aanpassen');
      assert.equal(third.info, "offer: dame-offer — dame op g7 · ?–Zwart, Zus · C20 King's Pawn Game");
      // A mate at the end of the window has no centipawn score: unclear,
      // and no evaluation stored.
      assert.equal(legal.head, 'partij 3 zet 9 Nxe5 Δmateriaal -700cp · eval –');
      assert.equal(legal.verdict, 'unclear');
      assert.equal(legal.border, 'rgb(255, 152, 0)');
      assert.equal(legal.info, 'offer: dame-offer — dame op d1 · Legal, Kermeur–Saint Brie · C41 Philidor Defense');
      // The markup in a player's name stays text.
      assert.match(knight.head, /^partij 5 zet 5 Ng5 Δmateriaal -320cp · eval -?\d+ → /);
      assert.match(knight.info, /^offer: licht stukoffer — paard op g5 · <b>Paard<\/b>–Dame, Dora · /);
      assert.equal(await page.locator('#sacList .dbrow b', { hasText: /^Paard$/ }).count(), 0);
      assert.equal(knight.verdict, 'blunder');
      await p.shot('offers-evaluated');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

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

describe('Offers review', () => {
  it('stores a changed verdict without reloading and edits tags with Enter, leaving the field and Escape', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await scanWithButton(p);

      // Verdict: the border follows at once, the list is not asked again.
      const lists = listCalls(p.backend).length;
      const verdict = page.locator('#sacList select.sac-verdict').nth(1);
      await verdict.selectOption('sacrifice');
      assert.equal(await verdict.evaluate((el) => el.style.borderColor), 'rgb(76, 175, 80)');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 1, 'the verdict save');
      assert.deepEqual(p.backend.callsTo('POST /api/sacrifices/verdict')[0].body, { game_id: 1, ply: 5, verdict: 'sacrifice' });
      assert.equal(listCalls(p.backend).length, lists);
      await verdict.selectOption('pending');
      assert.equal(await verdict.evaluate((el) => el.style.borderColor), 'var(--line)');
      await verdict.selectOption('blunder');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 3, 'the third verdict save');
      await afterListRequest(p, () => page.locator('#sacVerdictSel').selectOption('blunder'));
      assert.deepEqual(await rowTexts(page), ['partij 1 zet 5 Qxg7 Δmateriaal -700cp · eval –']);
      await afterListRequest(p, () => page.locator('#sacFilterReset').click());

      // Tags: Enter saves the cleaned list; the program drops the case-
      // insensitive duplicate; key presses stay inside the field.
      await page.evaluate(() => {
        window.__pageKeys = 0;
        document.addEventListener('keydown', () => window.__pageKeys++);
      });
      const tagArea = page.locator('#sacList .sac-tags').first();
      const tagsShown = () => tagArea.locator('.sac-tag').allTextContents();
      assert.equal(await tagArea.locator('button.ghost.sac-tag-edit').getAttribute('title'), 'tags bewerken');
      assert.equal(await tagArea.locator('button.sac-tag-edit').textContent(), '🏷');
      await tagArea.locator('.sac-tag-edit').click();
      const input = tagArea.locator('input.sac-tag-input');
      assert.equal(await input.getAttribute('placeholder'), 'tags, komma-gescheiden');
      assert.equal(await input.getAttribute('list'), 'sacTagList');
      assert.equal(await input.evaluate((el) => document.activeElement === el), true);
      assert.equal(await input.inputValue(), '');
      await input.pressSequentially(' aanval, , Aanval ,plan');
      await input.press('Enter');
      await until(() => p.backend.callsTo('POST /api/sacrifices/tags').length === 1, 'the tag save');
      assert.deepEqual(p.backend.callsTo('POST /api/sacrifices/tags')[0].body, { game_id: 0, ply: 5, tags: ['aanval', 'Aanval', 'plan'] });
      await tagArea.locator('.sac-tag').first().waitFor();
      assert.deepEqual(await tagsShown(), ['aanval', 'plan']);
      assert.equal(await page.evaluate(() => window.__pageKeys), 0);
      await page.waitForFunction(() => $('sacTagList').options.length === 2);
      assert.deepEqual(
        await page.locator('#sacTagList option').evaluateAll((os) => os.map((o) => o.value + ' ' + o.label)),
        ['aanval 1×', 'plan 1×'],
      );
      await p.shot('offers-tags');

      // Escape restores the old tags without a request; leaving the field
      // afterwards saves nothing.
      await tagArea.locator('.sac-tag-edit').click();
      assert.equal(await input.inputValue(), 'aanval, plan');
      await input.fill('weg');
      await input.press('Escape');
      assert.deepEqual(await tagsShown(), ['aanval', 'plan']);
      await page.locator('#sacCount').click();
      assert.equal(p.backend.callsTo('POST /api/sacrifices/tags').length, 1);

      // Leaving the field saves.
      await tagArea.locator('.sac-tag-edit').click();
      await input.fill('plan, offer');
      await page.locator('#sacCount').click();
      await until(() => p.backend.callsTo('POST /api/sacrifices/tags').length === 2, 'the save on leaving');
      await page.waitForFunction(() => document.querySelectorAll('#sacList .sac-tags')[0].textContent.startsWith('planoffer'));
      assert.deepEqual(await tagsShown(), ['plan', 'offer']);
      assert.equal(p.backend.callsTo('POST /api/sacrifices/tags').length, 2);

      // The tag filters.
      await page.locator('#sacTagFilter').fill('OFF');
      await afterListRequest(p, () => page.locator('#sacFilterBtn').click());
      assert.deepEqual(await rowTexts(page), ['partij 0 zet 5 Qxg7 Δmateriaal -700cp · eval –']);
      await page.locator('#sacTagFilter').fill('');
      await afterListRequest(p, () => page.locator('#sacTaggedOnly').check());
      assert.equal(await page.locator('#sacList .dbrow').count(), 1);
      assert.deepEqual(await page.locator('#sacList .sac-tag').allTextContents(), ['plan', 'offer']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('groups the filtered candidates by piece and square, ignoring the piece filter, and a group narrows the list', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await scanWithButton(p);
      await afterListRequest(p, () => page.locator('#sacPieceSel').selectOption('Q'));
      assert.equal(await countText(page), '4 offer(s)');

      await afterListRequest(p, () => page.locator('#sacGroupBtn').click());
      const histogram = p.backend.callsTo('GET /api/sacrifices/histogram');
      assert.equal(histogram.length, 1);
      assert.equal(queryOf(histogram[0]), 'piece=Q&offset=0&limit=200');
      assert.equal(await page.locator('#sacGroupBtn').evaluate((el) => el.classList.contains('on')), true);
      const combos = await page.evaluate(() =>
        [...document.querySelectorAll('#sacList .dbrow.sac-combo')].map((row) => [
          row.querySelector('b').textContent,
          row.querySelector('.sac-bar').style.width,
          row.lastElementChild.querySelector('b').textContent,
        ]),
      );
      assert.deepEqual(combos, [
        ['dame op g7', '120px', '3'],
        ['paard op g5', '40px', '1'],
        ['dame op d1', '40px', '1'],
      ]);
      assert.equal(await countText(page), '3 combinaties');
      assert.equal(await page.locator('#sacPager').isVisible(), false);
      await p.shot('offers-grouped');

      // A filter that nothing passes.
      await page.locator('#sacOpening').fill('Nimzo');
      await afterListRequest(p, () => page.locator('#sacFilterBtn').click());
      assert.equal(queryOf(p.backend.callsTo('GET /api/sacrifices/histogram').at(-1)), 'piece=Q&opening=Nimzo&offset=0&limit=200');
      assert.equal(await page.locator('#sacList').textContent(), 'Geen offers om te groeperen — pas de filters aan (bv. kies een opening).');
      await page.locator('#sacOpening').fill('');
      await afterListRequest(p, () => page.locator('#sacFilterBtn').click());

      // A click on a group sets piece and square and shows the list.
      await afterListRequest(p, () => page.locator('#sacList .sac-combo', { hasText: 'paard op g5' }).click());
      assert.equal(await page.locator('#sacPieceSel').inputValue(), 'N');
      assert.equal(await page.locator('#sacSquare').inputValue(), 'g5');
      assert.equal(await page.locator('#sacGroupBtn').evaluate((el) => el.classList.contains('on')), false);
      assert.equal(lastListQuery(p.backend), 'piece=N&square=g5&offset=0&limit=200');
      assert.deepEqual(await rowTexts(page), ['partij 5 zet 5 Ng5 Δmateriaal -320cp · eval –']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('opens a candidate at its move on Home and comes back to the list as it was', async () => {
    const p = await openProgram();
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      await scanWithButton(p);
      await afterListRequest(p, () => page.locator('#sacKindSel').selectOption('dame'));
      assert.equal(await page.locator('#sacList .dbrow').count(), 4);
      const lists = listCalls(p.backend).length;

      await page.locator('#sacList .sac-open', { hasText: 'partij 3 zet 9' }).click();
      await page.locator('#page-home.on').waitFor();
      await page.waitForFunction(() => homeGame.stored() && homeGame.stored().id === 3 && homeGame.current().san === 'Nxe5');
      assert.equal(await page.evaluate(() => homeGame.current().ply), 9);
      const back = page.locator('#backToSearch');
      assert.equal(await back.isVisible(), true);
      assert.equal(await back.textContent(), '←');
      assert.equal(await back.getAttribute('title'), 'terug naar offers');
      await p.shot('offers-opened-on-home');

      await back.click();
      await page.locator('#page-settings.on').waitFor();
      assert.equal(await page.locator('#settings-sac').isVisible(), true);
      assert.equal(await page.locator('#setSacTab').evaluate((el) => el.classList.contains('on')), true);
      assert.equal(await page.locator('#sacKindSel').inputValue(), 'dame');
      assert.equal(await page.locator('#sacList .dbrow').count(), 4);
      assert.equal(listCalls(p.backend).length, lists);
      assert.equal(await back.isVisible(), false);

      // Shown again by its tab, the list reloads from the first page.
      await page.locator('#setDbTab').click();
      await afterListRequest(p, () => page.locator('#setSacTab').click());
      assert.equal(lastListQuery(p.backend), 'kind=dame&offset=0&limit=200');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('shows a failed list or histogram as an error and puts back tags and verdicts whose save was refused', async () => {
    const backend = Backend.bare();
    let listFails = true;
    const hit = {
      black: 'Zwart', black_elo: 0, eco: '', eval_after_cp: 40, eval_before_cp: 80, game_id: 7, material_delta_cp: -450, min_elo: 0,
      opening: '', piece: 'R', ply: 31, san: 'Rxf7', square: 'f7', swing_cp: 40, tags: ['oud'], verdict: 'sacrifice', white: '', white_elo: 0,
    };
    backend.route('GET', '/api/sacrifices', () => (listFails ? fail('database bezet') : { hits: [hit, { ...hit, piece: 'K', ply: 33, material_delta_cp: -449, tags: [] }, { ...hit, ply: 35, material_delta_cp: -449, square: null, eval_after_cp: null, swing_cp: null, white: '', black: '' }], total: 3 }));
    backend.route('GET', '/api/sacrifices/histogram', () => fail('histogram kapot'));
    backend.route('POST', '/api/sacrifices/tags', () => fail('opslaan mislukt'));
    const p = await openProgram({ backend });
    const { page } = p;
    try {
      await showOffersTab(page);
      await page.locator('#sacList .err').waitFor();
      assert.equal(await page.locator('#sacList .err').textContent(), 'kon offers niet laden: database bezet');

      await afterListRequest(p, () => page.locator('#sacGroupBtn').click());
      assert.equal(await page.locator('#sacList .err').textContent(), 'kon histogram niet laden: histogram kapot');
      listFails = false;
      await afterListRequest(p, () => page.locator('#sacGroupBtn').click());

      // The kind labels at the rook's boundary, a king without a label, and
      // the parts of a row that are left out when absent.
      assert.deepEqual(await page.locator('#sacList .sac-info').allTextContents(), [
        'offer: toren-offer — toren op f7 · ?–Zwart',
        'offer: koning op f7 · ?–Zwart',
        'offer: kwaliteitsoffer — toren',
      ]);
      assert.deepEqual(await rowTexts(page), [
        'partij 7 zet 31 Rxf7 Δmateriaal -450cp · eval 80 → 40 (Δ40)',
        'partij 7 zet 33 Rxf7 Δmateriaal -449cp · eval 80 → 40 (Δ40)',
        'partij 7 zet 35 Rxf7 Δmateriaal -449cp · eval –',
      ]);

      // A refused save shows the tags as they are stored, not as typed.
      const tagArea = page.locator('#sacList .sac-tags').first();
      await tagArea.locator('.sac-tag-edit').click();
      await tagArea.locator('input').fill('nieuw, ander');
      await tagArea.locator('input').press('Enter');
      await tagArea.locator('.sac-tag').first().waitFor();
      assert.deepEqual(await tagArea.locator('.sac-tag').allTextContents(), ['oud']);
      assert.deepEqual(p.backend.callsTo('POST /api/sacrifices/tags')[0].body, { game_id: 7, ply: 31, tags: ['nieuw', 'ander'] });

      // A refused verdict goes back to the stored one; an accepted one stays.
      let verdictFails = true;
      backend.route('POST', '/api/sacrifices/verdict', () => (verdictFails ? fail('opslaan mislukt') : { ok: true }));
      const verdict = page.locator('#sacList select.sac-verdict').first();
      await verdict.selectOption('blunder');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 1, 'the refused verdict save');
      await page.waitForFunction(() => document.querySelector('#sacList select.sac-verdict').value === 'sacrifice');
      assert.equal(await verdict.evaluate((el) => el.style.borderColor), 'rgb(76, 175, 80)');
      verdictFails = false;
      await verdict.selectOption('unclear');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 2, 'the accepted verdict save');
      verdictFails = true;
      await verdict.selectOption('blunder');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 3, 'the second refused save');
      await page.waitForFunction(() => document.querySelector('#sacList select.sac-verdict').value === 'unclear');
      assert.equal(await verdict.evaluate((el) => el.style.borderColor), 'rgb(255, 152, 0)');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
