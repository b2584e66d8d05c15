// Reviewing candidates on the Offers tab against the real program: verdict
// and tag edits, the grouped view, and a candidate's game opened on Home and
// left again with the list kept. Failures the program cannot be made to give
// come from scripted routes in front of it.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { closeBrowser } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');
const {
  until, openProgram, queryOf, listCalls, lastListQuery, showOffersTab, listSettled, afterListRequest, scanWithButton, rowTexts, countText,
} = require('./helpers/offers');

after(closeBrowser);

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
      // The filter below must find the stored verdict: wait for the save's answer, not only its request.
      const saved = page.waitForResponse((r) => r.url().endsWith('/api/sacrifices/verdict') && r.request().postDataJSON().verdict === 'blunder');
      await verdict.selectOption('blunder');
      await saved;
      assert.equal(p.backend.callsTo('POST /api/sacrifices/verdict').length, 3);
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

  it('sends a row\'s verdicts one after another, so the last choice is the one stored', async () => {
    const backend = Backend.bare();
    const hit = {
      black: 'Zwart', black_elo: 0, eco: '', eval_after_cp: 40, eval_before_cp: 80, game_id: 7, material_delta_cp: -450, min_elo: 0,
      opening: '', piece: 'R', ply: 31, san: 'Rxf7', square: 'f7', swing_cp: 40, tags: [], verdict: 'sacrifice', white: '', white_elo: 0,
    };
    backend.route('GET', '/api/sacrifices', () => ({ hits: [hit], total: 1 }));
    backend.route('GET', '/api/probe', () => ({}));
    // The first save's answer waits for the test; the verdicts are stored
    // in the order the program receives them.
    let answerFirst;
    const firstHeld = new Promise((resolve) => (answerFirst = resolve));
    const stored = [];
    backend.route('POST', '/api/sacrifices/verdict', async (body) => {
      if (p.backend.callsTo('POST /api/sacrifices/verdict').length === 1) await firstHeld;
      stored.push(body.verdict);
      return { ok: true };
    });
    const p = await openProgram({ backend });
    const { page } = p;
    try {
      await showOffersTab(page);
      await listSettled(page);
      const verdict = page.locator('#sacList select.sac-verdict').first();
      await verdict.selectOption('pending');
      await until(() => p.backend.callsTo('POST /api/sacrifices/verdict').length === 1, 'the first save');
      await verdict.selectOption('blunder');
      // A request made after the second choice arrives after anything the
      // choice sent: the second save has not gone out while the first waits.
      await page.evaluate(() => apiGet('/api/probe'));
      assert.equal(p.backend.callsTo('POST /api/sacrifices/verdict').length, 1);
      answerFirst();
      await until(() => stored.length === 2, 'both saves');
      assert.deepEqual(stored, ['pending', 'blunder']);
      assert.equal(await verdict.inputValue(), 'blunder');
      assert.equal(await verdict.evaluate((el) => el.style.borderColor), 'rgb(244, 67, 54)');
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
