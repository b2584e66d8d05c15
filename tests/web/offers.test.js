// The Settings page's Offers tab against the real program: its fields, the
// scan started through its button and the job dialog with the settings in
// their order, and the evaluation with the system's Stockfish at a low depth.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { closeBrowser } = require('./helpers/page');
const {
  openProgram, queryOf, listCalls, lastListQuery, showOffersTab, listSettled, afterListRequest, scanWithButton, countText,
} = require('./helpers/offers');

after(closeBrowser);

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
        await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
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
      // and no evaluation stored. The engine runs on two threads, so at this
      // low depth it does not always see the mate; then the window's scores
      // are shown like any other.
      if (legal.head.endsWith('eval –')) {
        assert.equal(legal.head, 'partij 3 zet 9 Nxe5 Δmateriaal -700cp · eval –');
        assert.equal(legal.verdict, 'unclear');
        assert.equal(legal.border, 'rgb(255, 152, 0)');
      } else {
        assert.match(legal.head, /^partij 3 zet 9 Nxe5 Δmateriaal -700cp · eval -?\d+ → -?\d+ \(Δ-?\d+\)$/);
        assert.notEqual(legal.verdict, 'pending');
      }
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
